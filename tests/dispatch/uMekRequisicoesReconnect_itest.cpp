// The request service module when its broker connection breaks while it sets up its
// subscriptions, against a throwaway PostgreSQL and mosquitto reached through a TCP proxy.
#include <gtest/gtest.h>

#include <atomic>

#include "ModuleTest.h"
#include "ServiceProcess.h"
#include "TcpProxy.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

class ModuleReconnectTest : public test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // The module reaches the broker through the proxy; the app reaches it directly.
    test::writeServiceConfig(home.path(), proxy.port(), db.name());
    connectApp("/IoT/#");
  }

  test::TcpProxy proxy{broker.port()};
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
  startModule();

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
