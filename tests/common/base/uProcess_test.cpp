#include "base/uProcess.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "TestEnv.h"
#include "base/uErrors.h"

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
  ASSERT_TRUE(dorv::test::waitFor([&] { return readFile(log) == "one\ntwo\n"; }));
  EXPECT_THROW(dorv::RunDetachedSequence({{"/nonexistent/program"}}), dorv::EInOutError);
}

TEST(Process, DetachedSequenceReportsEachFailureAndGoesOn) {
  TempDir dir;
  const auto log = dir.path() / "log";
  std::mutex lock;
  std::vector<std::string> failures;
  dorv::RunDetachedSequence({{"sh", "-c", "exit 3"},
                             {"/nonexistent/program", "x"},
                             {"sh", "-c", "kill -9 $$"},
                             {"sh", "-c", "echo last >> " + log.string()}},
                            [&](const std::string& pError) {
                              std::lock_guard guard(lock);
                              failures.push_back(pError);
                            });
  ASSERT_TRUE(dorv::test::waitFor([&] { return readFile(log) == "last\n"; }));
  // Each report is made before the next command starts, so all are in once the last ran.
  std::lock_guard guard(lock);
  EXPECT_EQ(failures, (std::vector<std::string>{"sh -c exit 3: exit status 3",
                                                "/nonexistent/program: No such file or directory",
                                                "sh -c kill -9 $$: exit status 137"}));
}

TEST(Process, SplitCommandLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(dorv::SplitCommandLine("systemctl kill --signal=SIGKILL X.service"),
            (V{"systemctl", "kill", "--signal=SIGKILL", "X.service"}));
  EXPECT_EQ(dorv::SplitCommandLine("  \"/opt/my dir/run\"  a\t\"\" "),
            (V{"/opt/my dir/run", "a", ""}));
  EXPECT_EQ(dorv::SplitCommandLine(""), V{});
}

// The service runs with SIGTERM and SIGINT blocked and handled by a thread of its own; the
// programs it starts must not inherit that, or a stop signal could never end them.
TEST(Process, ProgramsStartWithNoSignalBlocked) {
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
  std::string out;
  const int rc = dorv::RunAndWait({"grep", "^SigBlk", "/proc/self/status"}, &out);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\n");
}
