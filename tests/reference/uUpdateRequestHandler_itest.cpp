// The update request handler and the reference publishers it drives, against a
// real PostgreSQL and mosquitto. Retained messages are read as a subscriber that
// arrives afterwards sees them. The handler and its pool run on a loop on the
// test thread; what it publishes goes to the broker through the client's loop.
#include "reference/uUpdateRequestHandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "BrokerClientTest.h"
#include "LoopDb.h"
#include "RecordingPublisher.h"
#include "TestDatabase.h"
#include "reference/Dorv.Iot.Utils.h"

namespace dorv {
namespace {

using test::TestDatabase;
using test::TestMqttClient;
using Message = TestMqttClient::Message;

// sync publishes its retained markers here. published() drops them, and clearRetained removes them
// after the test.
const std::string kSyncTopic = "/test/sync";
// Error lines in the log start with this prefix. request strips it, trailing space included.
const std::string kRaised = "[MqttClientPublishReceived] ";

// Records what the handler publishes, in order, and hands it to the client.
class TForwardingPublisher : public test::RecordingPublisher {
 public:
  // Keeps a reference to the client. The base fixture builds the client before this member and
  // destroys it after.
  explicit TForwardingPublisher(IMqttPublisher& pClient) : fClient(pClient) {}
  int Publish(const std::string& ATopic, const std::string& APayload, int AQos,
              bool ARetain) override {
    // Recorded before forwarding, so sent() lists every publication in order even if the client's
    // Publish fails. The client's result is returned.
    RecordingPublisher::Publish(ATopic, APayload, AQos, ARetain);
    return fClient.Publish(ATopic, APayload, AQos, ARetain);
  }

 private:
  IMqttPublisher& fClient;
};

// 100 bytes of "A" in Base64: a line of 76 characters, CR LF, and 60 more.
std::string Repeat(const std::string& pText, int pTimes) {
  std::string out;
  for (int i = 0; i < pTimes; ++i) out += pText;
  return out;
}
// 19 groups of four characters encode 57 bytes and fill the 76-character line. 14 more groups
// encode 42 bytes, and "QQ==" carries the last byte: 57 + 42 + 1 = 100.
const std::string kFoto100Base64 = Repeat("QUFB", 19) + "\r\n" + Repeat("QUFB", 14) + "QQ==";

// Model 7 is configured (1) and has a 100-byte photo. Model 8 is listed with flag 2 but has no
// photo. Model 9 has flag 0. Prefix CD has no model, and user 2's key is blank. Tag 5 holds a
// backslash, a quote and CR LF for JSON escaping. Rule Q9's triggers contain an empty line. Rule
// temp does not save data.
const char* kReferenceData = R"SQL(
insert into tfabricante (tfabricante_id, tfabricante_nome) values (1, 'Acme'), (2, 'Beta');
insert into tlinha (tlinha_id, tfabricante_id, tlinha_nome) values (3, 1, 'Tornos'), (4, 2, 'Prensas');
insert into tmodelo (tmodelo_id, tfabricante_id, tlinha_id, tmodelo_nome, tmodelo_configurado, tmodelo_foto)
  values (7, 1, 3, 'TX-7', 1, decode(repeat('41', 100), 'hex')), (8, 2, 4, 'PH-8', 2, null),
         (9, 1, 3, 'TX-9', 0, null);
insert into tprefixo (tprefixo_descricao, tmodelo_id) values ('AB', 7), ('CD', null);
insert into tsensor (tsensor_id, tmodelo_id, tsensor_descr) values
  ('123', 7, 'Torno 123'), ('AB12', 7, 'Prensa 12'), ('NOMOD', null, 'Sem modelo'),
  ('P8X1', 8, 'Prensa 8');
insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome, tequipamento_setor,
                          tequipamento_area, tmodelo_id, tmodelo_nome, tlinha_nome,
                          tfabricante_nome, tequipamento_foto) values
  (1, '123', 'Torno um', 'Usinagem', 'Área 1', 7, 'TX-7', 'Tornos', 'Acme', decode(repeat('41', 100), 'hex')),
  (2, 'AB12', 'Prensa doze', 'Estamparia', 'Área 2', 7, 'TX-7', 'Tornos', 'Acme', null),
  (3, 'NOMOD', 'Sem modelo', null, null, null, null, null, null, null);
insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_codigo, ttagmtconnect_nome,
                           ttagmtconnect_descricao, ttagmtconnect_unidade, ttagmtconnect_tipodado,
                           ttagmtconnect_gerarnovoregistro) values
  (5, 5, 'a\b"c', 'linha 1' || chr(13) || chr(10) || 'linha 2', '°C', 'FLOAT', 1),
  (12, 12, 'RPM', 'Rotação/min', 'rpm', 'INTEGER', 0);
insert into tmodeloregra (tmodelo_id, tmodeloregra_nome, tmodeloregra_data, tmodeloregra_valor,
                          tmodeloregra_ativo, tmodeloregra_intervalominimo,
                          tmodeloregra_intervalomaximo, tmodeloregra_enviovaloresrepetidos,
                          tmodeloregra_tagespecial, tmodeloregra_diasregistrolog,
                          tmodeloregra_script, tmodeloregra_gatilhos, tmodeloregra_salvardados,
                          tmodeloregra_protocolo, tmodeloregra_protocoloparametro, ttagmtconnect_id)
  values (7, 'Q9', '2024-01-15 08:00', 'ON', 1, 5, 300, 2, 1, 7, 'return 1',
          'A' || chr(13) || chr(10) || chr(13) || chr(10) || 'B', 1, 'MODBUS', '40001', 5),
         (7, 'temp', '2024-01-15 08:00', '', null, 0, 0, 1, 0, 0, null, null, 0, null, null, null),
         (8, 'R8', '2024-01-15 08:00', '', 1, 0, 0, 1, 0, 0, null, null, 1, null, null, null);
insert into tmodelogrupo (tmodelogrupo_id, tmodelo_id, tmodelogrupo_titulo, tmodelogrupo_seq)
  values (2, 7, 'Fuso', 2), (1, 7, 'Produção', 1);
insert into tmodelogrupovar (tmodelogrupo_id, tmodelo_id, tmodelogrupovar_nome,
                             tmodelogrupovar_descricao, tmodelogrupovar_sufixo,
                             tmodelogrupovar_mostrarlegenda, tmodelogrupovar_valorminimo,
                             tmodelogrupovar_valormaximo, tmodelogrupovar_intervalo,
                             tmodelogrupovar_tipografico, ttipocontrole_id, tmodelogrupovar_seq)
  values (2, 7, 'RPM', 'Rotação', 'rpm', 1, 0, 3500.5, 300, 'LINHA', 4, 1),
         (1, 7, 'CONTADOR', 'Peças', 'pç', 0, 0, 5000, 3600, 'BARRA', 3, 3),
         (1, 7, 'Q9', 'Estado', null, 1, null, null, 60, 'ESTADO', 1, 1),
         (1, 7, 'PROGRAMA', 'Programa', '', 1, null, null, 60, 'TEXTO', 2, 2);
insert into tusuario (tusuario_id, tusuario_nome, tusuario_key) values
  (1, 'Ana', 'K1'), (2, 'Sem chave', '   ');
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values
  (1, 1, 'ERP1'), (2, 1, 'MES1'), (3, 2, 'BLANK');
insert into tapiintegraitem (tapiintegra_id, tequipamento_id, tcomando_nome) values (1, 1, 'ligar');
)SQL";

// The handler is not built in SetUp. Tests call startHandler to see the republication begin, or
// createHandler to start after it has finished.
class UpdateRequestHandlerTest : public test::BrokerClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BrokerClientTest::SetUp());
    db.exec(kReferenceData);
    // The app subscribes before the handler exists, so it receives live publications from the
    // first one on.
    app->subscribe("/IoT/#");
    app->subscribe("/MODELO/#");
    app->subscribe("/test/#");
  }

  void TearDown() override {
    // The handler is released first so no new request starts, then the loop drains what is already
    // queued.
    handler.reset();
    EXPECT_TRUE(loopDb.settle());
    // Retained messages would outlive the test on the shared broker.
    clearRetained();
    BrokerClientTest::TearDown();
  }

  // Creates the handler, which starts the republication of everything.
  void startHandler() {
    // The constructor starts the republication, so a throw here would mean the creation failed.
    ASSERT_NO_THROW(handler = MakeHandler<TUpdateRequestHandler>(
                        &loopDb.pool(), &loopDb.ordered(), &publisher,
                        std::vector<std::string>{TUpdateRequestHandler::kTopic}));
  }
  // Creates the handler and waits until the republication is all out.
  void createHandler() {
    startHandler();
    // settle ends the database work, and sync then waits until the broker has delivered those
    // publications to the app.
    ASSERT_TRUE(loopDb.settle());
    sync();
  }

  // Runs an update request as the module does and waits until it has ended.
  // Returns the error it ended with, "" when none: raised by handle (a payload
  // it cannot read) or logged when the request's task ended with it, as the
  // unit logs both.
  std::string request(const std::string& pPayload) {
    // Both clears reset state, so published() and publisher.sent() show only this request.
    app->clear();
    publisher.clear();
    // Log lines that were already there are skipped, so only this request's error is seen.
    const size_t logged = logMessages().size();
    bool taken = false;
    std::string error;
    try {
      taken = handler->handle(TUpdateRequestHandler::kTopic, pPayload);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // taken is checked only when handle did not throw.
    if (error.empty()) {
      EXPECT_TRUE(taken);
    }
    EXPECT_TRUE(loopDb.settle());
    sync();
    const auto lines = logMessages();
    // Each new line carrying kRaised is one error. A second one, or one on top of a thrown error,
    // fails "one error per request". The error is the text before "Topico: ". The rest must be
    // exactly "Topico: <kTopic>Payload: <payload>", with no separator before "Payload".
    for (size_t i = logged; i < lines.size(); ++i) {
      if (!lines[i].starts_with(kRaised)) continue;
      EXPECT_EQ(error, "") << "one error per request";
      const std::string line = lines[i].substr(kRaised.size());
      error = line.substr(0, line.find("Topico: "));
      EXPECT_EQ(line.substr(error.size()),
                "Topico: " + std::string(TUpdateRequestHandler::kTopic) + "Payload: " + pPayload);
    }
    return error;
  }

  // Waits until everything the service published so far has reached the broker
  // and the app, a live subscriber: a marker sent after it on the same connection.
  void sync() {
    // The counter makes each marker unique, so a marker retained from an earlier sync cannot end
    // this wait.
    const std::string marker = std::to_string(++syncCount);
    // The marker goes through the same client as the handler's publications, so the broker
    // delivers it after them.
    client.Publish(kSyncTopic, marker, 0, true);
    ASSERT_TRUE(test::waitFor([&] {
      for (const auto& m : app->messages())
        if (m.topic == kSyncTopic && m.payload == marker) return true;
      return false;
    }));
  }

  // What the app received since the last request, without the markers.
  std::vector<Message> published() {
    std::vector<Message> out;
    for (auto& m : app->messages())
      if (m.topic != kSyncTopic) out.push_back(m);
    return out;
  }
  std::vector<std::string> publishedTopics() {
    std::vector<std::string> topics;
    for (const auto& m : published()) topics.push_back(m.topic);
    return topics;
  }

  // The retained messages a new subscriber of pFilter gets, by topic.
  std::map<std::string, std::string> retained(const std::string& pFilter) {
    // A new connection gets the retained messages when it subscribes. The end marker is published
    // after both subscriptions, so once it arrives every retained message has too.
    TestMqttClient fresh(broker->port());
    fresh.subscribe(pFilter);
    fresh.subscribe("/test/fresh");
    // Published after the subscriptions, so it arrives after every retained message.
    fresh.publish("/test/fresh", "end");
    fresh.waitTopic("/test/fresh", 1);
    std::map<std::string, std::string> out;
    for (const auto& m : fresh.messages()) {
      if (m.topic == "/test/fresh") continue;
      EXPECT_TRUE(m.retained) << m.topic;
      // Later messages on the same topic replace earlier ones in the map.
      out[m.topic] = m.payload;
    }
    return out;
  }

  void clearRetained() {
    // Includes the sync markers, so they are cleared too. Publishing an empty retained payload
    // deletes a retained message.
    const auto all = retained("#");
    TestMqttClient cleaner(broker->port());
    for (const auto& [topic, payload] : all) cleaner.publish(topic, "", true);
    // The round trip on /test/clean makes sure the broker has handled every clearing publication
    // from this connection before it closes.
    cleaner.subscribe("/test/clean");
    cleaner.publish("/test/clean", "x");
    cleaner.waitTopic("/test/clean", 1);
  }

  // CR is removed from each line. The first 16 characters are dropped from lines longer than 16,
  // and shorter lines are kept whole.
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    const auto file = test::todayLogFile(home.path() / "Log", "TMekRequisicoes");
    if (!std::filesystem::exists(file)) return out;
    std::istringstream in(test::readFile(file));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line.size() > 16 ? line.substr(16) : line);
    }
    return out;
  }

  TestDatabase db;
  TForwardingPublisher publisher{client};
  test::LoopDb loopDb{db};
  std::shared_ptr<TUpdateRequestHandler> handler;
  int syncCount = 0;
};

// getline drops a trailing empty field, and the extra push puts it back: "a;b;" gives "a", "b",
// "". Empty text gives no fields.
std::vector<std::string> Fields(const std::string& pText, char pSeparator) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(pText);
  while (std::getline(in, piece, pSeparator)) out.push_back(piece);
  if (!pText.empty() && pText.back() == pSeparator) out.push_back("");
  return out;
}

// The kind of each publication, consecutive repeats collapsed: the order of the
// steps, whatever order the database gives the rows of one step in. Device
// records are told apart by their first field: the equipment name (equipment
// form) or the device description (sensor information form).
std::vector<std::string> Steps(const std::vector<Message>& pMessages) {
  // A topic outside the three grouped kinds is its own kind, and rfind(x, 0) == 0 tests for a
  // prefix. For example, /IoT/123/INFO with payload "Torno um;…" is "INFO equipamento".
  std::vector<std::string> steps;
  for (const auto& m : pMessages) {
    std::string kind = m.topic;
    if (kind.rfind("/IoT/PREFIXO/", 0) == 0) {
      kind = "PREFIXO";
    } else if (kind.rfind("/IoT/APIINTEGRACAO/", 0) == 0) {
      kind = "APIINTEGRACAO";
    } else if (kind.size() > 5 && kind.compare(kind.size() - 5, 5, "/INFO") == 0) {
      // The first field runs up to the first ';', or is the whole payload if there is none.
      const std::string first = m.payload.substr(0, m.payload.find(';'));
      kind = (first == "Torno um" || first == "Prensa doze") ? "INFO equipamento" : "INFO sensor";
    }
    if (steps.empty() || steps.back() != kind) steps.push_back(kind);
  }
  return steps;
}

// startHandler is used instead of createHandler to see the state right after construction, before
// anything is published.
TEST_F(UpdateRequestHandlerTest, CreatingTheHandlerRepublishesEverythingRetained) {
  startHandler();
  // The republication is an ordered request: creating the handler started it
  // and returned while it waits for its first rows.
  EXPECT_TRUE(publisher.sent().empty());
  EXPECT_EQ(loopDb.ordered().Pending(), 1u);
  ASSERT_TRUE(loopDb.settle());
  sync();
  EXPECT_FALSE(publisher.sent().empty());
  const auto all = retained("#");
  // FABRICANTES is id;name. LINHAS is maker;line;name. MODELOS is maker;line;model;name. Records
  // are joined by '|'.
  EXPECT_EQ(all.at("/IoT/FABRICANTES"), "1;Acme|2;Beta");
  EXPECT_EQ(all.at("/IoT/LINHAS"), "1;3;Tornos|2;4;Prensas");
  // Listed when the flag is anything but 0 or NULL.
  EXPECT_EQ(all.at("/IoT/MODELOS"), "1;3;7;TX-7|2;4;8;PH-8");
  EXPECT_EQ(all.at("/IoT/PREFIXO/AB"), "7");
  // CD is sent with an empty payload (see the star test), and that leaves no retained message.
  EXPECT_EQ(all.count("/IoT/PREFIXO/CD"), 0u) << "an empty retained payload is no retained message";
  EXPECT_EQ(all.at("/MODELO/7/FOTO"), kFoto100Base64);
  EXPECT_EQ(all.count("/MODELO/7/LAYOUT"), 1u);
  EXPECT_EQ(all.count("/MODELO/7/REGRAS"), 1u);
  // Model 8 is listed (flag 2) but not configured: no rules, layout or photo.
  EXPECT_EQ(all.count("/MODELO/8/REGRAS"), 0u);
  EXPECT_EQ(all.count("/MODELO/8/FOTO"), 0u);
  EXPECT_EQ(all.count("/IoT/TABREFERENCIA"), 1u);
  // Users with a blank key are left out.
  EXPECT_EQ(all.count("/IoT/APIINTEGRACAO/K1/ERP1"), 1u);
  EXPECT_EQ(all.at("/IoT/APIINTEGRACAO/K1/MES1"), "[]");
  for (const auto& [topic, payload] : all) EXPECT_EQ(topic.find("BLANK"), std::string::npos);
  // The sensor information records of the configured model's devices come last.
  for (const char* serial : {"123", "AB12"}) {
    // The four fields are description, model id, model name and a 15-character value that changes
    // between publications.
    const auto info = Fields(all.at(std::string("/IoT/") + serial + "/INFO"), ';');
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info[0], serial == std::string("123") ? "Torno 123" : "Prensa 12");
    EXPECT_EQ(info[1], "7");
    EXPECT_EQ(info[2], "TX-7");
    EXPECT_EQ(info[3].size(), 15u);
  }
}

TEST_F(UpdateRequestHandlerTest, StarLogsItsNineStepsAndRepublishes) {
  createHandler();
  const auto before = logMessages().size();
  EXPECT_EQ(request("*"), "");
  const auto all = logMessages();
  // The cast makes the iterator offset a signed type.
  const std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "uUpdateRequestHandler: Publicando fabricantes...",
                       "uUpdateRequestHandler: Publicando linhas...",
                       "uUpdateRequestHandler: Publicando modelos...",
                       "uUpdateRequestHandler: Publicando prefixos...",
                       "uUpdateRequestHandler: Publicando layouts, informações e fotos...",
                       "uUpdateRequestHandler: Publicando a tabela de referência...",
                       "uUpdateRequestHandler: Publicando as chaves de API...",
                       "uUpdateRequestHandler: Publicando regras...",
                       "uUpdateRequestHandler: Fim das publicações."}));
  const auto topics = publishedTopics();
  ASSERT_FALSE(topics.empty());
  EXPECT_EQ(topics.front(), "/IoT/FABRICANTES");
  EXPECT_EQ(topics.back(), "/MODELO/7/REGRAS");
  // Every step in its place; for each configured model: layout, equipment
  // records, photo, then the sensor information records.
  EXPECT_EQ(Steps(published()),
            (std::vector<std::string>{"/IoT/FABRICANTES", "/IoT/LINHAS", "/IoT/MODELOS", "PREFIXO",
                                      "/MODELO/7/LAYOUT", "INFO equipamento", "/MODELO/7/FOTO",
                                      "INFO sensor", "/IoT/TABREFERENCIA", "APIINTEGRACAO",
                                      "/MODELO/7/REGRAS"}));
  // Both prefixes are published, the one without a model with an empty payload.
  std::map<std::string, std::string> prefixes;
  for (const auto& m : published())
    if (m.topic.rfind("/IoT/PREFIXO/", 0) == 0) prefixes[m.topic] = m.payload;
  EXPECT_EQ(prefixes, (std::map<std::string, std::string>{{"/IoT/PREFIXO/AB", "7"},
                                                          {"/IoT/PREFIXO/CD", ""}}));
}

// Ordered requests run one after another, so info|123 runs only after the republication's last
// step, REGRAS.
TEST_F(UpdateRequestHandlerTest, ARequestDuringTheRepublicationWaitsForItsEnd) {
  startHandler();
  ASSERT_TRUE(handler->handle(TUpdateRequestHandler::kTopic, "info|123"));
  ASSERT_TRUE(loopDb.settle());
  const auto sent = publisher.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.front().topic, "/IoT/FABRICANTES");
  EXPECT_EQ(sent[sent.size() - 2].topic, "/MODELO/7/REGRAS");
  EXPECT_EQ(sent.back().topic, "/IoT/123/INFO");
  // Every publication, from either source, uses QoS 0 and is retained.
  for (const auto& m : sent) {
    EXPECT_EQ(m.qos, 0) << m.topic;
    EXPECT_TRUE(m.retain) << m.topic;
  }
}

// The sensor form is published last on the shared INFO topics, so it is what stays retained. It
// begins with the sensor description "Torno 123", not the equipment name.
TEST_F(UpdateRequestHandlerTest, LayoutLeavesTheSensorInformationRecordsRetained) {
  createHandler();
  EXPECT_EQ(request("layout|7"), "");
  EXPECT_EQ(Steps(published()), (std::vector<std::string>{"/MODELO/7/LAYOUT", "INFO equipamento",
                                                          "/MODELO/7/FOTO", "INFO sensor"}));
  const auto info = retained("/IoT/+/INFO");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info.at("/IoT/123/INFO").rfind("Torno 123;7;TX-7;", 0), 0u);
  EXPECT_EQ(info.at("/IoT/AB12/INFO").rfind("Prensa 12;7;TX-7;", 0), 0u);
}

// Dropping tprefixo makes the prefix step fail. The error is logged and the constructor still
// returns normally.
TEST_F(UpdateRequestHandlerTest, PublicarTudoLogsItsErrorAndDoesNotFailTheCreation) {
  db.exec("drop table tprefixo");
  createHandler();
  const auto lines = logMessages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("uUpdateRequestHandler: Erro ao publicar tudo: ", 0), 0u)
      << lines.back();
  EXPECT_NE(lines.back().find("tprefixo"), std::string::npos) << lines.back();
  // What came before the failing step stays published.
  EXPECT_EQ(retained("/IoT/MODELOS").size(), 1u);
  EXPECT_TRUE(retained("/IoT/TABREFERENCIA").empty());
}

struct RequestCase {
  const char* name;
  const char* payload;
  const char* error;                // "" when the request succeeds
  // Publication topics, compared as a sorted list with repeats kept.
  std::vector<std::string> topics;  // what it publishes
};

class UpdateRequestFormTest : public UpdateRequestHandlerTest,
                              public ::testing::WithParamInterface<RequestCase> {};

TEST_P(UpdateRequestFormTest, PublishesWhatTheRequestNames) {
  createHandler();
  EXPECT_EQ(request(GetParam().payload), GetParam().error);
  // Serials of a model come in no particular order; the dedicated tests check orders that matter.
  auto topics = publishedTopics();
  auto expected = GetParam().topics;
  // Both lists are sorted, so the order of publications does not matter but their count does. In
  // the Layout case each INFO topic appears twice, once per record form.
  std::sort(topics.begin(), topics.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(topics, expected);
}

const std::string kUnknown = "[UpdateRequest] tentativa de chamada à método desconhecido: ";

// Operation names ignore letter case. Each operation has a fixed argument count: fabricantes needs
// one, usuario two and publicarTudo none. A payload of one piece, an empty payload or four pieces
// publishes the tag table. regras|* covers only model 7, while regras|8 publishes model 8 even
// though it is not configured.
INSTANTIATE_TEST_SUITE_P(
    Forms, UpdateRequestFormTest,
    ::testing::Values(
        RequestCase{"MakersWithAnArgument", "fabricantes|0", "", {"/IoT/FABRICANTES"}},
        RequestCase{"OperationAloneGivesTheTagTable", "fabricantes", "", {"/IoT/TABREFERENCIA"}},
        RequestCase{"EmptyPayloadGivesTheTagTable", "", "", {"/IoT/TABREFERENCIA"}},
        RequestCase{"FourPiecesGiveTheTagTable", "a|b|c|d", "", {"/IoT/TABREFERENCIA"}},
        RequestCase{"UnknownOperation",
                    "foo|1",
                    "[UpdateRequest] tentativa de chamada à método "
                    "desconhecido: foo|",
                    {}},
        RequestCase{"OneArgumentTooFew",
                    "usuario|K2",
                    "[UpdateRequest] número de argumentos inválido para usuario: 1 (esperado 2)",
                    {}},
        RequestCase{"OneArgumentTooMany",
                    "fabricantes|0|1",
                    "[UpdateRequest] número de argumentos inválido para fabricantes: 2 "
                    "(esperado 1)",
                    {}},
        RequestCase{"PublicarTudoOnlyThroughStar",
                    "publicarTudo|1",
                    "[UpdateRequest] número de argumentos inválido para publicarTudo: 1 "
                    "(esperado 0)",
                    {}},
        RequestCase{"NamesIgnoreLetterCase", "Info|123", "", {"/IoT/123/INFO"}},
        RequestCase{"InfoOfAnUnknownSerial", "info|X", "", {}},
        RequestCase{"RulesOfEveryModelConfiguredWithOne", "regras|*", "", {"/MODELO/7/REGRAS"}},
        RequestCase{"RulesOfOneModel", "regras|8", "", {"/MODELO/8/REGRAS"}},
        RequestCase{"Layout",
                    "layout|7",
                    "",
                    {"/MODELO/7/LAYOUT", "/IoT/123/INFO", "/IoT/AB12/INFO", "/MODELO/7/FOTO",
                     "/IoT/123/INFO", "/IoT/AB12/INFO"}},
        RequestCase{"Model", "modelo|8", "", {"/IoT/MODELOS", "/MODELO/8/FOTO"}},
        RequestCase{"Equipment", "eqto|123", "", {"/IoT/123/INFO", "/IoT/123/FOTO"}},
        RequestCase{"Lines", "LINHAS|x", "", {"/IoT/LINHAS"}},
        RequestCase{"IntegrationItem", "integraitem|2", "", {"/IoT/APIINTEGRACAO/K1/MES1"}},
        RequestCase{"IntegrationRenamed",
                    "integra|ERP1|OLD",
                    "",
                    {"/IoT/APIINTEGRACAO/K1/OLD", "/IoT/APIINTEGRACAO/K1/ERP1"}},
        RequestCase{"UserKeyMoved",
                    "usuario|K1|K0",
                    "",
                    {"/IoT/APIINTEGRACAO/K0/ERP1", "/IoT/APIINTEGRACAO/K1/ERP1",
                     "/IoT/APIINTEGRACAO/K0/MES1", "/IoT/APIINTEGRACAO/K1/MES1"}}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

// A topic that is not kTopic is declined, and no ordered request is started.
TEST_F(UpdateRequestHandlerTest, OtherTopicsGoToTheNextHandler) {
  createHandler();
  EXPECT_FALSE(handler->handle("/IoT/SRV/UPDATE/x", "*"));
  EXPECT_EQ(loopDb.ordered().Pending(), 0u);
}

TEST_F(UpdateRequestHandlerTest, UserKeyMoveRemovesTheOldListsAndPublishesUnderTheNewKey) {
  createHandler();
  {
    // Lists retained under the old key, as an earlier publication left them.
    TestMqttClient web(broker->port());
    web.publish("/IoT/APIINTEGRACAO/K0/ERP1", "[old]", true);
    web.publish("/IoT/APIINTEGRACAO/K0/MES1", "[old]", true);
  }
  // Waits until the broker holds both old lists, so their removal below is really tested.
  ASSERT_TRUE(test::waitFor([&] { return retained("/IoT/APIINTEGRACAO/K0/#").size() == 2; }));
  EXPECT_EQ(request("usuario|K1|K0"), "");
  // In usuario|K1|K0, the lists under the second key are removed and republished under the first.
  EXPECT_TRUE(retained("/IoT/APIINTEGRACAO/K0/#").empty());
  const auto lists = retained("/IoT/APIINTEGRACAO/K1/#");
  ASSERT_EQ(lists.size(), 2u);
  // Comparing parsed JSON ignores key order and spacing. The single item comes from the
  // integration item of equipment 1 with its command.
  EXPECT_EQ(nlohmann::json::parse(lists.at("/IoT/APIINTEGRACAO/K1/ERP1")),
            nlohmann::json::parse(R"([{"serial":"123","nome":"Torno um","setor":"Usinagem",)"
                                  R"("area":"Área 1","fabricante":"Acme","linha":"Tornos",)"
                                  R"("modelo":"TX-7","comando":"ligar"}])"));
}

TEST_F(UpdateRequestHandlerTest, TagTableAndListsAreValidJsonWhateverTheNames) {
  db.exec(
      R"(update tequipamento set tequipamento_nome = 'Torno "1" \ A/B' where tequipamento_id = 1)");
  createHandler();
  const std::string table = retained("/IoT/TABREFERENCIA").at("/IoT/TABREFERENCIA");
  // Values without a backslash, quote or control character are written as they are.
  EXPECT_NE(table.find(R"({"tag":"12","name":"RPM","description":"Rotação/min","unit":"rpm",)"
                       R"("type":"INTEGER"})"),
            std::string::npos)
      << table;
  const auto rows = nlohmann::json::parse(table);
  ASSERT_EQ(rows.size(), 2u);
  // The tag code is a JSON string. Parsing name and description back to the raw text proves the
  // backslash, quote and CR LF were escaped.
  EXPECT_EQ(rows[0]["tag"], "5");
  EXPECT_EQ(rows[0]["name"], "a\\b\"c");
  EXPECT_EQ(rows[0]["description"], "linha 1\r\nlinha 2");
  EXPECT_EQ(rows[0]["unit"], "°C");
  const auto list = nlohmann::json::parse(
      retained("/IoT/APIINTEGRACAO/K1/ERP1").at("/IoT/APIINTEGRACAO/K1/ERP1"));
  EXPECT_EQ(list[0]["nome"], "Torno \"1\" \\ A/B");
}

TEST_F(UpdateRequestHandlerTest, TwoInfoPublicationsCarryDifferentTokens) {
  createHandler();
  EXPECT_EQ(request("info|123"), "");
  const auto first = published();
  EXPECT_EQ(request("info|123"), "");
  const auto second = published();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  const auto a = Fields(first[0].payload, ';');
  const auto b = Fields(second[0].payload, ';');
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  // The first three fields are description "Torno 123", model id "7" and model name "TX-7".
  EXPECT_EQ(a[0] + a[1] + a[2], "Torno 1237TX-7");
  EXPECT_NE(a[3], b[3]);
  // The equipment form of the record, and an equipment without a model.
  EXPECT_EQ(request("eqto|NOMOD"), "");
  const auto eqto = published();
  ASSERT_EQ(eqto.size(), 2u);
  // NOMOD has no model, so the equipment form has three empty model fields: 10 + 3 separators = 13
  // characters, then the 15-character last field.
  EXPECT_EQ(eqto[0].payload.substr(0, 13), "Sem modelo;;;");
  EXPECT_EQ(eqto[0].payload.size(), 13u + 15u);
  EXPECT_EQ(eqto[1].topic, "/IoT/NOMOD/FOTO");
  // Even the photo of an equipment without a photo is sent, with an empty payload.
  EXPECT_EQ(eqto[1].payload, "");
}

TEST_F(UpdateRequestHandlerTest, PhotosAreBase64LinesAndANullPhotoRemovesTheRetainedOne) {
  createHandler();
  EXPECT_EQ(request("eqto|123"), "");
  // The equipment photo comes out in the same 76-character Base64 lines as the model photo.
  EXPECT_EQ(retained("/IoT/123/FOTO").at("/IoT/123/FOTO"), kFoto100Base64);
  db.exec("update tequipamento set tequipamento_foto = null where tsensor_id = '123'");
  EXPECT_EQ(request("eqto|123"), "");
  const auto sent = published();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].topic, "/IoT/123/FOTO");
  EXPECT_EQ(sent[1].payload, "");
  // The empty retained payload removed the broker's copy of the photo.
  EXPECT_TRUE(retained("/IoT/123/FOTO").empty());
}

TEST_F(UpdateRequestHandlerTest, LayoutRecordsHoldTenFieldsInGroupAndVariableOrder) {
  createHandler();
  const auto records = Fields(retained("/MODELO/7/LAYOUT").at("/MODELO/7/LAYOUT"), '|');
  ASSERT_EQ(records.size(), 4u);
  // Title, name, description, control type, suffix, legend, minimum, maximum, interval, chart.
  EXPECT_EQ(records[0], "Produção;Q9;Estado;1;;1;;;60;ESTADO");
  EXPECT_EQ(records[1], "Produção;PROGRAMA;Programa;2;;1;;;60;TEXTO");
  EXPECT_EQ(records[2], "Produção;CONTADOR;Peças;3;pç;0;0;5000;3600;BARRA");
  EXPECT_EQ(records[3], "Fuso;RPM;Rotação;4;rpm;1;0;3500.5;300;LINHA");
  for (const auto& record : records) EXPECT_EQ(Fields(record, ';').size(), 10u) << record;
}

TEST_F(UpdateRequestHandlerTest, RulesAreTheDirectivesWithNonSavingOnesUnderscored) {
  createHandler();
  const auto rules = nlohmann::json::parse(retained("/MODELO/7/REGRAS").at("/MODELO/7/REGRAS"));
  // The rules set is an object with a class name and an array of rules, one per row of the model.
  EXPECT_EQ(rules["class"], "TRegra");
  ASSERT_EQ(rules["array"].size(), 2u);
  const auto byName = [&](const std::string& pNome) {
    for (const auto& rule : rules["array"])
      if (rule["Nome"] == pNome) return rule;
    ADD_FAILURE() << "no rule " << pNome;
    return nlohmann::json::object();
  };
  const auto q9 = byName("Q9");
  EXPECT_EQ(q9["Nome"], "Q9");
  // The fraction 0.3333 is 8 of 24 hours, the 08:00 time of day.
  EXPECT_DOUBLE_EQ(q9["Data"].get<double>(), 45306.3333333333);
  EXPECT_EQ(q9["Valor"], "ON");
  EXPECT_EQ(q9["Ativo"], true);
  EXPECT_EQ(q9["IntervaloMinimo"], 5);
  EXPECT_EQ(q9["IntervaloMaximo"], 300);
  // These flags are true only for the value 1.
  EXPECT_EQ(q9["EnvioValoresRepetidos"], false);  // 2 is not 1
  EXPECT_EQ(q9["TagEspecial"], true);
  EXPECT_EQ(q9["DiasRegistroLog"], 7);
  // The tag id comes as a string, and GerarNovoRegistro comes from tag 5's own flag.
  EXPECT_EQ(q9["IdTagReferencia"], "5");
  EXPECT_EQ(q9["GerarNovoRegistro"], true);
  // Triggers are split on CR LF, so the empty line between A and B gives an empty name.
  EXPECT_EQ(q9["Gatilhos"], nlohmann::json::parse(R"([{"Nome":"A"},{"Nome":""},{"Nome":"B"}])"));
  // temp saves no data, so its name is published with a leading underscore.
  const auto temp = byName("_temp");
  EXPECT_EQ(temp["SalvarDados"], false);
  EXPECT_EQ(temp["Ativo"], false);  // NULL is not 1
  EXPECT_EQ(temp["IdTagReferencia"], "");
  EXPECT_EQ(temp["GerarNovoRegistro"], false);
  EXPECT_EQ(temp["Gatilhos"], nlohmann::json::array());
}

TEST_F(UpdateRequestHandlerTest, DuplicateRuleNameFailsWithTheWrappedMessage) {
  createHandler();
  // Model 9's 'a' does not save data and so becomes '_a', which clashes with the saved '_a'.
  db.exec(
      "insert into tmodeloregra (tmodelo_id, tmodeloregra_nome, tmodeloregra_salvardados) values "
      "(9, '_a', 1), (9, 'a', 0)");
  // The underlying duplicate error is wrapped with the rule and model, and nothing is published.
  EXPECT_EQ(request("regras|9"),
            "[PublicarMQTTModeloRegras] Erro: Duplicates not allowed Regra: '_a' Id Modelo: '9'");
  EXPECT_TRUE(published().empty());
  // A model without rules gets the empty rule set.
  EXPECT_EQ(request("regras|1"), "");
  EXPECT_EQ(retained("/MODELO/1/REGRAS").at("/MODELO/1/REGRAS"),
            R"({"class":"TRegra","array":[]})");
}

TEST_F(UpdateRequestHandlerTest, AnEmptyTablePublishesNothingAndTheBrokerKeepsTheLastList) {
  createHandler();
  db.exec("delete from tfabricante");
  // With no rows, nothing is published, so the broker keeps the list retained by the creation's
  // republication.
  EXPECT_EQ(request("fabricantes|0"), "");
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(retained("/IoT/FABRICANTES").at("/IoT/FABRICANTES"), "1;Acme|2;Beta");
}

}  // namespace
}  // namespace dorv
