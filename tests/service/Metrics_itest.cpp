// The metrics page of the built executable, read by Prometheus's own tools: promtool checks its
// text, and a real Prometheus server scrapes it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ProcessUtil.h"
#include "ServiceProbes.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "TestMqttClient.h"

using namespace std::chrono_literals;
using dorv::test::MosquittoServer;
using dorv::test::PgServer;
using dorv::test::readFile;
using dorv::test::ServiceProcess;
using dorv::test::TempDir;
using dorv::test::TestMqttClient;
using dorv::test::waitFor;
using dorv::test::writeFile;

namespace {

using dorv::test::httpGet;
using dorv::test::seriesValue;

// A Prometheus server of its own, on a free port, scraping pTarget every second.
class PrometheusServer {
 public:
  explicit PrometheusServer(const std::string& pTarget) : fPort(dorv::test::freeLoopbackPort()) {
    const auto config = fDir.path() / "prometheus.yml";
    writeFile(config,
              "global:\n"
              "  scrape_interval: 1s\n"
              "  evaluation_interval: 1s\n"
              "scrape_configs:\n"
              "  - job_name: dorv-requisicoes\n"
              "    static_configs:\n"
              "      - targets: ['" +
                  pTarget + "']\n");
    fPid = dorv::test::spawnDaemon({"prometheus", "--config.file=" + config.string(),
                                    "--storage.tsdb.path=" + (fDir.path() / "data").string(),
                                    "--web.listen-address=127.0.0.1:" + std::to_string(fPort)},
                                   fDir.path(), fDir.path() / "prometheus.log");
  }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;
  ~PrometheusServer() {
    ::kill(fPid, SIGTERM);
    if (!waitFor([&] { return ::waitpid(fPid, nullptr, WNOHANG) == fPid; }, 10s)) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
    }
  }

  bool ready() const { return httpGet(fPort, "/-/ready").has_value(); }
  std::string log() const { return readFile(fDir.path() / "prometheus.log"); }

  // The value of an instant query with one series in its answer; none otherwise.
  std::optional<double> query(const std::string& pExpression) const {
    const auto body =
        httpGet(fPort, "/api/v1/query?query=" + httplib::detail::encode_query_param(pExpression));
    if (!body) return std::nullopt;
    const auto answer = nlohmann::json::parse(*body, nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return std::nullopt;
    const auto& result = answer["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].template get<std::string>());
  }

  // The health of the one scrape target ("up", "down", "unknown").
  std::string targetHealth() const {
    const auto body = httpGet(fPort, "/api/v1/targets");
    if (!body) return "";
    const auto answer = nlohmann::json::parse(*body, nullptr, false);
    if (answer.is_discarded()) return "";
    const auto& targets = answer["data"]["activeTargets"];
    return targets.is_array() && targets.size() == 1 ? targets[0].value("health", "") : "";
  }

 private:
  TempDir fDir{"dorv-prometheus"};
  int fPort;
  pid_t fPid = -1;
};

class MetricsITest : public ::testing::Test {
 protected:
  void SetUp() override {
    fDb = PgServer::shared().createDatabase(true);
    PgServer::shared().execSql(
        fDb,
        "insert into tsensor (tsensor_id) values ('S0001ABC');"
        "insert into resumo (id, sensorid, data) values (1, 'S0001ABC', '2024-09-05 08:00');"
        "insert into resumodetalhes (resumoid, sensor_id, datahora, dadostag, tagmtconnectid, "
        "valor) values (1, 'S0001ABC', '2024-09-05 08:00', 'estado', '99', 'ACTIVE');");
  }
  void TearDown() override { PgServer::shared().dropDatabase(fDb); }

  // conf.json with the metrics page on fMetricsPort, and optionally several request units.
  void writeConfig(std::optional<int> pRequestConnections = std::nullopt) {
    dorv::test::ServiceConfig config(fBroker.port(), fDb);
    config.dbPort = PgServer::shared().port();
    config.dbPassword = PgServer::shared().password();
    config.requestConnections = pRequestConnections;
    dorv::test::writeServiceConfig(fHome.path(), config);
    const auto file = fHome.path() / "Config" / "conf.json";
    auto conf = nlohmann::ordered_json::parse(readFile(file));
    conf["metrics"] = {{"port", fMetricsPort}, {"address", "127.0.0.1"}};
    writeFile(file, conf.dump());
  }
  std::string log() const {
    return readFile(dorv::test::todayLogFile(fHome.path() / "Log", "TMekRequisicoes"));
  }
  std::string page() const { return httpGet(fMetricsPort, "/metrics").value_or(""); }
  // Asks ISALIVE until answered: the subscription may land just after the connection.
  bool answersIsAlive(TestMqttClient& pClient) {
    pClient.subscribe("/IoT/REQUISICOES/RESPONSE");
    return waitFor(
        [&] {
          pClient.clear();
          pClient.publish("/IoT/REQUISICOES/ISALIVE", "x");
          return !pClient.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 300ms).empty();
        },
        20s, 0ms);
  }
  // Sends pCount LAST_VALUES requests and waits for every answer.
  void sendLastValues(TestMqttClient& pApp, size_t pCount) {
    pApp.subscribe("/IoT/+/LAST_VALUES");
    pApp.clear();
    for (size_t i = 0; i < pCount; ++i) pApp.publish("/IoT/S0001ABC/LAST_VALUES/GET", "");
    ASSERT_EQ(pApp.waitTopic("/IoT/S0001ABC/LAST_VALUES", pCount, 20s).size(), pCount) << log();
  }

  MosquittoServer fBroker;
  TempDir fHome{"dorv-metrics"};
  int fMetricsPort = dorv::test::freeLoopbackPort();
  std::string fDb;
};

const std::string kLastValuesAnswered =
    R"(dorv_requests_total{kind="LAST_VALUES",outcome="answered"})";

TEST_F(MetricsITest, PromtoolAcceptsThePageAndItCountsWhatWasAsked) {
  writeConfig();
  ServiceProcess service(fHome.path());
  TestMqttClient app(fBroker.port());
  ASSERT_TRUE(answersIsAlive(app)) << log() << service.stderrText() << service.running();
  EXPECT_NE(log().find("Métricas em http://127.0.0.1:" + std::to_string(fMetricsPort) + "/metrics"),
            std::string::npos)
      << log();
  const double isAliveBefore =
      seriesValue(page(), R"(dorv_requests_total{kind="ISALIVE",outcome="answered"})").value_or(-1);
  sendLastValues(app, 7);
  // A request of a kind whose handler answers nothing: a heartbeat.
  app.publish("/IoT/S0001ABC/Q9DATAHORA", "1|1725523200");
  app.publish("/IoT/REQUISICOES/ISALIVE", "x");
  ASSERT_EQ(app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 5s).size(), 1u);

  std::string text;
  ASSERT_TRUE(waitFor(
      [&] {
        text = page();
        // A request is counted once its handling has ended, a moment after its answer left.
        return seriesValue(text, R"(dorv_requests_total{kind="events",outcome="no_reply"})") ==
                   1.0 &&
               seriesValue(text, R"(dorv_requests_total{kind="ISALIVE",outcome="answered"})")
                       .value_or(0) >= isAliveBefore + 1;
      },
      10s))
      << text;
  EXPECT_EQ(seriesValue(text, kLastValuesAnswered), 7.0) << text;
  EXPECT_EQ(seriesValue(text, R"(dorv_requests_total{kind="LAST_VALUES",outcome="no_reply"})"),
            0.0);
  EXPECT_EQ(seriesValue(text, R"(dorv_request_duration_seconds_count{kind="LAST_VALUES"})"), 7.0);
  EXPECT_EQ(seriesValue(text, R"(dorv_requests_total{kind="ISALIVE",outcome="answered"})"),
            isAliveBefore + 1);
  EXPECT_EQ(seriesValue(text, std::string("dorv_build_info{version=\"") + DORV_VERSION + "\"}"),
            1.0)
      << text;
  EXPECT_EQ(seriesValue(text, "dorv_leader"), 1.0);
  EXPECT_EQ(seriesValue(text, "dorv_request_units_up"), 1.0);
  EXPECT_EQ(seriesValue(text, "dorv_broker_connections_up"), 1.0);
  EXPECT_GE(seriesValue(text, "dorv_db_queries_total").value_or(0), 7.0);
  // The statement of LAST_VALUES is prepared at its second use on a session and reused there from
  // the third: however the unit's two sessions share the seven, at least three are reuses.
  EXPECT_GE(seriesValue(text, "dorv_db_prepared_reuses_total").value_or(0), 3.0);
  EXPECT_GE(seriesValue(text, "dorv_mqtt_messages_sent_total").value_or(0), 8.0);
  EXPECT_GE(seriesValue(text, "dorv_mqtt_messages_received_total").value_or(0), 9.0);

  const auto file = fHome.path() / "page.txt";
  writeFile(file, text);
  std::string output;
  EXPECT_EQ(dorv::test::runCommand({"/bin/sh", "-c", "promtool check metrics < " + file.string()},
                                   &output),
            0)
      << output << text;
  // Nothing a device puts in a topic becomes a label value.
  EXPECT_EQ(text.find("S0001ABC"), std::string::npos) << text;
}

// Requests spread over three request units of one process add up in one counter, which a
// Prometheus server scraping the process gives back through its query API.
TEST_F(MetricsITest, PrometheusScrapesTheRequestCounterOfEveryUnit) {
  writeConfig(3);
  ServiceProcess service(fHome.path());
  PrometheusServer prometheus("127.0.0.1:" + std::to_string(fMetricsPort));
  TestMqttClient app(fBroker.port());
  ASSERT_TRUE(answersIsAlive(app)) << log() << service.stderrText() << service.running();
  ASSERT_TRUE(waitFor([&] { return seriesValue(page(), "dorv_request_units_up") == 3.0; }, 20s))
      << page();
  sendLastValues(app, 60);

  std::optional<double> scraped;
  ASSERT_TRUE(waitFor(
      [&] {
        scraped = prometheus.query(kLastValuesAnswered);
        return scraped == 60.0;
      },
      60s, 200ms))
      << "last query answer: " << (scraped ? std::to_string(*scraped) : "none")
      << ", target health: " << prometheus.targetHealth() << "\n"
      << prometheus.log();
  EXPECT_EQ(prometheus.query("dorv_request_units_up"), 3.0);
  EXPECT_EQ(prometheus.query("dorv_leader"), 1.0);
  EXPECT_EQ(prometheus.targetHealth(), "up");
}

}  // namespace
