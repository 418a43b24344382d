/*
 * Builds one load-client request from a TRequestShape: the MQTT topic, payload and reply topic the
 * app would publish, and the SQL statements with :name parameters that the service runs to answer
 * it. makeRequest and statementsFor switch on the same TLoadMode, so a request drawn once can be
 * sent over the broker and also replayed as direct SQL with the same serial, tag and period.
 * randomPeriod chooses periods as whole days, and stamp renders them as text, with a 'T' separator
 * for payloads and a space for SQL. The two summary statements come from placeholder templates
 * that replaceAll fills in.
 */
#include "uLoadRequests.h"

#include <charconv>
#include <cstdio>

namespace dorv::bench {

namespace {

// Replaces every occurrence from left to right. The search resumes after the inserted text, so a
// pTo that contains pFrom is not replaced again and the loop ends.
std::string replaceAll(std::string pText, std::string_view pFrom, std::string_view pTo) {
  for (auto at = pText.find(pFrom); at != std::string::npos; at = pText.find(pFrom, at)) {
    pText.replace(at, pFrom.size(), pTo);
    at += pTo.size();
  }
  return pText;
}

// Splits the moment into its calendar day and the time since midnight. Flooring to days keeps the
// remainder within 00:00:00 to 23:59:59, also for moments before the epoch; the text is 19
// characters for four-digit years.
std::string stamp(TSeconds pMoment, char pSeparator) {
  const TDays day = std::chrono::floor<std::chrono::days>(pMoment);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{pMoment - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), pSeparator,
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Summary template with :sensor, :dtInicial and :dtFinal parameters and three placeholders, filled
// by fillSummaryTemplate.
const char* const kPeriodDetails =
    "with detalhes as ( select resumoid as id, datahora as data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado  from resumodetalhes where "
    "__UNIQUE_TAG_CONDITION__ and sensor_id=:sensor and datahora between :dtInicial and :dtFinal "
    ")__TAGS_THAT_GENERATE_REGISTERS__ select id, data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado from detalhes d "
    "__TAGS_THAT_GENERATE_REGISTERS_JOIN__ order by id;";

// Fallback template that selects the details of the latest resumo row strictly before :dtInicial.
const char* const kLastSnapshot =
    "with ultimoresumo as ( select id, data from resumo where sensorid=:sensor and data < "
    ":dtInicial order by data desc limit 1 )__TAGS_THAT_GENERATE_REGISTERS__, detalhes as ( "
    "select r.id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, "
    "alterouestado from ultimoresumo r inner join resumodetalhes rd on (r.id = rd.resumoid) "
    "where __UNIQUE_TAG_CONDITION__ ) select id, data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado from detalhes d "
    "__TAGS_THAT_GENERATE_REGISTERS_JOIN__;";

// Puts pTagCondition where the template filters by tag and removes both tag-register placeholders.
std::string fillSummaryTemplate(const char* pTemplate, std::string_view pTagCondition) {
  std::string sql = replaceAll(pTemplate, "__UNIQUE_TAG_CONDITION__", pTagCondition);
  sql = replaceAll(std::move(sql), "__TAGS_THAT_GENERATE_REGISTERS_JOIN__", "");
  return replaceAll(std::move(sql), "__TAGS_THAT_GENERATE_REGISTERS__", "");
}

}  // namespace

// Accepts exactly the spellings that modeName returns, so the two round-trip; any other text,
// including a different case, gives nullopt.
std::optional<TLoadMode> parseMode(std::string_view pText) {
  if (pText == "lastvalues") return TLoadMode::LastValues;
  if (pText == "resumo-day") return TLoadMode::ResumoDay;
  if (pText == "resumo-month") return TLoadMode::ResumoMonth;
  if (pText == "consolidado-week") return TLoadMode::ConsolidadoWeek;
  if (pText == "isalive") return TLoadMode::IsAlive;
  return std::nullopt;
}

std::string modeName(TLoadMode pMode) {
  switch (pMode) {
    case TLoadMode::LastValues:
      return "lastvalues";
    case TLoadMode::ResumoDay:
      return "resumo-day";
    case TLoadMode::ResumoMonth:
      return "resumo-month";
    case TLoadMode::ConsolidadoWeek:
      return "consolidado-week";
    case TLoadMode::IsAlive:
      return "isalive";
  }
  return "?";
}

int periodDays(TLoadMode pMode) {
  switch (pMode) {
    case TLoadMode::LastValues:
      return 0;
    case TLoadMode::ResumoDay:
      return 1;
    case TLoadMode::ResumoMonth:
      return 30;
    case TLoadMode::ConsolidadoWeek:
      return 7;
    case TLoadMode::IsAlive:
      return 0;
  }
  return 0;
}

// Only the resumo and consolidado requests carry their reply topic in the payload. The others are
// answered on a fixed topic per serial or on one shared response topic.
bool namesReplyTopic(TLoadMode pMode) {
  return pMode != TLoadMode::LastValues && pMode != TLoadMode::IsAlive;
}

std::string isoText(TSeconds pMoment) { return stamp(pMoment, 'T'); }
std::string sqlText(TSeconds pMoment) { return stamp(pMoment, ' '); }

// Only the first ten characters are examined: four digits, dash, two digits, dash, two digits.
// from_chars into unsigned rejects a sign, and ok() rejects a month above 12 or a day beyond the
// month's length.
std::optional<TDays> parseDay(std::string_view pText) {
  if (pText.size() < 10 || pText[4] != '-' || pText[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  auto num = [&](size_t pAt, size_t pLen, auto& pOut) {
    const char* b = pText.data() + pAt;
    auto [end, ec] = std::from_chars(b, b + pLen, pOut);
    return ec == std::errc() && end == b + pLen;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m},
                                        std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return TDays{ymd};
}

TPeriod randomPeriod(TDays pFirst, TDays pLast, int pDays, std::mt19937_64& pRng) {
  // Inclusive count of days from pFirst to pLast, so equal days give a span of 1.
  const int span = static_cast<int>((pLast - pFirst).count()) + 1;  // days holding data
  // Number of start days that keep all pDays days inside the range. For example, span 10 and pDays
  // 7 give choices 4, so start offsets run from 0 to 3 and the latest period ends on pLast. When
  // choices is 1 or less, the period starts on pFirst.
  const int choices = span - pDays + 1;
  TDays start = pFirst;
  if (choices > 1) {
    std::uniform_int_distribution<int> pick(0, choices - 1);
    start += std::chrono::days{pick(pRng)};
  }
  const TSeconds begin{start};
  // Last second of the final day: start plus pDays days, minus one second.
  const TSeconds end = TSeconds{start + std::chrono::days{pDays}} - std::chrono::seconds{1};
  return {begin, end};
}

// Fields in order are reply topic, tag, start and end, joined by "|", with start and end in
// isoText form.
std::string resumoPayload(const std::string& pReply, const std::string& pTag,
                          const TPeriod& pPeriod) {
  return pReply + "|" + pTag + "|" + isoText(pPeriod.start) + "|" + isoText(pPeriod.end);
}

// Puts the chart type and chart in front of the resumo payload fields.
std::string consolidadoPayload(const std::string& pType, const std::string& pChart,
                               const std::string& pReply, const std::string& pTag,
                               const TPeriod& pPeriod) {
  return pType + "|" + pChart + "|" + resumoPayload(pReply, pTag, pPeriod);
}

// The period is stored in every request but written into the payload only for the resumo and
// consolidado modes; LastValues and IsAlive ignore both pPeriod and pReplyTopic.
TRequest makeRequest(const TRequestShape& pShape, const std::string& pSerial,
                     const TPeriod& pPeriod, const std::string& pReplyTopic) {
  TRequest r;
  r.serial = pSerial;
  r.period = pPeriod;
  switch (pShape.mode) {
    case TLoadMode::LastValues:
      r.topic = "/IoT/" + pSerial + "/LAST_VALUES/GET";
      r.replyTopic = "/IoT/" + pSerial + "/LAST_VALUES";
      break;
    case TLoadMode::ResumoDay:
    case TLoadMode::ResumoMonth:
      r.topic = "/IoT/" + pSerial + "/GETRESUMO";
      r.payload = resumoPayload(pReplyTopic, pShape.tag, pPeriod);
      r.replyTopic = pReplyTopic;
      break;
    case TLoadMode::ConsolidadoWeek:
      r.topic = "/IoT/" + pSerial + "/GETCONSOLIDADO";
      r.payload =
          consolidadoPayload(pShape.chartType, pShape.chart, pReplyTopic, pShape.tag, pPeriod);
      r.replyTopic = pReplyTopic;
      break;
    case TLoadMode::IsAlive:
      r.topic = "/IoT/REQUISICOES/ISALIVE";
      r.payload = "ping";
      r.replyTopic = "/IoT/REQUISICOES/RESPONSE";
      break;
  }
  return r;
}

std::string lastValuesSql() {
  return "select to_json(array_agg(t))::varchar from ( select dadostag as regra, valor, datahora "
         "from resumodetalhes where resumoid = (select id from resumo where sensorid = :sensor_id "
         "order by data desc limit 1) ) t";
}

std::string periodDetailsSql() {
  return fillSummaryTemplate(kPeriodDetails, "tagmtconnectid = :tagID ");
}

std::string lastSnapshotSql() {
  return fillSummaryTemplate(kLastSnapshot, " tagmtconnectid = :id ");
}

std::string consolidadoHoraSql() {
  return "select ch.hora as res1, ch.dia as res2, ch.mes as res3, data, cv.valor, sum(cv.tempo) "
         "as tempo from consolidadohora ch inner join consolidadohoratag ct  on "
         "ct.consolidadohoraid = ch.id inner join consolidadohoravalor cv on "
         "cv.consolidadohoratagid = ct.id where ch.sensorid = :SENSOR_ID and (ct.tag = :TAG or "
         "ct.tagmtconnectid = :TAG) and ch.data between :INICIO and :FIM group by data ,res1, "
         "cv.valor, res2, res3 order by data, res1; ";
}

std::string consolidadoDiaSql() {
  return "select ch.dia as res1, ch.mes as res2, ch.ano as res3, cv.valor, ch.data,sum(cv.tempo) "
         "as tempo from consolidadodia ch inner join consolidadodiatag ct  on "
         "ct.consolidadodiaid = ch.id inner join consolidadodiavalor cv on "
         "cv.consolidadodiatagid = ct.id where ch.sensorid = :SENSOR_ID and (ct.tag = :TAG or "
         "ct.tagmtconnectid = :TAG) and ch.data between :INICIO and :FIM group by data, cv.valor, "
         "res1, res2, res3 order by data; ";
}

std::string existeSensorSql() {
  return "select tsensor_id from tsensor where tsensor_id = :SENSOR_ID";
}

// Parameter names match the :name placeholders of each statement. For each mode, the first entry
// is the main query and the second is what the service runs when the first returns no row.
std::vector<TStatementCall> statementsFor(const TRequestShape& pShape, const TRequest& pRequest) {
  const std::string& serial = pRequest.serial;
  // Both limits are rendered in SQL form for every mode, even though LastValues and IsAlive use
  // neither.
  const std::string start = sqlText(pRequest.period.start);
  const std::string end = sqlText(pRequest.period.end);
  switch (pShape.mode) {
    case TLoadMode::LastValues:
      return {{lastValuesSql(), {{"sensor_id", serial}}}};
    case TLoadMode::ResumoDay:
    case TLoadMode::ResumoMonth:
      return {{periodDetailsSql(),
               {{"tagID", pShape.tag}, {"sensor", serial}, {"dtInicial", start}, {"dtFinal", end}}},
              {lastSnapshotSql(), {{"sensor", serial}, {"dtInicial", start}, {"id", pShape.tag}}}};
    case TLoadMode::ConsolidadoWeek: {
      if (pShape.chartType == "D") {
        // the daily chart asks for whole days: both limits at 00:00:00
        const auto day = [](TSeconds s) {
          // Floors to midnight, so a period ending at 23:59:59 gives FIM at 00:00:00 of that same
          // last day.
          return sqlText(TSeconds{std::chrono::floor<std::chrono::days>(s)});
        };
        return {{consolidadoDiaSql(),
                 {{"SENSOR_ID", serial},
                  {"TAG", pShape.tag},
                  {"INICIO", day(pRequest.period.start)},
                  {"FIM", day(pRequest.period.end)}}},
                {existeSensorSql(), {{"SENSOR_ID", serial}}}};
      }
      return {{consolidadoHoraSql(),
               {{"SENSOR_ID", serial}, {"TAG", pShape.tag}, {"INICIO", start}, {"FIM", end}}},
              {existeSensorSql(), {{"SENSOR_ID", serial}}}};
    }
    case TLoadMode::IsAlive:
      return {};
  }
  return {};
}

}  // namespace dorv::bench
