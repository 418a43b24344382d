/*
 * Tests the process helpers: RunAndWait returns the exit status and captures stdout and stderr
 * together, with arguments passed without a shell; RunDetachedSequence runs commands one after
 * another in the background; SplitCommandLine splits on whitespace, with double quotes grouping.
 * Both runners throw EInOutError for a program that cannot start.
 */
#include "common/uProcess.h"

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "common/uErrors.h"

using dorv::test::readFile;
using dorv::test::TempDir;

TEST(Process, RunAndWaitReturnsStatusAndOutputWithoutAShell) {
  std::string out;
  EXPECT_EQ(dorv::RunAndWait({"sh", "-c", "echo hi; echo err >&2; exit 4"}, &out), 4);
  EXPECT_EQ(out, "hi\nerr\n");
  // Arguments reach the program as they are: no globbing, no substitution.
  EXPECT_EQ(dorv::RunAndWait({"echo", "$(id)", "*"}, &out), 0);
  EXPECT_EQ(out, "$(id) *\n");
  EXPECT_THROW(dorv::RunAndWait({"/nonexistent/program"}), dorv::EInOutError);
}

TEST(Process, DetachedSequenceRunsEachCommandInOrder) {
  TempDir dir;
  const auto log = dir.path() / "log";
  dorv::RunDetachedSequence({{"sh", "-c", "sleep 0.2; echo one >> " + log.string()},
                             {"sh", "-c", "echo two >> " + log.string()}});
  // The first command sleeps 0.2 s, so "one" before "two" shows each command waits for the
  // previous one; waitFor polls because the sequence runs detached.
  ASSERT_TRUE(dorv::test::waitFor([&] { return readFile(log) == "one\ntwo\n"; }));
  EXPECT_THROW(dorv::RunDetachedSequence({{"/nonexistent/program"}}), dorv::EInOutError);
}

TEST(Process, SplitCommandLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(dorv::SplitCommandLine("systemctl kill --signal=SIGKILL X.service"),
            (V{"systemctl", "kill", "--signal=SIGKILL", "X.service"}));
  // A quoted empty pair still yields an empty word.
  EXPECT_EQ(dorv::SplitCommandLine("  \"/opt/my dir/run\"  a\t\"\" "),
            (V{"/opt/my dir/run", "a", ""}));
  EXPECT_EQ(dorv::SplitCommandLine(""), V{});
}
