#include "common/uMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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
