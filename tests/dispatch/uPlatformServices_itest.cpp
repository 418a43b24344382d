// The heartbeat receiver of a shared process: it keeps its cache warm whether or not the process
// leads, judges silences only while the report gate is open, and a report already waiting on the
// led connection's loop when the gate closes never goes out.
#include "dispatch/uPlatformServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>

#include "../queries/SummaryDb.h"
#include "RecordingPublisher.h"
#include "TestEnv.h"
#include "events/ThQ9Receiver.h"
#include "loop/uMainLoop.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;

class SharedReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DORV_REQUISICOES_HOME", home.path().c_str(), 1);
    platform.SetReportGate(gate);
    TQ9ReceiverTiming timing;
    timing.HeartBeatCheckInterval = 50ms;
    timing.HeartBeatTimeout = 1;  // seconds
    platform.SetHeartBeatTiming(timing);
    platform.StartSharedReceiver(db.conn(), unitLoop);
    platform.AttachReports(ledLoop, led);
  }
  void TearDown() override {
    platform.DetachReports();
    platform.StopWorkers();
  }
  void beat(const std::string& pSerial) {
    platform.HeartBeatReceiver()->update(pSerial, "1", std::time(nullptr));
  }
  size_t reportsOf(const std::string& pSerial) {
    size_t n = 0;
    for (const auto& m : led.sent())
      if (m.topic == "/IoT/" + pSerial + "/RESUMO") ++n;
    return n;
  }

  test::TempDir home{"dorv-shared-receiver"};
  test::SummaryDb db;
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
  MainLoop unitLoop, ledLoop;
  MainLoopThread unitThread{unitLoop}, ledThread{ledLoop};
  test::RecordingPublisher led;
  TPlatformServices platform;
};

TEST_F(SharedReceiver, AFollowerHearsEverySilenceAndJudgesNone) {
  beat("FOLLOW01");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reportsOf("FOLLOW01"), 0u) << "a follower reports nothing";
  const auto entry = platform.HeartBeatReceiver()->Entry("FOLLOW01");
  ASSERT_TRUE(entry) << "but it heard the device";
  // The process becomes the leader: the silence it heard before is reported at once.
  gate->store(true);
  EXPECT_TRUE(test::waitFor([&] { return reportsOf("FOLLOW01") == 1; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(reportsOf("FOLLOW01"), 1u);
}

TEST_F(SharedReceiver, ADeviceTheLeaderReportedIsNotReportedAgain) {
  beat("TOLD0001");
  platform.HeartBeatReceiver()->ReportedElsewhere("TOLD0001");
  gate->store(true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reportsOf("TOLD0001"), 0u);
  // Heard again, then silent: a new silence, reported.
  beat("TOLD0001");
  EXPECT_TRUE(test::waitFor([&] { return reportsOf("TOLD0001") == 1; }, 5s));
}

// The gate closes the moment the lead is lost: a report already handed to the led connection's
// loop, held up there, finds it closed and sends nothing.
TEST_F(SharedReceiver, AReportWaitingOnTheLoopWhenTheLeadIsLostNeverGoesOut) {
  gate->store(true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ledLoop.post([released] { released.wait(); });
  beat("HELD0001");
  // The silence comes due and its report waits on the held loop.
  std::this_thread::sleep_for(1500ms);
  gate->store(false);
  release.set_value();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(reportsOf("HELD0001"), 0u);
  // Open again (the lead came back): the silence is still unreported, and now goes out once.
  gate->store(true);
  EXPECT_TRUE(test::waitFor([&] { return reportsOf("HELD0001") == 1; }, 5s));
}

}  // namespace
}  // namespace dorv
