#include "queries/uReqDadosHandler.h"

#include "common/uErrors.h"
#include "common/uLogText.h"
#include "common/uRegisterLog.h"
#include "common/uTextUtils.h"
#include "common/uUtf8.h"
#include "package/uDBConn.h"
#include "package/uMqttPublisher.h"

namespace dorv {

namespace {

const std::string kTopicPattern =
    std::string(SerialTopicPrefix) + "(GETRESUMO|GETCONSOLIDADO|GETPROGRAMA|GETALARME)";

// The pattern, anchored at the start only, also takes a command that goes on
// after one of its words.
bool mayBeDataRequest(const TTopicParts& pTopic) {
  for (const char* command : {"GETRESUMO", "GETCONSOLIDADO", "GETPROGRAMA", "GETALARME"})
    if (pTopic.isDeviceCommandStart(command)) return true;
  return false;
}

// A timestamp column read as text, in the platform's regional form.
std::string dateTimeText(const TField& pField) {
  return pField.isNull() ? std::string() : pField.asDateTime().toRegionalText();
}

// The tag comes from the request: the line shows its start as one line of text.
std::string tagSerial(const std::string& pTag, const std::string& pSerial) {
  return "Tag: " + PayloadText(pTag) + " Serial: " + pSerial;
}

}  // namespace

const char* const TReqDadosHandler::kProgramaSql =
    "with _resumos_ as (select id, data from resumo where sensorid = :SENSOR and data between "
    ":HR_INICIAL and :HR_FINAL), uniao as (select valoranterior as valor, data from resumodetalhes "
    "rd inner join _resumos_ r on (rd.resumoid = r.id) where tagmtconnectid = :TAG and "
    "alterouestado = 1 union select valor, data from resumodetalhes rd inner join _resumos_ r on "
    "(rd.resumoid = r.id) where tagmtconnectid = :TAG and resumoid = (select max(id) from "
    "_resumos_))select * from uniao where valor != $$-1$$ and valor != $$$$ order by data;";

const char* const TReqDadosHandler::kAlarmeSql =
    "(select talarme_data, talarme_desc, talarme_tipo from talarme where tsensor_id = :SENSOR and "
    "talarme_tipo = $$ALARME$$ and talarme_data between :INICIAL and :FINAL order by talarme_data "
    "desc limit 15) union (select talarme_data, talarme_desc, talarme_tipo from talarme where "
    "tsensor_id = :SENSOR and talarme_tipo = $$MENSAGEM$$ and talarme_data between :INICIAL and "
    ":FINAL order by talarme_data desc limit 15 ) order by talarme_data desc;";

const char* const TReqDadosHandler::kExisteSensorSql =
    "select tsensor_id from tsensor where tsensor_id = :SENSOR_ID";

const char* const TReqDadosHandler::kConsolidadoHoraSql =
    "select ch.hora as res1, ch.dia as res2, ch.mes as res3, data, cv.valor, sum(cv.tempo) as "
    "tempo from consolidadohora ch inner join consolidadohoratag ct  on ct.consolidadohoraid = "
    "ch.id inner join consolidadohoravalor cv on cv.consolidadohoratagid = ct.id where ch.sensorid "
    "= :SENSOR_ID and (ct.tag = :TAG or ct.tagmtconnectid = :TAG) and ch.data between :INICIO and "
    ":FIM group by data ,res1, cv.valor, res2, res3 order by data, res1; ";

const char* const TReqDadosHandler::kConsolidadoDiaSql =
    "select ch.dia as res1, ch.mes as res2, ch.ano as res3, cv.valor, ch.data,sum(cv.tempo) as "
    "tempo from consolidadodia ch inner join consolidadodiatag ct  on ct.consolidadodiaid = ch.id "
    "inner join consolidadodiavalor cv on cv.consolidadodiatagid = ct.id where ch.sensorid = "
    ":SENSOR_ID and (ct.tag = :TAG or ct.tagmtconnectid = :TAG) and ch.data between :INICIO and "
    ":FIM group by data, cv.valor, res1, res2, res3 order by data; ";

TReqDadosHandler::TReqDadosHandler(TDBConnection* pDBConn, IMqttPublisher* pPublisher,
                                   std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(pDBConn, std::move(pMQTTTopic)),
      fRXTopic(kTopicPattern),
      fPublisher(pPublisher) {
  if (pDBConn == nullptr || pPublisher == nullptr)
    throw EArgumentError("[TReqDadosHandler] conexão e cliente MQTT são obrigatórios");
  fGeradorResumo = std::make_unique<TGeradorResumo>(*pDBConn);
}

TReqDadosHandler::~TReqDadosHandler() = default;

bool TReqDadosHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  if (!mayBeDataRequest(pTopic) || !fRXTopic.matches(pTopic.topic()))
    return handleNext(pTopic, pPayload);

  const TReqDadosTopico topico = lerTopico(pTopic.topic());
  const std::string& cmd = topico.command;
  if (cmd != "GETRESUMO" && cmd != "GETCONSOLIDADO" && cmd != "GETPROGRAMA" && cmd != "GETALARME")
    return true;

  const TReqDadosPayload p = readReqDadosPayload(Utf8WithReplacement(pPayload));
  if (!p.recognised) {
    log("[TReqDadosHandler] Payload com " + std::to_string(p.fieldCount) +
        " campos não reconhecido Topico: " + pTopic.topic());
    return true;
  }

  if (cmd == "GETRESUMO")
    getResumo(topico.serial, p.guid, p.tag, p.dtInicial, p.dtFinal);
  else if (cmd == "GETCONSOLIDADO")
    getConsolidado(topico.serial, p.tipo, p.chart, p.guid, p.tag, p.dtInicial, p.dtFinal);
  else if (cmd == "GETPROGRAMA")
    getPrograma(topico.serial, p.guid, p.tag, p.dtInicial, p.dtFinal);
  else
    getAlarme(topico.serial, p.guid, p.dtInicial, p.dtFinal);
  return true;
}

void TReqDadosHandler::getResumo(const std::string& pSerial, const std::string& pGuid,
                                 const std::string& pTagId, TDateTime pDtInicial,
                                 TDateTime pDtFinal) {
  TResumoList list = fGeradorResumo->Get(pSerial, pTagId, pDtInicial, pDtFinal);
  if (list.empty()) {
    // Misses for serials beginning with "S" and for tag "320" are routine: not logged.
    if (!pSerial.starts_with('S') && pTagId != "320")
      log("Consulta não resultou dados " + tagSerial(pTagId, pSerial));
    return;
  }
  TResumo& table = *list.front();
  table.first();
  if (table.isEmpty() && !existeSensor(pSerial)) return;

  std::vector<std::string> lines;
  if (list.size() == 1) lines = linhasResumo(table, pTagId);
  publish(pGuid, lines);
}

void TReqDadosHandler::getPrograma(const std::string& pSerial, const std::string& pGuid,
                                   const std::string& pTagId, TDateTime pDtInicial,
                                   TDateTime pDtFinal) {
  TQuery q(*fDBConn);
  q.setSql(kProgramaSql);
  q.setParam("SENSOR", pSerial);
  q.setParam("TAG", pTagId);
  q.setParam("HR_INICIAL", pDtInicial);
  q.setParam("HR_FINAL", pDtFinal);
  q.open();
  if (q.isEmpty() && !existeSensor(pSerial)) return;

  std::vector<std::string> lines;
  for (q.first(); !q.eof(); q.next())
    lines.push_back(q.fieldByName("valor").asString() + "|" + dateTimeText(q.fieldByName("data")));
  publish(pGuid, lines);
}

void TReqDadosHandler::getAlarme(const std::string& pSerial, const std::string& pGuid,
                                 TDateTime pDtInicial, TDateTime pDtFinal) {
  TQuery q(*fDBConn);
  q.setSql(kAlarmeSql);
  q.setParam("SENSOR", pSerial);
  q.setParam("INICIAL", pDtInicial);
  q.setParam("FINAL", pDtFinal);
  q.open();
  if (q.isEmpty() && !existeSensor(pSerial)) return;

  std::vector<std::string> lines;
  for (q.first(); !q.eof(); q.next())
    lines.push_back(q.fieldByName("talarme_desc").asString() + "|" +
                    dateTimeText(q.fieldByName("talarme_data")) + "|" +
                    q.fieldByName("talarme_tipo").asString());
  publish(pGuid, lines);
}

bool TReqDadosHandler::existeSensor(const std::string& pSerial) {
  TQuery q(*fDBConn);
  q.setSql(kExisteSensorSql);
  q.setParam("SENSOR_ID", pSerial);
  q.open();
  return !q.isEmpty();
}

void TReqDadosHandler::getConsolidado(const std::string& pSerial, const std::string& pTipo,
                                      const std::string& pChart, const std::string& pGuid,
                                      const std::string& pTag, TDateTime pDtInicial,
                                      TDateTime pDtFinal) {
  if (pTipo == "H") {
    log("Entrou parametro de hora");
    graficoHora(pSerial, pChart, pGuid, pTag, pDtInicial, pDtFinal);
  } else if (pTipo == "D") {
    log("Entrou parametro de dia");
    graficoDia(pSerial, pChart, pGuid, pTag, pDtInicial, pDtFinal);
  }
}

void TReqDadosHandler::graficoHora(const std::string& pSerial, const std::string& pChart,
                                   const std::string& pGuid, const std::string& pTag,
                                   TDateTime pDtInicial, TDateTime pDtFinal) {
  TChartTable table =
      consultarConsolidado(kConsolidadoHoraSql, pSerial, pTag, pDtInicial, pDtFinal);
  if (table.isEmpty() && !existeSensor(pSerial)) {
    log("Saiu no exit " + tagSerial(pTag, pSerial));
    return;
  }
  applyHourLabels(table);
  // Only a capital "P" asks for the pie here; the daily chart takes either case.
  publicarGrafico(table, pChart == "P", pSerial, pGuid, pTag);
}

void TReqDadosHandler::graficoDia(const std::string& pSerial, const std::string& pChart,
                                  const std::string& pGuid, const std::string& pTag,
                                  TDateTime pDtInicial, TDateTime pDtFinal) {
  TChartTable table = consultarConsolidado(kConsolidadoDiaSql, pSerial, pTag, pDtInicial.dateOnly(),
                                           pDtFinal.dateOnly());
  if (table.isEmpty() && !existeSensor(pSerial)) {
    log("Saiu no exit " + tagSerial(pTag, pSerial));
    return;
  }
  applyDayLabels(table);
  publicarGrafico(table, AsciiUpper(pChart) == "P", pSerial, pGuid, pTag);
}

void TReqDadosHandler::publicarGrafico(const TChartTable& pTable, bool pPizza,
                                       const std::string& pSerial, const std::string& pGuid,
                                       const std::string& pTag) {
  std::vector<std::string> lines;
  if (pPizza) {
    log("Montagem gráfico Pizza " + tagSerial(pTag, pSerial));
    lines = linhasPizza(pTable, TDateTime::now().toRegionalText());
  } else {
    log("Montagem gráfico Barra " + tagSerial(pTag, pSerial));
    lines = linhasBarra(pTable);
  }
  if (lines.empty()) return;
  log("Publicou Mqtt " + tagSerial(pTag, pSerial));
  publish(pGuid, lines);
}

TChartTable TReqDadosHandler::consultarConsolidado(const std::string& pSql,
                                                   const std::string& pSerial,
                                                   const std::string& pTag, TDateTime pInicio,
                                                   TDateTime pFim) {
  TChartTable table;
  TQuery q(*fDBConn);
  q.setSql(pSql);
  q.setParam("SENSOR_ID", pSerial);
  q.setParam("TAG", pTag);
  q.setParam("INICIO", pInicio);
  q.setParam("FIM", pFim);
  q.open();
  for (q.first(); !q.eof(); q.next())
    table.addResult(dateTimeText(q.fieldByName("data")), q.fieldByName("res1").asString(),
                    q.fieldByName("res2").asString(), q.fieldByName("res3").asString(),
                    q.fieldByName("valor").asString(), q.fieldByName("tempo").asInteger());
  return table;
}

void TReqDadosHandler::publish(const std::string& pGuid, const std::vector<std::string>& pLines) {
  fPublisher->Publish(pGuid, joinReplyLines(pLines), 0, false);
}

void TReqDadosHandler::log(const std::string& pMessage) {
  TRegisterLog::Log(kLogSender, pMessage, false);
}

}  // namespace dorv
