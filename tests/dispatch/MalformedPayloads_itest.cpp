// What a malformed payload gets on every topic the service subscribes to: the
// log lines it writes (sender, text, error flag) and what, if anything, it
// publishes in answer. The request service module runs against a throwaway
// PostgreSQL, mosquitto and pulse API; a test client publishes each payload and
// records everything that crosses the broker. The table of malformed payloads
// in docs/protocol.md is taken from these tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "ModuleTest.h"
#include "base/uCommandLine.h"
#include "dispatch/uRequestUnit.h"
#include "log/uRegisterLog.h"
#include "package/uDbPool.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::TestMqttClient;

// One log line as written through the log writer's sender form.
struct TLogLine {
  std::string sender;
  std::string text;
  bool danger = false;
  bool operator==(const TLogLine&) const = default;
};

std::ostream& operator<<(std::ostream& pOut, const TLogLine& pLine) {
  return pOut << "[" << pLine.sender << "]" << (pLine.danger ? "(error) " : " ") << pLine.text;
}

// A message as a live subscriber gets it (the broker clears the retain flag on those).
struct TPublished {
  std::string topic;
  std::string payload;
  bool operator==(const TPublished&) const = default;
};

std::ostream& operator<<(std::ostream& pOut, const TPublished& pMessage) {
  return pOut << pMessage.topic << " " << pMessage.payload.substr(0, 200);
}

// Keeps the on-screen copy of every sender-form line: "dd/mm hh:nn:ss  [sender] text",
// coloured light red when flagged as an error.
class TLogRecorder : public ILogSink {
 public:
  void AppendLine(const std::string& pLine, TColor pColor, bool pTrimFirst) override {
    if (!pTrimFirst) return;  // the colour form carries no sender
    const std::string rest = pLine.size() > 16 ? pLine.substr(16) : std::string();
    const size_t close = rest.find("] ");
    if (!rest.starts_with("[") || close == std::string::npos) return;
    std::lock_guard<std::mutex> guard(fLock);
    fLines.push_back({rest.substr(1, close - 1), rest.substr(close + 2), pColor == clLogDanger});
  }
  std::vector<TLogLine> since(size_t pFrom) const {
    std::lock_guard<std::mutex> guard(fLock);
    return {fLines.begin() + static_cast<std::ptrdiff_t>(std::min(pFrom, fLines.size())),
            fLines.end()};
  }
  size_t size() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fLines.size();
  }

 private:
  mutable std::mutex fLock;
  std::vector<TLogLine> fLines;
};

// A request and what it must get.
struct TMalformedCase {
  std::string topic;
  std::string payload;
  std::vector<TLogLine> log;       // the lines it writes, in order
  std::vector<TPublished> answer;  // what the service publishes for it, in order
};

TLogLine Info(const std::string& pText) { return {"TMekRequisicoes", pText, false}; }
TLogLine Error(const std::string& pText) { return {"TMekRequisicoes", pText, true}; }
// The line of a request whose handling raised pError.
TLogLine Raised(const std::string& pError, const std::string& pTopic, const std::string& pPayload) {
  return Error("[MqttClientPublishReceived] " + pError + "Topico: " + pTopic +
               "Payload: " + pPayload);
}

const char* const kAlive = "/IoT/REQUISICOES/ISALIVE";
const char* const kAliveAnswer = "/IoT/REQUISICOES/RESPONSE";

class MalformedPayloadsTest : public test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    SetCommandLine(std::vector<std::string>{"LogTela"});
    TRegisterLog::SetProperties(logRecorder, "", 30);
    db.exec(
        "insert into tsensor (tsensor_id, tmodelo_id, tsensor_descr, tzbias) values "
        "('SN001', 7, 'antes', 0), ('AB12', 7, 'antes', 0);"
        "insert into tmodelo (tmodelo_id, tmodelo_nome, tmodelo_configurado) values "
        "(7, 'TX-7', 0);"
        "insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_codigo, ttagmtconnect_nome, "
        "ttagmtconnect_descricao, ttagmtconnect_unidade, ttagmtconnect_tipodado) values "
        "(1, 99, 'Q9', 'Estado', '', 'STRING');");
    writeConfig(&api);
    startModule();
    connectApp("#");
    ASSERT_TRUE(serving());
    // The republication at the start is an ordered request that may end after the
    // service answers; the cases begin once it has.
    ASSERT_TRUE(test::waitFor(
        [&] {
          const auto lines = logRecorder->since(0);
          return std::find(lines.begin(), lines.end(),
                           Info("uUpdateRequestHandler: Fim das publicações.")) != lines.end();
        },
        10s));
    // Its last retained messages may still be on their way to the app: an answer published
    // after them on the same connection comes after them.
    app->clear();
    app->publish(kAlive, "marca");
    ASSERT_EQ(app->waitTopic(kAliveAnswer, 1, 10s).size(), 1u);
  }
  void TearDown() override {
    ModuleTest::TearDown();
    TRegisterLog::SetProperties(nullptr, "", 30);
    SetCommandLine(std::vector<std::string>{});
  }

  // Publishes the case's payload, then an ISALIVE request. The service handles
  // publishes one at a time in arrival order and publishes its answers in order,
  // so once ISALIVE is answered, the case's request was handled. A request that
  // waits on the database has ended once the unit's pool is idle; a second
  // ISALIVE answered after that shows that everything it published is in.
  // pLater waits for lines written afterwards by a worker.
  void check(const TMalformedCase& pCase, std::chrono::milliseconds pLater = 0ms) {
    SCOPED_TRACE(pCase.topic + " <- " + pCase.payload.substr(0, 120));
    app->clear();
    const size_t logFrom = logRecorder->size();
    app->publish(pCase.topic, pCase.payload);
    app->publish(kAlive, "marca");
    const size_t aliveAnswers =
        1 + std::count_if(pCase.answer.begin(), pCase.answer.end(),
                          [](const TPublished& m) { return m.topic == kAliveAnswer; });
    ASSERT_EQ(app->waitTopic(kAliveAnswer, aliveAnswers, 10s).size(), aliveAnswers)
        << "the service stopped answering";
    ASSERT_TRUE(test::waitFor([&] { return databaseIdle(); }, 10s)) << "statements still pending";
    app->publish(kAlive, "marca");
    ASSERT_EQ(app->waitTopic(kAliveAnswer, aliveAnswers + 1, 10s).size(), aliveAnswers + 1)
        << "the service stopped answering";
    test::waitFor([&] { return logRecorder->since(logFrom).size() >= pCase.log.size(); }, pLater);
    EXPECT_EQ(logRecorder->since(logFrom), pCase.log);

    // Everything that crossed the broker but the case's request, the markers and their answers.
    std::vector<TPublished> published;
    int markerAnswersSeen = 0;
    const auto got = app->messages();
    for (auto m = got.rbegin(); m != got.rend(); ++m) {
      if (m->topic == pCase.topic && m->payload == pCase.payload) continue;
      if (m->topic == kAlive && m->payload == "marca") continue;
      if (m->topic == kAliveAnswer && markerAnswersSeen < 2) {
        ++markerAnswersSeen;
        continue;
      }
      published.insert(published.begin(), {m->topic, m->payload});
    }
    EXPECT_EQ(published, pCase.answer);
  }

  // No statement of the module's unit waits or is in flight.
  bool databaseIdle() {
    bool idle = false;
    loop.postAndWait([&] {
      const TDbPool* pool = module->Unit().Db();
      idle = pool == nullptr || pool->Idle();
    });
    return idle;
  }

  void checkAll(const std::vector<TMalformedCase>& pCases) {
    for (const auto& c : pCases) check(c);
  }

  test::HttpsTestServer api{test::S0001TotalsApi};
  std::shared_ptr<TLogRecorder> logRecorder = std::make_shared<TLogRecorder>();
};

const std::string kStart = "2024-09-05T10:00:00";
const std::string kEnd = "2024-09-05T11:00:00";

TEST_F(MalformedPayloadsTest, DataRequests) {
  const std::string resumo = "/IoT/SN001/GETRESUMO";
  const std::string alarme = "/IoT/SN001/GETALARME";
  const std::string programa = "/IoT/SN001/GETPROGRAMA";
  const std::string consolidado = "/IoT/SN001/GETCONSOLIDADO";
  const std::string longDate(2000, '9');
  const std::string longPayload = "app/r|99|" + longDate + "|" + kEnd;
  const std::string longError = "'" + longDate + "' is not a valid ISO 8601 date";
  const std::string nulTag = std::string("app/r|99\0x|", 11) + kStart + "|" + kEnd;
  const std::string longTag = std::string(2000, 'T') + "\r\n12/09 10:11:12  forjada";
  checkAll({
      // Field counts other than 3, 4 or 6 and more.
      {resumo,
       "",
       {Info("[TReqDadosHandler] Payload com 0 campos não reconhecido Topico: " + resumo)},
       {}},
      {programa,
       "app/r",
       {Info("[TReqDadosHandler] Payload com 1 campos não reconhecido Topico: " + programa)},
       {}},
      {alarme,
       "app/r|" + kStart,
       {Info("[TReqDadosHandler] Payload com 2 campos não reconhecido Topico: " + alarme)},
       {}},
      {consolidado,
       "H|B|app/r|99|" + kStart,
       {Info("[TReqDadosHandler] Payload com 5 campos não reconhecido Topico: " + consolidado)},
       {}},
      // Seven fields and more are read as the first six.
      {alarme, "x|y|app/r|99|" + kStart + "|" + kEnd + "|sobra", {}, {{"app/r", ""}}},
      // Dates that are not ISO 8601, or no date at all.
      {resumo,
       "app/r|99|nada|" + kEnd,
       {Raised("'nada' is not a valid ISO 8601 date", resumo, "app/r|99|nada|" + kEnd)},
       {}},
      {alarme,
       "app/r|2024-02-30T00:00:00|" + kEnd,
       {Raised("'2024-02-30T00:00:00' is not a valid ISO 8601 date", alarme,
               "app/r|2024-02-30T00:00:00|" + kEnd)},
       {}},
      {programa,
       "app/r|99||" + kEnd,
       {Raised("'' is not a valid ISO 8601 date", programa, "app/r|99||" + kEnd)},
       {}},
      // A summary over an empty period.
      {resumo,
       "app/r|99|" + kStart + "|" + kStart,
       {Raised("[Gerador resumo] Data inicial não pode ser igual à data final", resumo,
               "app/r|99|" + kStart + "|" + kStart)},
       {}},
      // A reply topic the broker would refuse.
      {alarme,
       "app/#|" + kStart + "|" + kEnd,
       {Raised("Publish: invalid topic \"app/#\"", alarme, "app/#|" + kStart + "|" + kEnd)},
       {}},
      {alarme,
       "|" + kStart + "|" + kEnd,
       {Raised("Publish: invalid topic \"\"", alarme, "|" + kStart + "|" + kEnd)},
       {}},
      // A chart type other than H or D.
      {consolidado, "X|B|app/r|99|" + kStart + "|" + kEnd, {}, {}},
      // Text that is not UTF-8 is read with U+FFFD for each invalid sequence: no
      // tag has that name, so the answer is empty.
      {programa, "app/r|\xff\xfe|" + kStart + "|" + kEnd, {}, {{"app/r", ""}}},
      // A NUL byte, which no text column can hold: refused, not cut short.
      {programa,
       nulTag,
       {Raised("Parameter 'TAG': text cannot hold a NUL byte", programa,
               "app/r|99?x|" + kStart + "|" + kEnd)},
       {}},
      // A tag the log names is shown as at most 1 KiB of one line, then its size.
      {"/IoT/AB12/GETRESUMO",
       "app/r|" + longTag + "|" + kStart + "|" + kEnd,
       {Info("Consulta não resultou dados Tag: " + std::string(1024, 'T') + "... (" +
             std::to_string(longTag.size()) + " bytes) Serial: AB12")},
       {}},
      // The log shows at most 1 KiB of the error and of the payload, then their sizes.
      {resumo,
       longPayload,
       {Raised(
           longError.substr(0, 1024) + "... (" + std::to_string(longError.size()) + " bytes)",
           resumo,
           longPayload.substr(0, 1024) + "... (" + std::to_string(longPayload.size()) + " bytes)")},
       {}},
  });
}

TEST_F(MalformedPayloadsTest, PulseTotals) {
  const std::string topic = "/IoT/S0001/GET";
  // The answer of the API is served when it arrives, after the ISALIVE marker's.
  const std::vector<TMalformedCase> cases = {
      // Not asked of the API at all.
      {"/IoT/CNC0001/GET", "", {}, {}},
      {topic, "totalpulsestoday", {}, {}},
      {topic, "HOJE", {}, {}},
      // Asked, but the answer has no such total.
      {topic,
       "TOTALPULSES",
       {Error("uGetPulsesHandler: [TOTALPULSES] Erro ao buscar chave no JSON: Value '' not found")},
       {}},
      {topic,
       "TOTALPULSESONTEM",
       {Error("uGetPulsesHandler: [TOTALPULSES] Erro ao buscar chave no JSON: Value 'ontem' not "
              "found")},
       {}},
      // The member named comes from the request: at most 1 KiB of one line, then its size.
      {topic,
       "TOTALPULSES" + std::string(2000, 'X') + "\r\n12/09 10:11:12  forjada",
       {Error("uGetPulsesHandler: [TOTALPULSES] Erro ao buscar chave no JSON: Value '" +
              std::string(1024, 'x') + "... (2025 bytes)' not found")},
       {}},
  };
  for (const auto& c : cases) check(c, 10s);
  EXPECT_EQ(api.targets(), std::vector<std::string>(3, "/api/v1/k1/k2/totalpulses?serial=S0001"));
}

TEST_F(MalformedPayloadsTest, UpdateRequests) {
  const std::string topic = "/IoT/SRV/UPDATE";
  const TPublished tagTable{
      "/IoT/TABREFERENCIA",
      R"([{"tag":"99","name":"Q9","description":"Estado","unit":"","type":"STRING"}])"};
  checkAll({
      {topic,
       "foo|1",
       {Raised("[UpdateRequest] tentativa de chamada à método desconhecido: foo|", topic, "foo|1")},
       {}},
      {topic,
       "usuario|K2",
       {Raised("[UpdateRequest] número de argumentos inválido para usuario: 1 (esperado 2)", topic,
               "usuario|K2")},
       {}},
      {topic,
       "fabricantes|0|1",
       {Raised("[UpdateRequest] número de argumentos inválido para fabricantes: 2 (esperado 1)",
               topic, "fabricantes|0|1")},
       {}},
      {topic,
       "publicarTudo|1",
       {Raised("[UpdateRequest] número de argumentos inválido para publicarTudo: 1 (esperado 0)",
               topic, "publicarTudo|1")},
       {}},
      // No argument, no payload, or more than three pieces: the tag table.
      {topic, "", {}, {tagTable}},
      {topic, "fabricantes", {}, {tagTable}},
      {topic, "a|b|c|d", {}, {tagTable}},
      // An argument the database cannot take as a model id.
      {topic,
       "layout|abc",
       {Raised("ERROR: invalid input syntax for type integer: \"abc\"", topic, "layout|abc")},
       {}},
      // A serial without a device.
      {topic, "info|NADA", {}, {}},
  });
}

TEST_F(MalformedPayloadsTest, DeviceReports) {
  const std::string sensorRow =
      "select tmodelo_id || '|' || tsensor_descr || '|' || coalesce(tsensor_info, '-') || '|' || "
      "tzbias from tsensor where tsensor_id = 'AB12'";
  const std::string before = db.query(sensorRow);
  const std::string modelo = "/IoT/AB12/MODELO";
  const std::string info = "/IoT/AB12/INFOv2";
  const std::string longDescr(201, 'd');
  checkAll({
      {modelo, "", {}, {}},
      {modelo,
       "abc",
       {Raised("ERROR: invalid input syntax for type integer: \"abc\"", modelo, "abc")},
       {}},
      {"/IoT/AB12/VERSAOEQUIP", "qualquer coisa", {}, {}},
      {info, "", {}, {}},
      {info, "Prensa|linha A", {}, {}},
      {info,
       "x|y|-1.5",
       {Raised("[TInfoV2Handler] tzBias não é um número inteiro: '-1.5' Serial: AB12", info,
               "x|y|-1.5")},
       {}},
      {info,
       "x|y|99999999999",
       {Raised("[TInfoV2Handler] tzBias não é um número inteiro: '99999999999' Serial: AB12", info,
               "x|y|99999999999")},
       {}},
      {info,
       longDescr + "|y|0",
       {Raised("ERROR: value too long for type character varying(200)", info, longDescr + "|y|0")},
       {}},
      {info,
       std::string("Prensa\0X|linha A|0", 18),
       {Raised("Parameter 'descricao': text cannot hold a NUL byte", info, "Prensa?X|linha A|0")},
       {}},
  });
  EXPECT_EQ(db.query(sensorRow), before);
}

TEST_F(MalformedPayloadsTest, HeartbeatsTokensAndCompanionStates) {
  const std::string heartbeat = "/IoT/SER01/Q9DATAHORA";
  const std::string token = "/IoT/TOKEN";
  const std::string longId(256, 'i');
  checkAll({
      {heartbeat, "", {}, {}},
      {heartbeat, "1", {Raised("'' is not a valid integer value", heartbeat, "1")}, {}},
      {heartbeat,
       "1|agora",
       {Raised("'agora' is not a valid integer value", heartbeat, "1|agora")},
       {}},
      {heartbeat,
       "1|99999999999999999999",
       {Raised("'99999999999999999999' is not a valid integer value", heartbeat,
               "1|99999999999999999999")},
       {}},
      {token, "", {}, {}},
      {token, "tok1|app1", {}, {}},
      {token, "tok1||0", {}, {}},
      {token, "FOO|app1|SER1", {}, {}},
      {token,
       "tok1|" + longId + "|0",
       {Raised("ERROR: value too long for type character varying(255)", token,
               "tok1|" + longId + "|0")},
       {}},
      {token,
       std::string("tok\0x|app1|0", 12),
       {Raised("Parameter 'TOKEN': text cannot hold a NUL byte", token, "tok?x|app1|0")},
       {}},
      {"/IoT/SRV/RESUMOCONSOLIDADO", "true", {}, {{"/IoT/SRV", "0"}}},
      {"/IoT/SRV/DADOSBRUTOS", "1 ", {}, {{"/IoT/SRV", "0"}}},
      {"/IoT/SRV/DADOSBRUTOS", "", {}, {{"/IoT/SRV", "0"}}},
      // The payload is not read.
      {"/IoT/NADA01/LAST_VALUES/GET", "{[lixo", {}, {{"/IoT/NADA01/LAST_VALUES", "[]"}}},
      {kAlive, std::string(100000, 'x'), {}, {{kAliveAnswer, "ISALIVE|YES"}}},
  });
  EXPECT_FALSE(module->HeartBeatReceiver()->Entry("SER01").has_value());
  EXPECT_EQ(
      db.query("select count(*) from app_token") + db.query("select count(*) from token_serial"),
      "00");
}

TEST_F(MalformedPayloadsTest, ErrorReports) {
  const std::string topic = "/IoT/AB12/ERRO";
  const std::string recorderLine = "[THProcessarRegistrosErros.Execute] TOPICO: " + topic + "; ";
  const std::string noNul = "ERRO: Parameter 'TErroStr': text cannot hold a NUL byte";
  const std::string longReport = std::string(1, '\0') + std::string(3000, 'x');
  // A blank report is not queued. A report the database cannot store fails its
  // insert a second or so later, on the recorder's thread, and is dropped.
  check({topic, " \t ", {}, {}});
  check({topic,
         longReport,
         {Error(recorderLine + "DADOS: ?" + std::string(1023, 'x') + "... (3001 bytes); " + noNul)},
         {}},
        10s);
  check({topic,
         std::string("falha\0oculta", 12),
         {Error(recorderLine + "DADOS: falha?oculta; " + noNul)},
         {}},
        10s);
  check({topic, "falha depois", {}, {}});
  // Reports are written in arrival order: once the last one is in, no earlier one is to come.
  ASSERT_TRUE(test::waitFor(
      [&] {
        return db.query("select count(*) from terro where terro_detalhes like '%depois%'") == "1";
      },
      10s));
  EXPECT_EQ(db.query("select terro_detalhes from terro"), "'falha depois'");
}

// Text that is not UTF-8 is stored with U+FFFD for each invalid sequence, so a
// device or app with an 8-bit encoding keeps the readable part of what it
// sends. The model report stores no text: its id goes to an integer column.
TEST_F(MalformedPayloadsTest, EightBitTextIsStoredWithAReplacementCharacterPerInvalidSequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct TStoredCase {
    std::string topic;
    std::string payload;
    std::string query;   // what was stored
    std::string stored;  // as it must read
  };
  const TStoredCase cases[] = {
      {"/IoT/AB12/ERRO", "falha na fun\xe7\xe3o", "select terro_detalhes from terro",
       "'falha na fun" + R + R + "o'"},
      {"/IoT/AB12/INFOv2", "Prensa \xff|linha \xc1|-180",
       "select tsensor_descr || '|' || tsensor_info || '|' || tzbias from tsensor where "
       "tsensor_id = 'AB12'",
       "Prensa " + R + "|linha " + R + "|-180"},
      {"/IoT/TOKEN", "tok\xe7|app\xe9|0", "select id || '=' || token from app_token",
       "app" + R + "=tok" + R},
      {"/IoT/TOKEN", "ADD|app2|S\xe9R1", "select app_id || '=' || serial_id from token_serial",
       "app2=S" + R + "R1"},
  };
  for (const TStoredCase& c : cases) {
    check({c.topic, c.payload, {}, {}});
    EXPECT_TRUE(test::waitFor([&] { return db.query(c.query) == c.stored; }, 10s))
        << c.topic << ": " << db.query(c.query);
  }
}

}  // namespace
}  // namespace dorv
