#include "base/uDropCounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace dorv {
namespace {

// A counter on a clock the test moves by hand.
struct TManualClock {
  std::chrono::steady_clock::time_point now{};
  TDropCounter::TClock fn() {
    return [this] { return now; };
  }
};

struct TStep {
  std::chrono::milliseconds at;  // when the step happens, from the start
  int drops;                     // dropped just before the take
  std::uint64_t taken;           // what TakeDue gives
};

TEST(DropCounter, HandsTheCountOverAtMostOncePerIntervalAndLosesNone) {
  TManualClock clock;
  TDropCounter counter(1000ms, clock.fn());
  const TStep steps[] = {
      {0ms, 0, 0},     // nothing dropped: nothing to say
      {10ms, 3, 3},    // the first count goes out at once
      {500ms, 2, 0},   // within the second: held
      {999ms, 1, 0},   // still held, and growing
      {1010ms, 0, 3},  // a second after the last take: all held so far
      {1500ms, 0, 0},  // nothing new
      {5000ms, 4, 4},  // after a quiet spell, at once again
      {5000ms, 1, 0},  // but not twice in the same moment
      {6000ms, 0, 1},
  };
  for (const TStep& step : steps) {
    clock.now = std::chrono::steady_clock::time_point{} + step.at;
    for (int i = 0; i < step.drops; ++i) counter.Dropped();
    EXPECT_EQ(counter.TakeDue(), step.taken) << "at " << step.at.count() << " ms";
  }
  EXPECT_EQ(counter.Pending(), 0u);
}

TEST(DropCounter, CountsDropsFromManyThreads) {
  TDropCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.Dropped();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Pending(), 4000u);
  EXPECT_EQ(counter.TakeDue(), 4000u);
  EXPECT_EQ(counter.Pending(), 0u);
}

}  // namespace
}  // namespace dorv
