// A request unit on its own loop, client and database connection, against a
// real broker and database: what it subscribes and how it answers.
#include "dispatch/uRequestUnit.h"
#include "events/ThQ9Receiver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <atomic>

#include "../queries/SummaryDb.h"
#include "MosquittoServer.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "dispatch/uPlatformServices.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

class RequestUnitTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { broker = std::make_unique<test::MosquittoServer>(); }
  static void TearDownTestSuite() { broker.reset(); }

  void SetUp() override {
    ::setenv("DORV_REQUISICOES_HOME", home.path().c_str(), 1);
    db.sensor("SN001");
    db.snapshot(1, "SN001", "2024-09-05 10:00:00", {{"99", "ACTIVE", "STOP", 3600, 1}});
    // Wired the way the module wires its client to unit 0.
    client.OnConnectedStatusChanged = [this](TMqttClient&, bool AConnected,
                                             TTMSMQTTConnectionStatus) {
      if (AConnected)
        unit.Connected();
      else
        unit.Disconnected();
    };
    client.OnPublishReceived = [this](TMqttClient&, int, const std::string& ATopic,
                                      const std::string& APayload) {
      unit.PublishReceived(ATopic, APayload);
    };
    client.OnPacketReceived = [this](TMqttClient&, const TMqttPacketInfo& AInfo) {
      if (AInfo.PacketType == TMqttPacketType::SubAck) ++subAcks;
      if (AInfo.PacketType == TMqttPacketType::UnsubAck) {
        std::lock_guard<std::mutex> guard(eventsLock);
        events.push_back("UNSUBACK " + std::to_string(AInfo.PacketID));
      }
      unit.PacketReceived(AInfo);
    };
    app = std::make_unique<test::TestMqttClient>(broker->port());
    app->subscribe("/IoT/+/LAST_VALUES");
    app->subscribe("/IoT/REQUISICOES/RESPONSE");
    client.BrokerHostName = "127.0.0.1";
    client.BrokerPort = broker->port();
    // Connected from the loop, as the module's start and reconnect timer do.
    ASSERT_TRUE(loop.postAndWait([&] { client.Connect(true); }));
    // The chain's filters in one request, then the liveness topic.
    ASSERT_TRUE(test::waitFor([&] { return subAcks.load() >= 2; })) << broker->logText();
  }
  void TearDown() override {
    client.Disconnect();
    timer.FinishThreadExecution();
  }

  static inline std::unique_ptr<test::MosquittoServer> broker;
  test::TempDir home{"dorv-unit"};
  test::SummaryDb db;
  MainLoop loop;
  MainLoopThread loopThread{loop};
  TMqttClient client{loop};
  TTimerThread timer{true, 5000, [](TTimerThread&) {}, true, loop};
  TPlatformServices platform;
  TRequestUnit unit{loop, client, db.conn(), timer, platform, GetParam()};
  std::atomic<int> subAcks{0};
  std::mutex eventsLock;
  std::vector<std::string> events;  // packet events and the drain's end, in order
  std::unique_ptr<test::TestMqttClient> app;
};

TEST_P(RequestUnitTest, SubscribesWithItsPrefixAndAnswersOnItsOwnConnection) {
  ASSERT_TRUE(unit.HasHandlerChain());
  const std::string brokerLog = broker->logText();
  EXPECT_NE(brokerLog.find("\t" + GetParam() + "/IoT/+/LAST_VALUES/GET (QoS 0)"),
            std::string::npos);
  EXPECT_NE(brokerLog.find("\t" + GetParam() + "/IoT/+/GETRESUMO (QoS 0)"), std::string::npos);
  // The liveness topic belongs to the unit itself and takes no prefix.
  EXPECT_NE(brokerLog.find("\t/IoT/REQUISICOES/ISALIVE (QoS 0)"), std::string::npos);

  app->publish("/IoT/SN001/LAST_VALUES/GET", "");
  const auto values = app->waitTopic("/IoT/SN001/LAST_VALUES");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].payload,
            R"([{"regra":"Tag 99","valor":"STOP","datahora":"2024-09-05T10:00:00"}])");
  app->publish("/IoT/SRV/REQUISICOES", "");
  app->publish("/IoT/REQUISICOES/ISALIVE", "x");
  const auto alive = app->waitTopic("/IoT/REQUISICOES/RESPONSE");
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0].payload, "ISALIVE|YES");
}

TEST_P(RequestUnitTest, AFailingRequestIsLoggedAndTheNextOneServed) {
  app->publish("/IoT/SN001/GETRESUMO", "app/r|99|nada|2024-09-05T11:00:00");
  app->publish("/IoT/SN001/LAST_VALUES/GET", "");
  ASSERT_EQ(app->waitTopic("/IoT/SN001/LAST_VALUES").size(), 1u);
  const std::string log =
      test::readFile(test::todayLogFile(home.path() / "Log", "TMekRequisicoes"));
  EXPECT_NE(log.find("  [MqttClientPublishReceived] 'nada' is not a valid ISO 8601 date"
                     "Topico: /IoT/SN001/GETRESUMOPayload: app/r|99|nada|2024-09-05T11:00:00"),
            std::string::npos)
      << log;
}

TEST_P(RequestUnitTest, ALostConnectionReleasesTheChain) {
  ASSERT_TRUE(unit.HasHandlerChain());
  client.Disconnect();
  EXPECT_FALSE(unit.HasHandlerChain());
}

// A drain ends only after the broker's UNSUBACK of its own UNSUBSCRIBE: requests the broker routed
// to the unit before it are still answered, and none comes after it.
TEST_P(RequestUnitTest, ADrainEndsAfterTheUnsubAckOfItsUnsubscribe) {
  // The first unit of a shared process probes its broker once connected, and leaves the probe's
  // filter afterwards: that UNSUBACK comes first.
  if (!GetParam().empty()) {
    ASSERT_TRUE(test::waitFor([&] {
      std::lock_guard<std::mutex> guard(eventsLock);
      return events.size() == 1;
    }));
  }
  std::atomic<bool> drained{false};
  size_t before = 0;
  ASSERT_TRUE(loop.postAndWait([&] {
    std::lock_guard<std::mutex> guard(eventsLock);
    before = events.size();
  }));
  ASSERT_TRUE(loop.postAndWait([&] {
    unit.Drain([&] {
      std::lock_guard<std::mutex> guard(eventsLock);
      events.push_back("drained");
      drained = true;
    });
  }));
  ASSERT_TRUE(test::waitFor([&] { return drained.load(); }, 10s));
  std::this_thread::sleep_for(300ms);  // an UNSUBACK after the end would come now
  std::lock_guard<std::mutex> guard(eventsLock);
  const std::vector<std::string> after(events.begin() + static_cast<long>(before), events.end());
  if (GetParam().empty()) {
    // Alone in its process the unit keeps its subscriptions: nothing to wait for.
    EXPECT_EQ(after, std::vector<std::string>{"drained"});
    return;
  }
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0].starts_with("UNSUBACK ")) << after[0];
  EXPECT_EQ(after[1], "drained");
}

// The first unit of a shared process leaves its shared filters when it drains, and keeps the
// heartbeats: the process's heartbeat cache goes on hearing the devices until the stop.
TEST_P(RequestUnitTest, ADrainLeavesTheHeartbeatsAlone) {
  if (GetParam().empty()) GTEST_SKIP() << "a unit alone in its process keeps every filter";
  std::atomic<bool> drained{false};
  ASSERT_TRUE(loop.postAndWait([&] { unit.Drain([&] { drained = true; }); }));
  ASSERT_TRUE(test::waitFor([&] { return drained.load(); }, 10s));
  ASSERT_NE(platform.HeartBeatReceiver(), nullptr);
  app->publish("/IoT/DRAIN01/Q9DATAHORA", "7|1725530000");
  EXPECT_TRUE(test::waitFor([&] {
    const auto entry = platform.HeartBeatReceiver()->Entry("DRAIN01");
    return entry && entry->value == "7";
  }));
  // The shared filters are gone: a request for them reaches nobody.
  app->publish("/IoT/SN001/LAST_VALUES/GET", "");
  EXPECT_TRUE(app->waitTopic("/IoT/SN001/LAST_VALUES", 1, 1s).empty());
}

INSTANTIATE_TEST_SUITE_P(Prefixes, RequestUnitTest, ::testing::Values("", "$share/requisicoes/"),
                         [](const auto& pInfo) {
                           return std::string(pInfo.param.empty() ? "NoPrefix" : "SharedGroup");
                         });

}  // namespace
}  // namespace dorv
