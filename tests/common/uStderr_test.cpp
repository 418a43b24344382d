#include "common/uStderr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace
