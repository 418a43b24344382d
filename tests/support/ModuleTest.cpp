/*
 * Carries out the fixture's steps for the request service module tests. SetUp points the home
 * variable at the test's own folder and makes the restart command `true`, so a restart request
 * does nothing. startModule builds the module only if the test has not, then starts it on the loop
 * thread. serving() proves the module is subscribed by sending ISALIVE until an answer comes back.
 * S0001TotalsApi is a canned handler for HttpsTestServer.
 */
#include "ModuleTest.h"

#include <stdlib.h>

#include "ServiceProcess.h"
#include "base/uHomeDir.h"

namespace dorv::test {

void ModuleTest::SetUp() {
  ::setenv(kHomeEnvVar, home.path().c_str(), 1);
  ::setenv("DORV_RAWDATA_RESTART_CMD", "true", 1);
}

void ModuleTest::TearDown() {
  // The module runs on the loop thread, so it is destroyed there as well. postAndWait makes sure
  // it is gone before TearDown returns.
  loop.postAndWait([&] { module.reset(); });
  ::unsetenv("DORV_RAWDATA_RESTART_CMD");
}

void ModuleTest::writeConfig(const HttpsTestServer* pApi) {
  ServiceConfig config(broker.port(), db.name());
  if (pApi) config.api = testApiMember(pApi->port(), pApi->caFile());
  writeServiceConfig(home.path(), config);
}

void ModuleTest::startModule() {
  if (!module) module = std::make_unique<TMekRequisicoes>(300, loop);
  loop.postAndWait([&] { module->StartService(); });
}

void ModuleTest::connectApp(const std::string& pFilter) {
  app = std::make_unique<TestMqttClient>(broker.port());
  app->subscribe(pFilter);
}

bool ModuleTest::serving(std::chrono::milliseconds pTimeout) {
  using namespace std::chrono_literals;
  return waitFor(
      [&] {
        // The answers already received are counted with no wait first, so a late reply to an
        // earlier probe is not taken for a new one. Each probe then waits up to 300 ms for one
        // more answer. waitFor repeats probes with no pause until pTimeout.
        const size_t answers = app->waitTopic(TMekRequisicoes::kResponseTopic, 0, 0ms).size();
        app->publish(TMekRequisicoes::kIsAliveTopic, "x");
        return app->waitTopic(TMekRequisicoes::kResponseTopic, answers + 1, 300ms).size() > answers;
      },
      pTimeout, 0ms);
}

std::string ModuleTest::log() const {
  const auto file = todayLogFile(home.path() / "Log", "TMekRequisicoes");
  return std::filesystem::exists(file) ? readFile(file) : "";
}

std::optional<HttpsTestServer::Response> S0001TotalsApi(const std::string& pTarget) {
  // Any other path or serial gets a 404 at once rather than no answer, which would hold the
  // connection open and stall the client.
  if (pTarget != "/api/v1/k1/k2/totalpulses?serial=S0001") return {{404, ""}};
  return {{200, R"([{"lastHour":1,"pastHour":2,"today":3}])"}};
}

}  // namespace dorv::test
