#include "log/uRegisterLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/uCommandLine.h"
#include "base/uHomeDir.h"

namespace dorv {

namespace fs = std::filesystem;

namespace {

// The last file written, kept open for the next line: a request that logs three lines
// would otherwise open and close the day's file three times. The next line goes to it
// only while its path still names the file opened (a stat per line): a file removed,
// renamed or replaced meanwhile is opened again by name, as every line used to be.
class TOpenLogFile {
 public:
  TOpenLogFile() = default;
  TOpenLogFile(const TOpenLogFile&) = delete;
  TOpenLogFile& operator=(const TOpenLogFile&) = delete;
  ~TOpenLogFile() { close(); }

  // The descriptor of pFile when it is the file kept open, else -1.
  int descriptorOf(const fs::path& pFile) const {
    if (fFd < 0 || fPath != pFile.native()) return -1;
    struct stat named {};
    if (::stat(pFile.c_str(), &named) != 0) return -1;
    return named.st_dev == fDevice && named.st_ino == fInode ? fFd : -1;
  }

  // Keeps pFd (opened from pFile) for the next lines; closes it when its identity is unknown.
  void keep(int pFd, const fs::path& pFile) {
    close();
    struct stat opened {};
    if (::fstat(pFd, &opened) != 0) {
      ::close(pFd);
      return;
    }
    fFd = pFd;
    fPath = pFile.native();
    fDevice = opened.st_dev;
    fInode = opened.st_ino;
  }

  void close() {
    // The lines are written already: a late error of the file system has no line to report.
    if (fFd >= 0) ::close(fFd);
    fFd = -1;
    fPath.clear();
  }

 private:
  int fFd = -1;
  std::string fPath;
  dev_t fDevice = 0;
  ino_t fInode = 0;
};

// Process-wide state of the writer. It outlives any singleton object, so a
// thread that logs while another calls myFree never touches freed memory.
struct TLogState {
  std::mutex fileLock;  // every file access and every read or write of the fields below
  std::string directory;
  std::string configuredPath;
  std::string currentBase;
  int keptFiles = 0;
  std::shared_ptr<ILogSink> view;
  TStderrEcho echo = TStderrEcho::Off;
  std::function<TDateTime()> clock;
  TOpenLogFile openFile;
};

TLogState& state() {
  static TLogState s;
  return s;
}

std::mutex& singletonLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TRegisterLog>& singleton() {
  static std::unique_ptr<TRegisterLog> instance;
  return instance;
}

TDateTime now() {
  TLogState& s = state();
  std::lock_guard<std::mutex> guard(s.fileLock);
  return s.clock ? s.clock() : TDateTime::now();
}

// The colour form carries no error flag: its danger colour counts as the flag, and red, which
// asks for attention without it, as a warning.
TLogPriority PriorityOfColour(TColor pColor) {
  if (pColor == clLogDanger) return TLogPriority::Error;
  if (pColor == clRed) return TLogPriority::Warning;
  return TLogPriority::Info;
}

bool startsWith(const std::string& pText, const std::string& pPrefix) {
  return pText.size() >= pPrefix.size() && pText.compare(0, pPrefix.size(), pPrefix) == 0;
}

bool endsWith(const std::string& pText, const std::string& pSuffix) {
  return pText.size() >= pSuffix.size() &&
         pText.compare(pText.size() - pSuffix.size(), pSuffix.size(), pSuffix) == 0;
}

}  // namespace

TRegisterLog& TRegisterLog::i() {
  std::lock_guard<std::mutex> guard(singletonLock());
  std::unique_ptr<TRegisterLog>& instance = singleton();
  if (!instance) instance.reset(new TRegisterLog());
  return *instance;
}

void TRegisterLog::myFree() {
  std::lock_guard<std::mutex> guard(singletonLock());
  singleton().reset();
  TLogState& s = state();
  std::lock_guard<std::mutex> fileGuard(s.fileLock);
  s.openFile.close();
}

void TRegisterLog::SetProperties(std::shared_ptr<ILogSink> pCompRichEdit,
                                 const std::string& pPathLogFiles, int pQuantMaxLogs) {
  TLogState& s = state();
  std::lock_guard<std::mutex> guard(s.fileLock);
  s.view = std::move(pCompRichEdit);
  s.configuredPath = pPathLogFiles;
  s.keptFiles = pQuantMaxLogs;
}

void TRegisterLog::SetProperties(std::shared_ptr<ILogSink> pCompRichEdit,
                                 const std::string& pPathLogFiles, const std::string& pFileName,
                                 int pQuantMaxLogs) {
  SetProperties(std::move(pCompRichEdit), pPathLogFiles, pQuantMaxLogs);
  TLogState& s = state();
  std::lock_guard<std::mutex> guard(s.fileLock);
  s.currentBase = pFileName;
}

void TRegisterLog::SetEchoToStderr(TStderrEcho pEcho) {
  TLogState& s = state();
  std::lock_guard<std::mutex> guard(s.fileLock);
  s.echo = pEcho;
}

void TRegisterLog::SetClock(std::function<TDateTime()> pNow) {
  TLogState& s = state();
  std::lock_guard<std::mutex> guard(s.fileLock);
  s.clock = std::move(pNow);
}

std::string TRegisterLog::Stamp(const TDateTime& pNow) { return pNow.format("dd/mm hh:nn:ss"); }

// Called with the file lock held. The folder is made when the file is opened.
fs::path TRegisterLog::BuildLogFileName(const std::string& pBaseName, const TDateTime& pNow) {
  TLogState& s = state();
  fs::path dir = LogDir();
  std::error_code ec;
  dir = fs::absolute(dir, ec);
  if (ec) return {};
  s.directory = dir.string();
  if (s.currentBase.empty()) s.currentBase = ExecutableName();
  const std::string base = pBaseName.empty() ? s.currentBase : pBaseName;
  return dir / (base + "_" + pNow.format("yyyymmdd") + ".log");
}

std::vector<TRegisterLog::TRecNameDate> TRegisterLog::LoadDirectorySorted(
    const fs::path& pDir, const std::string& pPrefix) {
  std::vector<TRecNameDate> entries;
  std::error_code ec;
  for (fs::directory_iterator it(pDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < pPrefix.size() + 4 || !startsWith(name, pPrefix) || !endsWith(name, ".log"))
      continue;
    std::error_code entryEc;
    if (it->is_directory(entryEc)) continue;
    const fs::file_time_type date = it->last_write_time(entryEc);
    if (entryEc) continue;
    entries.push_back(TRecNameDate{it->path(), date});
  }
  std::sort(entries.begin(), entries.end(), [](const TRecNameDate& a, const TRecNameDate& b) {
    return a.Date != b.Date ? a.Date < b.Date : a.Name < b.Name;
  });
  return entries;
}

// Called with the file lock held.
void TRegisterLog::PurgeOldLogs(const fs::path& pDir, const std::string& pPrefix) {
  std::error_code ec;
  if (!fs::is_directory(pDir, ec)) return;
  const std::vector<TRecNameDate> entries = LoadDirectorySorted(pDir, pPrefix);
  const long surplus = static_cast<long>(entries.size()) - state().keptFiles;
  for (long n = 0; n < surplus; ++n) {
    std::error_code removeEc;
    fs::remove(entries[static_cast<size_t>(n)].Name, removeEc);  // a file in use stays
  }
}

// Called with the file lock held. Never throws: a line that cannot be written
// is reported on stderr with the reason and dropped, and the next call tries
// the file again, so logging resumes by itself once the cause is gone.
void TRegisterLog::WriteLogLine(const std::string& pPurgePrefix, const fs::path& pFile,
                                const std::string& pLine, const std::string& pEchoLine,
                                TLogPriority pPriority) {
  TLogState& s = state();
  if (s.echo == TStderrEcho::Plain) WriteStderrLine(pEchoLine);
  if (s.echo == TStderrEcho::Journal) WriteStderrLine(JournalLine(pPriority, pEchoLine));
  if (pFile.empty()) return;
  std::string failure;
  try {
    int fd = s.openFile.descriptorOf(pFile);
    if (fd < 0) {
      s.openFile.close();
      std::error_code ec;
      fs::create_directories(pFile.parent_path(), ec);
      if (!fs::is_directory(pFile.parent_path(), ec)) return;  // no folder: the view still gets it
      if (!fs::exists(pFile, ec)) PurgeOldLogs(pFile.parent_path(), pPurgePrefix);
      fd = ::open(pFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        failure = "Erro abrindo arquivo de log " + pFile.string() + ": " + std::strerror(errno);
      } else {
        s.openFile.keep(fd, pFile);
      }
    }
    if (fd >= 0) {
      failure = AppendToFile(fd, pFile, pLine + "\r\n");
      // The next line opens the file again, and so finds out whether the cause is gone.
      if (!failure.empty()) s.openFile.close();
    }
  } catch (const std::exception& e) {
    s.openFile.close();
    failure = std::string("Erro gravando arquivo de log ") + pFile.string() + ": " + e.what();
  }
  if (failure.empty()) return;
  const std::string report = "[TRegisterLog] " + failure + "; linha descartada: " + pLine;
  WriteStderrLine(s.echo == TStderrEcho::Journal ? JournalLine(TLogPriority::Error, report)
                                                 : report);
}

// Appends pText to pFile, open as pFd, in one piece: a write that fails half-way
// is cut back, so a full disk leaves no partial line for the next one to follow.
// Returns the reason of a failure, or empty text.
std::string TRegisterLog::AppendToFile(int pFd, const fs::path& pFile, const std::string& pText) {
  const char* data = pText.data();
  size_t left = pText.size();
  while (left > 0) {
    const ssize_t n = ::write(pFd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // What of this line got in is cut off the end again (best effort: cutting needs no space).
      const auto written = static_cast<off_t>(pText.size() - left);
      struct stat now {};
      if (written > 0 && ::fstat(pFd, &now) == 0) {
        [[maybe_unused]] const int cut = ::ftruncate(pFd, now.st_size - written);
      }
      return "Erro gravando arquivo de log " + pFile.string() + ": " +
             std::generic_category().message(error);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// The view guards its own state, so the line goes to it from the calling
// thread: waiting for the main loop here would deadlock a loop task that joins
// a worker while the worker logs.
void TRegisterLog::ShowInView(const std::string& pLine, TColor pColor, bool pTrimFirst) {
  std::shared_ptr<ILogSink> view;
  {
    TLogState& s = state();
    std::lock_guard<std::mutex> guard(s.fileLock);
    view = s.view;
  }
  if (!view) return;
  try {
    view->AppendLine(pLine, pColor, pTrimFirst);
  } catch (...) {
    ReportCaughtException("TRegisterLog");  // a failing view must not fail the caller either
  }
}

void TRegisterLog::Log(const std::string& pFileName, const std::string& pMessage, bool pDanger) {
  const TDateTime at = now();
  const std::string stamp = Stamp(at);
  const std::string fileLine = stamp + "  " + pMessage;
  const std::string viewLine = stamp + "  [" + pFileName + "] " + pMessage;
  {
    TLogState& s = state();
    std::lock_guard<std::mutex> guard(s.fileLock);
    s.currentBase = pFileName;
    const fs::path file = BuildLogFileName(pFileName, at);
    // The purge takes the base name the file was given: an empty sender stands
    // for the executable's name, never for every file in the folder.
    WriteLogLine(s.currentBase, file, fileLine, viewLine,
                 pDanger ? TLogPriority::Error : TLogPriority::Info);
  }
  if (HasParam("LogTela")) ShowInView(viewLine, pDanger ? clLogDanger : clBlack, true);
}

void TRegisterLog::Log(const std::string& pMessage, TColor pColor) {
  const TDateTime at = now();
  const std::string line = Stamp(at) + "  " + pMessage;
  {
    TLogState& s = state();
    std::lock_guard<std::mutex> guard(s.fileLock);
    const std::string base = s.currentBase;
    const fs::path file = BuildLogFileName(base, at);
    // An empty base was just resolved to the executable's name; the purge must
    // use that name too, or every sender's files would count toward the limit.
    WriteLogLine(s.currentBase, file, line, line, PriorityOfColour(pColor));
  }
  if (HasParam("LogTela")) ShowInView(line, pColor, false);
}

}  // namespace dorv
