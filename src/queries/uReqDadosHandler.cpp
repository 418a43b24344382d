/*
 * Answers a device's data requests. The topic picks one of four commands. The payload gives the
 * reply topic and the period, plus the tag, consolidation type and chart kind depending on its
 * field count. Each command becomes a task run through RunRequest on the database pool. A task
 * runs its statement and, when nothing comes back, asks whether the device exists, so an unknown
 * serial gets no reply. Rows become '|'-separated lines joined by joinReplyLines and published on
 * the reply topic; the consolidated command first gathers rows into a TChartTable and publishes a
 * bar or pie chart.
 */
#include "queries/uReqDadosHandler.h"

#include "base/uErrors.h"
#include "handler/uRequestTask.h"
#include "log/uLogText.h"
#include "log/uRegisterLog.h"
#include "loop/uTask.h"
#include "package/uDbPool.h"
#include "package/uMqttPublisher.h"
#include "queries/Resumo.Gerador.h"
#include "queries/uReqDadosTexto.h"
#include "text/uTextUtils.h"
#include "text/uUtf8.h"

namespace dorv {

namespace {

const std::string kTopicPattern =
    std::string(SerialTopicPrefix) + "(GETRESUMO|GETCONSOLIDADO|GETPROGRAMA|GETALARME)";

// The pattern, anchored at the start only, also takes a command that goes on
// after one of its words.
bool mayBeDataRequest(const TTopicParts& pTopic) {
  // Prefix checks on the topic's command are cheaper than the regex and run first.
  for (const char* command : {"GETRESUMO", "GETCONSOLIDADO", "GETPROGRAMA", "GETALARME"})
    if (pTopic.isDeviceCommandStart(command)) return true;
  return false;
}

// A timestamp column read as text, in the platform's regional form.
std::string dateTimeText(const TField& pField) {
  // A NULL timestamp gives an empty field, not an error.
  return pField.isNull() ? std::string() : pField.asDateTime().toRegionalText();
}

// The tag comes from the request: the line shows its start as one line of text.
std::string tagSerial(const std::string& pTag, const std::string& pSerial) {
  return "Tag: " + PayloadText(pTag) + " Serial: " + pSerial;
}

}  // namespace

// Within the period: every earlier value where the tag changed state, plus the tag's values in the
// period's latest snapshot, excluding -1 and empty values, oldest first. The union also drops
// duplicate value and date pairs.
const char* const TReqDadosHandler::kProgramaSql =
    "with _resumos_ as (select id, data from resumo where sensorid = :SENSOR and data between "
    ":HR_INICIAL and :HR_FINAL), uniao as (select valoranterior as valor, data from resumodetalhes "
    "rd inner join _resumos_ r on (rd.resumoid = r.id) where tagmtconnectid = :TAG and "
    "alterouestado = 1 union select valor, data from resumodetalhes rd inner join _resumos_ r on "
    "(rd.resumoid = r.id) where tagmtconnectid = :TAG and resumoid = (select max(id) from "
    "_resumos_))select * from uniao where valor != $$-1$$ and valor != $$$$ order by data;";

// At most 15 alarms and 15 messages, each set the newest in the period, merged newest first: up to
// 30 rows.
const char* const TReqDadosHandler::kAlarmeSql =
    "(select talarme_data, talarme_desc, talarme_tipo from talarme where tsensor_id = :SENSOR and "
    "talarme_tipo = $$ALARME$$ and talarme_data between :INICIAL and :FINAL order by talarme_data "
    "desc limit 15) union (select talarme_data, talarme_desc, talarme_tipo from talarme where "
    "tsensor_id = :SENSOR and talarme_tipo = $$MENSAGEM$$ and talarme_data between :INICIAL and "
    ":FINAL order by talarme_data desc limit 15 ) order by talarme_data desc;";

const char* const TReqDadosHandler::kExisteSensorSql =
    "select tsensor_id from tsensor where tsensor_id = :SENSOR_ID";

// Per hour: res1 is the hour, res2 the day, res3 the month, the order applyHourLabels reads. The
// tag may match either tag or tagmtconnectid, and time is summed per value.
const char* const TReqDadosHandler::kConsolidadoHoraSql =
    "select ch.hora as res1, ch.dia as res2, ch.mes as res3, data, cv.valor, sum(cv.tempo) as "
    "tempo from consolidadohora ch inner join consolidadohoratag ct  on ct.consolidadohoraid = "
    "ch.id inner join consolidadohoravalor cv on cv.consolidadohoratagid = ct.id where ch.sensorid "
    "= :SENSOR_ID and (ct.tag = :TAG or ct.tagmtconnectid = :TAG) and ch.data between :INICIO and "
    ":FIM group by data ,res1, cv.valor, res2, res3 order by data, res1; ";

// Per day: res1 is the day, res2 the month, res3 the year, the order applyDayLabels reads.
const char* const TReqDadosHandler::kConsolidadoDiaSql =
    "select ch.dia as res1, ch.mes as res2, ch.ano as res3, cv.valor, ch.data,sum(cv.tempo) as "
    "tempo from consolidadodia ch inner join consolidadodiatag ct  on ct.consolidadodiaid = ch.id "
    "inner join consolidadodiavalor cv on cv.consolidadodiatagid = ct.id where ch.sensorid = "
    ":SENSOR_ID and (ct.tag = :TAG or ct.tagmtconnectid = :TAG) and ch.data between :INICIO and "
    ":FIM group by data, cv.valor, res1, res2, res3 order by data; ";

namespace {

void log(const std::string& pMessage) {
  TRegisterLog::Log(TReqDadosHandler::kLogSender, pMessage, false);
}

// pGuid is the reply topic read from the payload; an empty pLines publishes an empty payload.
void publish(IMqttPublisher& pReply, const std::string& pGuid,
             const std::vector<std::string>& pLines) {
  pReply.Publish(pGuid, joinReplyLines(pLines), 0, false);
}

// Each text is translated once for the process, at its first request.
const TSqlText& ProgramaSql() {
  static const TSqlText kSql(TReqDadosHandler::kProgramaSql);
  return kSql;
}
const TSqlText& AlarmeSql() {
  static const TSqlText kSql(TReqDadosHandler::kAlarmeSql);
  return kSql;
}
const TSqlText& ExisteSensorSql() {
  static const TSqlText kSql(TReqDadosHandler::kExisteSensorSql);
  return kSql;
}
const TSqlText& ConsolidadoHoraSql() {
  static const TSqlText kSql(TReqDadosHandler::kConsolidadoHoraSql);
  return kSql;
}
const TSqlText& ConsolidadoDiaSql() {
  static const TSqlText kSql(TReqDadosHandler::kConsolidadoDiaSql);
  return kSql;
}

// Asked only when a request found nothing: an unknown device (no row) gets no
// reply at all, a known one an empty reply.
TDbPool::TAwaiter ExisteSensor(TDbPool& pDb, const std::string& pSerial) {
  return pDb.Query(ExisteSensorSql(), pSerial);
}

// Rows go in keyed by their date text; rows sharing a key merge into one chart row, each value's
// summed time in its own column.
TChartTable chartOf(TResultSet& pRows) {
  TChartTable table;
  for (pRows.first(); !pRows.eof(); pRows.next())
    table.addResult(dateTimeText(pRows.fieldByName("data")), pRows.fieldByName("res1").asString(),
                    pRows.fieldByName("res2").asString(), pRows.fieldByName("res3").asString(),
                    pRows.fieldByName("valor").asString(), pRows.fieldByName("tempo").asInteger());
  return table;
}

// Picks the chart and publishes it when it has lines.
void publicarGrafico(IMqttPublisher& pReply, const TChartTable& pTable, bool pPizza,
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
  // An empty table gives no lines for either chart, so nothing is published, though the chart line
  // has already been logged.
  if (lines.empty()) return;
  log("Publicou Mqtt " + tagSerial(pTag, pSerial));
  publish(pReply, pGuid, lines);
}

TTask<void> GetResumo(TDbPool* pDb, IMqttPublisher* pReply, std::string pSerial, std::string pGuid,
                      std::string pTagId, TDateTime pDtInicial, TDateTime pDtFinal) {
  TResumoList list = co_await GerarResumo(pDb, pSerial, pTagId, pDtInicial, pDtFinal);
  if (list.empty()) {
    // Misses for serials beginning with "S" and for tag "320" are routine: not logged.
    if (!pSerial.starts_with('S') && pTagId != "320")
      log("Consulta não resultou dados " + tagSerial(pTagId, pSerial));
    co_return;
  }
  // Only the first table is read; with more than one table the reply below goes out empty.
  TResumo& table = *list.front();
  table.first();
  // A known device with an empty table still gets a reply: three zero lines with an empty stamp
  // for tag 99, otherwise an empty payload.
  if (table.isEmpty()) {
    auto sensor = co_await ExisteSensor(*pDb, pSerial);
    if (sensor.isEmpty()) co_return;
  }

  std::vector<std::string> lines;
  if (list.size() == 1) lines = linhasResumo(table, pTagId);
  publish(*pReply, pGuid, lines);
}

TTask<void> GetPrograma(TDbPool* pDb, IMqttPublisher* pReply, std::string pSerial,
                        std::string pGuid, std::string pTagId, TDateTime pDtInicial,
                        TDateTime pDtFinal) {
  auto q = co_await pDb->Query(ProgramaSql(), pSerial, pDtInicial, pDtFinal, pTagId);
  if (q.isEmpty()) {
    auto sensor = co_await ExisteSensor(*pDb, pSerial);
    if (sensor.isEmpty()) co_return;
  }

  std::vector<std::string> lines;
  for (q.first(); !q.eof(); q.next())
    lines.push_back(q.fieldByName("valor").asString() + "|" + dateTimeText(q.fieldByName("data")));
  publish(*pReply, pGuid, lines);
}

TTask<void> GetAlarme(TDbPool* pDb, IMqttPublisher* pReply, std::string pSerial, std::string pGuid,
                      TDateTime pDtInicial, TDateTime pDtFinal) {
  auto q = co_await pDb->Query(AlarmeSql(), pSerial, pDtInicial, pDtFinal);
  if (q.isEmpty()) {
    auto sensor = co_await ExisteSensor(*pDb, pSerial);
    if (sensor.isEmpty()) co_return;
  }

  std::vector<std::string> lines;
  // Each line is description|timestamp|type, newest first.
  for (q.first(); !q.eof(); q.next())
    lines.push_back(q.fieldByName("talarme_desc").asString() + "|" +
                    dateTimeText(q.fieldByName("talarme_data")) + "|" +
                    q.fieldByName("talarme_tipo").asString());
  publish(*pReply, pGuid, lines);
}

// "H": one bar or pie per hour; "D": per whole day. Any other type does nothing.
TTask<void> GetConsolidado(TDbPool* pDb, IMqttPublisher* pReply, std::string pSerial,
                           std::string pTipo, std::string pChart, std::string pGuid,
                           std::string pTag, TDateTime pDtInicial, TDateTime pDtFinal) {
  const bool hora = pTipo == "H";
  if (hora)
    log("Entrou parametro de hora");
  else if (pTipo == "D")
    log("Entrou parametro de dia");
  else
    co_return;

  const TSqlText& sql = hora ? ConsolidadoHoraSql() : ConsolidadoDiaSql();
  // The daily query compares dates, so both ends are cut to their day; the hourly one keeps the
  // times.
  const TDateTime inicio = hora ? pDtInicial : pDtInicial.dateOnly();
  const TDateTime fim = hora ? pDtFinal : pDtFinal.dateOnly();
  auto rows = co_await pDb->Query(sql, pSerial, pTag, inicio, fim);
  TChartTable table = chartOf(rows);
  // For a known device an empty table still reaches publicarGrafico, which then publishes nothing;
  // this check only decides which line is logged.
  if (table.isEmpty()) {
    auto sensor = co_await ExisteSensor(*pDb, pSerial);
    if (sensor.isEmpty()) {
      log("Saiu no exit " + tagSerial(pTag, pSerial));
      co_return;
    }
  }
  // Labels replace the date keys. An hour row reads day/month hour:00:00, e.g. res1 9, res2 5,
  // res3 3 gives 05/03 09:00:00; a day row reads day/month/year.
  if (hora)
    applyHourLabels(table);
  else
    applyDayLabels(table);
  // Only a capital "P" asks for the hourly pie; the daily chart takes either case.
  const bool pizza = hora ? pChart == "P" : AsciiUpper(pChart) == "P";
  publicarGrafico(*pReply, table, pizza, pSerial, pGuid, pTag);
}

}  // namespace

TReqDadosHandler::TReqDadosHandler(TDbPool* pDb, IMqttPublisher* pPublisher,
                                   std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(nullptr, std::move(pMQTTTopic)),
      fRXTopic(kTopicPattern),
      fDb(pDb),
      fPublisher(pPublisher) {
  // A null pool or publisher fails construction at once rather than at the first request.
  if (pDb == nullptr || pPublisher == nullptr)
    throw EArgumentError("[TReqDadosHandler] conexão e cliente MQTT são obrigatórios");
}

bool TReqDadosHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  // Both the prefix test and the full pattern must pass; otherwise the next handler gets the
  // message.
  if (!mayBeDataRequest(pTopic) || !fRXTopic.matches(pTopic.topic()))
    return handleNext(pTopic, pPayload);

  // Topic /IoT/S1/GETRESUMO splits into the pieces empty, IoT, S1 and GETRESUMO, so the serial is
  // the third piece and the command the fourth.
  TReqDadosTopico topico = lerTopico(pTopic.topic());
  const std::string& cmd = topico.command;
  // The pattern also accepts a command with trailing text, such as GETRESUMOX; such a message is
  // consumed here without a reply and is not passed on.
  if (cmd != "GETRESUMO" && cmd != "GETCONSOLIDADO" && cmd != "GETPROGRAMA" && cmd != "GETALARME")
    return true;

  // A date that does not convert fails the request here, before it becomes a task.
  TReqDadosPayload p = readReqDadosPayload(Utf8WithReplacement(pPayload));
  // Payloads of 0, 1, 2 or 5 fields are logged with their count and consumed without a reply.
  if (!p.recognised) {
    log("[TReqDadosHandler] Payload com " + std::to_string(p.fieldCount) +
        " campos não reconhecido Topico: " + pTopic.topic());
    return true;
  }

  // Each branch moves the serial and payload fields into its maker, so the task owns its data
  // after this call returns.
  TRequestTaskMaker make;
  if (cmd == "GETRESUMO")
    make = [db = fDb, serial = std::move(topico.serial),
            p = std::move(p)](IMqttPublisher& pReply) mutable {
      // A 3-field payload leaves the tag empty, and the request runs with that empty tag.
      return GetResumo(db, &pReply, std::move(serial), std::move(p.guid), std::move(p.tag),
                       p.dtInicial, p.dtFinal);
    };
  else if (cmd == "GETCONSOLIDADO")
    make = [db = fDb, serial = std::move(topico.serial),
            p = std::move(p)](IMqttPublisher& pReply) mutable {
      // Type and chart come only from a payload of six or more fields; with fewer both are empty
      // and GetConsolidado returns at once.
      return GetConsolidado(db, &pReply, std::move(serial), std::move(p.tipo), std::move(p.chart),
                            std::move(p.guid), std::move(p.tag), p.dtInicial, p.dtFinal);
    };
  else if (cmd == "GETPROGRAMA")
    make = [db = fDb, serial = std::move(topico.serial),
            p = std::move(p)](IMqttPublisher& pReply) mutable {
      return GetPrograma(db, &pReply, std::move(serial), std::move(p.guid), std::move(p.tag),
                         p.dtInicial, p.dtFinal);
    };
  else
    make = [db = fDb, serial = std::move(topico.serial),
            p = std::move(p)](IMqttPublisher& pReply) mutable {
      return GetAlarme(db, &pReply, std::move(serial), std::move(p.guid), p.dtInicial, p.dtFinal);
    };
  // The raw payload is passed here, not the UTF-8 copy the fields were read from.
  RunRequest(std::move(make), *fPublisher, pTopic.topic(), pPayload);
  return true;
}

}  // namespace dorv
