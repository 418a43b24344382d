#include "loop/uMainLoop.h"
#include "loop/uTimerThread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using dorv::MainLoop;
using dorv::MainLoopThread;

TEST(MainLoop, RunsPostedTasksInOrderOnTheLoopThread) {
  MainLoop loop;
  MainLoopThread thread(loop);
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) loop.post([&order, i] { order.push_back(i); });
  bool onLoop = false;
  ASSERT_TRUE(loop.postAndWait([&] { onLoop = loop.isLoopThread(); }));
  EXPECT_TRUE(onLoop);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(loop.isLoopThread());
}

TEST(MainLoop, PostAndWaitRethrowsAndTheLoopSurvives) {
  MainLoop loop;
  MainLoopThread thread(loop);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(loop.postAndWait([] { throw std::runtime_error("boom"); }), std::runtime_error);
  loop.post([] { throw std::runtime_error("escaped from a posted task"); });
  loop.post([] { throw 42; });
  int value = 0;
  EXPECT_TRUE(loop.postAndWait([&] { value = 7; }));
  EXPECT_EQ(value, 7);
  // Nobody waits for a posted task: what escapes it is written to stderr. An
  // exception handed back to a postAndWait caller is that caller's to report.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[MainLoop] escaped from a posted task\n[MainLoop] unknown exception\n");
}

TEST(MainLoop, PostAndWaitOnTheLoopThreadRunsInline) {
  MainLoop loop;
  MainLoopThread thread(loop);
  int depth = 0;
  loop.postAndWait([&] { loop.postAndWait([&] { depth = 2; }); });
  EXPECT_EQ(depth, 2);
}

TEST(MainLoop, WaitersAreReleasedWhenTheLoopQuits) {
  MainLoop loop;
  std::atomic<bool> ran{false};
  // Not running: quit drops the queue and a waiter gets false instead of hanging.
  std::thread waiter([&] { EXPECT_FALSE(loop.postAndWait([&] { ran = true; })); });
  // Whether the waiter queued before or after quit, it must come back with false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  loop.quit();
  waiter.join();
  EXPECT_FALSE(ran.load());
}

namespace {

using namespace std::chrono_literals;

// A pipe whose read end a loop can watch; closed at the end of the test.
struct TPipe {
  TPipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
  }
  ~TPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int readEnd() const { return fds[0]; }
  void put(char c) const { ASSERT_EQ(::write(fds[1], &c, 1), 1); }
  char take() const {
    char c = 0;
    return ::read(fds[0], &c, 1) == 1 ? c : '\0';
  }
  int fds[2];
};

// What ran, in order, from any thread.
struct TTrace {
  void add(std::string pEntry) {
    std::lock_guard<std::mutex> guard(lock);
    entries.push_back(std::move(pEntry));
  }
  std::vector<std::string> get() const {
    std::lock_guard<std::mutex> guard(lock);
    return entries;
  }
  bool has(const std::string& pEntry) const {
    auto all = get();
    return std::find(all.begin(), all.end(), pEntry) != all.end();
  }
  mutable std::mutex lock;
  std::vector<std::string> entries;
};

bool eventually(const std::function<bool()>& pCondition) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pCondition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(MainLoop, TasksDescriptorsAndQuitInterleave) {
  MainLoop loop;
  TPipe pipe;
  TTrace trace;
  // Registered before the loop runs, which is allowed while no thread runs it.
  loop.watch(pipe.readEnd(), MainLoop::kReadable, [&](uint32_t pReady) {
    EXPECT_TRUE(pReady & MainLoop::kReadable);
    const char c = pipe.take();
    trace.add(std::string("fd:") + c);
    if (c == 'q') loop.quit();
  });
  loop.post([&] {
    trace.add("t1");
    pipe.put('a');
  });
  loop.post([&] { trace.add("t2"); });
  std::thread runner([&] { loop.run(); });
  ASSERT_TRUE(eventually([&] { return trace.has("fd:a"); }));
  loop.post([&] { trace.add("t3"); });
  ASSERT_TRUE(eventually([&] { return trace.has("t3"); }));
  pipe.put('q');
  runner.join();  // the callback's quit ends run()
  loop.post([&] { trace.add("t4"); });
  EXPECT_FALSE(loop.postAndWait([&] { trace.add("t5"); }));
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"t1", "t2", "fd:a", "t3", "fd:q"}));

  // After reset the loop serves the same descriptor again.
  loop.reset();
  MainLoopThread again(loop);
  pipe.put('b');
  ASSERT_TRUE(eventually([&] { return trace.has("fd:b"); }));
}

TEST(MainLoop, TaskPostedFromADescriptorCallbackRunsAfterIt) {
  MainLoop loop;
  TPipe pipe;
  TTrace trace;
  MainLoopThread thread(loop);
  loop.postAndWait([&] {
    loop.watch(pipe.readEnd(), MainLoop::kReadable, [&](uint32_t) {
      const char c = pipe.take();
      if (c == '\0') return;
      loop.post([&trace, c] { trace.add(std::string("task:") + c); });
      // Inline on the loop thread, so it runs before the posted task.
      loop.postAndWait([&trace, c] { trace.add(std::string("inline:") + c); });
      trace.add(std::string("callback:") + c);
    });
  });
  pipe.put('x');
  pipe.put('y');
  ASSERT_TRUE(eventually([&] { return trace.get().size() >= 6; }));
  const auto entries = trace.get();
  // Each posted task comes after its own callback; nothing runs twice.
  auto at = [&](const std::string& e) {
    return std::find(entries.begin(), entries.end(), e) - entries.begin();
  };
  EXPECT_LT(at("inline:x"), at("callback:x"));
  EXPECT_LT(at("callback:x"), at("task:x"));
  EXPECT_LT(at("callback:y"), at("task:y"));
  EXPECT_LT(at("task:x"), at("task:y"));
  EXPECT_EQ(entries.size(), 6u);
}

TEST(MainLoop, DescriptorRemovedInsideItsOwnCallbackIsNeverCalledAgain) {
  MainLoop loop;
  TPipe first;
  TPipe second;
  TPipe third;
  // Both stay readable (level-triggered: nothing is read), so any stray call would show.
  first.put('1');
  second.put('2');
  std::atomic<int> selfCalls{0};
  std::atomic<int> firstCalls{0};
  std::atomic<int> secondCalls{0};
  MainLoop::TWatchId self = 0;
  MainLoop::TWatchId a = 0;
  MainLoop::TWatchId b = 0;
  third.put('3');
  MainLoopThread thread(loop);
  loop.postAndWait([&] {
    self = loop.watch(third.readEnd(), MainLoop::kReadable, [&](uint32_t) {
      ++selfCalls;
      loop.unwatch(self);
    });
    // Whichever of the two runs first removes the other, although both are ready in the same wait.
    a = loop.watch(first.readEnd(), MainLoop::kReadable, [&](uint32_t) {
      ++firstCalls;
      loop.unwatch(b);
      loop.unwatch(a);
    });
    b = loop.watch(second.readEnd(), MainLoop::kReadable, [&](uint32_t) {
      ++secondCalls;
      loop.unwatch(a);
      loop.unwatch(b);
    });
  });
  ASSERT_TRUE(eventually([&] { return selfCalls.load() > 0 && firstCalls + secondCalls > 0; }));
  // Let the loop go round many times more.
  for (int i = 0; i < 50; ++i) loop.postAndWait([] {});
  EXPECT_EQ(selfCalls.load(), 1);
  EXPECT_EQ(firstCalls + secondCalls, 1);
}

TEST(MainLoop, TimersRunInDueOrderRepeatAndMayCancelThemselves) {
  MainLoop loop;
  TTrace trace;
  std::atomic<int> repeats{0};
  MainLoop::TTimerId repeating = 0;
  MainLoop::TTimerId cancelled = 0;
  MainLoopThread thread(loop);
  loop.postAndWait([&] {
    loop.addTimer(30ms, [&] { trace.add("late"); });
    loop.addTimer(5ms, [&] { trace.add("early"); });
    loop.addTimer(5ms, [&] { trace.add("early2"); });
    cancelled = loop.addTimer(10ms, [&] { trace.add("cancelled"); });
    loop.cancelTimer(cancelled);
    repeating = loop.addTimer(
        1ms,
        [&] {
          if (++repeats == 3) loop.cancelTimer(repeating);
        },
        1ms);
  });
  ASSERT_TRUE(eventually([&] { return trace.has("late"); }));
  for (int i = 0; i < 20; ++i) loop.postAndWait([] { std::this_thread::sleep_for(1ms); });
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"early", "early2", "late"}));
  EXPECT_EQ(repeats.load(), 3);
}

TEST(MainLoop, DestroyingTheLoopWhileOtherThreadsPostIsSafe) {
  // Four threads post (one of them also waits) while the loop runs, quits and
  // is destroyed: every task is either run or destroyed unrun, exactly once,
  // and nobody hangs. A thread blocked in postAndWait on a loop that never runs
  // is released by the loop's destruction.
  struct TToken {
    explicit TToken(std::atomic<int>& pCount) : count(pCount) { ++count; }
    ~TToken() { --count; }
    std::atomic<int>& count;
  };
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> live{0};
    std::atomic<int> ran{0};
    auto loop = std::make_unique<MainLoop>();
    MainLoop* target = loop.get();
    std::thread runner([target] { target->run(); });
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p) {
      posters.emplace_back([&, p, target] {
        for (int i = 0; i < 500; ++i) {
          auto token = std::make_shared<TToken>(live);
          if (p == 0 && i % 16 == 0) {
            target->postAndWait([token, &ran] { ++ran; });  // true or false, never stuck
          } else {
            target->post([token, &ran] { ++ran; });
          }
        }
      });
    }
    auto idle = std::make_unique<MainLoop>();
    std::atomic<int> idleLive{0};
    std::atomic<int> idleAnswer{-1};
    MainLoop* idleTarget = idle.get();
    std::thread waiter([&, idleTarget] {
      auto token = std::make_shared<TToken>(idleLive);
      idleAnswer = idleTarget->postAndWait([token] {}) ? 1 : 0;
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    loop->quit();  // while the posters are still at it
    runner.join();
    for (auto& t : posters) t.join();
    loop.reset();
    EXPECT_EQ(live.load(), 0) << "a queued task outlived the loop";

    ASSERT_TRUE(eventually([&] { return idleLive.load() == 1; }));
    std::this_thread::sleep_for(20ms);  // into its wait
    idle.reset();
    waiter.join();
    EXPECT_EQ(idleAnswer.load(), 0);
    EXPECT_EQ(idleLive.load(), 0);
  }
}

// A second loop's objects must not land on the process's loop by accident: every
// class that runs on a loop is given it explicitly.
static_assert(!std::is_default_constructible_v<MainLoopThread>);
static_assert(!std::is_constructible_v<dorv::TTimerThread, bool, int,
                                       dorv::TTimerThread::TNotifyEvent, bool>);
static_assert(
    !std::is_constructible_v<dorv::TTimerThread, int, int, dorv::TTimerThread::TNotifyEvent, bool>);
