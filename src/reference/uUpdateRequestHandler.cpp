#include "reference/uUpdateRequestHandler.h"

#include <mutex>

#include "common/uDorvFunctions.h"
#include "common/uErrors.h"
#include "common/uRandom.h"
#include "common/uRegisterLog.h"
#include "common/uTextUtils.h"
#include "common/uUtf8.h"
#include "package/uDBConn.h"
#include "reference/Dorv.Iot.Utils.h"

namespace dorv {

const char* const TUpdateRequestHandler::kTabelaReferenciaSql =
    "SELECT ttagmtconnect_id, ttagmtconnect_codigo, ttagmtconnect_nome, ttagmtconnect_descricao, "
    "ttagmtconnect_unidade, ttagmtconnect_tipodado FROM ttagmtconnect";
const char* const TUpdateRequestHandler::kChavesApiSql =
    "select tapiintegra_id, tapiintegra_codigo, tusuario_key from tapiintegra a inner join "
    "tusuario u on a.tusuario_id = u.tusuario_id where TRIM(tusuario_key) <> $$$$";
const char* const TUpdateRequestHandler::kItensIntegracaoSql =
    "select tapiintegraitem_id, tsensor_id, tequipamento_nome, tequipamento_setor, "
    "tequipamento_area, tfabricante_nome,tlinha_nome, tmodelo_nome, tcomando_nome from "
    "tapiintegraitem ap inner join tequipamento eq on eq.tequipamento_id = ap.tequipamento_id "
    "where tapiintegra_id = :INTEGRA_ID";
const char* const TUpdateRequestHandler::kUsuarioSql =
    "select ap.tapiintegra_id, ap.tapiintegra_codigo, us.tusuario_key from tapiintegra ap inner "
    "join tusuario us on us.tusuario_id = ap.tusuario_id where us.tusuario_key = :USER_KEY";
const char* const TUpdateRequestHandler::kIntegraSql =
    "select us.tusuario_key, ap.tapiintegra_id from tusuario us inner join tapiintegra ap on "
    "ap.tusuario_id = us.tusuario_id where ap.tapiintegra_codigo = :INTEGRA";
const char* const TUpdateRequestHandler::kIntegraItemSql =
    "select us.tusuario_key, ap.tapiintegra_codigo from tusuario us inner join tapiintegra ap on "
    "ap.tusuario_id = us.tusuario_id where ap.tapiintegra_id = :INTEGRA";
const char* const TUpdateRequestHandler::kInfoSensorSql =
    "select ss.tsensor_id, ss.tsensor_descr, md.tmodelo_nome, ss.tmodelo_id from tsensor ss inner "
    "join tmodelo md on md.tmodelo_id = ss.tmodelo_id where ss.tsensor_id = :SENSOR_ID";
const char* const TUpdateRequestHandler::kInfoSensoresModeloSql =
    "select ss.tsensor_id, ss.tsensor_descr, md.tmodelo_nome from tsensor ss inner join tmodelo "
    "md on md.tmodelo_id = ss.tmodelo_id where ss.tmodelo_id = :MODELO_ID";

namespace {

// {"name":"value",...} of the row's fields, in order, all as JSON strings.
std::string ObjetoJson(const std::vector<std::pair<const char*, std::string>>& pMembros) {
  std::string out = "{";
  for (size_t i = 0; i < pMembros.size(); ++i) {
    if (i > 0) out += ',';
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
  if (!pieces.empty() && pieces.size() <= 3) {
    operacao = pieces[0];
    if (pieces.size() > 1) arg1 = pieces[1];
    if (pieces.size() > 2) arg2 = pieces[2];
  }

  TUpdateRequest request;
  if (operacao == "*") {
    request.acao = TUpdateRequest::TAcao::publicarTudo;
    return request;
  }
  if (arg1.empty()) {
    request.acao = TUpdateRequest::TAcao::tabelaReferencia;
    return request;
  }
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
  static std::mutex lock;
  static std::string last;
  constexpr int kBase = TDorvGuid::kBase;
  std::lock_guard<std::mutex> guard(lock);
  auto units = static_cast<int64_t>((pNow.toDays() - 41000) * 1000000000.0);
  if (units < 0) units = 0;  // a clock set before April 2012
  std::string time;
  do {
    time.insert(time.begin(), TDorvGuid::kAlphabet[units % kBase]);
    units /= kBase;
  } while (units > 0);
  std::string token;
  // The app tells a republication by a new token: draw the tail again when the
  // clock has not moved on and the draw repeated the last tail.
  for (int attempt = 0; attempt < 100; ++attempt) {
    token = time;
    while (token.size() < TDorvGuid::kMinLength) token += TDorvGuid::kAlphabet[pRandom(kBase)];
    if (token != last || time.size() >= TDorvGuid::kMinLength) break;
  }
  last = token;
  return token;
}

std::string NovoTokenInfo() { return NovoTokenInfo(TDateTime::now(), Random); }

TUpdateRequestHandler::TUpdateRequestHandler(TDBConnection* pDBConn, IMqttPublisher* pMQTT,
                                             std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(pDBConn, std::move(pMQTTTopic)), fMQTT(pMQTT) {
  if (pDBConn == nullptr || pMQTT == nullptr)
    throw EArgumentError("[TUpdateRequestHandler] conexão e cliente MQTT são obrigatórios");
}

void TUpdateRequestHandler::init() { publicarTudo(); }

bool TUpdateRequestHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  if (pTopic.topic() != kTopic) return handleNext(pTopic, pPayload);

  const TUpdateRequest request = LerUpdateRequest(Utf8WithReplacement(pPayload));
  switch (request.acao) {
    case TUpdateRequest::TAcao::publicarTudo:
      publicarTudo();
      break;
    case TUpdateRequest::TAcao::tabelaReferencia:
      PublicarTabelaReferencia();
      break;
    case TUpdateRequest::TAcao::operacao:
      Executar(request.operacao, request.argumentos);
      break;
  }
  return true;
}

void TUpdateRequestHandler::Executar(TOperacaoUpdate pOperacao,
                                     const std::vector<std::string>& pArgumentos) {
  switch (pOperacao) {
    case TOperacaoUpdate::fabricantes:
      return fabricantes(pArgumentos.at(0));
    case TOperacaoUpdate::linhas:
      return linhas(pArgumentos.at(0));
    case TOperacaoUpdate::modelo:
      return modelo(pArgumentos.at(0));
    case TOperacaoUpdate::layout:
      return layout(pArgumentos.at(0));
    case TOperacaoUpdate::eqto:
      return eqto(pArgumentos.at(0));
    case TOperacaoUpdate::info:
      return info(pArgumentos.at(0));
    case TOperacaoUpdate::regras:
      return regras(pArgumentos.at(0));
    case TOperacaoUpdate::usuario:
      return usuario(pArgumentos.at(0), pArgumentos.at(1));
    case TOperacaoUpdate::integra:
      return integra(pArgumentos.at(0), pArgumentos.at(1));
    case TOperacaoUpdate::integraitem:
      return integraitem(pArgumentos.at(0));
    case TOperacaoUpdate::publicarTudo:
      return publicarTudo();
  }
}

void TUpdateRequestHandler::fabricantes(const std::string& /*pFabricanteID*/) {
  PublicarMQTTFabricantes(*fDBConn, *fMQTT);
}

void TUpdateRequestHandler::linhas(const std::string& /*pLinhaID*/) {
  PublicarMQTTLinhas(*fDBConn, *fMQTT);
}

void TUpdateRequestHandler::modelo(const std::string& pModeloID) {
  PublicarMQTTModelos(*fDBConn, *fMQTT);
  PublicarMQTTModeloFoto(*fDBConn, *fMQTT, pModeloID);
  PublicarMQTTModeloSensores(*fDBConn, *fMQTT, pModeloID);
}

void TUpdateRequestHandler::layout(const std::string& pModeloID) {
  PublicarMQTTModeloLayout(*fDBConn, *fMQTT, pModeloID);
  PublicarMQTTModeloSensores(*fDBConn, *fMQTT, pModeloID);
  PublicarMQTTModeloFoto(*fDBConn, *fMQTT, pModeloID);
  PublicarInfoSensoresModelo(pModeloID);
}

void TUpdateRequestHandler::eqto(const std::string& pSensorID) {
  PublicarMQTTEquipamentoInfo(*fDBConn, *fMQTT, pSensorID);
  PublicarMQTTEquipamentoFoto(*fDBConn, *fMQTT, pSensorID);
}

void TUpdateRequestHandler::info(const std::string& pSerial) {
  if (pSerial.empty()) return;
  TQuery query(*fDBConn);
  query.setSql(kInfoSensorSql);
  query.setParam("SENSOR_ID", pSerial);
  query.open();
  if (query.eof()) return;
  PublicarInfoSensor(
      query.fieldByName("tsensor_descr").asString(), query.fieldByName("tmodelo_id").asString(),
      query.fieldByName("tmodelo_nome").asString(), query.fieldByName("tsensor_id").asString());
}

void TUpdateRequestHandler::regras(const std::string& pModeloId) {
  if (pModeloId == "*")
    PublicarMQTTRegrasConfigurados(*fDBConn, *fMQTT);
  else
    PublicarMQTTModeloRegras(*fDBConn, *fMQTT, pModeloId);
}

void TUpdateRequestHandler::usuario(const std::string& newKey, const std::string& oldKey) {
  TQuery query(*fDBConn);
  query.setSql(kUsuarioSql);
  query.setParam("USER_KEY", newKey);
  query.open();
  PublicarIntegracoes(query, oldKey);
}

void TUpdateRequestHandler::integra(const std::string& newKey, const std::string& oldKey) {
  TQuery query(*fDBConn);
  query.setSql(kIntegraSql);
  query.setParam("INTEGRA", newKey);
  query.open();
  if (query.eof()) return;
  const std::string userKey = query.fieldByName("tusuario_key").asString();
  const std::string integraId = query.fieldByName("tapiintegra_id").asString();
  PublicarIntegracao(userKey, oldKey, "");
  PublicarIntegracao(userKey, newKey, ItensIntegracaoJson(integraId));
}

void TUpdateRequestHandler::integraitem(const std::string& integraId) {
  TQuery query(*fDBConn);
  query.setSql(kIntegraItemSql);
  query.setParam("INTEGRA", integraId);
  query.open();
  if (query.eof()) return;
  PublicarIntegracao(query.fieldByName("tusuario_key").asString(),
                     query.fieldByName("tapiintegra_codigo").asString(),
                     ItensIntegracaoJson(integraId));
}

void TUpdateRequestHandler::publicarTudo() {
  try {
    Log("uUpdateRequestHandler: Publicando fabricantes...");
    PublicarMQTTFabricantes(*fDBConn, *fMQTT);
    Log("uUpdateRequestHandler: Publicando linhas...");
    PublicarMQTTLinhas(*fDBConn, *fMQTT);
    Log("uUpdateRequestHandler: Publicando modelos...");
    PublicarMQTTModelos(*fDBConn, *fMQTT);
    Log("uUpdateRequestHandler: Publicando prefixos...");
    PublicarMQTTPrefixos(*fDBConn, *fMQTT);
    Log("uUpdateRequestHandler: Publicando layouts, informações e fotos...");
    PublicarModelosConfigurados();
    Log("uUpdateRequestHandler: Publicando a tabela de referência...");
    PublicarTabelaReferencia();
    Log("uUpdateRequestHandler: Publicando as chaves de API...");
    TQuery chaves(*fDBConn);
    chaves.setSql(kChavesApiSql);
    chaves.open();
    PublicarIntegracoes(chaves, "");
    Log("uUpdateRequestHandler: Publicando regras...");
    PublicarMQTTRegrasConfigurados(*fDBConn, *fMQTT);
    Log("uUpdateRequestHandler: Fim das publicações.");
  } catch (const std::exception& e) {
    try {
      Log(std::string("uUpdateRequestHandler: Erro ao publicar tudo: ") + e.what(), true);
    } catch (const std::exception&) {
      // Creating the handler must not fail because the log could not be written.
    }
  }
}

void TUpdateRequestHandler::PublicarModelosConfigurados() {
  TQuery query(*fDBConn);
  query.setSql(ReferenciaSql::kModelosConfiguradosSql);
  query.open();
  for (; !query.eof(); query.next()) {
    const std::string modelo = query.field(0).asString();
    PublicarMQTTModeloLayout(*fDBConn, *fMQTT, modelo);
    PublicarMQTTModeloSensores(*fDBConn, *fMQTT, modelo);
    PublicarMQTTModeloFoto(*fDBConn, *fMQTT, modelo);
    PublicarInfoSensoresModelo(modelo);
  }
}

void TUpdateRequestHandler::PublicarTabelaReferencia() {
  TQuery query(*fDBConn);
  query.setSql(kTabelaReferenciaSql);
  query.open();
  std::string text = "[";
  for (bool first = true; !query.eof(); query.next(), first = false) {
    if (!first) text += ',';
    const auto codigo = static_cast<int32_t>(query.fieldByName("ttagmtconnect_codigo").asInteger());
    text += ObjetoJson({{"tag", std::to_string(codigo)},
                        {"name", query.fieldByName("ttagmtconnect_nome").asString()},
                        {"description", query.fieldByName("ttagmtconnect_descricao").asString()},
                        {"unit", query.fieldByName("ttagmtconnect_unidade").asString()},
                        {"type", query.fieldByName("ttagmtconnect_tipodado").asString()}});
  }
  PublicarRetido(*fMQTT, "/IoT/TABREFERENCIA", text + "]");
}

void TUpdateRequestHandler::PublicarInfoSensoresModelo(const std::string& pModeloId) {
  try {
    TQuery query(*fDBConn);
    query.setSql(kInfoSensoresModeloSql);
    query.setParam("MODELO_ID", pModeloId);
    query.open();
    for (; !query.eof(); query.next())
      PublicarInfoSensor(query.fieldByName("tsensor_descr").asString(), pModeloId,
                         query.fieldByName("tmodelo_nome").asString(),
                         query.fieldByName("tsensor_id").asString());
  } catch (const std::exception&) {
    // The records of one model are a best effort: the caller goes on with the rest.
  }
}

void TUpdateRequestHandler::PublicarInfoSensor(const std::string& pDescricao,
                                               const std::string& pModeloId,
                                               const std::string& pModeloNome,
                                               const std::string& pSerial) {
  PublicarRetido(*fMQTT, "/IoT/" + pSerial + "/INFO",
                 pDescricao + ";" + pModeloId + ";" + pModeloNome + ";" + NovoTokenInfo());
}

void TUpdateRequestHandler::PublicarIntegracoes(TQuery& pRows, const std::string& pOldKey) {
  const int key = pRows.fieldIndex("tusuario_key");
  const int id = pRows.fieldIndex("tapiintegra_id");
  const int codigo = pRows.fieldIndex("tapiintegra_codigo");
  for (; !pRows.eof(); pRows.next()) {
    const std::string code = pRows.field(codigo).asString();
    if (!pOldKey.empty()) PublicarIntegracao(pOldKey, code, "");
    PublicarIntegracao(pRows.field(key).asString(), code,
                       ItensIntegracaoJson(pRows.field(id).asString()));
  }
}

std::string TUpdateRequestHandler::ItensIntegracaoJson(const std::string& pIntegraId) {
  TQuery query(*fDBConn);
  query.setSql(kItensIntegracaoSql);
  query.setParam("INTEGRA_ID", pIntegraId);
  query.open();
  std::string text = "[";
  for (bool first = true; !query.eof(); query.next(), first = false) {
    if (!first) text += ',';
    text += ObjetoJson({{"serial", query.fieldByName("tsensor_id").asString()},
                        {"nome", query.fieldByName("tequipamento_nome").asString()},
                        {"setor", query.fieldByName("tequipamento_setor").asString()},
                        {"area", query.fieldByName("tequipamento_area").asString()},
                        {"fabricante", query.fieldByName("tfabricante_nome").asString()},
                        {"linha", query.fieldByName("tlinha_nome").asString()},
                        {"modelo", query.fieldByName("tmodelo_nome").asString()},
                        {"comando", query.fieldByName("tcomando_nome").asString()}});
  }
  return text + "]";
}

void TUpdateRequestHandler::PublicarIntegracao(const std::string& pKey, const std::string& pCodigo,
                                               const std::string& pPayload) {
  PublicarRetido(*fMQTT, "/IoT/APIINTEGRACAO/" + pKey + "/" + pCodigo, pPayload);
}

void TUpdateRequestHandler::Log(const std::string& pMessage, bool pDanger) {
  TRegisterLog::Log(kLogSender, pMessage, pDanger);
}

}  // namespace dorv
