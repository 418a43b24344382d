// A request unit on its own loop, client and database connection, against a
// real broker and database: what it subscribes and how it answers.
#include "dispatch/uRequestUnit.h"

#include <gtest/gtest.h>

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
    };
    app = std::make_unique<test::TestMqttClient>(broker->port());
    app->subscribe("/IoT/+/LAST_VALUES");
    app->subscribe("/IoT/REQUISICOES/RESPONSE");
    client.BrokerHostName = "127.0.0.1";
    client.BrokerPort = broker->port();
    // Connected from the loop, as the module's start and reconnect timer do.
    ASSERT_TRUE(loop.postAndWait([&] { client.Connect(true); }));
    // The chain's filters in one request, then the liveness topic.
    ASSERT_TRUE(test::waitFor([&] { return subAcks.load() == 2; })) << broker->logText();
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

INSTANTIATE_TEST_SUITE_P(Prefixes, RequestUnitTest, ::testing::Values("", "$share/requisicoes/"),
                         [](const auto& pInfo) {
                           return std::string(pInfo.param.empty() ? "NoPrefix" : "SharedGroup");
                         });

}  // namespace
}  // namespace dorv
