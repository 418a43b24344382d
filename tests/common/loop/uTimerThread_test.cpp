#include "loop/uTimerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "base/uEvent.h"

using namespace dorv;
using dorv::test::waitFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Counts calls and remembers when each happened and on which thread.
struct TCalls {
  explicit TCalls(MainLoop& pLoop) : loop(pLoop) {}
  MainLoop& loop;
  std::mutex lock;
  std::vector<Clock::time_point> at;
  std::atomic<int> count{0};
  std::atomic<bool> allOnLoop{true};
  std::atomic<TTimerThread*> lastSender{nullptr};

  TTimerThread::TNotifyEvent handler() {
    return [this](TTimerThread& Sender) {
      if (!loop.isLoopThread()) allOnLoop = false;
      lastSender = &Sender;
      {
        std::lock_guard<std::mutex> guard(lock);
        at.push_back(Clock::now());
      }
      ++count;
    };
  }
  Clock::time_point time(size_t pIndex) {
    std::lock_guard<std::mutex> guard(lock);
    return at.at(pIndex);
  }
};

// Lets a few intervals pass so that a call that should not happen has the
// chance to (a negative check cannot be waited for).
void letIntervalsPass(int pIntervalMs, int pCount = 6) {
  std::this_thread::sleep_for(milliseconds(pIntervalMs * pCount));
}

class TimerThreadTest : public ::testing::Test {
 protected:
  MainLoop fLoop;
  MainLoopThread fLoopThread{fLoop};
  TCalls fCalls{fLoop};
};

TEST_F(TimerThreadTest, PausedOneExecutionTimerCallsOnceAfterEachRestart) {
  constexpr int kInterval = 30;
  TTimerThread timer(true, kInterval, fCalls.handler(), true, fLoop);
  letIntervalsPass(kInterval);
  EXPECT_EQ(fCalls.count, 0);
  EXPECT_TRUE(timer.Paused());

  const Clock::time_point restartedAt = Clock::now();
  timer.RestartThread();
  ASSERT_TRUE(waitFor([&] { return fCalls.count == 1; }));
  EXPECT_GE(fCalls.time(0) - restartedAt, milliseconds(kInterval));
  letIntervalsPass(kInterval);
  EXPECT_EQ(fCalls.count, 1);
  EXPECT_TRUE(timer.Paused());

  timer.RestartThread();
  ASSERT_TRUE(waitFor([&] { return fCalls.count == 2; }));
  letIntervalsPass(kInterval);
  EXPECT_EQ(fCalls.count, 2);
  EXPECT_TRUE(fCalls.allOnLoop);
  EXPECT_EQ(fCalls.lastSender, &timer);
}

TEST_F(TimerThreadTest, RepeatingTimerKeepsCallingUntilPaused) {
  constexpr int kInterval = 10;
  TTimerThread timer(false, kInterval, fCalls.handler(), false, fLoop);
  ASSERT_TRUE(waitFor([&] { return fCalls.count >= 5; }));
  timer.PauseThread();
  EXPECT_TRUE(timer.Paused());
  fLoop.postAndWait([] {});  // a call already handed to the loop has run
  const int atPause = fCalls.count;
  letIntervalsPass(kInterval, 10);
  EXPECT_EQ(fCalls.count, atPause);
  timer.RestartThread();
  EXPECT_TRUE(waitFor([&] { return fCalls.count >= atPause + 3; }));
  EXPECT_TRUE(fCalls.allOnLoop);
}

TEST_F(TimerThreadTest, PauseAndRestartWithinTheIntervalDelayTheNextCallByAFullInterval) {
  constexpr int kInterval = 150;
  TTimerThread timer(false, kInterval, fCalls.handler(), false, fLoop);
  ASSERT_TRUE(waitFor([&] { return fCalls.count >= 1; }));
  timer.PauseThread();
  timer.PauseThread();  // already paused: no further signal
  std::this_thread::sleep_for(milliseconds(40));
  const int before = fCalls.count;
  const Clock::time_point restartedAt = Clock::now();
  timer.RestartThread();
  timer.RestartThread();  // already running: nothing
  ASSERT_TRUE(waitFor([&] { return fCalls.count == before + 1; }));
  EXPECT_GE(fCalls.time(static_cast<size_t>(before)) - restartedAt, milliseconds(kInterval));
}

// The loop is busy when the timer fires, so the call waits in the loop's queue; a pause made
// on the loop before the call's turn (a stop, say) cancels it, as does a restart, which
// begins a full interval again.
TEST_F(TimerThreadTest, PauseOrRestartMadeWhileTheCallWaitsForTheLoopCancelsIt) {
  constexpr int kInterval = 20;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "pause");
    const int before = fCalls.count;
    TTimerThread timer(true, kInterval, fCalls.handler(), true, fLoop);
    fLoop.postAndWait([&] {
      timer.RestartThread();
      letIntervalsPass(kInterval, 10);  // the timer fires meanwhile and queues its call
      if (restart)
        timer.RestartThread();
      else
        timer.PauseThread();
    });
    if (!restart) {
      letIntervalsPass(kInterval);
      EXPECT_EQ(fCalls.count, before);
    } else {
      // Only the call of the new interval comes.
      ASSERT_TRUE(waitFor([&] { return fCalls.count == before + 1; }));
      letIntervalsPass(kInterval);
      EXPECT_EQ(fCalls.count, before + 1);
    }
    fLoop.postAndWait([&] { timer.FinishThreadExecution(); });
  }
}

TEST_F(TimerThreadTest, FinishWhilePausedEndsTheThreadWithoutACall) {
  TTimerThread timer(true, 20, fCalls.handler(), true, fLoop);
  timer.FinishThreadExecution();
  EXPECT_TRUE(timer.WaitForEnd(milliseconds(5000)));
  timer.RestartThread();          // finished: nothing happens
  timer.FinishThreadExecution();  // idempotent
  letIntervalsPass(20);
  EXPECT_EQ(fCalls.count, 0);
}

TEST_F(TimerThreadTest, RestartMadeByTheOneExecutionCallItselfGivesOneMoreCall) {
  std::unique_ptr<TTimerThread> timer;
  std::atomic<int> count{0};
  timer = std::make_unique<TTimerThread>(
      true, 20,
      [&](TTimerThread& Sender) {
        if (++count == 1) Sender.RestartThread();  // as a failed connect attempt does
      },
      true, fLoop);
  timer->RestartThread();
  ASSERT_TRUE(waitFor([&] { return count == 2; }));
  letIntervalsPass(20);
  EXPECT_EQ(count, 2);
}

TEST_F(TimerThreadTest, FailingNotificationDoesNotStopTheTimerAndIsReported) {
  std::atomic<int> count{0};
  ::testing::internal::CaptureStderr();
  {
    TTimerThread timer(
        false, 10,
        [&](TTimerThread&) {
          ++count;
          throw std::runtime_error("falhou");
        },
        false, fLoop);
    EXPECT_TRUE(waitFor([&] { return count >= 3; }));
    timer.FinishThreadExecution();  // waits for a notification in progress
  }
  const std::string captured = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dorv::test::countOf(captured, "[TTimerThread] falhou\n"), static_cast<size_t>(count))
      << captured;
}

TEST_F(TimerThreadTest, FinishFromTheLoopWhileTheTimerWaitsForItDoesNotDeadlock) {
  auto timer = std::make_unique<TTimerThread>(false, 10, fCalls.handler(), false, fLoop);
  TTimerThread* raw = timer.get();
  TEvent finished(true, false);
  // Keep the loop busy for several ticks so the timer is waiting on its call.
  fLoop.post([&] {
    std::this_thread::sleep_for(milliseconds(100));
    raw->FinishThreadExecution();
    finished.SetEvent();
  });
  ASSERT_TRUE(finished.WaitFor(milliseconds(5000)));
  EXPECT_TRUE(timer->WaitForEnd(milliseconds(5000)));
  const int atFinish = fCalls.count;
  fLoop.postAndWait([] {});  // the call queued before the finish is skipped
  EXPECT_EQ(fCalls.count, atFinish);
  timer.reset();
}

TEST_F(TimerThreadTest, DestroyingTheTimerInsideItsOwnNotificationIsSafe) {
  auto timer = std::make_shared<std::unique_ptr<TTimerThread>>();
  std::atomic<int> count{0};
  // Created paused so the holder is filled before the first call can read it.
  *timer = std::make_unique<TTimerThread>(
      true, 10,
      [timer, &count](TTimerThread&) {
        ++count;
        timer->reset();
      },
      false, fLoop);
  (*timer)->RestartThread();
  ASSERT_TRUE(waitFor([&] { return count >= 1; }));
  fLoop.postAndWait([] {});
  letIntervalsPass(10);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(*timer, nullptr);
}

TEST_F(TimerThreadTest, FinishFromAnotherThreadWaitsForTheRunningNotification) {
  TEvent entered(true, false);
  TEvent release(true, false);
  std::atomic<bool> running{false};
  std::atomic<bool> overlapped{false};
  auto timer = std::make_unique<TTimerThread>(
      false, 10,
      [&](TTimerThread&) {
        running = true;
        entered.SetEvent();
        release.WaitFor(milliseconds(300));
        running = false;
      },
      true, fLoop);
  ASSERT_TRUE(entered.WaitFor(milliseconds(5000)));
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));
    release.SetEvent();
  });
  timer.reset();  // must not return while the notification still runs
  if (running) overlapped = true;
  releaser.join();
  EXPECT_FALSE(overlapped);
}

TEST(TimerThread, FinishEndsTheThreadEvenWhenNoLoopRuns) {
  MainLoop idle;  // never run: the call stays queued
  std::atomic<int> count{0};
  auto timer = std::make_unique<TTimerThread>(
      false, 10, [&](TTimerThread&) { ++count; }, false, idle);
  std::this_thread::sleep_for(milliseconds(50));  // a tick has been handed to the idle loop
  timer->FinishThreadExecution();
  EXPECT_TRUE(timer->WaitForEnd(milliseconds(5000)));
  timer.reset();
  EXPECT_EQ(count, 0);
}

TEST(TimerThread, RandomIntervalIsDrawnFromTheHalfOpenRange) {
  MainLoop loop;
  MainLoopThread loopThread(loop);
  for (int k = 0; k < 20; ++k) {
    TTimerThread timer(
        20, 25, [](TTimerThread&) {}, true, loop);
    EXPECT_GE(timer.Interval(), milliseconds(20));
    EXPECT_LT(timer.Interval(), milliseconds(25));
    EXPECT_FALSE(timer.Paused());
  }
  TTimerThread degenerate(
      30, 30, [](TTimerThread&) {}, true, loop);
  EXPECT_EQ(degenerate.Interval(), milliseconds(30));
  std::atomic<int> count{0};
  TTimerThread running(
      10, 20, [&](TTimerThread&) { ++count; }, true, loop);
  EXPECT_TRUE(waitFor([&] { return count == 1; }));
}

TEST(Event, AutoResetReleasesOneWaitAndManualResetStaysSet) {
  TEvent autoEvent(false, true);
  EXPECT_TRUE(autoEvent.WaitFor(milliseconds(0)));
  EXPECT_FALSE(autoEvent.WaitFor(milliseconds(0)));  // consumed
  TEvent manual(true, false);
  EXPECT_FALSE(manual.WaitFor(milliseconds(0)));
  manual.SetEvent();
  EXPECT_TRUE(manual.WaitFor(milliseconds(0)));
  EXPECT_TRUE(manual.WaitFor(milliseconds(0)));
  manual.ResetEvent();
  EXPECT_FALSE(manual.IsSet());
  std::thread setter([&] { autoEvent.SetEvent(); });
  EXPECT_TRUE(autoEvent.WaitFor(milliseconds(5000)));
  setter.join();
}

}  // namespace
