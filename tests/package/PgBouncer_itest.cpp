// The database layer and the service behind a real PgBouncer in transaction pooling mode, with a
// server whose DateStyle is not ISO.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "MosquittoServer.h"
#include "PgBouncerServer.h"
#include "PgServer.h"
#include "ProcessUtil.h"
#include "ServiceProcess.h"
#include "TestDatabase.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "base/uErrors.h"
#include "base/uHomeDir.h"
#include "dispatch/uMekRequisicoes.h"
#include "loop/uMainLoop.h"
#include "package/uDBConn.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using test::PgBouncerServer;
using test::PgServer;

class PgBouncerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fBouncer = std::make_unique<PgBouncerServer>(PgServer::shared()); }
  static void TearDownTestSuite() { fBouncer.reset(); }

  void SetUp() override {
    // Day first and not ISO: a date read in the wrong order is a wrong date, not an error.
    fDb.exec("alter database " + fDb.name() + " set datestyle = 'SQL, DMY'");
    // Several server sessions in the pool: consecutive transactions of one client land on
    // different ones, as on a busy pooler.
    fBouncer->warmPool(fDb.name(), 3);
  }

  static std::unique_ptr<PgBouncerServer> fBouncer;
  test::TestDatabase fDb{true};
};
std::unique_ptr<PgBouncerServer> PgBouncerTest::fBouncer;

// What the layer used to send at start-up is refused by the pooler.
TEST_F(PgBouncerTest, RefusesStartUpOptions) {
  const TDBConnParams p = fBouncer->params(fDb.name());
  const std::string info = "host=" + p.server + " port=" + std::to_string(p.port) +
                           " user=" + p.userName + " password=" + p.password +
                           " dbname=" + p.database + " options='-c DateStyle=ISO'";
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(info.c_str()), &PQfinish);
  EXPECT_NE(PQstatus(conn.get()), CONNECTION_OK);
  EXPECT_NE(std::string(PQerrorMessage(conn.get())).find("unsupported startup parameter"),
            std::string::npos)
      << PQerrorMessage(conn.get());
}

// With prepared statements on, the first statement the pooler loses switches the connection to
// unprepared ones; every statement is answered, and the switch is logged once.
TEST_F(PgBouncerTest, LayerFallsBackToUnpreparedStatementsOnce) {
  fDb.exec("create table d (id integer, ts timestamp, nome text)");
  fDb.exec(
      "insert into d select g, '2024-09-05 10:00'::timestamp + g * interval '1 day', 'n' || g"
      " from generate_series(1, 20) g");
  for (const bool prepared : {true, false}) {
    TDBConnParams p = fBouncer->params(fDb.name());
    p.preparedStatements = prepared;
    TDBConnection conn(p);
    std::vector<std::string> logged;
    conn.setLog([&](const std::string& pLine) { logged.push_back(pLine); });
    for (int id = 1; id <= 20; ++id) {
      TQuery q(conn);
      q.open("select ts, nome from d where id = :id", {id});
      ASSERT_EQ(q.recordCount(), 1);
      EXPECT_EQ(q.fieldByName("ts").asDateTime(),
                TDateTime::encode(2024, 9, 5, 10).addMs(id * TDateTime::kMsPerDay))
          << q.fieldByName("ts").asString();
      EXPECT_EQ(q.fieldByName("nome").asString(), "n" + std::to_string(id));
      conn.execute("update d set nome = nome where id = :id", {id});
    }
    EXPECT_FALSE(conn.preparing());
    ASSERT_EQ(logged.size(), prepared ? 1u : 0u) << fBouncer->logText();
    if (prepared) {
      EXPECT_NE(logged[0].find("[PreparedStatements]"), std::string::npos);
    }
  }
}

std::string lit(const std::string& pText) { return "'" + pText + "'"; }

// Every request type that reads the database, through the pooler, each asked three times (the
// second use of a statement is where it gets prepared).
TEST_F(PgBouncerTest, ServiceAnswersEveryRequestType) {
  fDb.exec("insert into tsensor (tsensor_id) values ('SN001')");
  struct Snapshot {
    int id;
    const char* data;
    const char* prev99;
    const char* val99;
    int secs99, changed99;
    const char* prevProg;
    const char* valProg;
    int secsProg, changedProg;
  };
  for (const Snapshot& s :
       {Snapshot{1, "2024-09-05 09:00:00", "POWER_OFF", "ACTIVE", 600, 1, "", "P1", 0, 0},
        Snapshot{2, "2024-09-05 10:00:00", "ACTIVE", "ACTIVE", 3600, 0, "P1", "P1", 0, 0},
        Snapshot{3, "2024-09-05 10:20:00", "ACTIVE", "ACTIVE", 4800, 0, "P1", "P2", 1200, 1},
        Snapshot{4, "2024-09-05 10:30:00", "ACTIVE", "STOP", 5400, 1, "P2", "-1", 600, 1},
        Snapshot{5, "2024-09-05 10:50:00", "STOP", "STOP", 1200, 0, "-1", "P3", 1200, 1}}) {
    const std::string head = "(" + std::to_string(s.id) + ", 'SN001', " + lit(s.data) + ", ";
    fDb.exec("insert into resumo (id, sensorid, data) values " + head.substr(0, head.size() - 2) +
             ");"
             "insert into resumodetalhes (resumoid, sensor_id, datahora, dadostag, "
             "tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, alterouestado) values " +
             head + "'Estado', '99', " + lit(s.val99) + ", " + lit(s.prev99) + ", " +
             std::to_string(s.secs99) + ", " + std::to_string(s.changed99) + "), " + head +
             "'Programa', 'prog', " + lit(s.valProg) + ", " + lit(s.prevProg) + ", " +
             std::to_string(s.secsProg) + ", " + std::to_string(s.changedProg) + ")");
  }
  fDb.exec(
      "insert into talarme (tsensor_id, talarme_data, talarme_desc, talarme_tipo) values"
      " ('SN001', '2024-09-05 10:15:00', 'Porta aberta', 'ALARME'),"
      " ('SN001', '2024-09-05 10:40:00', 'Troca de ferramenta', 'MENSAGEM');"
      "insert into consolidadohora (id, sensorid, data, hora, dia, mes, ano) values"
      " (1, 'SN001', '2024-09-05 08:00:00', 8, 5, 9, 2024);"
      "insert into consolidadohoratag (id, consolidadohoraid, tag, tagmtconnectid)"
      " values (1, 1, 'Estado', '99');"
      "insert into consolidadohoravalor (consolidadohoratagid, valor, tempo) values"
      " (1, 'ACTIVE', 1800), (1, 'STOP', 1200), (1, 'POWER_OFF', 600)");

  test::MosquittoServer broker;
  test::TempDir home("dorv-pgb-svc");
  test::ServiceConfig config(broker.port(), fBouncer->params(fDb.name()));
  config.preparedStatements = true;
  test::writeServiceConfig(home.path(), config);
  const auto logText = [&] {
    return test::readFile(test::todayLogFile(home.path() / "Log", "TMekRequisicoes"));
  };
  // The heartbeat receiver looks every 200 ms and declares a device off after 1 s of silence.
  ::setenv("DORV_HEARTBEAT_CHECK_MS", "200", 1);
  ::setenv("DORV_HEARTBEAT_TIMEOUT_S", "1", 1);
  test::ServiceProcess service(home.path());
  ::unsetenv("DORV_HEARTBEAT_CHECK_MS");
  ::unsetenv("DORV_HEARTBEAT_TIMEOUT_S");
  test::TestMqttClient app(broker.port());
  app.subscribe("/IoT/SN001/RESUMO");
  app.subscribe("reply/#");
  app.subscribe("/IoT/+/LAST_VALUES");
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  ASSERT_TRUE(test::waitFor(
      [&] {
        app.publish("/IoT/REQUISICOES/ISALIVE", "x");
        return logText().find("(MQTT) Conectado.") != std::string::npos &&
               !app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 300ms).empty();
      },
      20s, 0ms))
      << logText();

  const std::string iso = "|2024-09-05T11:00:00.000Z\r\n";
  struct Request {
    const char* topic;
    std::string payload;  // "%" stands for the reply topic
    std::string expected;
  };
  const Request requests[] = {
      {"/IoT/SN001/GETRESUMO", "%|99|2024-09-05T10:00:00|2024-09-05T11:00:00",
       "ACTIVE|1800" + iso + "STOP|1800" + iso + "POWER_OFF|0" + iso},
      {"/IoT/SN001/GETPROGRAMA", "%|prog|2024-09-05T10:00:00|2024-09-05T11:00:00",
       "P1|05/09/2024 10:20:00\r\nP2|05/09/2024 10:30:00\r\nP3|05/09/2024 10:50:00\r\n"},
      {"/IoT/SN001/GETALARME", "%|2024-09-05T10:00:00|2024-09-05T11:00:00",
       "Troca de ferramenta|05/09/2024 10:40:00|MENSAGEM\r\n"
       "Porta aberta|05/09/2024 10:15:00|ALARME\r\n"},
      {"/IoT/SN001/GETCONSOLIDADO", "H|B|%|99|2024-09-05T08:00:00|2024-09-05T11:00:00",
       "ACTIVE|50|05/09 08:00:00\r\nSTOP|33.33|05/09 08:00:00\r\nPOWER_OFF|16.67|05/09 "
       "08:00:00\r\n"},
  };
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Request& r : requests) {
      const std::string guid = "reply/" + std::to_string(++n);
      std::string payload = r.payload;
      payload.replace(payload.find('%'), 1, guid);
      app.publish(r.topic, payload);
      const auto got = app.waitTopic(guid, 1, 10s);
      ASSERT_EQ(got.size(), 1u) << r.topic << " round " << round << "\n" << logText();
      EXPECT_EQ(got[0].payload, r.expected) << r.topic << " round " << round;
    }
    app.clear();
    app.publish("/IoT/SN001/LAST_VALUES/GET", "");
    const auto got = app.waitTopic("/IoT/SN001/LAST_VALUES", 1, 10s);
    ASSERT_EQ(got.size(), 1u) << "LAST_VALUES round " << round << "\n" << logText();
    auto rows = nlohmann::json::parse(got[0].payload);
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a["regra"] < b["regra"]; });
    EXPECT_EQ(rows, nlohmann::json::parse(
                        R"([{"regra":"Estado","valor":"STOP","datahora":"2024-09-05T10:50:00"},)"
                        R"({"regra":"Programa","valor":"P3","datahora":"2024-09-05T10:50:00"}])"));
  }
  EXPECT_EQ(test::countOf(logText(), "[PreparedStatements]"), 1u) << logText();

  // The heartbeat receiver reads the date of the machine's last state change on its own
  // connection: STOP since 10:30 (day first on the server), the device last heard at 11:30.
  app.publish("/IoT/SN001/Q9DATAHORA", "1|1725535800");  // 2024-09-05 11:30:00
  const auto off = app.waitTopic("/IoT/SN001/RESUMO", 1, 10s);
  ASSERT_EQ(off.size(), 1u) << logText();
  EXPECT_TRUE(off[0].payload.starts_with("SN001|2024-09-05T11:30:00.000")) << off[0].payload;
  EXPECT_TRUE(off[0].payload.ends_with("|Q9|99|POWER_OFF|3600|1|STOP")) << off[0].payload;
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0);
}

// Behind the pooler a database that is down still takes the login: the pooler answers it, and
// the start fails at its first query, the version check, with the connection gone. That start
// is retried like one whose login failed, until the database answers.
TEST_F(PgBouncerTest, AStartWhoseDatabaseIsDownBehindThePoolerIsRetried) {
  test::MosquittoServer broker;
  test::TempDir home("dorv-pgb-down");
  ::setenv(kHomeEnvVar, home.path().c_str(), 1);
  ::setenv("DORV_RAWDATA_RESTART_CMD", "true", 1);
  test::ServiceConfig config(broker.port(), fBouncer->params(fDb.name()));
  test::writeServiceConfig(home.path(), config);
  const auto failedChecks = [&] {
    return test::countOf(test::readFile(test::todayLogFile(home.path() / "Log", "TMekRequisicoes")),
                         "Erro ao consultar tabela de versão: ");
  };
  PgServer::shared().stop();
  struct Restart {
    ~Restart() { PgServer::shared().start(); }
  } restartAnyway;

  MainLoop loop;
  MainLoopThread loopThread(loop);
  auto module = std::make_unique<TMekRequisicoes>(300, loop);
  loop.postAndWait([&] { module->StartService(); });
  ASSERT_TRUE(test::waitFor([&] { return failedChecks() >= 2; }, 15s))
      << test::readFile(test::todayLogFile(home.path() / "Log", "TMekRequisicoes"));
  EXPECT_FALSE(module->Online());

  PgServer::shared().start();
  EXPECT_TRUE(test::waitFor([&] { return module->Online(); }, 15s))
      << test::readFile(test::todayLogFile(home.path() / "Log", "TMekRequisicoes"));
  EXPECT_EQ(module->StatusServico(), ssConectado);
  loop.postAndWait([&] { module.reset(); });
  ::unsetenv("DORV_RAWDATA_RESTART_CMD");
}

}  // namespace
}  // namespace dorv
