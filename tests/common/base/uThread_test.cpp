#include "base/uThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/uEvent.h"

using namespace dorv;
using namespace std::chrono_literals;

namespace {

// Far longer than any test waits: a worker still in such a wait when a test
// looks has not been woken.
constexpr auto kLongWait = 60s;

// What a worker was seen doing, kept outside it so that it outlives the worker.
struct TSeen {
  TEvent waiting{true, false};
  TEvent ended{true, false};
  std::atomic<bool> wokenByTerminate{false};
};

enum class TWait { OwnEvent, Sleep };

// Waits once, either on an event of its own that only its TerminatedSet sets,
// or in SleepUnlessTerminated, and then ends, noting whether a termination
// request cut the wait short.
class TWaitingWorker final : public TThread {
 public:
  TWaitingWorker(TWait pWait, TSeen& pSeen)
      : TThread("TWaitingWorker"), fWait(pWait), fSeen(pSeen) {
    Start();
  }
  ~TWaitingWorker() override { Stop(); }

 private:
  void Execute() override {
    fSeen.waiting.SetEvent();
    const bool woken =
        fWait == TWait::OwnEvent ? fWake.WaitFor(kLongWait) : SleepUnlessTerminated(kLongWait);
    fSeen.wokenByTerminate = woken && Terminated();
    fSeen.ended.SetEvent();
  }
  void TerminatedSet() override { fWake.SetEvent(); }

  const TWait fWait;
  TSeen& fSeen;
  TEvent fWake{false, false};
};

void PrintTo(TWait pWait, std::ostream* pOut) {
  *pOut << (pWait == TWait::OwnEvent ? "OwnEvent" : "Sleep");
}

class ThreadWaitTest : public ::testing::TestWithParam<TWait> {};

INSTANTIATE_TEST_SUITE_P(Waits, ThreadWaitTest, ::testing::Values(TWait::OwnEvent, TWait::Sleep),
                         [](const ::testing::TestParamInfo<TWait>& pInfo) {
                           return pInfo.param == TWait::OwnEvent ? "OwnEvent" : "Sleep";
                         });

TEST_P(ThreadWaitTest, TerminateWakesAWaitingExecuteAtOnce) {
  TSeen seen;
  TWaitingWorker worker(GetParam(), seen);
  ASSERT_TRUE(seen.waiting.WaitFor(10s));
  EXPECT_FALSE(worker.Terminated());
  worker.Terminate();
  EXPECT_TRUE(worker.Terminated());
  EXPECT_TRUE(seen.ended.WaitFor(10s)) << "Execute still waits after Terminate";
  EXPECT_TRUE(seen.wokenByTerminate);
}

TEST_P(ThreadWaitTest, DestroyingARunningWorkerStopsItFirst) {
  TSeen seen;
  auto worker = std::make_unique<TWaitingWorker>(GetParam(), seen);
  ASSERT_TRUE(seen.waiting.WaitFor(10s));
  worker.reset();
  // The destructor returned only once Execute had been woken and had ended.
  EXPECT_TRUE(seen.ended.IsSet());
  EXPECT_TRUE(seen.wokenByTerminate);
}

TEST(Thread, WaitForFromSeveralOwnersAndTwiceReturnsOnceTheThreadEnded) {
  TSeen seen;
  TWaitingWorker worker(TWait::Sleep, seen);
  ASSERT_TRUE(seen.waiting.WaitFor(10s));
  constexpr int kOwners = 3;
  std::atomic<int> sawEnd{0};
  std::vector<std::thread> owners;
  for (int k = 0; k < kOwners; ++k)
    owners.emplace_back([&] {
      worker.WaitFor();
      if (seen.ended.IsSet()) ++sawEnd;
    });
  // Gives the owners time to be inside WaitFor together before the thread ends.
  std::this_thread::sleep_for(100ms);
  worker.Terminate();
  worker.WaitFor();
  worker.WaitFor();
  EXPECT_TRUE(seen.ended.IsSet());
  for (std::thread& owner : owners) owner.join();
  EXPECT_EQ(sawEnd.load(), kOwners);
}

// Throws out of Execute.
class TFailingWorker final : public TThread {
 public:
  TFailingWorker() : TThread("TFailingWorker") { Start(); }
  ~TFailingWorker() override { Stop(); }

 private:
  void Execute() override { throw std::runtime_error("falha no Execute"); }
};

TEST(ThreadDeathTest, AnExceptionOutOfExecuteEndsTheProcessWithItsText) {
  EXPECT_DEATH(
      {
        TFailingWorker worker;
        worker.WaitFor();
      },
      "\\[TFailingWorker.Execute\\] falha no Execute");
}

// Breaks the rule: its destructor does not stop the thread, which outlives the
// worker's members.
class TForgetfulWorker final : public TThread {
 public:
  explicit TForgetfulWorker(TEvent& pRunning) : TThread("TForgetfulWorker"), fRunning(pRunning) {
    Start();
  }

 private:
  void Execute() override {
    fRunning.SetEvent();
    SleepUnlessTerminated(kLongWait);
  }
  TEvent& fRunning;
};

TEST(ThreadDeathTest, AWorkerWhoseDestructorDoesNotStopItAbortsWithAReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TEvent running(true, false);
        TForgetfulWorker worker(running);
        // Once Execute runs, only the guard can end the process.
        running.WaitFor(10s);
      },
      "\\[TForgetfulWorker\\] destroyed while its thread runs: its destructor must call "
      "Stop\\(\\)");
}

}  // namespace
