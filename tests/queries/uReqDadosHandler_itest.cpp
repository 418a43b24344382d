// The data request handler against a real database. A request is a task on the database pool:
// its replies are read from a recording publisher once the loop has run until no statement is
// pending, so one that is not recorded by then never comes. One test sends its request through a
// real broker.
#include "queries/uReqDadosHandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>

#include "BrokerClientTest.h"
#include "ChainEnd.h"
#include "LoopDb.h"
#include "RecordingPublisher.h"
#include "SummaryDb.h"
#include "TestEnv.h"
#include "base/uErrors.h"
#include "package/uDbPool.h"

namespace dorv {
namespace {

using test::lit;
using test::SummaryDb;

const std::vector<std::string> kTopics = {"/IoT/+/GETCONSOLIDADO", "/IoT/+/GETRESUMO",
                                          "/IoT/+/GETPROGRAMA", "/IoT/+/GETALARME"};

// Two devices, SN001 and MAQ001; SN001 was ACTIVE from 09:00 and changed to STOP at 10:30.
void LoadDevices(SummaryDb& pDb) {
  pDb.sensor("SN001");
  pDb.sensor("MAQ001");
  pDb.snapshot(1, "SN001", "2024-09-05 09:00:00",
               {{"99", "POWER_OFF", "ACTIVE", 600, 1}, {"prog", "", "P1", 0, 0}});
  pDb.snapshot(2, "SN001", "2024-09-05 10:00:00",
               {{"99", "ACTIVE", "ACTIVE", 3600, 0}, {"prog", "P1", "P1", 0, 0}});
  pDb.snapshot(3, "SN001", "2024-09-05 10:20:00",
               {{"99", "ACTIVE", "ACTIVE", 4800, 0}, {"prog", "P1", "P2", 1200, 1}});
  pDb.snapshot(4, "SN001", "2024-09-05 10:30:00",
               {{"99", "ACTIVE", "STOP", 5400, 1},
                {"prog", "P2", "-1", 600, 1},
                {"o'k", "a", "b", 1800, 1}});
  pDb.snapshot(5, "SN001", "2024-09-05 10:50:00",
               {{"99", "STOP", "STOP", 1200, 0}, {"prog", "-1", "P3", 1200, 1}});
}

class ReqDadosHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DORV_REQUISICOES_HOME", home.path().c_str(), 1);
    handler = MakeHandler<TReqDadosHandler>(&loopDb.pool(), &publisher, kTopics);
    handler->setNext(next);
    LoadDevices(db);
  }

  // Runs a request as the module does, then the loop until its statements ended. Errors raised
  // while the handler reads the request come out here; those of its task are logged.
  void request(const std::string& pTopic, const std::string& pPayload) {
    EXPECT_TRUE(handler->handle(pTopic, pPayload));
    EXPECT_TRUE(loopDb.settle()) << "statements still pending";
  }

  // The one reply on pGuid, a plain message: QoS 0, not retained.
  std::string reply(const std::string& pGuid) {
    std::vector<test::RecordingPublisher::Sent> got;
    for (const auto& m : publisher.sent())
      if (m.topic == pGuid) got.push_back(m);
    if (got.empty()) {
      ADD_FAILURE() << "no reply on " << pGuid;
      return "<none>";
    }
    EXPECT_EQ(got.size(), 1u) << pGuid;
    EXPECT_EQ(got[0].qos, 0);
    EXPECT_FALSE(got[0].retain);
    return got[0].payload;
  }

  void expectNoReply(const std::string& pGuid) {
    for (const auto& m : publisher.sent()) EXPECT_NE(m.topic, pGuid) << m.payload;
  }

  // The messages of the service's log, without their time stamps.
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    const auto dir = home.path() / "Log";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("TMekRequisicoes_", 0) != 0) continue;
      std::istringstream in(test::readFile(entry.path()));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line.size() > 16 ? line.substr(16) : line);
      }
    }
    return out;
  }

  bool logged(const std::string& pMessage) {
    const auto all = logMessages();
    return std::find(all.begin(), all.end(), pMessage) != all.end();
  }

  size_t timesLogged(const std::string& pMessage) {
    const auto all = logMessages();
    return static_cast<size_t>(std::count(all.begin(), all.end(), pMessage));
  }

  // The lines of the requests that failed.
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    for (auto& m : logMessages())
      if (m.starts_with("[MqttClientPublishReceived] ")) out.push_back(std::move(m));
    return out;
  }

  test::TempDir home{"dorv-reqdados"};
  SummaryDb db;
  test::RecordingPublisher publisher;
  // After the publisher: a request still pending when the pool goes ends there, and is logged.
  test::LoopDb loopDb{db};
  std::shared_ptr<test::TChainEnd> next = MakeHandler<test::TChainEnd>(true);
  std::shared_ptr<TReqDadosHandler> handler;
};

// The line a request whose task ended with pError leaves in the log.
std::string failureLine(const std::string& pError, const std::string& pTopic,
                        const std::string& pPayload) {
  return "[MqttClientPublishReceived] " + pError + "Topico: " + pTopic + "Payload: " + pPayload;
}

const char* kStateReply =
    "ACTIVE|1800|2024-09-05T11:00:00.000Z\r\n"
    "STOP|1800|2024-09-05T11:00:00.000Z\r\n"
    "POWER_OFF|0|2024-09-05T11:00:00.000Z\r\n";

TEST_F(ReqDadosHandlerTest, StateSummaryGivesTheSecondsOfEachState) {
  request("/IoT/SN001/GETRESUMO", "reply/r1|99|2024-09-05T10:00:00|2024-09-05T11:00:00");
  EXPECT_EQ(reply("reply/r1"), kStateReply);
  // Offsets are converted to UTC, limits given in reverse are swapped, a final "|" adds nothing.
  request("/IoT/SN001/GETRESUMO",
          "reply/r2|99|2024-09-05T12:00:00+01:00|2024-09-05T07:00:00-03:00|");
  EXPECT_EQ(reply("reply/r2"), kStateReply);
  EXPECT_TRUE(next->topics.empty());
}

TEST_F(ReqDadosHandlerTest, SummaryOfOtherTagsHasOneLinePerRecord) {
  request("/IoT/SN001/GETRESUMO", "reply/p|prog|2024-09-05T10:00:00Z|2024-09-05T11:00:00Z");
  EXPECT_EQ(reply("reply/p"),
            "P1|1200|2024-09-05T10:20:00.000Z\r\n"
            "P2|600|2024-09-05T10:30:00.000Z\r\n"
            "-1|1200|2024-09-05T10:50:00.000Z\r\n"
            "P3|600|2024-09-05T11:00:00.000Z\r\n");
  request("/IoT/SN001/GETRESUMO", "reply/q|o'k|2024-09-05T10:00:00|2024-09-05T11:00:00");
  EXPECT_EQ(reply("reply/q"),
            "a|1800|2024-09-05T10:30:00.000Z\r\n"
            "b|1800|2024-09-05T11:00:00.000Z\r\n");
}

TEST_F(ReqDadosHandlerTest, APeriodStartingAtASnapshotWithoutTheTagTakesTheOneBefore) {
  // SN002's temperature is in its 09:00 snapshot only; the one of 10:00 holds the state alone.
  db.snapshot(6, "SN002", "2024-09-05 09:00:00", {{"temp", "20", "21", 0, 0}});
  db.snapshot(7, "SN002", "2024-09-05 10:00:00", {{"99", "ACTIVE", "ACTIVE", 3600, 0}});
  // The snapshot at the start belongs to the period, so the value comes from the one before.
  request("/IoT/SN002/GETRESUMO", "reply/t|temp|2024-09-05T10:00:00|2024-09-05T10:30:00");
  EXPECT_EQ(reply("reply/t"), "21|1800|2024-09-05T10:30:00.000Z\r\n");
}

// The handler's filters subscribed through the service's MQTT client, and a request an app sends
// through the broker.
class ReqDadosThroughBrokerTest : public test::BrokerClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BrokerClientTest::SetUp());
    app->subscribe("reply/#");
    LoadDevices(db);
    // The pool belongs to the loop that runs the client's callbacks.
    loop.postAndWait(
        [this] { pool = std::make_unique<TDbPool>(loop, db.conn().params(), TDbSettings{}); });
    handler = MakeHandler<TReqDadosHandler>(pool.get(), &client, kTopics);
  }
  void TearDown() override {
    BrokerClientTest::TearDown();
    loop.postAndWait([this] { pool.reset(); });
  }

  SummaryDb db;
  // Released on its loop once the client disconnected, so that no request reaches it afterwards.
  std::unique_ptr<TDbPool> pool;
  // Released after the client disconnected, so that no request reaches it afterwards.
  std::shared_ptr<TReqDadosHandler> handler;
};

TEST_F(ReqDadosThroughBrokerTest, RequestsThroughTheBrokerAreAnswered) {
  client.OnPublishReceived = [this](TMqttClient&, int, const std::string& pTopic,
                                    const std::string& pPayload) {
    handler->handle(pTopic, pPayload);
  };
  std::atomic<bool> subscribed = false;
  client.OnPacketReceived = [&](TMqttClient&, const TMqttPacketInfo& pInfo) {
    if (pInfo.PacketType == TMqttPacketType::SubAck) subscribed = true;
  };
  loop.postAndWait([&] { client.Subscribe(handler->getTopicsArray(), {0, 0, 0, 0}); });
  ASSERT_TRUE(test::waitFor([&] { return subscribed.load(); }));
  app->publish("/IoT/SN001/GETRESUMO", "reply/b1|99|2024-09-05T10:00:00|2024-09-05T11:00:00");
  const auto got = app->waitTopic("reply/b1", 1, std::chrono::seconds(10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, kStateReply);
}

TEST_F(ReqDadosHandlerTest, EqualLimitsFailTheRequestAndGetNoReply) {
  // The summary's period is checked by its task: the failure is logged once, as the module logs
  // an error raised while it handles a request.
  const std::string equal = "reply/eq|99|2024-09-05T10:00:00|2024-09-05T10:00:00";
  request("/IoT/SN001/GETRESUMO", equal);
  EXPECT_EQ(failures(), (std::vector<std::string>{failureLine(
                            "[Gerador resumo] Data inicial não pode ser igual à data final",
                            "/IoT/SN001/GETRESUMO", equal)}));
  // A date that does not convert fails while the request is read, before it becomes a task.
  EXPECT_THROW(request("/IoT/SN001/GETRESUMO", "reply/eq|99|amanhã|2024-09-05T10:00:00"),
               EConvertError);
  EXPECT_EQ(failures().size(), 1u);
  expectNoReply("reply/eq");
}

TEST_F(ReqDadosHandlerTest, SummaryWithoutDataIsLoggedUnlessExpected) {
  request("/IoT/MAQ001/GETRESUMO", "reply/e1|2024-09-05T10:00:00|2024-09-05T11:00:00");
  EXPECT_TRUE(logged("Consulta não resultou dados Tag:  Serial: MAQ001"));
  request("/IoT/MAQ001/GETRESUMO", "reply/e2|320|2024-09-05T10:00:00|2024-09-05T11:00:00");
  request("/IoT/SN001/GETRESUMO", "reply/e3|nada|2024-09-05T10:00:00|2024-09-05T11:00:00");
  request("/IoT/MAQ001/GETRESUMO", "reply/e4|nada|2024-09-05T10:00:00|2024-09-05T11:00:00");
  const auto log = logMessages();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& m) { return m.starts_with("Consulta"); }),
            2);
  EXPECT_TRUE(logged("Consulta não resultou dados Tag: nada Serial: MAQ001"));
  for (const char* guid : {"reply/e1", "reply/e2", "reply/e3", "reply/e4"}) expectNoReply(guid);
}

TEST_F(ReqDadosHandlerTest, PayloadsOfOtherLayoutsAreLoggedAndIgnored) {
  struct Case {
    const char* payload;
    const char* log;
  } cases[] = {
      {"reply/f",
       "[TReqDadosHandler] Payload com 1 campos não reconhecido Topico: /IoT/SN001/GETRESUMO"},
      {"reply/f|2024-09-05T10:00:00",
       "[TReqDadosHandler] Payload com 2 campos não reconhecido Topico: /IoT/SN001/GETRESUMO"},
      {"H|B|reply/f|99|2024-09-05T10:00:00|",
       "[TReqDadosHandler] Payload com 5 campos não reconhecido Topico: /IoT/SN001/GETRESUMO"},
  };
  for (const auto& c : cases) {
    request("/IoT/SN001/GETRESUMO", c.payload);
    EXPECT_TRUE(logged(c.log)) << c.payload;
  }
  expectNoReply("reply/f");
}

TEST_F(ReqDadosHandlerTest, TopicsOutsideThePatternGoToTheNextHandler) {
  const char* passed[] = {"/IoT/abc/GETRESUMO",   "/IoT/abcdefghijklmnopqrstuvwxyz/GETRESUMO",
                          "/IoT/ab-cd/GETRESUMO", "/IoT/SN001/getresumo",
                          "/iot/SN001/GETRESUMO", "IoT/SN001/GETRESUMO",
                          "/IoT/SN001/GET"};
  for (const char* topic : passed) {
    request(topic, "reply/n|99|2024-09-05T10:00:00|2024-09-05T11:00:00");
    ASSERT_FALSE(next->topics.empty()) << topic;
    EXPECT_EQ(next->topics.back(), topic);
  }
  EXPECT_EQ(next->topics.size(), std::size(passed));

  // Taken, but not one of the four commands: nothing happens.
  request("/IoT/SN001/GETRESUMOS", "reply/n|99|2024-09-05T10:00:00|2024-09-05T11:00:00");
  // Anchored at the start only: a further level does not matter.
  request("/IoT/SN_0001/GETRESUMO/x", "reply/x|99|2024-09-05T10:00:00|2024-09-05T11:00:00");
  EXPECT_EQ(next->topics.size(), std::size(passed));
  expectNoReply("reply/n");
  // SN_0001 has no data: no reply either, but the request was served.
  expectNoReply("reply/x");

  auto alone = MakeHandler<TReqDadosHandler>(&loopDb.pool(), &publisher, kTopics);
  EXPECT_FALSE(alone->handle("/IoT/SN/GETRESUMO", ""));
}

TEST_F(ReqDadosHandlerTest, AlarmsOfUnknownDevicesGetNoReplyKnownOnesAnEmptyOne) {
  request("/IoT/NOPE01/GETALARME", "reply/a1|2024-09-05T10:00:00|2024-09-05T11:00:00");
  expectNoReply("reply/a1");
  request("/IoT/MAQ001/GETALARME", "reply/a2|2024-09-05T10:00:00|2024-09-05T11:00:00");
  EXPECT_EQ(reply("reply/a2"), "");
}

TEST_F(ReqDadosHandlerTest, AlarmsAreTheNewestFifteenOfEachKind) {
  std::string sql;
  for (int i = 0; i < 17; ++i)
    sql +=
        "insert into talarme (tsensor_id, talarme_data, talarme_desc, talarme_tipo) values "
        "('SN001', '2024-09-05 10:" +
        std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00', " +
        lit("Alarme " + std::to_string(i)) + ", 'ALARME');";
  sql +=
      "insert into talarme (tsensor_id, talarme_data, talarme_desc, talarme_tipo) values "
      "('SN001', '2024-09-05 10:05:30', 'Troca de turno', 'MENSAGEM'),"
      "('SN001', '2024-09-05 09:59:59', 'Antes', 'MENSAGEM'),"
      "('SN001', '2024-09-05 10:30:00', 'Outro tipo', 'AVISO'),"
      "('MAQ001', '2024-09-05 10:30:00', 'Outra máquina', 'ALARME');";
  db.exec(sql);
  request("/IoT/SN001/GETALARME", "reply/al|2024-09-05T10:00:00|2024-09-05T11:00:00");
  std::string expected;
  for (int i = 16; i >= 2; --i) {
    if (i == 5) expected += "Troca de turno|05/09/2024 10:05:30|MENSAGEM\r\n";
    expected += "Alarme " + std::to_string(i) + "|05/09/2024 10:" + (i < 10 ? "0" : "") +
                std::to_string(i) + ":00|ALARME\r\n";
  }
  EXPECT_EQ(reply("reply/al"), expected);
}

TEST_F(ReqDadosHandlerTest, ProgramHistoryListsTheValuesLeftAndTheLastOne) {
  request("/IoT/SN001/GETPROGRAMA", "reply/pg|prog|2024-09-05T10:00:00|2024-09-05T11:00:00");
  EXPECT_EQ(reply("reply/pg"),
            "P1|05/09/2024 10:20:00\r\n"
            "P2|05/09/2024 10:30:00\r\n"
            "P3|05/09/2024 10:50:00\r\n");
  request("/IoT/NOPE01/GETPROGRAMA", "reply/pg2|prog|2024-09-05T10:00:00|2024-09-05T11:00:00");
  expectNoReply("reply/pg2");
  request("/IoT/MAQ001/GETPROGRAMA", "reply/pg3|prog|2024-09-05T10:00:00|2024-09-05T11:00:00");
  EXPECT_EQ(reply("reply/pg3"), "");
}

class ConsolidadoTest : public ReqDadosHandlerTest {
 protected:
  void SetUp() override {
    ReqDadosHandlerTest::SetUp();
    hour(1, "SN001", "2024-09-05 08:00:00", 8, 5, 9,
         {{"ACTIVE", 1800}, {"STOP", 1200}, {"POWER_OFF", 600}});
    hour(2, "SN001", "2024-09-05 09:00:00", 9, 5, 9, {{"active", 3600}});
    hour(3, "SN001", "2024-09-05 12:00:00", 12, 5, 9, {{"STOP", 3600}});  // outside the range
    hour(4, "MAQ001", "2024-09-05 08:00:00", 8, 5, 9, {{"ACTIVE", 10}});
    int id = 1;
    for (const char* d : {"2024-08-31", "2024-09-01", "2024-09-02", "2024-09-03", "2024-09-04"}) {
      day(id, d, {{"ACTIVE", 100 * (id + 1)}, {"STOP", 50}});
      ++id;
    }
  }

  void hour(int pId, const std::string& pSensor, const std::string& pData, int pHora, int pDia,
            int pMes, const std::vector<std::pair<std::string, int>>& pValues) {
    std::string sql =
        "insert into consolidadohora (id, sensorid, data, hora, dia, mes, ano) values (" +
        std::to_string(pId) + ", " + lit(pSensor) + ", " + lit(pData) + ", " +
        std::to_string(pHora) + ", " + std::to_string(pDia) + ", " + std::to_string(pMes) +
        ", 2024);"
        "insert into consolidadohoratag (id, consolidadohoraid, tag, tagmtconnectid) "
        "values (" +
        std::to_string(pId) + ", " + std::to_string(pId) + ", 'Estado', '99');";
    for (const auto& [valor, tempo] : pValues)
      sql += "insert into consolidadohoravalor (consolidadohoratagid, valor, tempo) values (" +
             std::to_string(pId) + ", " + lit(valor) + ", " + std::to_string(tempo) + ");";
    db.exec(sql);
  }

  void day(int pId, const std::string& pData,
           const std::vector<std::pair<std::string, int>>& pValues) {
    const int dia = std::stoi(pData.substr(8, 2)), mes = std::stoi(pData.substr(5, 2));
    std::string sql = "insert into consolidadodia (id, sensorid, data, dia, mes, ano) values (" +
                      std::to_string(pId) + ", 'SN001', " + lit(pData) + ", " +
                      std::to_string(dia) + ", " + std::to_string(mes) +
                      ", 2024);"
                      "insert into consolidadodiatag (id, consolidadodiaid, tag, tagmtconnectid) "
                      "values (" +
                      std::to_string(pId) + ", " + std::to_string(pId) + ", 'Estado', '99');";
    for (const auto& [valor, tempo] : pValues)
      sql += "insert into consolidadodiavalor (consolidadodiatagid, valor, tempo) values (" +
             std::to_string(pId) + ", " + lit(valor) + ", " + std::to_string(tempo) + ");";
    db.exec(sql);
  }
};

TEST_F(ConsolidadoTest, HourlyBarsGiveSharesPerHour) {
  request("/IoT/SN001/GETCONSOLIDADO", "H|B|reply/h1|99|2024-09-05T08:00:00|2024-09-05T11:00:00");
  EXPECT_EQ(reply("reply/h1"),
            "ACTIVE|50|05/09 08:00:00\r\n"
            "STOP|33.33|05/09 08:00:00\r\n"
            "POWER_OFF|16.67|05/09 08:00:00\r\n"
            "ACTIVE|100|05/09 09:00:00\r\n"
            "STOP|0|05/09 09:00:00\r\n"
            "POWER_OFF|0|05/09 09:00:00\r\n");
  EXPECT_TRUE(logged("Entrou parametro de hora"));
  EXPECT_TRUE(logged("Montagem gráfico Barra Tag: 99 Serial: SN001"));
  EXPECT_TRUE(logged("Publicou Mqtt Tag: 99 Serial: SN001"));

  // The tag's name selects it too; a lower-case "p" is a bar chart here.
  request("/IoT/SN001/GETCONSOLIDADO",
          "H|p|reply/h2|Estado|2024-09-05T08:00:00|2024-09-05T08:30:00");
  EXPECT_EQ(reply("reply/h2"),
            "ACTIVE|50|05/09 08:00:00\r\n"
            "STOP|33.33|05/09 08:00:00\r\n"
            "POWER_OFF|16.67|05/09 08:00:00\r\n");
}

TEST_F(ConsolidadoTest, HourlyPieGivesTotalsStampedWithTheCurrentTime) {
  const TDateTime before = TDateTime::now().addMs(-1000);
  request("/IoT/SN001/GETCONSOLIDADO", "H|P|reply/pz|99|2024-09-05T08:00:00|2024-09-05T10:00:00");
  const TDateTime after = TDateTime::now().addMs(1000);
  const std::string got = reply("reply/pz");
  // Three lines, the same time stamp on each.
  const std::string prefix = "ACTIVE|5400|";
  ASSERT_TRUE(got.starts_with(prefix)) << got;
  const std::string stamp = got.substr(prefix.size(), 19);
  EXPECT_EQ(got, "ACTIVE|5400|" + stamp + "\r\nSTOP|1200|" + stamp + "\r\nPOWER_OFF|600|" + stamp +
                     "\r\n");
  ASSERT_EQ(stamp.size(), 19u);
  const std::string shape = "dd/dd/dddd dd:dd:dd";
  for (size_t i = 0; i < shape.size(); ++i)
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                                : stamp[i] == shape[i])
        << stamp;
  const auto num = [&](size_t pAt, size_t pLen) { return std::stoi(stamp.substr(pAt, pLen)); };
  const TDateTime shown =
      TDateTime::encode(num(6, 4), num(3, 2), num(0, 2), num(11, 2), num(14, 2), num(17, 2));
  EXPECT_GE(shown, before.addMs(-before.ms() % 1000));
  EXPECT_LE(shown, after);
  EXPECT_TRUE(logged("Montagem gráfico Pizza Tag: 99 Serial: SN001"));
}

TEST_F(ConsolidadoTest, DailyChartCoversWholeDaysAndTakesEitherCaseForPie) {
  request("/IoT/SN001/GETCONSOLIDADO", "D|B|reply/d1|99|2024-09-01T15:30:00|2024-09-03T08:00:00");
  EXPECT_EQ(reply("reply/d1"),
            "ACTIVE|85.71|01/09/2024\r\n"
            "STOP|14.29|01/09/2024\r\n"
            "POWER_OFF|0|01/09/2024\r\n"
            "ACTIVE|88.89|02/09/2024\r\n"
            "STOP|11.11|02/09/2024\r\n"
            "POWER_OFF|0|02/09/2024\r\n"
            "ACTIVE|90.91|03/09/2024\r\n"
            "STOP|9.09|03/09/2024\r\n"
            "POWER_OFF|0|03/09/2024\r\n");
  EXPECT_TRUE(logged("Entrou parametro de dia"));

  request("/IoT/SN001/GETCONSOLIDADO", "D|p|reply/d2|99|2024-09-01T15:30:00|2024-09-03T08:00:00");
  const std::string pie = reply("reply/d2");
  EXPECT_TRUE(pie.starts_with("ACTIVE|1200|")) << pie;
  EXPECT_NE(pie.find("\r\nSTOP|150|"), std::string::npos) << pie;
}

TEST_F(ConsolidadoTest, EmptyChartsAndUnknownTypes) {
  // Unknown device: logged and no reply.
  request("/IoT/NOPE01/GETCONSOLIDADO", "H|B|reply/z1|99|2024-09-05T08:00:00|2024-09-05T10:00:00");
  EXPECT_TRUE(logged("Saiu no exit Tag: 99 Serial: NOPE01"));
  // Known device without data: the chart is built but has no lines, so no reply.
  request("/IoT/MAQ001/GETCONSOLIDADO", "D|P|reply/z2|99|2024-09-05T08:00:00|2024-09-05T10:00:00");
  EXPECT_TRUE(logged("Montagem gráfico Pizza Tag: 99 Serial: MAQ001"));
  EXPECT_FALSE(logged("Publicou Mqtt Tag: 99 Serial: MAQ001"));
  // Types are exact: "h" does nothing at all.
  const size_t linesBefore = logMessages().size();
  request("/IoT/SN001/GETCONSOLIDADO", "h|B|reply/z3|99|2024-09-05T08:00:00|2024-09-05T10:00:00");
  EXPECT_EQ(logMessages().size(), linesBefore);
  for (const char* guid : {"reply/z1", "reply/z2", "reply/z3"}) expectNoReply(guid);
}

TEST_F(ConsolidadoTest, AStateThatIsNoChartColumnFailsTheRequest) {
  hour(9, "SN001", "2024-09-05 10:00:00", 10, 5, 9, {{"SETUP", 60}});
  const std::string payload = "H|B|reply/s1|99|2024-09-05T08:00:00|2024-09-05T10:00:00";
  request("/IoT/SN001/GETCONSOLIDADO", payload);
  EXPECT_EQ(failures(), (std::vector<std::string>{failureLine(
                            "Field 'SETUP' not found", "/IoT/SN001/GETCONSOLIDADO", payload)}));
  EXPECT_FALSE(logged("Montagem gráfico Barra Tag: 99 Serial: SN001"));
  expectNoReply("reply/s1");
}

TEST_F(ReqDadosHandlerTest, RequestsEndAfterTheChainThatTookThemIsGone) {
  db.snapshot(6, "SN002", "2024-09-05 09:00:00", {{"temp", "20", "21", 0, 0}});
  db.snapshot(7, "SN002", "2024-09-05 10:00:00", {{"99", "ACTIVE", "ACTIVE", 3600, 0}});
  // One statement; the summary of the snapshot before the period (two); alarms of a known device
  // without any (two: the alarms, then whether the device exists).
  EXPECT_TRUE(handler->handle("/IoT/SN001/GETRESUMO",
                              "reply/g1|99|2024-09-05T10:00:00|2024-09-05T11:00:00"));
  EXPECT_TRUE(handler->handle("/IoT/SN002/GETRESUMO",
                              "reply/g2|temp|2024-09-05T10:00:00|2024-09-05T10:30:00"));
  EXPECT_TRUE(
      handler->handle("/IoT/MAQ001/GETALARME", "reply/g3|2024-09-05T10:00:00|2024-09-05T11:00:00"));
  // The chain goes whenever the broker connection is lost; its requests go on.
  handler.reset();
  next.reset();
  EXPECT_TRUE(publisher.sent().empty()) << "answered before the database was";
  ASSERT_TRUE(loopDb.settle());
  EXPECT_EQ(reply("reply/g1"), kStateReply);
  EXPECT_EQ(reply("reply/g2"), "21|1800|2024-09-05T10:30:00.000Z\r\n");
  EXPECT_EQ(reply("reply/g3"), "");
  EXPECT_TRUE(failures().empty());
}

// Ten devices: known or not, with stored changes in the period, only a snapshot before it, or
// nothing; some with alarms or hourly totals.
class ConcurrentRequestsTest : public ConsolidadoTest {
 protected:
  void SetUp() override {
    ConsolidadoTest::SetUp();
    for (int i = 0; i < kDevices; ++i) {
      const std::string serial = "MQ0" + std::to_string(i);
      const std::string n = std::to_string(i);
      if (i % 2 == 0) db.sensor(serial);
      if (i % 3 == 0) {
        db.snapshot(100 + 2 * i, serial, "2024-09-05 10:10:00",
                    {{"99", "ACTIVE", "STOP", 600 + i, 1}, {"prog", "P0", "P" + n, 60, 1}});
        db.snapshot(101 + 2 * i, serial, "2024-09-05 10:40:00",
                    {{"99", "STOP", "ACTIVE", 1800, 1}, {"prog", "P" + n, "Q" + n, 1800, 1}});
      } else if (i % 3 == 1) {
        db.snapshot(100 + 2 * i, serial, "2024-09-05 09:00:00",
                    {{"99", "ACTIVE", "STOP", 60 * i, 1}, {"prog", "", "R" + n, 0, 0}});
      }
      if (i % 4 == 0)
        db.exec(
            "insert into talarme (tsensor_id, talarme_data, talarme_desc, talarme_tipo) values (" +
            lit(serial) + ", '2024-09-05 10:0" + n + ":00', " + lit("Alarme " + n) +
            ", 'ALARME');");
      if (i % 5 == 0)
        hour(10 + i, serial, "2024-09-05 10:00:00", 10, 5, 9,
             {{"ACTIVE", 100 * (i + 1)}, {"STOP", 60}});
    }
  }

  struct Request {
    std::string topic, payload, guid;
  };
  std::vector<Request> requests() const {
    std::vector<Request> out;
    const std::string period = "|2024-09-05T10:00:00|2024-09-05T11:00:00";
    for (int i = 0; i < kDevices; ++i) {
      const std::string serial = "MQ0" + std::to_string(i);
      const std::string g = "reply/c" + std::to_string(i);
      const std::string prefix = "/IoT/" + serial + "/";
      out.push_back({prefix + "GETRESUMO", g + "r|99" + period, g + "r"});
      out.push_back({prefix + "GETRESUMO", g + "p|prog" + period, g + "p"});
      out.push_back({prefix + "GETPROGRAMA", g + "g|prog" + period, g + "g"});
      out.push_back({prefix + "GETALARME", g + "a" + period, g + "a"});
      out.push_back({prefix + "GETCONSOLIDADO", "H|B|" + g + "h|99" + period, g + "h"});
    }
    return out;
  }

  std::vector<test::RecordingPublisher::Sent> sentOn(const std::string& pGuid) {
    std::vector<test::RecordingPublisher::Sent> out;
    for (const auto& m : publisher.sent())
      if (m.topic == pGuid) out.push_back(m);
    return out;
  }

  // The log's lines in a sorted list, and a fresh log.
  std::vector<std::string> takeLog() {
    auto lines = logMessages();
    std::sort(lines.begin(), lines.end());
    std::filesystem::remove_all(home.path() / "Log");
    return lines;
  }

  static constexpr int kDevices = 10;
};

TEST_F(ConcurrentRequestsTest, ManyRequestsInFlightAtOnceEachGetWhatTheyGetAlone) {
  TDbSettings settings;
  settings.connections = 2;
  settings.pipelineDepth = 16;
  test::LoopDb pipelined{db, settings};
  auto concurrent = MakeHandler<TReqDadosHandler>(&pipelined.pool(), &publisher, kTopics);
  const auto all = requests();
  ASSERT_EQ(all.size(), 50u);

  // Alone: each request ends before the next one starts.
  takeLog();
  std::map<std::string, std::vector<test::RecordingPublisher::Sent>> alone;
  size_t answered = 0;
  for (const auto& r : all) {
    ASSERT_TRUE(concurrent->handle(r.topic, r.payload));
    ASSERT_TRUE(pipelined.settle());
    alone[r.guid] = sentOn(r.guid);
    answered += alone[r.guid].size();
  }
  const auto aloneLog = takeLog();
  // By the devices' data: 7 summaries of each tag, 7 program histories, 5 alarm lists and 2
  // charts are answered; the other 22 requests get no reply.
  EXPECT_EQ(answered, 28u);
  EXPECT_NE(std::find(aloneLog.begin(), aloneLog.end(),
                      "Consulta não resultou dados Tag: 99 Serial: MQ02"),
            aloneLog.end());
  EXPECT_NE(std::find(aloneLog.begin(), aloneLog.end(), "Saiu no exit Tag: 99 Serial: MQ01"),
            aloneLog.end());

  // All at once: every request is handed over before the loop runs.
  publisher.clear();
  for (const auto& r : all) ASSERT_TRUE(concurrent->handle(r.topic, r.payload));
  EXPECT_FALSE(pipelined.pool().Idle());
  EXPECT_TRUE(publisher.sent().empty());
  ASSERT_TRUE(pipelined.settle());
  size_t total = 0;
  for (const auto& r : all) {
    const auto got = sentOn(r.guid);
    total += got.size();
    const auto& expected = alone[r.guid];
    ASSERT_EQ(got.size(), expected.size()) << r.topic << " " << r.payload;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].payload, expected[k].payload) << r.topic << " " << r.payload;
      EXPECT_EQ(got[k].qos, 0);
      EXPECT_FALSE(got[k].retain);
    }
  }
  EXPECT_EQ(total, publisher.sent().size());
  EXPECT_EQ(takeLog(), aloneLog);
}

// A request whose later statement fails ends there: one line names the error, the topic and
// the payload, and nothing is published.
TEST_F(ConsolidadoTest, AStatementFailingAfterAnotherFailsTheRequestOnce) {
  db.exec("alter table resumo rename to resumo_x; alter table tsensor rename to tsensor_x;");
  const struct {
    std::string topic, payload, error;
  } cases[] = {
      // Nothing in the period (resumodetalhes); the snapshot before it is read from resumo.
      {"/IoT/SN001/GETRESUMO", "reply/x1|99|2024-09-06T10:00:00|2024-09-06T11:00:00",
       "ERROR: relation \"resumo\" does not exist"},
      // No alarms; whether the device exists is read from tsensor.
      {"/IoT/NOPE01/GETALARME", "reply/x2|2024-09-05T10:00:00|2024-09-05T11:00:00",
       "ERROR: relation \"tsensor\" does not exist"},
      {"/IoT/NOPE01/GETCONSOLIDADO", "H|B|reply/x3|99|2024-09-05T08:00:00|2024-09-05T10:00:00",
       "ERROR: relation \"tsensor\" does not exist"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home.path() / "Log");
    request(c.topic, c.payload);
    EXPECT_EQ(failures(), (std::vector<std::string>{failureLine(c.error, c.topic, c.payload)}))
        << c.topic;
  }
  EXPECT_TRUE(logged("Entrou parametro de hora"));
  EXPECT_FALSE(logged("Saiu no exit Tag: 99 Serial: NOPE01"));
  EXPECT_TRUE(publisher.sent().empty());
}

}  // namespace
}  // namespace dorv
