#include "base/uStderr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using namespace dorv;

namespace {

struct JournalLineCase {
  TLogPriority priority;
  std::string line;
  std::string expected;
};

TEST(JournalLine, PutsThePriorityInFrontOfEveryLineOfTheText) {
  const JournalLineCase cases[] = {
      {TLogPriority::Error, "12/09 10:11:12  [TMekRequisicoes] falhou",
       "<3>12/09 10:11:12  [TMekRequisicoes] falhou"},
      {TLogPriority::Warning, "parando", "<4>parando"},
      {TLogPriority::Info, "conectado", "<6>conectado"},
      {TLogPriority::Info, "", "<6>"},
      // Each line of the text becomes a journal entry of its own.
      {TLogPriority::Error, "ERROR: x\nDETAIL: y\nHINT: z",
       "<3>ERROR: x\n<3>DETAIL: y\n<3>HINT: z"},
      {TLogPriority::Error, "a\n\nb", "<3>a\n<3>\n<3>b"},
      // A break at the end starts no line of its own.
      {TLogPriority::Warning, "fim\n", "<4>fim\n"},
      // A priority already in the text is the text's: it is not read as one.
      {TLogPriority::Info, "<3>texto", "<6><3>texto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(JournalLine(c.priority, c.line), c.expected);
  }
}

struct StreamCase {
  const char* value;
  bool expected;
};

TEST(JournalStreamIs, ComparesDeviceAndInodeOfTheVariable) {
  const dev_t device = 64769;
  const ino_t inode = 1234567;
  const StreamCase cases[] = {
      {"64769:1234567", true},
      {"64769:1234568", false},
      {"64770:1234567", false},
      {nullptr, false},
      {"", false},
      {"64769", false},
      {":1234567", false},
      {"64769:", false},
      {"64769:1234567x", false},
      {" 64769:1234567", false},
      {"64769:1234567:1", false},
      {"-64769:1234567", false},
      {"99999999999999999999999:1234567", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(null)" : c.value);
    EXPECT_EQ(JournalStreamIs(c.value, device, inode), c.expected);
  }
}

// The variable counts only while it names the file that stderr is: a child started with its
// stderr sent elsewhere inherits it.
TEST(StderrIsJournal, OnlyWhenTheVariableNamesTheStderrFile) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);

  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StderrIsJournal());
  ::setenv("JOURNAL_STREAM", self.c_str(), 1);
  EXPECT_TRUE(StderrIsJournal());
  ::setenv("JOURNAL_STREAM", other.c_str(), 1);
  EXPECT_FALSE(StderrIsJournal());
  ::unsetenv("JOURNAL_STREAM");
}

// "<device>:<inode>" of the file open on pFd, as systemd writes JOURNAL_STREAM; empty when fstat
// fails.
std::string FileId(int pFd) {
  struct stat st {};
  if (::fstat(pFd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Puts pFile on descriptor pFd until the end of the scope, then gives pFd back what it had.
class TFdRedirect {
 public:
  TFdRedirect(int pFd, int pFile) : fFd(pFd), fSaved(::dup(pFd)) {
    std::fflush(nullptr);
    fMoved = fSaved >= 0 && ::dup2(pFile, pFd) == pFd;
  }
  ~TFdRedirect() {
    std::fflush(nullptr);
    if (fSaved < 0) return;
    ::dup2(fSaved, fFd);
    ::close(fSaved);
  }
  TFdRedirect(const TFdRedirect&) = delete;
  TFdRedirect& operator=(const TFdRedirect&) = delete;
  bool Moved() const { return fMoved; }

 private:
  int fFd;
  int fSaved;
  bool fMoved = false;
};

// Gives JOURNAL_STREAM back the value it had when the scope began.
class TJournalStreamGuard {
 public:
  TJournalStreamGuard() {
    if (const char* value = std::getenv("JOURNAL_STREAM")) fSaved = value;
  }
  ~TJournalStreamGuard() {
    if (fSaved)
      ::setenv("JOURNAL_STREAM", fSaved->c_str(), 1);
    else
      ::unsetenv("JOURNAL_STREAM");
  }
  TJournalStreamGuard(const TJournalStreamGuard&) = delete;
  TJournalStreamGuard& operator=(const TJournalStreamGuard&) = delete;

 private:
  std::optional<std::string> fSaved;
};

struct TFileCloser {
  void operator()(std::FILE* pFile) const { std::fclose(pFile); }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

// Under ctest stdout and stderr are one pipe, where the test above cannot tell them apart. A
// service whose stdout is the journal and whose stderr goes elsewhere (or the reverse) must be
// judged by stderr alone, since that is where the prefixed lines go.
TEST(StderrIsJournal, LooksAtStderrNotStdout) {
  const TFilePtr errFile(std::tmpfile());
  const TFilePtr outFile(std::tmpfile());
  ASSERT_TRUE(errFile && outFile);
  const std::string errId = FileId(::fileno(errFile.get()));
  const std::string outId = FileId(::fileno(outFile.get()));
  ASSERT_FALSE(errId.empty());
  ASSERT_FALSE(outId.empty());
  ASSERT_NE(errId, outId);

  TJournalStreamGuard journalStream;
  // Read while the descriptors are moved, checked once they are back: a failure printed while
  // stdout is the temporary file would be lost.
  bool moved = false;
  std::string stderrSeen, stdoutSeen;
  bool namingStderr = false, namingStdout = true;
  {
    const TFdRedirect err(STDERR_FILENO, ::fileno(errFile.get()));
    const TFdRedirect out(STDOUT_FILENO, ::fileno(outFile.get()));
    moved = err.Moved() && out.Moved();
    stderrSeen = FileId(STDERR_FILENO);
    stdoutSeen = FileId(STDOUT_FILENO);
    ::setenv("JOURNAL_STREAM", errId.c_str(), 1);
    namingStderr = StderrIsJournal();
    ::setenv("JOURNAL_STREAM", outId.c_str(), 1);
    namingStdout = StderrIsJournal();
  }
  ASSERT_TRUE(moved);
  ASSERT_EQ(stderrSeen, errId);
  ASSERT_EQ(stdoutSeen, outId);
  EXPECT_TRUE(namingStderr) << "JOURNAL_STREAM=" << errId << " names stderr";
  EXPECT_FALSE(namingStdout) << "JOURNAL_STREAM=" << outId << " names stdout only";
}

}  // namespace
