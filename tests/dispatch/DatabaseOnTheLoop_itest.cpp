// The service executable while its database misbehaves as a platform's database does on an
// ordinary day: a table locked by a migration, a statement past its deadline, a session cut in
// the middle of a pipeline, a server that freezes, a flood while a lock holds. Seen from outside:
// replies on the broker, lines in the log, series on the metrics page, sessions in
// pg_stat_activity.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "HttpsTestServer.h"
#include "MosquittoServer.h"
#include "PgBouncerServer.h"
#include "PgServer.h"
#include "ServiceProbes.h"
#include "ServiceProcess.h"
#include "TcpProxy.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "package/uDBConn.h"

namespace dorv {
namespace {

using test::httpGet;
using test::TableLock;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::MosquittoServer;
using test::PgServer;
using test::ServiceProcess;
using test::TestMqttClient;
using test::waitFor;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow every step several times over.
constexpr auto kPrompt = 1000ms;
#else
// The bound a reply must beat while another request is held behind a lock; the sanitizer builds
// above raise it to a second.
constexpr auto kPrompt = 100ms;
#endif

// The reply topic the GETALARME payload names first, before the period "|start|end"; the tests
// wait on this topic for the alarm reply.
constexpr const char* kAlarmReply = "reply/alarm";
const std::string kAlarmRequest =
    std::string(kAlarmReply) + "|2024-09-01T00:00:00|2024-09-30T00:00:00";

// A counter's value; 0 before the page shows it.
double counter(const std::string& pPage, const std::string& pSeries) {
  // The page may not list a counter until it is first counted, so an absent series reads as 0
  // rather than failing the comparison.
  return test::seriesValue(pPage, pSeries).value_or(0);
}

class DatabaseOnTheLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fDb = PgServer::shared().createDatabase(true);
    // One sensor, S0001ABC, with one alarm whose description the alarm reply must carry, and one
    // resumo (id 1) with a detail row for tag 99, which the GETRESUMO payloads below ask for.
    std::string sql =
        "insert into tsensor (tsensor_id) values ('S0001ABC');"
        "insert into talarme (tsensor_id, talarme_data, talarme_desc, talarme_tipo) values "
        "('S0001ABC', '2024-09-05 08:00', 'Porta aberta', 'ALARME');"
        "insert into resumo (id, sensorid, data) values (1, 'S0001ABC', '2024-09-05 08:00');"
        "insert into resumodetalhes (resumoid, sensor_id, datahora, dadostag, tagmtconnectid, "
        "valor, valoranterior, tempoantacumuladoseg, alterouestado) values "
        "(1, 'S0001ABC', '2024-09-05 08:00', 'estado', '99', 'ACTIVE', 'STOP', 60, 1);";
    PgServer::shared().execSql(fDb, sql);
  }
  void TearDown() override {
    // The process goes first, so that no session of it is left on the database being dropped.
    fService.reset();
    PgServer::shared().dropDatabase(fDb);
  }

  test::ServiceConfig config() {
    test::ServiceConfig c(fBroker.port(), fDb);
    // The metrics page listens on loopback at the free port that page() reads.
    c.metrics = {{"port", fMetricsPort}, {"address", "127.0.0.1"}};
    return c;
  }
  // Asserts inside a void method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
  // when the service never answers.
  void start(const test::ServiceConfig& pConfig) {
    test::writeServiceConfig(fHome.path(), pConfig);
    fService = std::make_unique<ServiceProcess>(fHome.path());
    fApp.subscribe("/IoT/REQUISICOES/RESPONSE");
    fApp.subscribe("/IoT/+/LAST_VALUES");
    fApp.subscribe("/IoT/+/DADOS");
    fApp.subscribe("reply/#");
    // Pings every 300 ms for up to 30 s: the first answer shows the service is connected and
    // serving.
    ASSERT_TRUE(waitFor(
        [&] {
          fApp.clear();
          fApp.publish("/IoT/REQUISICOES/ISALIVE", "");
          return !fApp.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 300ms).empty();
        },
        30s, 0ms))
        << log();
    // Drops the ping replies so that counts of messages() later in a test start from zero.
    fApp.clear();
  }
  std::string log() const {
    const auto file = test::todayLogFile(fHome.path() / "Log", "TMekRequisicoes");
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }
  // Each line with this tag is taken as one request that ended in an error; the deadline test
  // checks that such a line carries the SQL error, the topic and the payload.
  size_t errorLines() const { return test::countOf(log(), "[MqttClientPublishReceived]"); }
  std::string page() const { return httpGet(fMetricsPort, "/metrics").value_or(""); }
  // A statement waiting on a TableLock stays in state 'active', so 1 here means the request
  // reached the server and is held. The LIKE matches any query naming the text, so "resumo" also
  // counts queries on resumodetalhes.
  size_t activeOnTable(const std::string& pTable) const {
    return std::stoul(PgServer::shared().querySql(
        fDb,
        "select count(*) from pg_stat_activity where application_name = 'DorvRequisicoes' "
        "and state = 'active' and query like '%" +
            pTable + "%'"));
  }
  // The time from publishing pTopic to the first message on pReply.
  std::optional<Clock::duration> roundTrip(const std::string& pTopic, const std::string& pPayload,
                                           const std::string& pReply) {
    // The clock starts before the publish, so the duration covers the broker both ways as well as
    // the service; nullopt when nothing arrives within 5 s.
    const auto start = Clock::now();
    fApp.publish(pTopic, pPayload);
    if (fApp.waitTopic(pReply, 1, 5s).empty()) return std::nullopt;
    return Clock::now() - start;
  }

  // Declared before fApp, whose initializer connects to this broker's port; fService is declared
  // last and so is destroyed first.
  MosquittoServer fBroker;
  TestMqttClient fApp{fBroker.port()};
  test::TempDir fHome{"dorv-dbloop"};
  int fMetricsPort = test::freeLoopbackPort();
  std::string fDb;
  std::unique_ptr<ServiceProcess> fService;
};

TEST_F(DatabaseOnTheLoop, ALockedTableHoldsOnlyTheRequestsThatNeedIt) {
  // The HTTPS endpoint the config's api points at; it answers every request with the same body.
  test::HttpsTestServer api([](const std::string&) {
    return test::HttpsTestServer::Response{200, R"([{"today":5}])"};
  });
  // Two sessions (the default, so no extra setting) and then one; with one, the held alarm request
  // occupies the only session, so LAST_VALUES is asked only when a second exists.
  for (const int connections : {2, 1}) {
    SCOPED_TRACE("database.connections " + std::to_string(connections));
    test::ServiceConfig c = config();
    if (connections != 2) c.databaseExtra = {{"connections", connections}};
    c.api = test::testApiMember(api.port(), api.caFile());
    ASSERT_NO_FATAL_FAILURE(start(c));

    // Held from a session of the test's own until release(); the GETALARME statement waits on it.
    TableLock lock(PgServer::shared().params(fDb), "talarme");
    fApp.publish("/IoT/S0001ABC/GETALARME", kAlarmRequest);
    ASSERT_TRUE(waitFor([&] { return activeOnTable("talarme") == 1; }, 10s)) << log();

    const auto isAlive = roundTrip("/IoT/REQUISICOES/ISALIVE", "", "/IoT/REQUISICOES/RESPONSE");
    const auto pulses = roundTrip("/IoT/S0001ABC/GET", "TOTALPULSESTODAY", "/IoT/S0001ABC/DADOS");
    ASSERT_TRUE(isAlive && pulses) << log();
    EXPECT_LT(*isAlive, kPrompt);
    EXPECT_LT(*pulses, kPrompt);
    if (connections > 1) {
      // The other session serves the requests that do not touch talarme.
      const auto lastValues =
          roundTrip("/IoT/S0001ABC/LAST_VALUES/GET", "", "/IoT/S0001ABC/LAST_VALUES");
      ASSERT_TRUE(lastValues) << log();
      EXPECT_LT(*lastValues, kPrompt);
    }
    // Nothing on the alarm topic within 300 ms: the alarm request is still held while the others
    // were served.
    EXPECT_TRUE(fApp.waitTopic(kAlarmReply, 1, 300ms).empty()) << "answered through the lock";

    lock.release();
    const auto alarm = fApp.waitTopic(kAlarmReply, 1, 10s);
    ASSERT_EQ(alarm.size(), 1u) << log();
    // The description is followed by "|" in the reply payload.
    EXPECT_NE(alarm[0].payload.find("Porta aberta|"), std::string::npos);
    EXPECT_EQ(errorLines(), 0u) << log();
    // The next round starts a new process in the same home, so this one must exit with 0 on
    // SIGTERM, and its messages are cleared.
    EXPECT_EQ(fService->stop(SIGTERM, 30s), 0) << log();
    fApp.clear();
  }
}

// Run direct (false) and through PgBouncer (true); the bouncer is started once for the suite.
class DatabaseDeadline : public DatabaseOnTheLoop, public ::testing::WithParamInterface<bool> {
 protected:
  static void SetUpTestSuite() {
    fBouncer = std::make_unique<test::PgBouncerServer>(PgServer::shared());
  }
  static void TearDownTestSuite() { fBouncer.reset(); }
  static inline std::unique_ptr<test::PgBouncerServer> fBouncer;
};

TEST_P(DatabaseDeadline, AStatementPastItsDeadlineIsCancelledAndTheSessionServesOn) {
  const bool behindBouncer = GetParam();
  test::ServiceConfig c = config();
  if (behindBouncer) {
    // Behind the bouncer the config is built from its connection parameters, so the metrics
    // setting from config() is set again.
    c = test::ServiceConfig(fBroker.port(), fBouncer->params(fDb));
    c.metrics = {{"port", fMetricsPort}, {"address", "127.0.0.1"}};
  }
  // One session, so the request after the cancel runs on the same session whose statement was
  // cancelled; the reconnect counter below must stay 0.
  c.databaseExtra = {{"query_timeout_ms", 1000}, {"connections", 1}};
  ASSERT_NO_FATAL_FAILURE(start(c));

  TableLock lock(PgServer::shared().params(fDb), "talarme");
  fApp.publish("/IoT/S0001ABC/GETALARME", kAlarmRequest);
  ASSERT_TRUE(waitFor([&] { return activeOnTable("talarme") == 1; }, 10s)) << log();
  const auto waitingFrom = Clock::now();
  // One error line, when the deadline has passed, and the statement gone from the server.
  ASSERT_TRUE(waitFor([&] { return errorLines() == 1; }, 5s)) << log();
  // Timed from when the statement was seen active, so a few hundred ms below the 1000 ms deadline
  // allow for the polling lag.
  EXPECT_GE(Clock::now() - waitingFrom, 800ms);
  EXPECT_NE(log().find("[MqttClientPublishReceived] ERROR: canceling statement due to statement "
                       "timeoutTopico: /IoT/S0001ABC/GETALARMEPayload: " +
                       kAlarmRequest),
            std::string::npos)
      << log();
  EXPECT_TRUE(waitFor([&] { return activeOnTable("talarme") == 0; }, 2s));
  EXPECT_TRUE(fApp.waitTopic(kAlarmReply, 1, 300ms).empty());
  const std::string counted = page();
  // Class 57 is PostgreSQL's operator-intervention class, under which a statement cancelled by
  // statement_timeout falls.
  EXPECT_EQ(counter(counted, R"(dorv_db_errors_total{sqlstate_class="57"})"), 1) << counted;
  EXPECT_EQ(counter(counted, R"(dorv_requests_total{kind="GETALARME",outcome="error"})"), 1);

  lock.release();
  fApp.publish("/IoT/S0001ABC/GETALARME", kAlarmRequest);
  ASSERT_EQ(fApp.waitTopic(kAlarmReply, 1, 10s).size(), 1u) << log();
  EXPECT_EQ(counter(page(), "dorv_db_reconnects_total"), 0) << "the same session served on";
  EXPECT_EQ(errorLines(), 1u);
  EXPECT_EQ(fService->stop(SIGTERM, 30s), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Database, DatabaseDeadline, ::testing::Values(false, true),
                         [](const auto& pInfo) { return pInfo.param ? "PgBouncer" : "Direct"; });

// Requests queued behind a lock on resumo when their session breaks: each ends with its reply
// or its error line, never both, never twice.
TEST_F(DatabaseOnTheLoop, ASessionCutInAPipelineGivesEveryRequestOneOutcome) {
  // Puts the service's database connections through a proxy that the test can cut all at once with
  // resetAll().
  test::TcpProxy proxy(PgServer::shared().port());
  test::ServiceConfig c = config();
  c.dbPort = proxy.port();
  ASSERT_NO_FATAL_FAILURE(start(c));

  TableLock lock(PgServer::shared().params(fDb), "resumo");
  // 32 LAST_VALUES reads and 4 GETRESUMO requests, each resumo with its own reply topic reply/r0
  // to reply/r3.
  const size_t lastValues = 32, resumos = 4;
  for (size_t k = 0; k < lastValues; ++k) fApp.publish("/IoT/S0001ABC/LAST_VALUES/GET", "");
  for (size_t k = 0; k < resumos; ++k)
    fApp.publish("/IoT/S0001ABC/GETRESUMO",
                 "reply/r" + std::to_string(k) + "|99|2024-09-05T07:00:00|2024-09-05T09:00:00");
  ASSERT_TRUE(waitFor([&] { return activeOnTable("resumo") >= 1; }, 10s)) << log();
  std::this_thread::sleep_for(300ms);
  const double resetsBefore = counter(page(), "dorv_db_reconnects_total");
  // Cut before the lock is released, so the requests are still queued when their session breaks.
  proxy.resetAll();
  lock.release();

  const size_t sent = lastValues + resumos;
  // 36 outcomes in all; the second after it gives a duplicate time to show.
  ASSERT_TRUE(waitFor([&] { return fApp.messages().size() + errorLines() >= sent; }, 20s)) << log();
  std::this_thread::sleep_for(1s);  // a second outcome would come now
  EXPECT_EQ(fApp.messages().size() + errorLines(), sent) << log();
  EXPECT_EQ(fApp.messages().size(), sent) << "reads are sent again on the new session";
  // Both sessions of the unit went through the proxy: each was reset once.
  EXPECT_EQ(counter(page(), "dorv_db_reconnects_total") - resetsBefore, 2);
  EXPECT_EQ(fService->stop(SIGTERM, 30s), 0) << log();
}

TEST_F(DatabaseOnTheLoop, AFrozenServerEndsEveryRequestOnceAndServesAfterwards) {
  test::ServiceConfig c = config();
  c.databaseExtra = {{"query_timeout_ms", 1500}};
  ASSERT_NO_FATAL_FAILURE(start(c));

  const size_t sent = 32;
  // The shared server is resumed before the result is asserted, so a failure does not leave it
  // paused for later tests.
  PgServer::shared().pause();
  for (size_t k = 0; k < sent; ++k) fApp.publish("/IoT/S0001ABC/LAST_VALUES/GET", "");
  // With a 1500 ms deadline, each of the 32 reads is expected to end with an error line within 10
  // s.
  const bool ended = waitFor([&] { return errorLines() >= sent; }, 10s);
  PgServer::shared().resume();
  ASSERT_TRUE(ended) << log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fApp.messages().size() + errorLines(), sent) << log();

  // After resume, one more read must get a reply within 20 s, which shows the service serves
  // again.
  fApp.publish("/IoT/S0001ABC/LAST_VALUES/GET", "");
  EXPECT_EQ(fApp.waitTopic("/IoT/S0001ABC/LAST_VALUES", 1, 20s).size(), 1u) << log();
  EXPECT_EQ(fService->stop(SIGTERM, 30s), 0) << log();
}

TEST_F(DatabaseOnTheLoop, AFloodPastTheBoundIsDroppedAndCounted) {
  test::ServiceConfig c = config();
  // One session and a pipeline depth of 1: one read on the server, the rest in the bounded queue.
  c.databaseExtra = {{"connections", 1}, {"pipeline_depth", 1}};
  ASSERT_NO_FATAL_FAILURE(start(c));

  TableLock lock(PgServer::shared().params(fDb), "resumodetalhes");
  // One in flight, 1,000 waiting, the rest dropped.
  const size_t sent = 1200;
  // 1200 sent: 1 in flight plus 1000 queued is 1001 kept, so 199 must be dropped.
  for (size_t k = 0; k < sent; ++k) fApp.publish("/IoT/S0001ABC/LAST_VALUES/GET", "");
  ASSERT_TRUE(waitFor(
      [&] { return counter(page(), "dorv_db_statements_dropped_total") >= sent - 1001; }, 20s))
      << log();
  lock.release();
  ASSERT_TRUE(waitFor([&] { return fApp.messages().size() >= 1001; }, 30s)) << log();
  std::this_thread::sleep_for(1500ms);  // the rest of the count comes a second after its line

  size_t logged = 0;
  const std::string text = log();
  // Drops are logged in batches; the numbers of every such line are summed and must equal the 199
  // counted.
  const std::regex line(R"(Fila de consultas ao banco cheia: (\d+) consulta\(s\) descartada\(s\))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it)
    logged += std::stoul((*it)[1]);
  // Exactly the 1001 kept reads get a reply once the lock goes.
  EXPECT_EQ(fApp.messages().size(), 1001u);
  EXPECT_EQ(logged, sent - 1001) << text;
  EXPECT_EQ(counter(page(), "dorv_db_statements_dropped_total"), sent - 1001);
  EXPECT_EQ(errorLines(), 0u) << "a drop is told by the count, not line by line";
  EXPECT_EQ(fService->stop(SIGTERM, 30s), 0) << log();
}

}  // namespace
}  // namespace dorv
