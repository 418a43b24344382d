#pragma once

// The direct-SQL side of the load client: one libpq connection that finds the workload
// (serials and the days holding data) and runs the service's statements in a loop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "package/uDBConn.h"
#include "uLoadRequests.h"
#include "uLoadStats.h"

namespace dorv::bench {

class TPgSession {
 public:
  // With pPrepared, each distinct statement is prepared on its first use and then executed by
  // name: the planning-free baseline of a service that prepares its statements.
  explicit TPgSession(const std::string& pConninfo, bool pPrepared = false);  // throws
  // Runs the statement with its :name parameters bound as untyped text (as the service's
  // database layer does); returns the number of rows. Throws std::runtime_error on error.
  int64_t run(const TStatementCall& pCall);
  // Rows of a statement without parameters, NULL as empty text; for set-up only.
  std::vector<std::vector<std::string>> rows(const std::string& pSql);

 private:
  TPGresultPtr exec(const std::string& pSql, const std::vector<const char*>& pValues);
  TPGconnPtr fConn;
  std::unordered_map<std::string, TTranslatedSql> fTranslated;
  bool fPrepared = false;
  std::unordered_map<std::string, std::string> fStatementNames;  // by translated text
};

// Serials to ask about and the days the data covers.
struct TWorkload {
  std::vector<std::string> serials;
  TDays firstDay{};
  TDays lastDay{};
};

// Serials with data for the mode (devices of tsensor with snapshots, or with hourly
// consolidation for the chart mode), restricted to the serial shape the service accepts.
// pSerials, when given, replaces the list from the database.
TWorkload loadWorkload(TPgSession& pDb, TLoadMode pMode,
                       const std::optional<std::vector<std::string>>& pSerials);

bool validSerial(const std::string& pSerial);

// A request for pSerial with a random period inside the workload's days.
TRequest drawRequest(const TRequestShape& pShape, const TWorkload& pWork,
                     const std::string& pSerial, const std::string& pReplyTopic,
                     std::mt19937_64& pRng);

struct TSqlBaseline {
  TLatencies latency;  // per request: every statement the service would run for it
  int64_t requests = 0;
  int64_t rows = 0;       // rows returned, all statements
  int64_t fallbacks = 0;  // requests whose first statement found nothing
  double seconds = 0;     // measured time
  void merge(const TSqlBaseline& pOther);
};

TSqlBaseline runSqlBaseline(TPgSession& pDb, const TRequestShape& pShape, const TWorkload& pWork,
                            std::chrono::milliseconds pWarmup, std::chrono::milliseconds pDuration,
                            uint64_t pSeed);

// The same loop on every session at once, one thread each (session i draws with pSeed + i):
// requests and rows add up, latencies merge, and the measured time is the longest of them,
// so the result's throughput is what all the connections answered together. With one
// session it is runSqlBaseline on the calling thread.
TSqlBaseline runSqlBaselineParallel(std::vector<std::unique_ptr<TPgSession>>& pSessions,
                                    const TRequestShape& pShape, const TWorkload& pWork,
                                    std::chrono::milliseconds pWarmup,
                                    std::chrono::milliseconds pDuration, uint64_t pSeed);

}  // namespace dorv::bench
