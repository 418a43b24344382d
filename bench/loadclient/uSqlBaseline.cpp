/*
 * Runs the database half of the benchmark directly through libpq: a session object, a workload
 * loader and timed request loops. The session translates each statement's :name parameters once,
 * binds values by case-insensitive name, and either sends the text each time or prepares each
 * distinct translated text once under a generated name. The loader takes its serials and its date
 * range from the database. Each loop draws random requests, runs the statements the service would
 * run for them, and records latency only after the warm-up. The parallel variant runs one loop per
 * session, each on its own thread, and merges the results.
 */
#include "uSqlBaseline.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <thread>

namespace dorv::bench {

namespace {

using TClock = std::chrono::steady_clock;

// Compares byte by byte without regard to case, so "Serial" matches "SERIAL". The size check comes
// first, which keeps std::equal from reading past the end of b.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

double millisSince(TClock::time_point pStart) {
  return std::chrono::duration<double, std::milli>(TClock::now() - pStart).count();
}

}  // namespace

// A null connection and a connection in a bad state both throw. The message is libpq's own when a
// connection object exists.
TPgSession::TPgSession(const std::string& pConninfo, bool pPrepared)
    : fConn(PQconnectdb(pConninfo.c_str())), fPrepared(pPrepared) {
  if (!fConn || PQstatus(fConn.get()) != CONNECTION_OK) {
    throw std::runtime_error("database connection failed: " +
                             std::string(fConn ? PQerrorMessage(fConn.get()) : "out of memory"));
  }
}

// Values are sent as text with no type OIDs, and the result is fetched as text. Both row results
// and command results count as success; any other status throws with the result's error message.
TPGresultPtr TPgSession::exec(const std::string& pSql, const std::vector<const char*>& pValues) {
  TPGresultPtr res(PQexecParams(fConn.get(), pSql.c_str(), static_cast<int>(pValues.size()),
                                nullptr, pValues.data(), nullptr, nullptr, 0));
  if (!res) throw std::runtime_error(std::string("query failed: ") + PQerrorMessage(fConn.get()));
  const auto st = PQresultStatus(res.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    throw std::runtime_error(std::string("query failed: ") + PQresultErrorMessage(res.get()));
  }
  return res;
}

// The translation is cached by the original SQL text, so each distinct statement is parsed once
// per session. Each name, in translated order, takes the first matching pair in pCall.values. A
// missing value throws before anything is sent, and the bound pointers refer to pCall's strings.
int64_t TPgSession::run(const TStatementCall& pCall) {
  auto it = fTranslated.find(pCall.sql);
  if (it == fTranslated.end())
    it = fTranslated.emplace(pCall.sql, translateNamedParams(pCall.sql)).first;
  const TTranslatedSql& sql = it->second;
  std::vector<const char*> values;
  values.reserve(sql.names.size());
  for (const std::string& name : sql.names) {
    const auto v = std::find_if(pCall.values.begin(), pCall.values.end(),
                                [&](const auto& p) { return sameName(p.first, name); });
    if (v == pCall.values.end()) throw std::runtime_error("no value for parameter " + name);
    values.push_back(v->second.c_str());
  }
  // Without preparation, exec also accepts command results.
  if (!fPrepared) return PQntuples(exec(sql.text, values).get());
  auto name = fStatementNames.find(sql.text);
  if (name == fStatementNames.end()) {
    // Names run "bench_0", "bench_1", and so on, in order of first use. They are keyed by
    // translated text, so two source texts that translate identically share one prepared
    // statement.
    const std::string n = "bench_" + std::to_string(fStatementNames.size());
    TPGresultPtr res(PQprepare(fConn.get(), n.c_str(), sql.text.c_str(),
                               static_cast<int>(values.size()), nullptr));
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      throw std::runtime_error(std::string("prepare failed: ") + PQerrorMessage(fConn.get()));
    }
    name = fStatementNames.emplace(sql.text, n).first;
  }
  TPGresultPtr res(PQexecPrepared(fConn.get(), name->second.c_str(),
                                  static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                                  0));
  // The prepared path accepts only row results, which is stricter than exec.
  if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string("query failed: ") + PQerrorMessage(fConn.get()));
  }
  return PQntuples(res.get());
}

std::vector<std::vector<std::string>> TPgSession::rows(const std::string& pSql) {
  const TPGresultPtr res = exec(pSql, {});
  // There is one inner vector per row and one string per column, in column order.
  std::vector<std::vector<std::string>> out(static_cast<size_t>(PQntuples(res.get())));
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    for (int c = 0; c < PQnfields(res.get()); ++c) {
      out[static_cast<size_t>(r)].emplace_back(PQgetvalue(res.get(), r, c));
    }
  }
  return out;
}

// Accepts 4 to 25 characters, each a letter, a digit or an underscore. For example, "AB_12"
// passes, while "AB-12" and "abc" fail.
bool validSerial(const std::string& pSerial) {
  return pSerial.size() >= 4 && pSerial.size() <= 25 &&
         std::all_of(pSerial.begin(), pSerial.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
         });
}

TWorkload loadWorkload(TPgSession& pDb, TLoadMode pMode,
                       const std::optional<std::vector<std::string>>& pSerials) {
  const bool chart = pMode == TLoadMode::ConsolidadoWeek;
  const std::string table = chart ? "consolidadohora" : "resumo";
  TWorkload w;
  if (pSerials) {
    w.serials = *pSerials;
  } else {
    for (const auto& row :
         pDb.rows("select t.tsensor_id from tsensor t where exists (select 1 from " + table +
                  " x where x.sensorid = t.tsensor_id) order by 1")) {
      w.serials.push_back(row[0]);
    }
  }
  // The filter also applies to serials passed in by the caller. An empty list after filtering
  // throws, which guarantees the callers' random pick has at least one serial.
  std::erase_if(w.serials, [](const std::string& s) { return !validSerial(s); });
  if (w.serials.empty()) throw std::runtime_error("no serial with data in " + table);

  // Takes the first and last day holding data, as date text. If either bound fails to parse, the
  // call throws.
  const auto range = pDb.rows("select min(data)::date::text, max(data)::date::text from " + table);
  const auto first = parseDay(range.at(0).at(0));
  const auto last = parseDay(range.at(0).at(1));
  if (!first || !last) throw std::runtime_error("table " + table + " holds no rows");
  w.firstDay = *first;
  w.lastDay = *last;
  return w;
}

TRequest drawRequest(const TRequestShape& pShape, const TWorkload& pWork,
                     const std::string& pSerial, const std::string& pReplyTopic,
                     std::mt19937_64& pRng) {
  // Modes without a period length keep this zero-initialised period.
  TPeriod period{};
  if (periodDays(pShape.mode) > 0) {
    period = randomPeriod(pWork.firstDay, pWork.lastDay, periodDays(pShape.mode), pRng);
  }
  return makeRequest(pShape, pSerial, period, pReplyTopic);
}

void TSqlBaseline::merge(const TSqlBaseline& pOther) {
  latency.merge(pOther.latency);
  requests += pOther.requests;
  rows += pOther.rows;
  fallbacks += pOther.fallbacks;
  seconds += pOther.seconds;
}

TSqlBaseline runSqlBaseline(TPgSession& pDb, const TRequestShape& pShape, const TWorkload& pWork,
                            std::chrono::milliseconds pWarmup, std::chrono::milliseconds pDuration,
                            uint64_t pSeed) {
  // Seeding per call makes two runs with the same seed and workload draw the same sequence of
  // requests. The serial distribution needs a non-empty serial list.
  std::mt19937_64 rng(pSeed);
  std::uniform_int_distribution<size_t> pickSerial(0, pWork.serials.size() - 1);
  TSqlBaseline b;
  const auto begin = TClock::now();
  const auto measureFrom = begin + pWarmup;
  const auto deadline = measureFrom + pDuration;
  // Starting at measureFrom means a run with no measured request reports zero seconds.
  auto lastEnd = measureFrom;
  for (auto now = begin; now < deadline; now = TClock::now()) {
    const TRequest req = drawRequest(pShape, pWork, pWork.serials[pickSerial(rng)], "", rng);
    const auto calls = statementsFor(pShape, req);
    const auto start = TClock::now();
    // A shape with no statements records one zero latency and stops, even during the warm-up, and
    // reports the full duration as its time.
    if (calls.empty()) {  // answered without the database: nothing to measure
      b.latency.add(0);
      ++b.requests;
      lastEnd = measureFrom + pDuration;
      break;
    }
    int64_t rows = pDb.run(calls.front());
    // The second statement runs only when the first returned no rows and a second exists, and its
    // rows are added. For example, 0 rows then 12 rows gives rows 12 and one fallback.
    const bool fallback = rows == 0 && calls.size() > 1;
    if (fallback) rows += pDb.run(calls[1]);
    const double ms = millisSince(start);
    // Requests started before measureFrom still run but are dropped, even if they end after it.
    if (start < measureFrom) continue;
    b.latency.add(ms);
    ++b.requests;
    b.rows += rows;
    b.fallbacks += fallback ? 1 : 0;
    lastEnd = TClock::now();
  }
  // The span ends with the last measured request, which can finish slightly past the deadline.
  b.seconds = std::chrono::duration<double>(lastEnd - measureFrom).count();
  return b;
}

TSqlBaseline runSqlBaselineParallel(std::vector<std::unique_ptr<TPgSession>>& pSessions,
                                    const TRequestShape& pShape, const TWorkload& pWork,
                                    std::chrono::milliseconds pWarmup,
                                    std::chrono::milliseconds pDuration, uint64_t pSeed) {
  // With one session the loop runs on this thread, so exceptions propagate directly.
  if (pSessions.size() == 1) {
    return runSqlBaseline(*pSessions.front(), pShape, pWork, pWarmup, pDuration, pSeed);
  }
  std::vector<TSqlBaseline> parts(pSessions.size());
  std::vector<std::exception_ptr> failures(pSessions.size());
  {
    // The jthreads join when this block ends, so parts and failures are complete before they are
    // read. Each thread writes only its own slot.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < pSessions.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          parts[i] = runSqlBaseline(*pSessions[i], pShape, pWork, pWarmup, pDuration, pSeed + i);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
  }
  for (const auto& f : failures) {
    // Only the first failure in session order is rethrown.
    if (f) std::rethrow_exception(f);
  }
  TSqlBaseline total;
  for (const TSqlBaseline& p : parts) {
    // merge adds the seconds together, so the maximum is saved first and restored afterwards. For
    // example, 10.02 and 10.05 give 10.05 rather than 20.07.
    const double seconds = std::max(total.seconds, p.seconds);
    total.merge(p);
    total.seconds = seconds;
  }
  return total;
}

}  // namespace dorv::bench
