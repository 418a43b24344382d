// The service executable declares silent devices powered off across a broker outage: silence is
// measured only while it is connected, so a device that ran throughout is never reported, and one
// that really fell silent is reported once, a timeout after the service's return.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "package/uDBConn.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::MosquittoServer;
using test::PgServer;
using test::ServiceProcess;
using test::TestMqttClient;
using test::waitFor;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutS = 3;

class PowerOffAcrossOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    fDb = PgServer::shared().createDatabase(true);
    setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
    test::writeServiceConfig(fHome.path(), fBroker.port(), fDb);
  }
  void TearDown() override {
    unsetenv("DORV_RAWDATA_RESTART_CMD");
    PgServer::shared().dropDatabase(fDb);
  }

  std::string log() const {
    const auto file = test::todayLogFile(fHome.path() / "Log", "TMekRequisicoes");
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }
  // Every subscription request of the service carries its liveness topic once.
  size_t subscribeRounds() const {
    return test::countOf(fBroker.logText(), "\t/IoT/REQUISICOES/ISALIVE (QoS 0)\n");
  }
  // The power-off summaries the broker received for pSerial, whoever listened.
  size_t reportsOf(const std::string& pSerial) const {
    return test::countOf(fBroker.logText(), "'/IoT/" + pSerial + "/RESUMO'");
  }
  void beat(TestMqttClient& pDevice, const std::string& pSerial) {
    pDevice.publish("/IoT/" + pSerial + "/Q9DATAHORA", "1|" + std::to_string(std::time(nullptr)));
  }

  MosquittoServer fBroker;
  test::TempDir fHome{"dorv-outage"};
  std::string fDb;
};

TEST_F(PowerOffAcrossOutage, OnlyTheDeviceSilentAfterTheReturnIsReportedOnceATimeoutLater) {
  // Passes every 200 ms; 3 s of silence is a power-off.
  setenv("DORV_HEARTBEAT_CHECK_MS", "200", 1);
  setenv("DORV_HEARTBEAT_TIMEOUT_S", std::to_string(kTimeoutS).c_str(), 1);
  ServiceProcess service(fHome.path());
  unsetenv("DORV_HEARTBEAT_CHECK_MS");
  unsetenv("DORV_HEARTBEAT_TIMEOUT_S");
  ASSERT_TRUE(waitFor([&] { return subscribeRounds() > 0; }, 15s)) << log();

  const std::string running[] = {"RUN0001", "RUN0002"};
  const std::string silent = "SIL0001";
  {
    TestMqttClient devices(fBroker.port());
    for (int i = 0; i < 4; ++i) {
      for (const auto& serial : running) beat(devices, serial);
      beat(devices, silent);
      std::this_thread::sleep_for(300ms);
    }
  }

  // Away for twice the timeout: every device falls silent for the service.
  const size_t rounds = subscribeRounds();
  fBroker.stop();
  std::this_thread::sleep_for(std::chrono::seconds(2 * kTimeoutS));
  fBroker.start();
  ASSERT_TRUE(waitFor([&] { return subscribeRounds() > rounds; }, 15s, 5ms)) << log();
  const auto back = Clock::now();

  // The running devices are heard again only after the service's first passes; the silent one
  // never is.
  TestMqttClient devices(fBroker.port());
  std::this_thread::sleep_for(1s);
  const auto until = back + std::chrono::seconds(3 * kTimeoutS);
  std::optional<Clock::time_point> reported;
  while (Clock::now() < until) {
    for (const auto& serial : running) beat(devices, serial);
    if (!reported && reportsOf(silent) > 0) reported = Clock::now();
    std::this_thread::sleep_for(250ms);
  }

  for (const auto& serial : running) EXPECT_EQ(reportsOf(serial), 0u) << serial << "\n" << log();
  EXPECT_EQ(reportsOf(silent), 1u) << log();
  ASSERT_TRUE(reported.has_value());
  // Silence is counted in whole seconds of the server's clock, so a report may come up to one
  // second before the full timeout has passed.
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*reported - back);
  EXPECT_GE(after, std::chrono::seconds(kTimeoutS - 1)) << after.count() << " ms";
  EXPECT_TRUE(service.running());
}

TEST_F(PowerOffAcrossOutage, RequestsAreAnsweredAtOnceWhileAPassWaitsForTheDatabase) {
  setenv("DORV_HEARTBEAT_CHECK_MS", "200", 1);
  setenv("DORV_HEARTBEAT_TIMEOUT_S", "1", 1);
  ServiceProcess service(fHome.path());
  unsetenv("DORV_HEARTBEAT_CHECK_MS");
  unsetenv("DORV_HEARTBEAT_TIMEOUT_S");
  ASSERT_TRUE(waitFor([&] { return subscribeRounds() > 0; }, 15s)) << log();

  // The pass's query waits behind a lock that another session holds.
  TDBConnection blocker(PgServer::shared().params(fDb));
  blocker.open();
  blocker.execute("begin");
  blocker.execute("lock table resumodetalhes in access exclusive mode");
  TestMqttClient app(fBroker.port());
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  beat(app, "SIL0001");
  ASSERT_TRUE(waitFor(
      [&] {
        return PgServer::shared().querySql(
                   fDb,
                   "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and "
                   "query like 'select valor, datahora from resumodetalhes%'") != "0";
      },
      15s))
      << log();

  // A heartbeat, then a request that needs no database: answered while the lock is still held.
  beat(app, "RUN0001");
  app.publish("/IoT/REQUISICOES/ISALIVE", "");
  const auto answer = app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 10s);
  blocker.execute("rollback");
  ASSERT_EQ(answer.size(), 1u) << log();
  EXPECT_EQ(answer[0].payload, "ISALIVE|YES");
  EXPECT_TRUE(waitFor([&] { return reportsOf("SIL0001") == 1; }, 10s)) << log();
}

}  // namespace
}  // namespace dorv
