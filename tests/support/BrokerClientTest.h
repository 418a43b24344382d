#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "MosquittoServer.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "base/uHomeDir.h"
#include "loop/uMainLoop.h"
#include "package/uMqttClient.h"

namespace dorv::test {

// A test of code that publishes through the service's MQTT client, where what the broker does
// with the messages matters: a throwaway broker shared by the suite, the client on a loop of its
// own connected to it, and an app client on the same broker that collects what reaches it. The
// service's home is a temporary folder.
//
// A derived fixture's SetUp calls this SetUp first, then subscribes the app to what it reads.
class BrokerClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker = std::make_unique<MosquittoServer>(); }
  static void TearDownTestSuite() { broker.reset(); }

  void SetUp() override {
    ::setenv(kHomeEnvVar, home.path().c_str(), 1);
    client.BrokerHostName = "127.0.0.1";
    client.BrokerPort = broker->port();
    client.Connect(true);
    ASSERT_TRUE(waitFor([&] { return client.IsConnected(); }));
    app = std::make_unique<TestMqttClient>(broker->port());
  }
  void TearDown() override { client.Disconnect(); }

  static inline std::unique_ptr<MosquittoServer> broker;
  TempDir home{"dorv-client"};
  MainLoop loop;
  MainLoopThread loopThread{loop};
  TMqttClient client{loop};
  std::unique_ptr<TestMqttClient> app;
};

}  // namespace dorv::test
