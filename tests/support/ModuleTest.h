#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "HttpsTestServer.h"
#include "MosquittoServer.h"
#include "TestDatabase.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "dispatch/uMekRequisicoes.h"
#include "loop/uMainLoop.h"

namespace dorv::test {

// A test of the request service module run as the service runs it, on a loop of its own, against
// a throwaway broker and a fresh database, with a home folder of its own and a companion restart
// command that does nothing. An app client on the same broker plays the devices and apps.
//
// A derived fixture's SetUp calls this SetUp first, then typically writeConfig(), startModule(),
// connectApp() and serving(). A test that needs the module built another way (another reconnect
// interval, a hook set before the start) creates `module` itself before startModule().
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Releases the module on its loop, where it runs.
  void TearDown() override;

  // Writes conf.json naming the broker and the database, and pApi as the pulse API when given.
  void writeConfig(const HttpsTestServer* pApi = nullptr);
  // Starts the module on the loop, creating it first (300 ms between start attempts) unless the
  // test did.
  void startModule();
  // Connects the app to the broker, subscribed to pFilter.
  void connectApp(const std::string& pFilter);
  // True once the module answers the app's ISALIVE, i.e. its subscriptions are in place. The app
  // must be subscribed to the answer's topic.
  bool serving(std::chrono::milliseconds pTimeout = std::chrono::seconds(15));
  // The module's log of today ("" while there is none).
  std::string log() const;

  TempDir home{"dorv-module"};
  MosquittoServer broker;
  TestDatabase db;
  MainLoop loop;
  MainLoopThread loopThread{loop};
  std::unique_ptr<TMekRequisicoes> module;
  std::unique_ptr<TestMqttClient> app;
};

// A pulse API that knows one device, S0001, under the keys of testApiMember(), and answers three
// of its totals (today's is 3).
std::optional<HttpsTestServer::Response> S0001TotalsApi(const std::string& pTarget);

}  // namespace dorv::test
