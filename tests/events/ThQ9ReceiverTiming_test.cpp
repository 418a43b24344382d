// The heartbeat receiver's timing as the service takes it from its environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "events/ThQ9Receiver.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

// One row: the raw texts of the two settings (nullptr for unset) and the timing expected from
// them.
struct TimingCase {
  const char* checkMs;
  const char* timeoutS;
  std::chrono::milliseconds interval;
  int64_t timeout;
};

TEST(HeartBeatTiming, WholeNumbersInRangeReplaceTheDefaultsAndAnythingElseKeepsThem) {
  // The check interval takes 1 to 86400000 ms and the timeout 1 to 86400 s; signs, spaces, units,
  // exponents, hex and overflowing numbers are refused and fall back to 30000 ms and 180 s. Each
  // setting is judged on its own: "500" with "abc" gives 500 ms and 180 s.
  const TimingCase cases[] = {
      {nullptr, nullptr, 30000ms, 180},
      {"", "", 30000ms, 180},
      {"200", "2", 200ms, 2},
      {"1", "1", 1ms, 1},
      {"86400000", "86400", 86400000ms, 86400},
      {"86400001", "86401", 30000ms, 180},
      {"0", "0", 30000ms, 180},
      {"-5", "-5", 30000ms, 180},
      {"200ms", "2s", 30000ms, 180},
      {" 200", "2 ", 30000ms, 180},
      {"1e3", "0x10", 30000ms, 180},
      {"99999999999999999999", "99999999999999999999", 30000ms, 180},
      {"500", "abc", 500ms, 180},
      {"abc", "7", 30000ms, 7},
  };
  for (const auto& c : cases) {
    const TQ9ReceiverTiming timing = HeartBeatTimingFrom(c.checkMs, c.timeoutS);
    // Label for failure messages, showing an unset value as "(unset)".
    const std::string shown = std::string(c.checkMs ? c.checkMs : "(unset)") + " / " +
                              (c.timeoutS ? c.timeoutS : "(unset)");
    EXPECT_EQ(timing.HeartBeatCheckInterval, c.interval) << shown;
    EXPECT_EQ(timing.HeartBeatTimeout, c.timeout) << shown;
  }
}

TEST(HeartBeatTiming, IsReadFromTheEnvironment) {
  ::setenv("DORV_HEARTBEAT_CHECK_MS", "250", 1);
  ::setenv("DORV_HEARTBEAT_TIMEOUT_S", "3", 1);
  // The environment is read at the call, so the variables are set before it and unset after it.
  const TQ9ReceiverTiming timing = HeartBeatTimingFromEnvironment();
  ::unsetenv("DORV_HEARTBEAT_CHECK_MS");
  ::unsetenv("DORV_HEARTBEAT_TIMEOUT_S");
  EXPECT_EQ(timing.HeartBeatCheckInterval, 250ms);
  EXPECT_EQ(timing.HeartBeatTimeout, 3);
  // With both variables unset, the defaults come back.
  const TQ9ReceiverTiming defaults = HeartBeatTimingFromEnvironment();
  EXPECT_EQ(defaults.HeartBeatCheckInterval, 30000ms);
  EXPECT_EQ(defaults.HeartBeatTimeout, 180);
}

TEST(HeartBeatTiming, AValueRefusedFromTheEnvironmentIsReportedOnStderr) {
  ::setenv("DORV_HEARTBEAT_CHECK_MS", "200ms", 1);
  ::setenv("DORV_HEARTBEAT_TIMEOUT_S", "7", 1);
  // Only the refused check interval is reported on stderr; the accepted timeout of 7 is taken
  // silently.
  testing::internal::CaptureStderr();
  const TQ9ReceiverTiming timing = HeartBeatTimingFromEnvironment();
  const std::string said = testing::internal::GetCapturedStderr();
  ::unsetenv("DORV_HEARTBEAT_CHECK_MS");
  ::unsetenv("DORV_HEARTBEAT_TIMEOUT_S");
  EXPECT_EQ(timing.HeartBeatCheckInterval, 30000ms);
  EXPECT_EQ(timing.HeartBeatTimeout, 7);
  EXPECT_EQ(said,
            "DORV_HEARTBEAT_CHECK_MS ignored (not a whole number from 1 to 86400000): 200ms\n");
}

}  // namespace
}  // namespace dorv
