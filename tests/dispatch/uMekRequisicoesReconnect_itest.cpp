// The request service module when its broker connection breaks while it sets up its
// subscriptions, against a throwaway PostgreSQL and mosquitto reached through a TCP proxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "MosquittoServer.h"
#include "ServiceProcess.h"
#include "TcpProxy.h"
#include "TestDatabase.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "common/uHomeDir.h"
#include "common/uMainLoop.h"
#include "dispatch/uMekRequisicoes.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::TestMqttClient;

class ModuleReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(kHomeEnvVar, home.path().c_str(), 1);
    ::setenv("DORV_RAWDATA_RESTART_CMD", "true", 1);
    // The module reaches the broker through the proxy; the app reaches it directly.
    test::writeServiceConfig(home.path(), proxy.port(), db.name());
    app = std::make_unique<TestMqttClient>(broker.port());
    app->subscribe("/IoT/#");
  }
  void TearDown() override {
    loop.postAndWait([&] { module.reset(); });
    ::unsetenv("DORV_RAWDATA_RESTART_CMD");
  }

  // True once the module answers ISALIVE, i.e. its subscriptions are in place.
  bool serving(std::chrono::milliseconds pTimeout) {
    return test::waitFor(
        [&] {
          app->publish("/IoT/REQUISICOES/ISALIVE", "x");
          return !app->waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 300ms).empty();
        },
        pTimeout, 0ms);
  }
  std::string log() const {
    return test::readFile(test::todayLogFile(home.path() / "Log", "TMekRequisicoes"));
  }

  test::TempDir home{"dorv-mod-reconnect"};
  test::MosquittoServer broker;
  test::TcpProxy proxy{broker.port()};
  test::TestDatabase db;
  MainLoop loop;
  MainLoopThread loopThread{loop};
  std::unique_ptr<TMekRequisicoes> module;
  std::unique_ptr<TestMqttClient> app;
  std::atomic<int> resets{0};  // connections the test has reset
};

// The broker connection breaks right after the CONNACK, before the module has subscribed: the
// SUBSCRIBE cannot be written. That is a lost connection like any other, not a stop: the error is
// logged, the workers keep running, and the reconnect cycle brings the connection back with its
// subscriptions and a fresh chain that answers requests.
TEST_F(ModuleReconnectTest, SubscribeFailingRightAfterConnackIsRetriedByTheReconnectCycle) {
  module = std::make_unique<TMekRequisicoes>(TBasePacote::kReconnectIntervalMs, loop);
  // The state event of the first CONNACK comes before the module subscribes, on the loop:
  // reset the connection there, so the reset is certain to land between the two.
  module->SetOnStateChanged([&](TBasePacote& pPackage) {
    if (pPackage.Online() && resets == 0) resets += proxy.resetAll();
  });
  loop.postAndWait([&] { module->StartService(); });

  ASSERT_TRUE(serving(20s)) << log();
  EXPECT_EQ(resets.load(), 1);
  EXPECT_EQ(proxy.accepted(), 2);
  const std::string text = log();
  // The failed subscription was reported with the module's prefix, once.
  EXPECT_EQ(test::countOf(text, "uMekRequisicoes: Subscribe: "), 1u) << text;
  EXPECT_EQ(module->StatusServico(), ssConectado);
  EXPECT_NE(module->HeartBeatReceiver(), nullptr);
  EXPECT_NE(module->ErrorRecorder(), nullptr);

  // A request that only the chain answers.
  app->publish("/IoT/L1/LAST_VALUES/GET", "");
  const auto reply = app->waitTopic("/IoT/L1/LAST_VALUES", 1, 10s);
  ASSERT_EQ(reply.size(), 1u) << log();
  EXPECT_EQ(reply[0].payload, "[]");
}

}  // namespace
}  // namespace dorv
