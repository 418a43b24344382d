#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/uStderr.h"
#include "log/uLogSink.h"
#include "text/uDateTime.h"

namespace dorv {

// What the log writer copies to stderr.
enum class TStderrEcho {
  Off,      // no copy on stderr
  Plain,    // the copy as it is
  Journal,  // the copy with its syslog priority in front, for the journal
};

// The process-wide log writer. Each call appends one line
// "dd/mm hh:nn:ss  message" (CR LF, UTF-8) to <home>/Log/<base>_yyyymmdd.log
// with one write, so the line is in the file when the call returns. The file
// stays open for the next line while its path still names it; a new day, base
// name or home, or a file removed, renamed or replaced meanwhile, opens the
// file by name again. Creating a day's file first purges the oldest files whose
// names start with the base name, keeping the configured count.
//
// When the process was started with the parameter "LogTela" (any letter case)
// and a view is set, each line also goes to the view, appended from the
// calling thread before Log returns; the view guards its own state (TLogView
// does). Logging never waits for the main loop, so a loop task may join a
// worker thread that logs.
//
// Writing a line never fails its caller: when the file cannot be written (disk
// full, folder not writable) the reason and the line go to stderr, the line is
// dropped from the file, and the next line tries again. The view still gets it.
//
// All state is process-wide; every operation may be called from any thread.
class TRegisterLog {
 public:
  TRegisterLog(const TRegisterLog&) = delete;
  TRegisterLog& operator=(const TRegisterLog&) = delete;
  ~TRegisterLog() = default;

  // The singleton, created on first use (once, even under concurrent first calls).
  static TRegisterLog& i();
  // Destroys the singleton; a later i() makes a fresh one. The settings stay.
  static void myFree();

  // Stores the view (may be null: no on-screen copy), the folder and the number
  // of older files kept per base name. The folder is remembered but the log
  // always goes to the Log folder of the home directory.
  static void SetProperties(std::shared_ptr<ILogSink> pCompRichEdit,
                            const std::string& pPathLogFiles, int pQuantMaxLogs);
  // As above, and pFileName becomes the current base name.
  static void SetProperties(std::shared_ptr<ILogSink> pCompRichEdit,
                            const std::string& pPathLogFiles, const std::string& pFileName,
                            int pQuantMaxLogs);

  // Sender form: writes to the sender's file, which becomes the current base
  // name; the view copy is "[sender] message", light red when pDanger.
  static void Log(const std::string& pFileName, const std::string& pMessage, bool pDanger);
  // Colour form: writes to the current base name's file (the last sender, or
  // the executable's name); the view copy has colour pColor and never trims.
  static void Log(const std::string& pMessage, TColor pColor);

  // Whether each line also goes to stderr (set by the host when it runs as a service, so the
  // journal keeps the log). The copy is the view's text of the line; in the journal form it
  // starts with the line's syslog priority: "<3>" for the sender form's danger lines, "<4>"
  // for the colour form's red lines, "<6>" for the others. The journal form also marks the
  // report of a line that could not be written to its file "<3>".
  static void SetEchoToStderr(TStderrEcho pEcho);
  // Replaces the clock used for stamps and file dates; an empty function restores
  // the real one. For tests that cross midnight.
  static void SetClock(std::function<TDateTime()> pNow);

 private:
  TRegisterLog() = default;

  struct TRecNameDate {
    std::filesystem::path Name;
    std::filesystem::file_time_type Date;
  };

  static std::string Stamp(const TDateTime& pNow);
  static std::filesystem::path BuildLogFileName(const std::string& pBaseName,
                                                const TDateTime& pNow);
  static void PurgeOldLogs(const std::filesystem::path& pDir, const std::string& pPrefix);
  static std::vector<TRecNameDate> LoadDirectorySorted(const std::filesystem::path& pDir,
                                                       const std::string& pPrefix);
  static void WriteLogLine(const std::string& pPurgePrefix, const std::filesystem::path& pFile,
                           const std::string& pLine, const std::string& pEchoLine,
                           TLogPriority pPriority);
  static std::string AppendToFile(int pFd, const std::filesystem::path& pFile,
                                  const std::string& pText);
  static void ShowInView(const std::string& pLine, TColor pColor, bool pTrimFirst);
};

}  // namespace dorv
