/*
 * Tests for TRegisterLog, which writes each line with a day/month time prefix to a per-base-name,
 * per-day file under the home folder's Log directory. When it creates a day's file it purges older
 * files of that base name. It can also pass lines to a view sink when the command line holds
 * LogTela, and echo them to stderr plainly or with journal priorities. The fixture points the home
 * variable at a temporary folder, resets the shared logger state around each test, and installs a
 * clock read from an atomic. Because of that clock, every file name and time prefix the tests
 * expect can be predicted from kNoon.
 */
#include "log/uRegisterLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "TmpfsMount.h"
#include "base/uCommandLine.h"
#include "base/uErrors.h"
#include "base/uHomeDir.h"
#include "log/uLogView.h"
#include "loop/uMainLoop.h"

namespace fs = std::filesystem;
using namespace dorv;
using dorv::test::readFile;
using dorv::test::TempDir;
using dorv::test::writeFile;

namespace {

// Fixed instant each test starts from; it yields the "12/09 10:11:12" prefix and the "20240912"
// date in file names.
const TDateTime kNoon = TDateTime::encode(2024, 9, 12, 10, 11, 12);

// Splits on CRLF so each written line can be checked alone. A trailing fragment with no CRLF is
// kept with a "<no CR LF>" marker so a torn last line fails the shape check: "a\r\nb" gives {"a",
// "b<no CR LF>"}, "a\r\n" gives {"a"}, and an empty text gives no lines.
std::vector<std::string> splitCrLf(const std::string& pText) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < pText.size()) {
    size_t end = pText.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(pText.substr(start) + "<no CR LF>");
      break;
    }
    lines.push_back(pText.substr(start, end - start));
    // Skip both terminator bytes so the next search starts on the next line's text.
    start = end + 2;
  }
  return lines;
}

// Lists names only, without recursing, and includes directories; the set is ordered, so
// comparisons ignore listing order.
std::set<std::string> filesIn(const fs::path& pDir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(pDir)) names.insert(entry.path().filename());
  return names;
}

// Creates pName in pDir with a last-write time pAgeHours before now.
void makeOldFile(const fs::path& pDir, const std::string& pName, int pAgeHours) {
  // The age is set through the last-write time, so each purge test fixes which of its files are
  // older than the others.
  writeFile(pDir / pName, "old\r\n");
  fs::last_write_time(pDir / pName,
                      fs::file_time_type::clock::now() - std::chrono::hours(pAgeHours));
}

// Records each line it receives.
class TRecordingSink : public ILogSink {
 public:
  // Holds one AppendLine call's arguments as received.
  struct Entry {
    std::string line;
    TColor color;
    bool trim;
  };
  // Guarded because Log is called from several threads in some tests.
  void AppendLine(const std::string& pLine, TColor pColor, bool pTrimFirst) override {
    std::lock_guard<std::mutex> guard(fLock);
    fEntries.push_back({pLine, pColor, pTrimFirst});
  }
  // Returns a copy taken under the lock, so callers read a stable list while writers continue.
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> guard(fLock);
    return fEntries;
  }

 private:
  std::mutex fLock;
  std::vector<Entry> fEntries;
};

// Each test gets a fresh home folder; the logger itself is shared state, so SetUp and TearDown
// reset it.
class RegisterLogTest : public ::testing::Test {
 protected:
  // The last SetProperties argument is the number of older files kept, so tests start with 0,
  // meaning every older file of the base name is purged when a day's file is created. The clock
  // reads fNow, so tests move time by assigning to it.
  void SetUp() override {
    ::setenv(kHomeEnvVar, fHome.path().c_str(), 1);
    SetCommandLine(std::vector<std::string>{});
    TRegisterLog::SetProperties(nullptr, "", "", 0);
    TRegisterLog::SetEchoToStderr(TStderrEcho::Off);
    TRegisterLog::SetClock([this] { return fNow.load(); });
    fs::create_directories(logDir());
  }
  // Clearing the clock and properties stops the shared logger from carrying this test's folder,
  // view or count into the next test.
  void TearDown() override {
    TRegisterLog::SetClock({});
    TRegisterLog::SetProperties(nullptr, "", "", 0);
    SetCommandLine(std::vector<std::string>{});
    ::unsetenv(kHomeEnvVar);
  }
  fs::path logDir() const { return fHome.path() / "Log"; }
  // Builds "<base>_<yyyymmdd>.log"; the default date is kNoon's day.
  fs::path fileOf(const std::string& pBase, const std::string& pDate = "20240912") const {
    return logDir() / (pBase + "_" + pDate + ".log");
  }

  TempDir fHome{"dorv-log"};
  // Atomic because the clock lambda runs on whichever thread calls Log, including worker threads.
  std::atomic<TDateTime> fNow{kNoon};
};

TEST_F(RegisterLogTest, FirstWriteOfTheDayCreatesTheFileAndLaterWritesAppend) {
  // Starting with no folder shows that the first Log creates it.
  fs::remove_all(logDir());  // the folder is created on demand
  TRegisterLog::Log("TMekRequisicoes", "primeira", false);
  // 10:11:12 plus 65 seconds gives the 10:12:17 expected in the second line; the danger flag
  // leaves the file text unchanged.
  fNow = kNoon.addSeconds(65);
  TRegisterLog::Log("TMekRequisicoes", "segunda", true);

  EXPECT_EQ(readFile(fileOf("TMekRequisicoes")),
            "12/09 10:11:12  primeira\r\n12/09 10:12:17  segunda\r\n");
  EXPECT_EQ(filesIn(logDir()), std::set<std::string>{"TMekRequisicoes_20240912.log"});
}

// Between two lines the day's file is taken away or swapped under the writer (an operator, a
// rotation, a clean-up): the second line still goes to the file by its name, as if the first had
// never been written, and nothing more goes to a file that lost the name.
TEST_F(RegisterLogTest, ALineGoesToTheFileThatNowHasTheDaysName) {
  // Each case names a change made to the day's file between two lines, plus what the file should
  // then hold.
  const struct {
    const char* what;
    std::function<void(const fs::path& pFile)> change;
    std::string before;  // what the day's file holds ahead of the second line
    bool moved;          // the first line stays in "velho.txt"
  } kCases[] = {
      {"removed", [](const fs::path& f) { fs::remove(f); }, "", false},
      {"renamed", [](const fs::path& f) { fs::rename(f, f.parent_path() / "velho.txt"); }, "",
       true},
      {"replaced",
       [](const fs::path& f) {
         writeFile(f.parent_path() / "novo.tmp", "outro\r\n");
         fs::rename(f.parent_path() / "novo.tmp", f);
       },
       "outro\r\n", false},
      {"folder removed", [](const fs::path& f) { fs::remove_all(f.parent_path()); }, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder so an earlier case's files cannot affect it.
    fs::remove_all(logDir());
    TRegisterLog::Log("TMekRequisicoes", "primeira", false);
    c.change(fileOf("TMekRequisicoes"));
    TRegisterLog::Log("TMekRequisicoes", "segunda", false);
    // Only the second line is in the file. In the "replaced" case the swapped-in content
    // "outro\r\n" comes first, because the line is appended to it.
    EXPECT_EQ(readFile(fileOf("TMekRequisicoes")), c.before + "12/09 10:11:12  segunda\r\n");
    if (c.moved) {
      EXPECT_EQ(readFile(logDir() / "velho.txt"), "12/09 10:11:12  primeira\r\n");
    }
  }
}

TEST_F(RegisterLogTest, TextIsWrittenAsUtf8BytesWithoutByteOrderMark) {
  // Multi-byte UTF-8 text; the expected file is the same bytes after the prefix, so nothing is
  // re-encoded and nothing precedes the first line.
  const std::string message = "Conex\xC3\xA3o perdida \xE2\x80\x94 servi\xC3\xA7o \xE6\x97\xA5";
  TRegisterLog::Log("TMekRequisicoes", message, false);
  EXPECT_EQ(readFile(fileOf("TMekRequisicoes")), "12/09 10:11:12  " + message + "\r\n");
}

TEST_F(RegisterLogTest, NewDayFileStartsAfterMidnightAndPurgesThePreviousOnesBeyondTheCount) {
  // Two seconds either side of midnight, so the second line opens a new day's file.
  fNow = TDateTime::encode(2024, 9, 12, 23, 59, 59);
  TRegisterLog::Log("TMekRequisicoes", "antes", false);
  fNow = TDateTime::encode(2024, 9, 13, 0, 0, 1);
  TRegisterLog::Log("TMekRequisicoes", "depois", false);

  // Count 0: creating the 13th's file removed the 12th's.
  EXPECT_EQ(filesIn(logDir()), std::set<std::string>{"TMekRequisicoes_20240913.log"});
  // The prefix takes the date of the new day, 13/09.
  EXPECT_EQ(readFile(fileOf("TMekRequisicoes", "20240913")), "13/09 00:00:01  depois\r\n");
}

TEST_F(RegisterLogTest, PurgeKeepsTheNewestFilesOfTheBaseName) {
  // Names 20240810 to 20240844 with ages from 100 down to 66 hours, so k = 0 is both first by name
  // and oldest.
  for (int k = 0; k < 35; ++k)  // k = 0 is the oldest
    makeOldFile(logDir(), "TMekRequisicoes_202408" + std::to_string(10 + k) + ".log", 100 - k);
  makeOldFile(logDir(), "OutroServico_20240801.log", 500);
  // Three-argument form: view, a path the test shows is not used for the log folder, and the kept
  // count 30.
  TRegisterLog::SetProperties(nullptr, "/ignored", 30);

  TRegisterLog::Log("TMekRequisicoes", "linha", false);

  std::set<std::string> remaining = filesIn(logDir());
  // The 30 newest of the 35 (k = 5 to 34) survive, plus the new day's file and the other sender's
  // file: 32.
  EXPECT_EQ(remaining.size(), 32u);  // 30 older + the new day's file, + the other sender's
  for (int k = 0; k < 5; ++k)
    EXPECT_FALSE(remaining.count("TMekRequisicoes_202408" + std::to_string(10 + k) + ".log"));
  for (int k = 5; k < 35; ++k)
    EXPECT_TRUE(remaining.count("TMekRequisicoes_202408" + std::to_string(10 + k) + ".log"));
  EXPECT_TRUE(remaining.count("TMekRequisicoes_20240912.log"));
  EXPECT_TRUE(remaining.count("OutroServico_20240801.log"));
  // The path given to SetProperties does not move the log.
  EXPECT_FALSE(fs::exists("/ignored"));
}

TEST_F(RegisterLogTest, PurgeMatchesTheBaseNameAsAPrefixAndOnlyLogFiles) {
  makeOldFile(logDir(), "TMekRequisicoes_20240101.log", 10);
  makeOldFile(logDir(), "TMekRequisicoesX_20240101.log", 10);
  makeOldFile(logDir(), "TMekRequisicoes_notas.txt", 10);
  makeOldFile(logDir(), "XTMekRequisicoes_20240101.log", 10);
  fs::create_directory(logDir() / "TMekRequisicoes_pasta.log");

  TRegisterLog::Log("TMekRequisicoes", "linha", false);  // count 0: every older match goes

  // Both "TMekRequisicoes_" and "TMekRequisicoesX_" .log files were removed, so the base name
  // matches as a plain prefix. The .txt file, the name with a leading X and the directory ending
  // in .log are kept.
  EXPECT_EQ(filesIn(logDir()),
            (std::set<std::string>{"TMekRequisicoes_20240912.log", "TMekRequisicoes_notas.txt",
                                   "XTMekRequisicoes_20240101.log", "TMekRequisicoes_pasta.log"}));
}

TEST_F(RegisterLogTest, PurgeRunsOnlyWhenTheDayFileIsCreated) {
  // The day's file already exists, so Log only appends to it and does not purge.
  writeFile(fileOf("TMekRequisicoes"), "existente\r\n");
  makeOldFile(logDir(), "TMekRequisicoes_20240101.log", 10);

  TRegisterLog::Log("TMekRequisicoes", "linha", false);

  // The old file survives because no file was created.
  EXPECT_TRUE(fs::exists(logDir() / "TMekRequisicoes_20240101.log"));
  EXPECT_EQ(readFile(fileOf("TMekRequisicoes")), "existente\r\n12/09 10:11:12  linha\r\n");
}

// Without a sender the line goes to the executable's own file, and only that
// name's older files count toward the kept number: other senders keep theirs.
TEST_F(RegisterLogTest, EmptySenderWritesToTheExecutableFileAndPurgesOnlyItsFiles) {
  makeOldFile(logDir(), "A_20240101.log", 30);
  makeOldFile(logDir(), "B_20240101.log", 20);
  makeOldFile(logDir(), ExecutableName() + "_20240101.log", 15);
  makeOldFile(logDir(), ExecutableName() + "_20240102.log", 12);
  makeOldFile(logDir(), ExecutableName() + "_20240103.log", 10);
  makeOldFile(logDir(), "notas.txt", 40);
  // Count 2: of the executable's three older files, only the oldest (20240101) goes.
  TRegisterLog::SetProperties(nullptr, "", 2);

  // An empty sender uses ExecutableName() as the base name.
  TRegisterLog::Log("", "sem remetente", false);

  // A, B and notas.txt stay, since only the executable's own files count toward the kept number.
  EXPECT_EQ(
      filesIn(logDir()),
      (std::set<std::string>{"A_20240101.log", "B_20240101.log", ExecutableName() + "_20240102.log",
                             ExecutableName() + "_20240103.log", "notas.txt",
                             ExecutableName() + "_20240912.log"}));
  EXPECT_EQ(readFile(fileOf(ExecutableName())), "12/09 10:11:12  sem remetente\r\n");
}

// The first line of a run ("Iniciando serviço...") comes in the colour form
// before any sender wrote: it must not purge the service's own history.
TEST_F(RegisterLogTest, FirstColourLineBeforeAnySenderPurgesOnlyTheExecutablesFiles) {
  // 31 files dated 20240801 to 20240831. With count 30, purging this name would remove one, so a
  // count of 31 afterwards shows it was not purged.
  for (int day = 1; day <= 31; ++day)
    makeOldFile(
        logDir(),
        "TMekRequisicoes_202408" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".log",
        100 - day);
  makeOldFile(logDir(), ExecutableName() + "_20240101.log", 200);
  TRegisterLog::SetProperties(nullptr, "", 30);

  // Colour form before any sender: the base name falls back to the executable name.
  TRegisterLog::Log("Iniciando servi\xC3\xA7o...", clBlack);

  const std::set<std::string> files = filesIn(logDir());
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const std::string& f) { return f.starts_with("TMekRequisicoes_"); }),
            31);
  // The executable's single older file stays, since 1 does not exceed the count of 30.
  EXPECT_TRUE(files.count(ExecutableName() + "_20240101.log"));
  EXPECT_EQ(readFile(fileOf(ExecutableName())), "12/09 10:11:12  Iniciando servi\xC3\xA7o...\r\n");
}

TEST_F(RegisterLogTest, ColourFormWritesToTheLastSendersFile) {
  TRegisterLog::Log("Remetente", "pelo remetente", false);
  // The colour form reuses the last sender's base name, so both lines land in Remetente's file.
  TRegisterLog::Log("Iniciando servi\xC3\xA7o...", clBlack);
  EXPECT_EQ(readFile(fileOf("Remetente")),
            "12/09 10:11:12  pelo remetente\r\n12/09 10:11:12  Iniciando servi\xC3\xA7o...\r\n");
}

TEST_F(RegisterLogTest, ColourFormWithoutAnySenderUsesTheExecutableName) {
  TRegisterLog::Log("Parando servi\xC3\xA7o...", clRed);
  EXPECT_EQ(readFile(fileOf(ExecutableName())), "12/09 10:11:12  Parando servi\xC3\xA7o...\r\n");
}

TEST_F(RegisterLogTest, FourArgumentSetPropertiesSetsTheBaseNameOfTheColourForm) {
  // Four-argument form: the third argument becomes the base name used by the colour form.
  TRegisterLog::SetProperties(nullptr, "", "Controlador", 30);
  TRegisterLog::Log("linha", clBlack);
  EXPECT_EQ(readFile(fileOf("Controlador")), "12/09 10:11:12  linha\r\n");
}

TEST_F(RegisterLogTest, FolderThatCannotBeCreatedSkipsTheFileButNotTheView) {
  fs::remove_all(logDir());
  // A regular file takes the folder's path, so the folder cannot be created.
  writeFile(logDir(), "a file where the folder should be");
  auto view = std::make_shared<TLogView>();
  TRegisterLog::SetProperties(view, "", 30);
  // The LogTela parameter turns on the view; without it the view gets nothing.
  SetCommandLine(std::vector<std::string>{"LogTela"});

  EXPECT_NO_THROW(TRegisterLog::Log("TMekRequisicoes", "linha", false));
  ASSERT_EQ(view->Count(), 1u);
  // View lines put "[sender]" between the time and the text; file lines do not.
  EXPECT_EQ(view->Lines()[0].text, "12/09 10:11:12  [TMekRequisicoes] linha");
}

TEST_F(RegisterLogTest, UnwritableFileIsReportedOnStderrAndTheLineDropped) {
  // Opening fails because the path is a directory; the stderr report quotes the error text and the
  // dropped line.
  fs::create_directory(fileOf("TMekRequisicoes"));  // a folder where the day's file should be
  auto view = std::make_shared<TLogView>();
  TRegisterLog::SetProperties(view, "", 30);
  SetCommandLine(std::vector<std::string>{"LogTela"});

  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(TRegisterLog::Log("TMekRequisicoes", "linha", false));
  const std::string captured = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(captured, "[TRegisterLog] Erro abrindo arquivo de log " +
                          fileOf("TMekRequisicoes").string() +
                          ": Is a directory; linha descartada: 12/09 10:11:12  linha\n");
  // The operator still sees the line on screen.
  ASSERT_EQ(view->Count(), 1u);
  EXPECT_EQ(view->Lines()[0].text, "12/09 10:11:12  [TMekRequisicoes] linha");
  // The lock was released: another sender still writes.
  TRegisterLog::Log("Outro", "linha", false);
  EXPECT_EQ(readFile(fileOf("Outro")), "12/09 10:11:12  linha\r\n");
}

// The link lets the open succeed while every write fails.
TEST_F(RegisterLogTest, AFullDiskDropsTheLineAndLoggingResumesWhenSpaceReturns) {
  // Every write to /dev/full fails with ENOSPC, as on a full file system.
  fs::create_symlink("/dev/full", fileOf("TMekRequisicoes"));
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(TRegisterLog::Log("TMekRequisicoes", "sem espaço", true));
  // The colour form goes to the last sender's file, the same failing link, so a second identical
  // report follows.
  EXPECT_NO_THROW(TRegisterLog::Log("cor", clBlack));
  const std::string captured = ::testing::internal::GetCapturedStderr();
  const std::string reason = "[TRegisterLog] Erro gravando arquivo de log " +
                             fileOf("TMekRequisicoes").string() + ": No space left on device";
  EXPECT_EQ(captured, reason + "; linha descartada: 12/09 10:11:12  sem espaço\n" + reason +
                          "; linha descartada: 12/09 10:11:12  cor\n");

  // With the link gone, the next Log creates an ordinary file.
  fs::remove(fileOf("TMekRequisicoes"));  // space again
  TRegisterLog::Log("TMekRequisicoes", "de volta", false);
  EXPECT_EQ(readFile(fileOf("TMekRequisicoes")), "12/09 10:11:12  de volta\r\n");
}

TEST_F(RegisterLogTest, AFullFileSystemKeepsNoPartOfADroppedLine) {
  // A small 64 KiB file system; the test is skipped where it cannot be mounted.
  test::TmpfsMount tmpfs(logDir(), 64 * 1024);
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
  TRegisterLog::Log("TMekRequisicoes", "antes", false);
  const std::string before = readFile(fileOf("TMekRequisicoes"));
  // Only the rest of the file's last block is free: a long line would stop half-way.
  test::fillFileSystem(logDir() / "enchimento");
  ::testing::internal::CaptureStderr();
  // 6000 bytes is more than the space left after filling, so a write could stop part-way.
  const std::string longLine(6000, 'x');
  EXPECT_NO_THROW(TRegisterLog::Log("TMekRequisicoes", longLine, false));
  const std::string captured = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(captured.find("No space left on device"), std::string::npos) << captured;
  // The file is byte-for-byte unchanged, so no part of the failed line remains.
  EXPECT_EQ(readFile(fileOf("TMekRequisicoes")), before);

  fs::remove(logDir() / "enchimento");
  TRegisterLog::Log("TMekRequisicoes", "depois", false);
  // After the filler is removed, the next line is appended directly after the earlier content.
  EXPECT_EQ(readFile(fileOf("TMekRequisicoes")), before + "12/09 10:11:12  depois\r\n");
}

// One command line and whether the view should receive the line.
struct SwitchCase {
  std::vector<std::string> params;
  bool shown;
};

class RegisterLogSwitchTest : public RegisterLogTest,
                              public ::testing::WithParamInterface<SwitchCase> {};

// The view switch matches a whole parameter equal to LogTela in any case, at any position. A
// leading "/" or "-" or a trailing character disables it, and the file is written regardless.
TEST_P(RegisterLogSwitchTest, TheViewFollowsTheWholeParameterIgnoringCase) {
  auto view = std::make_shared<TLogView>();
  TRegisterLog::SetProperties(view, "", 30);
  SetCommandLine(GetParam().params);
  TRegisterLog::Log("TMekRequisicoes", "linha", false);
  EXPECT_EQ(view->Count(), GetParam().shown ? 1u : 0u);
  // The file is written either way.
  EXPECT_EQ(readFile(fileOf("TMekRequisicoes")), "12/09 10:11:12  linha\r\n");
}

INSTANTIATE_TEST_SUITE_P(Switches, RegisterLogSwitchTest,
                         ::testing::Values(SwitchCase{{"LogTela"}, true},
                                           SwitchCase{{"LOGTELA"}, true},
                                           SwitchCase{{"cfg", "logtela"}, true},
                                           SwitchCase{{"/LogTela"}, false},
                                           SwitchCase{{"-LogTela"}, false},
                                           SwitchCase{{"LogTela2"}, false}, SwitchCase{{}, false}));

TEST_F(RegisterLogTest, ViewLinesCarrySenderAndColour) {
  // A recording sink captures the exact arguments Log passes to the view.
  auto sink = std::make_shared<TRecordingSink>();
  TRegisterLog::SetProperties(sink, "", 30);
  SetCommandLine(std::vector<std::string>{"LogTela"});

  TRegisterLog::Log("TMekRequisicoes", "normal", false);
  TRegisterLog::Log("TMekRequisicoes", "perigo", true);
  TRegisterLog::Log("Parando servi\xC3\xA7o...", clRed);

  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].line, "12/09 10:11:12  [TMekRequisicoes] normal");
  EXPECT_EQ(entries[0].color, clBlack);
  // The sender form asks the sink to trim; the colour form (entries[2]) does not.
  EXPECT_TRUE(entries[0].trim);
  EXPECT_EQ(entries[1].line, "12/09 10:11:12  [TMekRequisicoes] perigo");
  // The danger flag selects a colour different from clBlack for the sender form.
  EXPECT_EQ(entries[1].color, 5987327u);
  EXPECT_EQ(entries[2].line, "12/09 10:11:12  Parando servi\xC3\xA7o...");
  EXPECT_EQ(entries[2].color, 255u);
  EXPECT_FALSE(entries[2].trim);
}

// A loop task that stops a worker joins it; the worker may be logging at that
// moment. With the view on, its lines must not wait for the (busy) loop.
TEST_F(RegisterLogTest, ALoopTaskCanJoinAWorkerThatLogsToTheView) {
  auto view = std::make_shared<TLogView>();
  TRegisterLog::SetProperties(view, "", 30);
  SetCommandLine(std::vector<std::string>{"LogTela"});
  // Runs the shared main loop on its own thread for the rest of the test.
  MainLoopThread loop(MainLoop::instance());

  std::promise<void> joined;
  // The posted task blocks the loop in join while the worker logs. If a Log call with the view on
  // waited for the loop, the join would never end.
  MainLoop::instance().post([&] {
    std::thread worker([] {
      for (int n = 0; n < 20; ++n)
        TRegisterLog::Log("TMekRequisicoes", "trabalhador " + std::to_string(n), false);
    });
    worker.join();
    joined.set_value();
  });
  // The 20-second limit separates a slow run from a deadlock.
  if (joined.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // The loop is stuck in the join for good; nothing can end this test cleanly.
    ADD_FAILURE() << "the loop never finished joining the logging worker";
    // The loop thread is stuck in join and cannot be stopped, so the process exits after flushing
    // output.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  const std::vector<TLogViewLine> lines = view->Lines();
  ASSERT_EQ(lines.size(), 20u);
  for (int n = 0; n < 20; ++n)
    EXPECT_EQ(lines[n].text, "12/09 10:11:12  [TMekRequisicoes] trabalhador " + std::to_string(n));
  // A line logged off the loop is in the view when Log returns.
  TRegisterLog::Log("TMekRequisicoes", "direto", false);
  EXPECT_EQ(view->Lines().back().text, "12/09 10:11:12  [TMekRequisicoes] direto");
}

TEST_F(RegisterLogTest, SenderFormTrimsAFullViewAndColourFormDoesNot) {
  auto view = std::make_shared<TLogView>();
  // 1001 lines are added without trimming, so the view starts above its limit.
  for (int k = 0; k < 1001; ++k) view->AppendLine("linha " + std::to_string(k), clBlack, false);
  TRegisterLog::SetProperties(view, "", 30);
  SetCommandLine(std::vector<std::string>{"LogTela"});

  // The colour form never trims, so the count grows to 1002.
  TRegisterLog::Log("cor", clBlack);  // no trimming: 1002 lines
  EXPECT_EQ(view->Count(), 1002u);
  TRegisterLog::Log("TMekRequisicoes", "nova", false);

  std::vector<TLogViewLine> lines = view->Lines();
  // The sender form trims first: the oldest 300 lines stay (linha 0 to 299) and the new line
  // follows them, giving 301.
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(lines[0].text, "linha 0");
  EXPECT_EQ(lines[299].text, "linha 299");
  EXPECT_EQ(lines[300].text, "12/09 10:11:12  [TMekRequisicoes] nova");
}

TEST(LogView, TrimsOnlyAboveTheLimit) {
  TLogView view;
  for (int k = 0; k < 1000; ++k) view.AppendLine("l" + std::to_string(k), clBlack, false);
  // 1000 lines before this append is not above the limit, so the trim flag cuts nothing.
  view.AppendLine("mil", clBlack, true);  // exactly 1000 before: nothing is cut
  EXPECT_EQ(view.Count(), 1001u);
  // Ids let a reader ask only for lines newer than the last one it saw.
  const std::uint64_t lastSeen = view.Lines().back().id;
  view.AppendLine("corte", clRed, true);
  EXPECT_EQ(view.Count(), 301u);
  // After the cut, only the line added after lastSeen is returned.
  std::vector<TLogViewLine> fresh = view.LinesAfter(lastSeen);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].text, "corte");
  EXPECT_EQ(fresh[0].color, clRed);
  const std::uint64_t before = view.Revision();
  view.Clear();
  EXPECT_EQ(view.Count(), 0u);
  // Clear raises the revision so readers can tell the content changed even though nothing was
  // appended.
  EXPECT_GT(view.Revision(), before);
}

TEST_F(RegisterLogTest, EchoToStderrCopiesEachLine) {
  TRegisterLog::SetEchoToStderr(TStderrEcho::Plain);
  ::testing::internal::CaptureStderr();
  TRegisterLog::Log("TMekRequisicoes", "ecoada", true);
  TRegisterLog::Log("cor", clBlack);
  const std::string captured = ::testing::internal::GetCapturedStderr();
  TRegisterLog::SetEchoToStderr(TStderrEcho::Off);
  // The echo keeps the sender bracket of view lines and ends with "\n", while the file ends lines
  // with CRLF.
  EXPECT_EQ(captured, "12/09 10:11:12  [TMekRequisicoes] ecoada\n12/09 10:11:12  cor\n");
  EXPECT_EQ(readFile(fileOf("TMekRequisicoes")),
            "12/09 10:11:12  ecoada\r\n12/09 10:11:12  cor\r\n");
}

// Under the journal each copy carries the priority of its line, the sender form's from its
// danger flag and the colour form's from its colour, on every line of a text that has several;
// the file keeps its lines as they are.
TEST_F(RegisterLogTest, JournalEchoCarriesEachLinesPriority) {
  TRegisterLog::SetEchoToStderr(TStderrEcho::Journal);
  ::testing::internal::CaptureStderr();
  TRegisterLog::Log("TMekRequisicoes", "falhou", true);
  TRegisterLog::Log("TMekRequisicoes", "conectado", false);
  // Text with an embedded newline: the journal echo prefixes each line, but the file keeps the
  // "\n" inside a single CRLF-terminated line.
  TRegisterLog::Log("TMekRequisicoes", "erro\nDETAIL: duas linhas", true);
  TRegisterLog::Log("parando", clRed);
  TRegisterLog::Log("perigo", clLogDanger);
  TRegisterLog::Log("iniciando", clBlack);
  const std::string captured = ::testing::internal::GetCapturedStderr();
  TRegisterLog::SetEchoToStderr(TStderrEcho::Off);
  // Journal priority prefixes: a danger flag or clLogDanger gives <3>, clRed gives <4>, and other
  // lines get <6>.
  EXPECT_EQ(captured,
            "<3>12/09 10:11:12  [TMekRequisicoes] falhou\n"
            "<6>12/09 10:11:12  [TMekRequisicoes] conectado\n"
            "<3>12/09 10:11:12  [TMekRequisicoes] erro\n<3>DETAIL: duas linhas\n"
            "<4>12/09 10:11:12  parando\n"
            "<3>12/09 10:11:12  perigo\n"
            "<6>12/09 10:11:12  iniciando\n");
  EXPECT_EQ(readFile(fileOf("TMekRequisicoes")),
            "12/09 10:11:12  falhou\r\n12/09 10:11:12  conectado\r\n"
            "12/09 10:11:12  erro\nDETAIL: duas linhas\r\n12/09 10:11:12  parando\r\n"
            "12/09 10:11:12  perigo\r\n12/09 10:11:12  iniciando\r\n");
}

// A line lost to its file is an error in the journal, whatever the level of the line; without
// the journal the report stays as it was.
TEST_F(RegisterLogTest, AJournalReportOfADroppedLineIsAnError) {
  // The link makes every write fail, so each Log also produces a drop report.
  fs::create_symlink("/dev/full", fileOf("TMekRequisicoes"));
  const std::string report = "[TRegisterLog] Erro gravando arquivo de log " +
                             fileOf("TMekRequisicoes").string() +
                             ": No space left on device; linha descartada: 12/09 10:11:12  cheio";
  TRegisterLog::SetEchoToStderr(TStderrEcho::Journal);
  ::testing::internal::CaptureStderr();
  TRegisterLog::Log("TMekRequisicoes", "cheio", false);
  const std::string journal = ::testing::internal::GetCapturedStderr();
  TRegisterLog::SetEchoToStderr(TStderrEcho::Plain);
  ::testing::internal::CaptureStderr();
  TRegisterLog::Log("TMekRequisicoes", "cheio", false);
  const std::string plain = ::testing::internal::GetCapturedStderr();
  TRegisterLog::SetEchoToStderr(TStderrEcho::Off);
  // Under the journal the line keeps its own priority and the drop report gets <3>; the plain echo
  // has no prefixes.
  EXPECT_EQ(journal, "<6>12/09 10:11:12  [TMekRequisicoes] cheio\n<3>" + report + "\n");
  EXPECT_EQ(plain, "12/09 10:11:12  [TMekRequisicoes] cheio\n" + report + "\n");
}

TEST_F(RegisterLogTest, SingletonIsCreatedOnceAndRecreatedAfterMyFree) {
  std::vector<TRegisterLog*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Eight threads race on the first i(), and all must get the same instance.
  for (size_t k = 0; k < seen.size(); ++k)
    threads.emplace_back([&seen, k] { seen[k] = &TRegisterLog::i(); });
  for (auto& t : threads) t.join();
  for (TRegisterLog* p : seen) EXPECT_EQ(p, seen[0]);
  TRegisterLog::myFree();
  // A second myFree is expected not to fail.
  TRegisterLog::myFree();  // a second free is harmless
  TRegisterLog::i();
  TRegisterLog::Log("TMekRequisicoes", "depois do myFree", false);
  // The recreated logger still uses the test's clock and folder, as the expected prefix and path
  // show.
  EXPECT_EQ(readFile(fileOf("TMekRequisicoes")), "12/09 10:11:12  depois do myFree\r\n");
}

TEST_F(RegisterLogTest, ConcurrentWritersNeverMixLinesOrFiles) {
  constexpr int kThreads = 8;
  constexpr int kLines = 100;  // with the colour lines, below the view's trim limit
  auto view = std::make_shared<TLogView>();
  TRegisterLog::SetProperties(view, "", 30);
  SetCommandLine(std::vector<std::string>{"LogTela"});
  MainLoopThread loop(MainLoop::instance());

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Even threads write as "Par" and odd threads as "Impar", so two files are shared by four
      // writers each.
      const std::string sender = (t % 2 == 0) ? "Par" : "Impar";
      // Each thread pads with its own letter, so any mixing of bytes between threads breaks the
      // shape check.
      const std::string padding(200, static_cast<char>('a' + t));
      for (int n = 0; n < kLines; ++n) {
        TRegisterLog::Log(
            sender, "t" + std::to_string(t) + " n" + std::to_string(n) + " " + padding, n % 3 == 0);
        // Colour lines at n = 0 and n = 50, two per thread; they go to whichever sender's file was
        // used last, so both files are read.
        if (n % 50 == 0) TRegisterLog::Log("cor t" + std::to_string(t), clBlack);
      }
    });
  }
  for (auto& th : threads) th.join();

  // A sender line is thread digit, line number, then one letter repeated 200 times through the
  // backreference. Any interleaved or torn line fails to match.
  const std::regex shape(R"(12/09 10:11:12  (?:t(\d) n(\d+) ([a-h])\3{199}|cor t\d))");
  std::map<int, std::set<int>> seen;
  size_t colourLines = 0;
  for (const std::string sender : {"Par", "Impar"}) {
    for (const std::string& line : splitCrLf(readFile(fileOf(sender)))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
      if (!m[1].matched) {
        ++colourLines;
        continue;
      }
      const int t = std::stoi(m[1]);
      EXPECT_EQ(m[3].str()[0], static_cast<char>('a' + t));
      EXPECT_EQ(t % 2 == 0 ? "Par" : "Impar", sender);
      // A repeated (thread, line) pair would mean a line was written twice.
      EXPECT_TRUE(seen[t].insert(std::stoi(m[2])).second) << "duplicate line";
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].size(), static_cast<size_t>(kLines));
  EXPECT_EQ(colourLines, static_cast<size_t>(kThreads * 2));
  // 8 threads times (100 lines plus 2 colour lines) gives 816 view lines, below the trim limit, so
  // every line is still present.
  EXPECT_EQ(view->Count(), static_cast<size_t>(kThreads * (kLines + 2)));
}

}  // namespace
