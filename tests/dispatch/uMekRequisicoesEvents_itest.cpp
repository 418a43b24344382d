// The request service module serving device and app events, against a
// throwaway PostgreSQL and mosquitto.
#include <gtest/gtest.h>

#include "ModuleTest.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::TestMqttClient;

// Each test starts with the module running against the fixture's HTTPS API, an app client
// subscribed to every /IoT topic, and the module already serving.
class ModuleEventsTest : public test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // The written config points the module at this fixture's API server, which the pulse totals
    // test then checks by the targets it received.
    writeConfig(&api);
    module = std::make_unique<TMekRequisicoes>(300, loop);
    // Silence for two seconds is enough here; passes every 100 ms.
    module->SetHeartBeatTiming(TQ9ReceiverTiming{100ms, 2});
    startModule();
    connectApp("/IoT/#");
    ASSERT_TRUE(serving());
  }

  test::HttpsTestServer api{test::S0001TotalsApi};
};

// A heartbeat followed by silence: the receiver's passes notice the gap and publish a POWER_OFF
// summary. Its timestamp comes from the epoch seconds in the heartbeat.
TEST_F(ModuleEventsTest, SilentDeviceIsDeclaredPoweredOff) {
  app->publish("/IoT/SER01/Q9DATAHORA", "1|1726136130");
  const auto got = app->waitTopic("/IoT/SER01/RESUMO", 1, 15s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].payload.starts_with("SER01|2024-09-12T10:15:30.000")) << got[0].payload;
  EXPECT_TRUE(got[0].payload.ends_with("|Q9|99|POWER_OFF|0|1|ACTIVE")) << got[0].payload;
  EXPECT_EQ(app->waitTopic("/IoT/SER01/DADOSPLUS", 1, 5s).size(), 1u);
}

TEST_F(ModuleEventsTest, ErrorReportsAndTokensReachTheDatabase) {
  app->publish("/IoT/ABCD1234/ERRO", "falha no script");
  app->publish("/IoT/TOKEN", "tok1|app1|0");
  app->publish("/IoT/TOKEN", "ADD|app1|SER123");
  // The handlers write asynchronously, so the test polls the table rather than reading it at once.
  ASSERT_TRUE(test::waitFor([&] { return db.query("select count(*) from terro") == "1"; }, 15s));
  EXPECT_EQ(db.query("select terro_serial || ' ' || terro_detalhes from terro"),
            "ABCD1234 'falha no script'");
  // The first TOKEN message registers tok1 for app1, and the ADD message links a serial to that
  // app. Together they leave one token row and one serial link.
  ASSERT_TRUE(
      test::waitFor([&] { return db.query("select count(*) from token_serial") == "1"; }, 10s));
  EXPECT_EQ(db.query("select id || '=' || token from app_token"), "app1=tok1");
}

TEST_F(ModuleEventsTest, PulseTotalsComeFromTheConfiguredApi) {
  app->publish("/IoT/S0001/GET", "TOTALPULSESTODAY");
  const auto got = app->waitTopic("/IoT/S0001/DADOS", 1, 10s);
  ASSERT_EQ(got.size(), 1u) << log();
  EXPECT_EQ(got[0].payload, "TOTALPULSESTODAY|3");
  // Exactly one API call is made, and it carries the serial as a query parameter.
  EXPECT_EQ(api.targets(), std::vector<std::string>{"/api/v1/k1/k2/totalpulses?serial=S0001"});
}

TEST_F(ModuleEventsTest, CompanionStateIsRetained) {
  app->publish("/IoT/SRV/RESUMOCONSOLIDADO", "1");
  app->publish("/IoT/SRV/DADOSBRUTOS", "1");
  // Two state messages arrive in order, "0" then "1". A client that subscribes later gets only the
  // last one, flagged as retained.
  const auto states = app->waitTopic("/IoT/SRV", 2, 10s);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].payload, "0");
  EXPECT_EQ(states[1].payload, "1");
  TestMqttClient late(broker.port());
  late.subscribe("/IoT/SRV");
  const auto retained = late.waitTopic("/IoT/SRV", 1, 5s);
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0].payload, "1");
  EXPECT_TRUE(retained[0].retained);
}

TEST_F(ModuleEventsTest, ReturningConnectionKeepsTheRunningWorkers) {
  // The long timing keeps SER01 from being declared powered off while the broker is down.
  module->SetHeartBeatTiming(TQ9ReceiverTiming{std::chrono::hours(1), 180});
  TThQ9Receiver* receiver = module->HeartBeatReceiver();
  THProcessarRegistrosErros* recorder = module->ErrorRecorder();
  ASSERT_NE(receiver, nullptr);
  ASSERT_NE(recorder, nullptr);
  app->publish("/IoT/SER01/Q9DATAHORA", "1|100");
  ASSERT_TRUE(test::waitFor([&] { return receiver->Entry("SER01").has_value(); }));

  // The broker restarts with the module still running, and serving() confirms that it has
  // reconnected.
  app.reset();
  broker.stop();
  broker.start();
  app = std::make_unique<TestMqttClient>(broker.port());
  app->subscribe("/IoT/#");
  ASSERT_TRUE(serving());
  EXPECT_EQ(module->HeartBeatReceiver(), receiver);
  EXPECT_EQ(module->ErrorRecorder(), recorder);
  EXPECT_TRUE(receiver->Entry("SER01").has_value());  // the cache lives on
  // The fresh chain feeds the same workers.
  app->publish("/IoT/SER02/Q9DATAHORA", "1|100");
  EXPECT_TRUE(test::waitFor([&] { return receiver->Entry("SER02").has_value(); }));

  // StopService runs on the loop's thread. Once it returns, both workers are gone and the chain is
  // dropped.
  loop.postAndWait([&] { module->StopService(); });
  EXPECT_EQ(module->HeartBeatReceiver(), nullptr);
  EXPECT_EQ(module->ErrorRecorder(), nullptr);
  EXPECT_FALSE(module->HasHandlerChain());
}

}  // namespace
}  // namespace dorv
