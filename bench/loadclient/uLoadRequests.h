#pragma once

// What one request of the load client looks like: the topics and payload the app
// would publish, and the statements the service runs to answer it (used for the
// direct-SQL baseline). Pure functions, no servers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::bench {

// IsAlive: the liveness request, answered without the database; it measures the
// service's own MQTT path against the bare round trip (run it at concurrency 1:
// every client would see every answer).
enum class TLoadMode { LastValues, ResumoDay, ResumoMonth, ConsolidadoWeek, IsAlive };

std::optional<TLoadMode> parseMode(std::string_view pText);
std::string modeName(TLoadMode pMode);
// Days covered by one request's period; 0 for modes without a period.
int periodDays(TLoadMode pMode);
// Whether the request names its own reply topic (GETRESUMO, GETCONSOLIDADO).
bool namesReplyTopic(TLoadMode pMode);

using TSeconds = std::chrono::sys_seconds;
using TDays = std::chrono::sys_days;

struct TPeriod {
  TSeconds start;
  TSeconds end;
};

// "2024-09-01T00:00:00": local wall-clock text without zone, as the app sends it.
std::string isoText(TSeconds pMoment);
// "2024-09-01 00:00:00": the same moment as an SQL timestamp literal.
std::string sqlText(TSeconds pMoment);
// Parses "YYYY-MM-DD" (anything after the date is ignored); nullopt when malformed.
std::optional<TDays> parseDay(std::string_view pText);

// Whole days pDays long, from 00:00:00 of the first to 23:59:59 of the last, starting on a
// day drawn uniformly from those that keep the period inside [pFirst, pLast]. When the range
// is shorter than the period, the period starts on pFirst.
TPeriod randomPeriod(TDays pFirst, TDays pLast, int pDays, std::mt19937_64& pRng);

// Request payloads, fields separated by "|".
std::string resumoPayload(const std::string& pReply, const std::string& pTag,
                          const TPeriod& pPeriod);
std::string consolidadoPayload(const std::string& pType, const std::string& pChart,
                               const std::string& pReply, const std::string& pTag,
                               const TPeriod& pPeriod);

struct TRequest {
  std::string serial;
  TPeriod period{};
  std::string topic;  // where the request is published
  std::string payload;
  std::string replyTopic;  // where the answer is expected
};

struct TRequestShape {
  TLoadMode mode = TLoadMode::LastValues;
  std::string tag = "99";       // GETRESUMO / GETCONSOLIDADO tag
  std::string chartType = "H";  // GETCONSOLIDADO type: H hourly, D daily
  std::string chart = "B";      // GETCONSOLIDADO chart: B bar, P pie
};

// pReplyTopic is used only by modes that name their reply topic.
TRequest makeRequest(const TRequestShape& pShape, const std::string& pSerial,
                     const TPeriod& pPeriod, const std::string& pReplyTopic);

// The service's statements, with :name parameters, exactly as it runs them.
std::string lastValuesSql();
std::string periodDetailsSql();  // summary of a tag, rows inside the period
std::string lastSnapshotSql();   // summary of a tag, last snapshot before the period
std::string consolidadoHoraSql();
std::string consolidadoDiaSql();
std::string existeSensorSql();

// One statement of a request with its parameter values by name.
struct TStatementCall {
  std::string sql;
  std::vector<std::pair<std::string, std::string>> values;
};

// The statements the service runs for pRequest, in order (none for IsAlive). The second one (when
// there is one) runs only when the first returns no row: the summary falls back to the last
// snapshot before the period, the chart checks whether the device exists.
std::vector<TStatementCall> statementsFor(const TRequestShape& pShape, const TRequest& pRequest);

}  // namespace dorv::bench
