// dorv-loadclient: end-to-end request throughput and latency of the request service,
// each figure printed next to baselines measured in the same run.

#include <mosquitto.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "uLoadOptions.h"
#include "uLoadStats.h"
#include "uMqttLoad.h"
#include "uSqlBaseline.h"

namespace dorv::bench {
namespace {

// Calls mosquitto_lib_init when run starts and mosquitto_lib_cleanup when run returns or throws.
struct TMosquittoLib {
  TMosquittoLib() { mosquitto_lib_init(); }
  ~TMosquittoLib() { mosquitto_lib_cleanup(); }
};

// Formats one double into a 64-byte buffer. snprintf truncates anything longer.
std::string fmt(const char* pFormat, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pFormat, a);
  return buf;
}

// Builds the machine-readable line, for example "RESULT mode=<mode> phase=sql requests=120
// rps=...".
std::string resultLine(const std::string& pMode, const std::string& pPhase,
                       const std::string& pFields) {
  return "RESULT mode=" + pMode + " phase=" + pPhase + " " + pFields;
}

std::string latencyFields(const TLatencies& pLat) {
  return "p50_ms=" + fmt("%.3f", pLat.percentile(50)) +
         " p99_ms=" + fmt("%.3f", pLat.percentile(99)) + " max_ms=" + fmt("%.3f", pLat.max()) +
         " mean_ms=" + fmt("%.3f", pLat.mean());
}

std::string readFile(const std::string& pPath) {
  std::ifstream in(pPath);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int run(const TLoadOptions& o) {
  const TMosquittoLib lib;
  const std::string mode = modeName(o.shape.mode);
  // The run id is the process id plus the steady-clock ticks modulo 100000. It is handed to the
  // probe, the service runs and the round trips, with "a" and "b" marking the two round-trip
  // halves.
  const std::string runId =
      std::to_string(getpid()) + "x" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);

  // This one session loads the workload and runs the direct SQL baseline in both halves.
  TPgSession db(o.conninfo);
  // One group of prepared sessions per --prepared-connections entry, each kept for both halves.
  std::vector<std::vector<std::unique_ptr<TPgSession>>> preparedPools;
  // Pools are opened only when baselines run. Entry i holds o.preparedConnections[i] sessions,
  // each opened with true, and every pool is reused in both halves.
  for (size_t i = 0; !o.skipBaselines && i < o.preparedConnections.size(); ++i) {
    preparedPools.emplace_back();
    for (int c = 0; c < o.preparedConnections[i]; ++c) {
      preparedPools.back().push_back(std::make_unique<TPgSession>(o.conninfo, true));
    }
  }
  // The first serial, start and end days and the request draws all come from this workload.
  const TWorkload work = loadWorkload(db, o.shape.mode, o.serials);
  std::cout << "dorv-loadclient mode " << mode << ", " << work.serials.size()
            << " serials, data from " << sqlText(TSeconds{work.firstDay}).substr(0, 10) << " to "
            << sqlText(TSeconds{work.lastDay}).substr(0, 10);
  if (o.shape.mode != TLoadMode::LastValues) std::cout << ", tag " << o.shape.tag;
  if (o.shape.mode == TLoadMode::ConsolidadoWeek) {
    std::cout << ", chart " << o.shape.chartType << "/" << o.shape.chart;
  }
  std::cout << "\nbroker " << o.broker.host << ":" << o.broker.port << ", each phase "
            << std::chrono::duration<double>(o.timing.warmup).count() << " s warm-up + "
            << std::chrono::duration<double>(o.timing.duration).count()
            << (o.skipBaselines
                    ? " s; no baseline (--service-only)\n"
                    : " s; the baselines are measured half before and half after the service\n");
  std::mt19937_64 sampleRng(o.seed);
  // work.serials.front() requires at least one serial. The sample is only printed and, in round
  // trips, its payload is reused.
  const TRequest sample =
      drawRequest(o.shape, work, work.serials.front(), "bench/reply/0", sampleRng);
  std::cout << "sample request: " << sample.topic << " '" << sample.payload << "'\n\n";

  // The baselines are measured in two halves, before and after the service runs, so that a
  // slow spell of a shared machine weighs on both sides of each ratio alike.
  TLoadTiming half = o.timing;
  // Only the duration is halved. Each half still runs the full warm-up, so with 20 s the baseline
  // gets 10 s before the service and 10 s after it.
  half.duration = o.timing.duration / 2;
  TSqlBaseline sql;
  // One result per pool, indexed like o.preparedConnections.
  std::vector<TSqlBaseline> prepared(preparedPools.size());
  TRoundTrip rtt;
  if (!o.skipBaselines) {
    // (a) the service's statements, straight through libpq on one connection
    sql = runSqlBaseline(db, o.shape, work, half.warmup, half.duration, o.seed);
    // (a') the same statements prepared once on their own connection(s)
    for (size_t i = 0; i < preparedPools.size(); ++i) {
      // Each pool's sessions run the prepared statements at the same time.
      prepared[i] = runSqlBaselineParallel(preparedPools[i], o.shape, work, half.warmup,
                                           half.duration, o.seed);
    }
    // (b) a bare publish -> subscribe round trip through the same broker
    rtt = runRoundTrip(o.broker, sample.payload, half, runId + "a");
  }

  std::vector<TLoadRun> runs;
  // Starts as true so that --baselines-only is not reported as "no reply".
  bool answered = true;
  if (!o.skipService) {
    // One probe request must be answered before any load runs. Without an answer, no concurrency
    // level runs.
    answered = probeService(o.broker, o.shape, work, o.timing.timeout, runId);
    // One load run per --concurrency entry, in the given order. Each run uses the full timing
    // rather than the halves.
    for (size_t i = 0; answered && i < o.concurrency.size(); ++i) {
      runs.push_back(runServiceLoad(o.broker, o.shape, work, o.concurrency[i], o.timing, o.seed,
                                    runId, o.cpuPids));
    }
  }
  if (!o.skipBaselines) {
    // The second half draws with seed + 1, so it does not replay the first half's requests. Each
    // merge folds the second half into the first.
    sql.merge(runSqlBaseline(db, o.shape, work, half.warmup, half.duration, o.seed + 1));
    for (size_t i = 0; i < preparedPools.size(); ++i) {
      prepared[i].merge(runSqlBaselineParallel(preparedPools[i], o.shape, work, half.warmup,
                                               half.duration, o.seed + 1));
    }
    rtt.merge(runRoundTrip(o.broker, sample.payload, half, runId + "b"));
  }

  // A zero measured time gives 0 req/s rather than a division by zero.
  const double sqlRps = sql.seconds > 0 ? static_cast<double>(sql.requests) / sql.seconds : 0;
  // The prepared baseline on one connection, when measured: the service's own reference.
  const TSqlBaseline* preparedOne = nullptr;
  if (!o.skipBaselines) {
    std::cout << "baseline direct SQL:    " << sql.requests << " requests, " << fmt("%.1f", sqlRps)
              << " req/s, " << describe(sql.latency) << ", rows/request "
              << fmt("%.1f", sql.requests ? static_cast<double>(sql.rows) / sql.requests : 0)
              << ", second statement needed " << sql.fallbacks << "x\n";
    std::cout << resultLine(mode, "sql",
                            "requests=" + std::to_string(sql.requests) +
                                " rps=" + fmt("%.1f", sqlRps) + " " + latencyFields(sql.latency) +
                                " rows=" + std::to_string(sql.rows))
              << "\n";
    for (size_t i = 0; i < prepared.size(); ++i) {
      const TSqlBaseline& p = prepared[i];
      const int connections = o.preparedConnections[i];
      const double preparedRps = p.seconds > 0 ? static_cast<double>(p.requests) / p.seconds : 0;
      if (connections == 1) {
        preparedOne = &p;
        std::cout << "baseline prepared SQL:  ";
      } else {
        std::cout << "baseline prepared SQL on " << connections << " connections at once: ";
      }
      std::cout << p.requests << " requests, " << fmt("%.1f", preparedRps) << " req/s, "
                << describe(p.latency) << "\n";
      std::cout << resultLine(
                       mode, "sqlprep",
                       (connections == 1 ? std::string()
                                         : "connections=" + std::to_string(connections) + " ") +
                           "requests=" + std::to_string(p.requests) +
                           " rps=" + fmt("%.1f", preparedRps) + " " + latencyFields(p.latency))
                << "\n";
    }
    std::cout << "baseline MQTT round trip: " << rtt.latency.count() << " messages, "
              << describe(rtt.latency) << ", lost " << rtt.timeouts << "\n";
    std::cout << resultLine(mode, "rtt",
                            "messages=" + std::to_string(rtt.latency.count()) + " " +
                                latencyFields(rtt.latency) +
                                " lost=" + std::to_string(rtt.timeouts))
              << "\n";
  }

  // Exits 0 when only the baselines were asked for.
  if (o.skipService) {
    std::cout << "\nservice not measured (--baselines-only)\n";
    return 0;
  }
  // Exit code 2 means the probe went unanswered, as distinct from 3 for failed requests.
  if (!answered) {
    std::cout.flush();
    std::cerr << "no reply from the service to " << sample.topic << " within "
              << std::chrono::duration<double>(o.timing.timeout).count() << " s\n";
    return 2;
  }

  // Example: a 0.8 ms SQL mean plus a 0.2 ms round-trip mean gives 1.0 ms. A c=1 run at 900 req/s
  // then yields 900 * 1.0 / 1000 = 0.9.
  const double idealMs = sql.latency.mean() + rtt.latency.mean();
  // The limit a serial client can reach: the statement through one connection plus
  // one bare broker round trip (the typical one: the mean of a noisy machine's
  // round trips is dominated by a few stalls).
  const double limitMs = sql.latency.mean() + rtt.latency.percentile(50);
  for (const TLoadRun& r : runs) {
    std::cout << "service c=" << r.concurrency << ": " << r.replies << " replies, "
              << fmt("%.1f", r.requestsPerSecond()) << " req/s, " << describe(r.latency)
              << ", timeouts " << r.timeouts << ", errors " << r.errors << ", empty replies "
              << r.emptyReplies << ", stray messages " << r.strays << ", bytes/reply "
              << fmt("%.0f", r.replies ? static_cast<double>(r.replyBytes) / r.replies : 0) << "\n";
    if (!o.skipBaselines) {
      std::cout << "  vs direct SQL on one connection: "
                << fmt("%.2f", sqlRps > 0 ? r.requestsPerSecond() / sqlRps : 0)
                << " of its throughput\n";
    }
    // Stays empty unless CPU time was read. A negative serviceCpuSeconds means it was not.
    std::string cpuFields;
    if (r.serviceCpuSeconds >= 0) {
      // Example: 2.5 s of CPU over 50000 replies gives 2.5 * 1000 / 50000 = 0.05 s per 1,000
      // replies.
      const double per1000 =
          r.replies > 0 ? r.serviceCpuSeconds * 1000.0 / static_cast<double>(r.replies) : 0;
      std::cout << "  service CPU (user + system) in the measured part: "
                << fmt("%.2f", r.serviceCpuSeconds) << " s, " << fmt("%.4f", per1000)
                << " s per 1,000 replies\n";
      cpuFields =
          " cpu_s=" + fmt("%.3f", r.serviceCpuSeconds) + " cpu_s_per_1000=" + fmt("%.4f", per1000);
    } else if (!o.cpuPids.empty()) {
      std::cout << "  service CPU: not readable (a process gone?)\n";
    }
    std::cout << resultLine(
                     mode, "service",
                     "concurrency=" + std::to_string(r.concurrency) +
                         " replies=" + std::to_string(r.replies) +
                         " rps=" + fmt("%.1f", r.requestsPerSecond()) + " " +
                         latencyFields(r.latency) + " timeouts=" + std::to_string(r.timeouts) +
                         " errors=" + std::to_string(r.errors) +
                         " empty=" + std::to_string(r.emptyReplies) +
                         (o.skipBaselines
                              ? std::string()
                              : " vs_sql_rps=" +
                                    fmt("%.3f", sqlRps > 0 ? r.requestsPerSecond() / sqlRps : 0)) +
                         cpuFields)
              << "\n";
  }

  for (const TLoadRun& r : runs) {
    // Ratios are printed only for a c=1 run that has replies and baselines to compare against.
    if (o.skipBaselines || r.concurrency != 1 || r.latency.empty()) continue;
    const double ratio = r.requestsPerSecond() * idealMs / 1000.0;
    std::cout << "\nthroughput at c=1 / (1 / (SQL " << fmt("%.3f", sql.latency.mean())
              << " ms + round trip " << fmt("%.3f", rtt.latency.mean())
              << " ms)) = " << fmt("%.3f", ratio)
              << "  (a request crosses the broker twice; 1 would mean no other cost)\n";
    const double latRatio =
        sql.latency.percentile(50) > 0 ? r.latency.percentile(50) / sql.latency.percentile(50) : 0;
    std::cout << "latency at c=1 p50 " << fmt("%.3f", r.latency.percentile(50))
              << " ms vs direct SQL p50 " << fmt("%.3f", sql.latency.percentile(50))
              << " ms: ratio " << fmt("%.2f", latRatio) << "\n";
    const double limitRatio = r.requestsPerSecond() * limitMs / 1000.0;
    std::cout << "throughput at c=1 / (1 / (SQL mean " << fmt("%.3f", sql.latency.mean())
              << " ms + round trip p50 " << fmt("%.3f", rtt.latency.percentile(50))
              << " ms)) = " << fmt("%.3f", limitRatio) << "\n";
    // Example: a service p50 of 1.4 ms minus an SQL p50 of 0.8 ms leaves 0.6 ms. Divided by a 0.3
    // ms round-trip p50, that gives 2.0 round trips of overhead.
    const double rttRatio =
        rtt.latency.percentile(50) > 0
            ? (r.latency.percentile(50) - sql.latency.percentile(50)) / rtt.latency.percentile(50)
            : 0;
    std::cout << "latency at c=1 p50 beyond the SQL p50, in bare round trips (p50): "
              << fmt("%.2f", rttRatio) << "\n";
    std::cout << resultLine(mode, "ratio",
                            "c1_vs_ideal=" + fmt("%.3f", ratio) +
                                " c1_vs_limit=" + fmt("%.3f", limitRatio) +
                                " c1_p50_vs_sql_p50=" + fmt("%.2f", latRatio) +
                                " c1_overhead_in_rtt=" + fmt("%.2f", rttRatio))
              << "\n";
    // The prepared comparison needs a single-connection prepared baseline.
    if (!preparedOne) continue;
    const TSqlBaseline& prepared = *preparedOne;
    // This is the same formula as the ratio above, with the prepared SQL mean in place of the
    // direct one.
    const double preparedRatio =
        r.requestsPerSecond() * (prepared.latency.mean() + rtt.latency.mean()) / 1000.0;
    const double preparedLatRatio = prepared.latency.percentile(50) > 0
                                        ? r.latency.percentile(50) / prepared.latency.percentile(50)
                                        : 0;
    std::cout << "against the prepared SQL (" << fmt("%.3f", prepared.latency.mean())
              << " ms mean, p50 " << fmt("%.3f", prepared.latency.percentile(50))
              << " ms): throughput ratio " << fmt("%.3f", preparedRatio) << ", p50 ratio "
              << fmt("%.2f", preparedLatRatio) << "\n";
    std::cout << resultLine(mode, "ratioprep",
                            "c1_vs_ideal=" + fmt("%.3f", preparedRatio) +
                                " c1_p50_vs_sql_p50=" + fmt("%.2f", preparedLatRatio))
              << "\n";
  }

  // Memory is reported only when a service pid was given. The status text is parsed by
  // readProcessMemory.
  if (o.servicePid > 0) {
    const TMemory m =
        readProcessMemory(readFile("/proc/" + std::to_string(o.servicePid) + "/status"));
    std::cout << "service pid " << o.servicePid << ": peak RSS " << m.peakKb << " kB, RSS now "
              << m.rssKb << " kB\n";
    std::cout << resultLine(
                     mode, "memory",
                     "peak_kb=" + std::to_string(m.peakKb) + " rss_kb=" + std::to_string(m.rssKb))
              << "\n";
  }
  // Any timeout or error in any service run gives exit code 3.
  int64_t failures = 0;
  for (const TLoadRun& r : runs) failures += r.timeouts + r.errors;
  return failures == 0 ? 0 : 3;
}

}  // namespace
}  // namespace dorv::bench

int main(int argc, char** argv) {
  using namespace dorv::bench;
  TLoadOptions options;
  try {
    // The program name in argv[0] is dropped before parsing.
    options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "dorv-loadclient: " << e.what() << "\n\n" << usage();
    // Bad arguments print the message and the usage, then exit 64.
    return 64;
  }
  if (options.help) {
    std::cout << usage();
    return 0;
  }
  try {
    // Any std::exception escaping run, including those from the baselines or the broker, ends with
    // exit code 1.
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "dorv-loadclient: " << e.what() << "\n";
    return 1;
  }
}
