/*
 * Turns update requests on the update topic into republications of retained reference data.
 * handleSplit parses the payload with LerUpdateRequest and hands ExecutarUpdateRequest to
 * RunRequest on the ordered task sequence; init does the same with PublicarTudo.
 * ExecutarUpdateRequest chooses between PublicarTudo, the tag reference table, or one operation
 * dispatched by Executar. The helpers query the pool's ordered lane and publish through
 * PublicarRetido, mostly as JSON arrays built with ObjetoJson and JsonTexto. NovoTokenInfo keeps
 * the last token it issued in process-wide state under a mutex, so a draw that repeats it is made
 * again.
 */
#include "reference/uUpdateRequestHandler.h"

#include <mutex>

#include "base/uErrors.h"
#include "base/uRandom.h"
#include "handler/uRequestTask.h"
#include "log/uRegisterLog.h"
#include "package/uDbPool.h"
#include "reference/Dorv.Iot.Utils.h"
#include "text/uDorvFunctions.h"
#include "text/uTextUtils.h"
#include "text/uUtf8.h"

namespace dorv {

// PublicarTabelaReferencia reads the code, name, description, unit and data type columns by name.
const char* const TUpdateRequestHandler::kTabelaReferenciaSql =
    "SELECT ttagmtconnect_id, ttagmtconnect_codigo, ttagmtconnect_nome, ttagmtconnect_descricao, "
    "ttagmtconnect_unidade, ttagmtconnect_tipodado FROM ttagmtconnect";
// PublicarTudo hands these rows to PublicarIntegracoes, which finds the key, id and code columns
// by name.
const char* const TUpdateRequestHandler::kChavesApiSql =
    "select tapiintegra_id, tapiintegra_codigo, tusuario_key from tapiintegra a inner join "
    "tusuario u on a.tusuario_id = u.tusuario_id where TRIM(tusuario_key) <> $$$$";
// ItensIntegracaoJson binds the integration id to :INTEGRA_ID; each row becomes one JSON object in
// the list.
const char* const TUpdateRequestHandler::kItensIntegracaoSql =
    "select tapiintegraitem_id, tsensor_id, tequipamento_nome, tequipamento_setor, "
    "tequipamento_area, tfabricante_nome,tlinha_nome, tmodelo_nome, tcomando_nome from "
    "tapiintegraitem ap inner join tequipamento eq on eq.tequipamento_id = ap.tequipamento_id "
    "where tapiintegra_id = :INTEGRA_ID";
// Usuario binds its first argument to :USER_KEY and passes every integration of that user to
// PublicarIntegracoes.
const char* const TUpdateRequestHandler::kUsuarioSql =
    "select ap.tapiintegra_id, ap.tapiintegra_codigo, us.tusuario_key from tapiintegra ap inner "
    "join tusuario us on us.tusuario_id = ap.tusuario_id where us.tusuario_key = :USER_KEY";
// Integra binds its first argument to :INTEGRA, which is matched against the integration code, and
// uses only the first row.
const char* const TUpdateRequestHandler::kIntegraSql =
    "select us.tusuario_key, ap.tapiintegra_id from tusuario us inner join tapiintegra ap on "
    "ap.tusuario_id = us.tusuario_id where ap.tapiintegra_codigo = :INTEGRA";
// IntegraItem binds an integration id to :INTEGRA here, whereas in kIntegraSql the same parameter
// name takes a code.
const char* const TUpdateRequestHandler::kIntegraItemSql =
    "select us.tusuario_key, ap.tapiintegra_codigo from tusuario us inner join tapiintegra ap on "
    "ap.tusuario_id = us.tusuario_id where ap.tapiintegra_id = :INTEGRA";
// Info binds a serial and needs tmodelo_id selected, because it does not know the model
// beforehand.
const char* const TUpdateRequestHandler::kInfoSensorSql =
    "select ss.tsensor_id, ss.tsensor_descr, md.tmodelo_nome, ss.tmodelo_id from tsensor ss inner "
    "join tmodelo md on md.tmodelo_id = ss.tmodelo_id where ss.tsensor_id = :SENSOR_ID";
// PublicarInfoSensoresModelo already holds the model id it binds, so only the sensor and model
// names are selected.
const char* const TUpdateRequestHandler::kInfoSensoresModeloSql =
    "select ss.tsensor_id, ss.tsensor_descr, md.tmodelo_nome from tsensor ss inner join tmodelo "
    "md on md.tmodelo_id = ss.tmodelo_id where ss.tmodelo_id = :MODELO_ID";

namespace {

// {"name":"value",...} of the row's fields, in order, all as JSON strings.
std::string ObjetoJson(const std::vector<std::pair<const char*, std::string>>& pMembros) {
  std::string out = "{";
  for (size_t i = 0; i < pMembros.size(); ++i) {
    if (i > 0) out += ',';
    // Names and values both pass through JsonTexto, so a value holding a quote or a newline still
    // gives valid JSON; for example {{"tag","5"},{"unit","m"}} gives {"tag":"5","unit":"m"}.
    out += JsonTexto(pMembros[i].first) + ":" + JsonTexto(pMembros[i].second);
  }
  return out + "}";
}

}  // namespace

TUpdateRequest LerUpdateRequest(const std::string& pPayload) {
  struct TNome {
    const char* nome;  // lower case
    TOperacaoUpdate operacao;
    size_t argumentos;
  };
  // Names are lower case because the received name is lowered before the lookup. The counts are
  // compared with the arguments actually received.
  static constexpr TNome kOperacoes[] = {
      {"fabricantes", TOperacaoUpdate::fabricantes, 1},
      {"linhas", TOperacaoUpdate::linhas, 1},
      {"modelo", TOperacaoUpdate::modelo, 1},
      {"layout", TOperacaoUpdate::layout, 1},
      {"eqto", TOperacaoUpdate::eqto, 1},
      {"info", TOperacaoUpdate::info, 1},
      {"regras", TOperacaoUpdate::regras, 1},
      {"usuario", TOperacaoUpdate::usuario, 2},
      {"integra", TOperacaoUpdate::integra, 2},
      {"integraitem", TOperacaoUpdate::integraitem, 1},
      // Reached only through "*": its name with an argument is a wrong count.
      {"publicartudo", TOperacaoUpdate::publicarTudo, 0},
  };

  std::string operacao, arg1, arg2;
  const std::vector<std::string> pieces = SplitFields(pPayload);
  // More than three pieces leaves the name and both arguments empty, which selects the reference
  // table below; "a|b|c|d" gives tabelaReferencia, not an error.
  if (!pieces.empty() && pieces.size() <= 3) {
    operacao = pieces[0];
    if (pieces.size() > 1) arg1 = pieces[1];
    if (pieces.size() > 2) arg2 = pieces[2];
  }

  TUpdateRequest request;
  // Tested before the argument check, so "*" and "*|x|y" both republish everything.
  if (operacao == "*") {
    request.acao = TUpdateRequest::TAcao::publicarTudo;
    return request;
  }
  // Any name with an empty first argument, known or not, asks only for the table. "modelo", "xyz|"
  // and "" all end here without raising.
  if (arg1.empty()) {
    request.acao = TUpdateRequest::TAcao::tabelaReferencia;
    return request;
  }
  // Lowered so that "Modelo" and "MODELO" both find modelo; the error messages below still show
  // the name as received.
  const std::string nome = AsciiLower(operacao);
  const TNome* found = nullptr;
  for (const TNome& candidato : kOperacoes) {
    if (nome == candidato.nome) {
      found = &candidato;
      break;
    }
  }
  if (found == nullptr)
    throw EArgumentError("[UpdateRequest] tentativa de chamada à método desconhecido: " + operacao +
                         "|");
  // arg1 is never empty here, so the count is one, or two when arg2 is not empty. "usuario|k1|k2"
  // passes, "usuario|k1" raises with 1, and "eqto|s|x" raises with 2.
  request.argumentos.push_back(arg1);
  if (!arg2.empty()) request.argumentos.push_back(arg2);
  if (request.argumentos.size() != found->argumentos)
    throw EArgumentError("[UpdateRequest] número de argumentos inválido para " + operacao + ": " +
                         std::to_string(request.argumentos.size()) + " (esperado " +
                         std::to_string(found->argumentos) + ")");
  request.acao = TUpdateRequest::TAcao::operacao;
  request.operacao = found->operacao;
  return request;
}

std::string JsonTexto(const std::string& pText) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : pText) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string NovoTokenInfo(TDateTime pNow, const std::function<int(int)>& pRandom) {
  // Shared by every caller in the process; last holds the previous token and is read and replaced
  // only under the lock.
  static std::mutex lock;
  static std::string last;
  constexpr int kBase = TDorvGuid::kBase;
  std::lock_guard<std::mutex> guard(lock);
  // Days past day 41000 times 10^9 units per day makes one unit 86400 s / 10^9 = 86.4
  // microseconds; the cast truncates the fraction.
  auto units = static_cast<int64_t>((pNow.toDays() - 41000) * 1000000000.0);
  if (units < 0) units = 0;  // a clock set before April 2012
  std::string time;
  // Digits are prepended, most significant first, and the do loop writes one digit for zero, so
  // time is never empty. With kBase 34, units 35 gives kAlphabet[1] twice.
  do {
    time.insert(time.begin(), TDorvGuid::kAlphabet[units % kBase]);
    units /= kBase;
  } while (units > 0);
  std::string token;
  // The app tells a republication by a new token: draw the tail again when the
  // clock has not moved on and the draw repeated the last tail.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Random characters fill the token up to kMinLength. A token equal to last is drawn again, up
    // to 100 times; when time alone reaches kMinLength there is no tail to redraw, and the first
    // token is kept.
    token = time;
    while (token.size() < TDorvGuid::kMinLength) token += TDorvGuid::kAlphabet[pRandom(kBase)];
    if (token != last || time.size() >= TDorvGuid::kMinLength) break;
  }
  // Stored even when the attempts ran out, so the next call compares against what was actually
  // issued.
  last = token;
  return token;
}

// Random serves as the source and is called as pRandom(kBase) for each tail character.
std::string NovoTokenInfo() { return NovoTokenInfo(TDateTime::now(), Random); }

namespace {

// Every entry goes out under kLogSender; pDanger marks the error entry PublicarTudo writes.
void Log(const std::string& pMessage, bool pDanger = false) {
  TRegisterLog::Log(TUpdateRequestHandler::kLogSender, pMessage, pDanger);
}

void PublicarInfoSensor(IMqttPublisher* pMQTT, const std::string& pDescricao,
                        const std::string& pModeloId, const std::string& pModeloNome,
                        const std::string& pSerial) {
  // The payload is "description;model id;model name;token", retained on the sensor's INFO topic.
  // The fresh token makes each record differ even when its data did not.
  PublicarRetido(*pMQTT, "/IoT/" + pSerial + "/INFO",
                 pDescricao + ";" + pModeloId + ";" + pModeloNome + ";" + NovoTokenInfo());
}

void PublicarIntegracao(IMqttPublisher* pMQTT, const std::string& pKey, const std::string& pCodigo,
                        const std::string& pPayload) {
  // Callers pass an empty pPayload to clear an old topic. Under MQTT, an empty retained message
  // removes the broker's retained message on that topic.
  PublicarRetido(*pMQTT, "/IoT/APIINTEGRACAO/" + pKey + "/" + pCodigo, pPayload);
}

TTask<std::string> ItensIntegracaoJson(TDbPool* pDb, std::string pIntegraId) {
  static const TSqlText kSql(TUpdateRequestHandler::kItensIntegracaoSql);
  TResultSet rows = co_await pDb->Ordered(kSql, pIntegraId);
  // An integration with no items gives "[]". first is cleared by the loop's increment, so commas
  // go only between objects.
  std::string text = "[";
  for (bool first = true; !rows.eof(); rows.next(), first = false) {
    if (!first) text += ',';
    // Each column is read as a string whatever its type; the member order here is the order in the
    // JSON object.
    text += ObjetoJson({{"serial", rows.fieldByName("tsensor_id").asString()},
                        {"nome", rows.fieldByName("tequipamento_nome").asString()},
                        {"setor", rows.fieldByName("tequipamento_setor").asString()},
                        {"area", rows.fieldByName("tequipamento_area").asString()},
                        {"fabricante", rows.fieldByName("tfabricante_nome").asString()},
                        {"linha", rows.fieldByName("tlinha_nome").asString()},
                        {"modelo", rows.fieldByName("tmodelo_nome").asString()},
                        {"comando", rows.fieldByName("tcomando_nome").asString()}});
  }
  co_return text + "]";
}

// pRows: rows with tusuario_key, tapiintegra_id and tapiintegra_codigo.
TTask<void> PublicarIntegracoes(TDbPool* pDb, IMqttPublisher* pMQTT, TResultSet pRows,
                                std::string pOldKey) {
  // Column positions are looked up once by name, so the query may select the three columns in any
  // order.
  const int key = pRows.fieldIndex("tusuario_key");
  const int id = pRows.fieldIndex("tapiintegra_id");
  const int codigo = pRows.fieldIndex("tapiintegra_codigo");
  for (; !pRows.eof(); pRows.next()) {
    const std::string code = pRows.field(codigo).asString();
    // With an old key, the code's topic under that key is emptied before the list goes out under
    // the row's key. PublicarTudo passes no old key, so it empties nothing.
    if (!pOldKey.empty()) PublicarIntegracao(pMQTT, pOldKey, code, "");
    // The items of each integration are awaited before the next row, so the publishes follow the
    // row order.
    const std::string itens = co_await ItensIntegracaoJson(pDb, pRows.field(id).asString());
    PublicarIntegracao(pMQTT, pRows.field(key).asString(), code, itens);
  }
}

TTask<void> PublicarTabelaReferencia(TDbPool* pDb, IMqttPublisher* pMQTT) {
  static const TSqlText kSql(TUpdateRequestHandler::kTabelaReferenciaSql);
  TResultSet rows = co_await pDb->Ordered(kSql);
  std::string text = "[";
  for (bool first = true; !rows.eof(); rows.next(), first = false) {
    if (!first) text += ',';
    // The code is read as an integer, narrowed to 32 bits and written as a decimal string; code 7
    // gives "tag":"7".
    const auto codigo = static_cast<int32_t>(rows.fieldByName("ttagmtconnect_codigo").asInteger());
    text += ObjetoJson({{"tag", std::to_string(codigo)},
                        {"name", rows.fieldByName("ttagmtconnect_nome").asString()},
                        {"description", rows.fieldByName("ttagmtconnect_descricao").asString()},
                        {"unit", rows.fieldByName("ttagmtconnect_unidade").asString()},
                        {"type", rows.fieldByName("ttagmtconnect_tipodado").asString()}});
  }
  // An empty table still publishes "[]", which replaces the retained list.
  PublicarRetido(*pMQTT, "/IoT/TABREFERENCIA", text + "]");
}

// The records of one model are a best effort: the caller goes on with the rest.
TTask<void> PublicarInfoSensoresModelo(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloId) {
  static const TSqlText kSql(TUpdateRequestHandler::kInfoSensoresModeloSql);
  // Any std::exception from the query or the publishes is swallowed here, so
  // PublicarModelosConfigurados and Layout go on. Records published before the failure stay
  // published.
  try {
    TResultSet rows = co_await pDb->Ordered(kSql, pModeloId);
    for (; !rows.eof(); rows.next())
      PublicarInfoSensor(pMQTT, rows.fieldByName("tsensor_descr").asString(), pModeloId,
                         rows.fieldByName("tmodelo_nome").asString(),
                         rows.fieldByName("tsensor_id").asString());
  } catch (const std::exception&) {
  }
}

TTask<void> PublicarModelosConfigurados(TDbPool* pDb, IMqttPublisher* pMQTT) {
  // The model id comes from the first column. Each model's layout, sensors, photo and sensor
  // records finish before the next model starts.
  static const TSqlText kSql(ReferenciaSql::kModelosConfiguradosSql);
  TResultSet rows = co_await pDb->Ordered(kSql);
  for (; !rows.eof(); rows.next()) {
    const std::string modelo = rows.field(0).asString();
    co_await PublicarMQTTModeloLayout(pDb, pMQTT, modelo);
    co_await PublicarMQTTModeloSensores(pDb, pMQTT, modelo);
    co_await PublicarMQTTModeloFoto(pDb, pMQTT, modelo);
    co_await PublicarInfoSensoresModelo(pDb, pMQTT, modelo);
  }
}

TTask<void> Modelo(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloID) {
  // Republishes the whole model list, then this model's photo and sensors; its layout and sensor
  // records are left to Layout.
  co_await PublicarMQTTModelos(pDb, pMQTT);
  co_await PublicarMQTTModeloFoto(pDb, pMQTT, pModeloID);
  co_await PublicarMQTTModeloSensores(pDb, pMQTT, pModeloID);
}

TTask<void> Layout(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloID) {
  // The same four steps that PublicarModelosConfigurados runs for each model, here for one model
  // id.
  co_await PublicarMQTTModeloLayout(pDb, pMQTT, pModeloID);
  co_await PublicarMQTTModeloSensores(pDb, pMQTT, pModeloID);
  co_await PublicarMQTTModeloFoto(pDb, pMQTT, pModeloID);
  co_await PublicarInfoSensoresModelo(pDb, pMQTT, pModeloID);
}

TTask<void> Eqto(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pSensorID) {
  co_await PublicarMQTTEquipamentoInfo(pDb, pMQTT, pSensorID);
  co_await PublicarMQTTEquipamentoFoto(pDb, pMQTT, pSensorID);
}

TTask<void> Info(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pSerial) {
  static const TSqlText kSql(TUpdateRequestHandler::kInfoSensorSql);
  // An empty serial ends the request without a query; a serial with no matching row publishes
  // nothing.
  if (pSerial.empty()) co_return;
  TResultSet rows = co_await pDb->Ordered(kSql, pSerial);
  if (rows.eof()) co_return;
  PublicarInfoSensor(pMQTT, rows.fieldByName("tsensor_descr").asString(),
                     rows.fieldByName("tmodelo_id").asString(),
                     rows.fieldByName("tmodelo_nome").asString(),
                     rows.fieldByName("tsensor_id").asString());
}

TTask<void> Regras(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloId) {
  // "*" as the model id republishes the rules of every configured model instead of one.
  if (pModeloId == "*") {
    co_await PublicarMQTTRegrasConfigurados(pDb, pMQTT);
  } else {
    co_await PublicarMQTTModeloRegras(pDb, pMQTT, pModeloId);
  }
}

TTask<void> Usuario(TDbPool* pDb, IMqttPublisher* pMQTT, std::string newKey, std::string oldKey) {
  static const TSqlText kSql(TUpdateRequestHandler::kUsuarioSql);
  // newKey selects the user's integrations. oldKey, when not empty, has each of their codes
  // emptied under it by PublicarIntegracoes.
  TResultSet rows = co_await pDb->Ordered(kSql, newKey);
  co_await PublicarIntegracoes(pDb, pMQTT, rows, oldKey);
}

TTask<void> Integra(TDbPool* pDb, IMqttPublisher* pMQTT, std::string newKey, std::string oldKey) {
  static const TSqlText kSql(TUpdateRequestHandler::kIntegraSql);
  TResultSet rows = co_await pDb->Ordered(kSql, newKey);
  // Only the first row is used. When no integration has that code, nothing is published, not even
  // the clearing under oldKey.
  if (rows.eof()) co_return;
  const std::string userKey = rows.fieldByName("tusuario_key").asString();
  const std::string integraId = rows.fieldByName("tapiintegra_id").asString();
  // oldKey is used as an integration code: its topic under the user's key is emptied before the
  // list goes out under newKey, the code just matched.
  PublicarIntegracao(pMQTT, userKey, oldKey, "");
  const std::string itens = co_await ItensIntegracaoJson(pDb, integraId);
  PublicarIntegracao(pMQTT, userKey, newKey, itens);
}

TTask<void> IntegraItem(TDbPool* pDb, IMqttPublisher* pMQTT, std::string integraId) {
  static const TSqlText kSql(TUpdateRequestHandler::kIntegraItemSql);
  TResultSet rows = co_await pDb->Ordered(kSql, integraId);
  // An id with no integration publishes nothing; otherwise the list is republished under the
  // user's key and the integration's current code.
  if (rows.eof()) co_return;
  const std::string userKey = rows.fieldByName("tusuario_key").asString();
  const std::string codigo = rows.fieldByName("tapiintegra_codigo").asString();
  const std::string itens = co_await ItensIntegracaoJson(pDb, integraId);
  PublicarIntegracao(pMQTT, userKey, codigo, itens);
}

TTask<void> Executar(TDbPool* pDb, IMqttPublisher* pMQTT, TOperacaoUpdate pOperacao,
                     std::vector<std::string> pArgumentos) {
  // LerUpdateRequest guarantees each operation's argument count, so every at() index exists; at()
  // still raises std::out_of_range for a request built another way.
  switch (pOperacao) {
    case TOperacaoUpdate::fabricantes:
      co_await PublicarMQTTFabricantes(pDb, pMQTT);
      break;
    case TOperacaoUpdate::linhas:
      co_await PublicarMQTTLinhas(pDb, pMQTT);
      break;
    case TOperacaoUpdate::modelo:
      co_await Modelo(pDb, pMQTT, pArgumentos.at(0));
      break;
    case TOperacaoUpdate::layout:
      co_await Layout(pDb, pMQTT, pArgumentos.at(0));
      break;
    case TOperacaoUpdate::eqto:
      co_await Eqto(pDb, pMQTT, pArgumentos.at(0));
      break;
    case TOperacaoUpdate::info:
      co_await Info(pDb, pMQTT, pArgumentos.at(0));
      break;
    case TOperacaoUpdate::regras:
      co_await Regras(pDb, pMQTT, pArgumentos.at(0));
      break;
    case TOperacaoUpdate::usuario:
      co_await Usuario(pDb, pMQTT, pArgumentos.at(0), pArgumentos.at(1));
      break;
    case TOperacaoUpdate::integra:
      co_await Integra(pDb, pMQTT, pArgumentos.at(0), pArgumentos.at(1));
      break;
    case TOperacaoUpdate::integraitem:
      co_await IntegraItem(pDb, pMQTT, pArgumentos.at(0));
      break;
    // LerUpdateRequest never yields this operation, because the publicartudo name always fails its
    // argument count.
    case TOperacaoUpdate::publicarTudo:
      co_await PublicarTudo(pDb, pMQTT);
      break;
  }
}

}  // namespace

TTask<void> PublicarTudo(TDbPool* pDb, IMqttPublisher* pMQTT) {
  static const TSqlText kChavesApi(TUpdateRequestHandler::kChavesApiSql);
  // Any step that raises ends the whole republication: the remaining steps are skipped and the
  // error is only logged.
  try {
    Log("uUpdateRequestHandler: Publicando fabricantes...");
    co_await PublicarMQTTFabricantes(pDb, pMQTT);
    Log("uUpdateRequestHandler: Publicando linhas...");
    co_await PublicarMQTTLinhas(pDb, pMQTT);
    Log("uUpdateRequestHandler: Publicando modelos...");
    co_await PublicarMQTTModelos(pDb, pMQTT);
    Log("uUpdateRequestHandler: Publicando prefixos...");
    co_await PublicarMQTTPrefixos(pDb, pMQTT);
    Log("uUpdateRequestHandler: Publicando layouts, informações e fotos...");
    // Failures in a model's sensor records do not reach here; PublicarInfoSensoresModelo swallows
    // them.
    co_await PublicarModelosConfigurados(pDb, pMQTT);
    Log("uUpdateRequestHandler: Publicando a tabela de referência...");
    co_await PublicarTabelaReferencia(pDb, pMQTT);
    Log("uUpdateRequestHandler: Publicando as chaves de API...");
    TResultSet chaves = co_await pDb->Ordered(kChavesApi);
    // Every integration with a user key is republished with no old key, so no topic is emptied
    // here.
    co_await PublicarIntegracoes(pDb, pMQTT, chaves, "");
    Log("uUpdateRequestHandler: Publicando regras...");
    co_await PublicarMQTTRegrasConfigurados(pDb, pMQTT);
    Log("uUpdateRequestHandler: Fim das publicações.");
  } catch (const std::exception& e) {
    try {
      Log(std::string("uUpdateRequestHandler: Erro ao publicar tudo: ") + e.what(), true);
    } catch (const std::exception&) {
      // The republication must not fail because the log could not be written.
    }
  }
}

TTask<void> ExecutarUpdateRequest(TDbPool* pDb, IMqttPublisher* pMQTT, TUpdateRequest pRequest) {
  // A request from LerUpdateRequest sets operacao only when acao is operacao; the other two
  // actions ignore it.
  switch (pRequest.acao) {
    case TUpdateRequest::TAcao::publicarTudo:
      co_await PublicarTudo(pDb, pMQTT);
      break;
    case TUpdateRequest::TAcao::tabelaReferencia:
      co_await PublicarTabelaReferencia(pDb, pMQTT);
      break;
    case TUpdateRequest::TAcao::operacao:
      co_await Executar(pDb, pMQTT, pRequest.operacao, std::move(pRequest.argumentos));
      break;
  }
}

TUpdateRequestHandler::TUpdateRequestHandler(TDbPool* pDb, TTaskSequence* pOrdered,
                                             IMqttPublisher* pPublisher,
                                             std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(nullptr, std::move(pMQTTTopic)),
      fDb(pDb),
      fOrdered(pOrdered),
      fMQTT(pPublisher) {
  // All three are required because init and handleSplit pass them to every request; construction
  // fails before any request can start.
  if (pDb == nullptr || pOrdered == nullptr || pPublisher == nullptr)
    throw EArgumentError("[TUpdateRequestHandler] conexão e cliente MQTT são obrigatórios");
}

// Queued on fOrdered like any update request, so an update that arrives while this runs waits
// until the full republication ends.
void TUpdateRequestHandler::init() {
  // PublicarTudo logs its own errors; the topic and payload only name the
  // request should anything else end it.
  RunRequest([db = fDb](IMqttPublisher& pReply) { return PublicarTudo(db, &pReply); }, *fMQTT,
             kTopic, "*", fOrdered);
}

bool TUpdateRequestHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  // Any other topic is passed on unread.
  if (pTopic.topic() != kTopic) return handleNext(pTopic, pPayload);

  // Invalid UTF-8 is replaced before parsing. An unknown operation or a wrong argument count
  // raises here from handleSplit, and no request is queued.
  TUpdateRequest request = LerUpdateRequest(Utf8WithReplacement(pPayload));
  // The parsed request is moved into the lambda and copied into each ExecutarUpdateRequest call,
  // whose by-value parameter keeps it in the coroutine frame.
  RunRequest([db = fDb, request = std::move(request)](
                 IMqttPublisher& pReply) { return ExecutarUpdateRequest(db, &pReply, request); },
             *fMQTT, pTopic.topic(), pPayload, fOrdered);
  return true;
}

}  // namespace dorv
