/*
 * Turns the load client's argument list into a TLoadOptions, starting from the struct's defaults
 * and overwriting one field for each option it recognizes. Small helpers in the unnamed namespace
 * split comma lists and check numbers and seconds against fixed ranges. On any bad value they
 * throw std::invalid_argument naming the option, so a caller prints one message and stops.
 * parseOptions checks the required options only after the whole list has been read, and usage
 * returns the help text for those same options.
 */
#include "uLoadOptions.h"

#include <charconv>
#include <stdexcept>

namespace dorv::bench {

namespace {

constexpr int kMaxSeconds = 600;  // every phase stops by itself within this
constexpr int kMaxConcurrency = 256;
// Upper limits for --concurrency and --prepared-connections; each list element is checked on its
// own against them.
constexpr int kMaxPreparedConnections = 64;

// Splits on commas and drops empty pieces, so "1,,32," gives {"1","32"}, and an empty or
// comma-only text gives an empty vector, which the callers reject as an empty list.
std::vector<std::string> splitList(const std::string& pText) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= pText.size()) {
    const auto comma = pText.find(',', from);
    // When no comma remains, npos as the length takes the rest of the text; after a trailing
    // comma, from equals the size and the rest is empty.
    const auto piece = pText.substr(from, comma == std::string::npos ? comma : comma - from);
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// The whole text must be a base-10 number within [pMin, pMax]. std::from_chars accepts no leading
// spaces or plus sign, the end check rejects trailing text such as "12x", and values too large for
// long long fail through ec.
long long integer(const std::string& pOption, const std::string& pText, long long pMin,
                  long long pMax) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(pText.data(), pText.data() + pText.size(), v);
  if (pText.empty() || ec != std::errc() || end != pText.data() + pText.size() || v < pMin ||
      v > pMax) {
    throw std::invalid_argument(pOption + ": expected a whole number from " + std::to_string(pMin) +
                                " to " + std::to_string(pMax) + ", got '" + pText + "'");
  }
  return v;
}

// Parses fractional seconds within [pMin, kMaxSeconds] and converts them to milliseconds by
// truncation, so "1.5" gives 1500 ms and "0.1234" gives 123 ms.
std::chrono::milliseconds seconds(const std::string& pOption, const std::string& pText,
                                  double pMin) {
  double v = 0;
  const auto [end, ec] = std::from_chars(pText.data(), pText.data() + pText.size(), v);
  if (pText.empty() || ec != std::errc() || end != pText.data() + pText.size() || v < pMin ||
      v > kMaxSeconds) {
    throw std::invalid_argument(pOption + ": expected seconds from " + std::to_string(pMin) +
                                " to " + std::to_string(kMaxSeconds) + ", got '" + pText + "'");
  }
  return std::chrono::milliseconds(static_cast<long long>(v * 1000));
}

}  // namespace

std::string usage() {
  return "Usage: dorv-loadclient --db CONNINFO --mode MODE [options]\n"
         "Sends the app's requests to the request service through the broker, N virtual\n"
         "clients each waiting for its reply before the next request, and measures in the\n"
         "same run the direct SQL time of the same requests and the bare broker round trip.\n"
         "\n"
         "  --host H             broker host (127.0.0.1)\n"
         "  --port P             broker port (1883)\n"
         "  --mqtt-user U        broker user name (none)\n"
         "  --mqtt-password P    broker password (none)\n"
         "  --db CONNINFO        libpq connection string of the platform database\n"
         "  --mode MODE          lastvalues | resumo-day | resumo-month | consolidado-week |\n"
         "                       isalive (no database; run it at --concurrency 1)\n"
         "  --concurrency LIST   virtual clients, one level or a comma list (1)\n"
         "  --duration S         measured seconds of each phase (10)\n"
         "  --warmup S           unmeasured seconds before each phase (1)\n"
         "  --timeout S          seconds to wait for one reply (5)\n"
         "  --tag T              tag of GETRESUMO / GETCONSOLIDADO (99)\n"
         "  --chart-type H|D     GETCONSOLIDADO hourly or daily chart (H)\n"
         "  --chart B|P          GETCONSOLIDADO bar or pie chart (B)\n"
         "  --serials A,B,...    serials to ask about (default: every device with data)\n"
         "  --service-pid PID    report the service's peak resident memory (VmHWM)\n"
         "  --cpu-pids A,B,...   processes of the service whose CPU time (user + system)\n"
         "                       is read at the start and end of each measured phase\n"
         "  --prepared-connections LIST\n"
         "                       run the prepared SQL baseline on each number of\n"
         "                       connections at once, one client thread each (1)\n"
         "  --baselines-only     measure only the SQL and broker baselines\n"
         "  --service-only       measure only the service (no SQL or broker baseline)\n"
         "  --seed N             random seed of serials and periods (1)\n";
}

// Options are read left to right. A repeated option overwrites the earlier value, and a list
// option replaces its default list instead of adding to it.
TLoadOptions parseOptions(const std::vector<std::string>& pArgs) {
  TLoadOptions o;
  bool haveMode = false;
  for (size_t i = 0; i < pArgs.size(); ++i) {
    const std::string& a = pArgs[i];
    // Consumes the next argument as this option's value, advancing i so the outer loop skips it;
    // throws when the option is the last argument.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= pArgs.size()) throw std::invalid_argument(a + ": missing value");
      return pArgs[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--host") {
      o.broker.host = value();
    } else if (a == "--port") {
      o.broker.port = static_cast<int>(integer(a, value(), 1, 65535));
    } else if (a == "--mqtt-user") {
      o.broker.user = value();
    } else if (a == "--mqtt-password") {
      o.broker.password = value();
    } else if (a == "--db") {
      o.conninfo = value();
    } else if (a == "--mode") {
      const auto m = parseMode(value());
      // value() has already advanced i, so pArgs[i] here is the rejected mode text.
      if (!m) throw std::invalid_argument("--mode: unknown mode '" + pArgs[i] + "'");
      o.shape.mode = *m;
      haveMode = true;
    } else if (a == "--concurrency") {
      o.concurrency.clear();
      for (const auto& piece : splitList(value())) {
        o.concurrency.push_back(static_cast<int>(integer(a, piece, 1, kMaxConcurrency)));
      }
      if (o.concurrency.empty()) throw std::invalid_argument("--concurrency: empty list");
    } else if (a == "--duration") {
      o.timing.duration = seconds(a, value(), 0.1);
    } else if (a == "--warmup") {
      o.timing.warmup = seconds(a, value(), 0);
    } else if (a == "--timeout") {
      o.timing.timeout = seconds(a, value(), 0.1);
    } else if (a == "--tag") {
      o.shape.tag = value();
    } else if (a == "--chart-type") {
      o.shape.chartType = value();
      if (o.shape.chartType != "H" && o.shape.chartType != "D") {
        throw std::invalid_argument("--chart-type: expected H or D");
      }
    } else if (a == "--chart") {
      o.shape.chart = value();
    } else if (a == "--serials") {
      o.serials = splitList(value());
      if (o.serials->empty()) throw std::invalid_argument("--serials: empty list");
    } else if (a == "--service-pid") {
      // Process ids are only range-checked, from 1 to 2^30; whether the process exists shows only
      // when its /proc files are read.
      o.servicePid = static_cast<int>(integer(a, value(), 1, 1 << 30));
    } else if (a == "--cpu-pids") {
      o.cpuPids.clear();
      for (const auto& piece : splitList(value())) {
        o.cpuPids.push_back(static_cast<int>(integer(a, piece, 1, 1 << 30)));
      }
      if (o.cpuPids.empty()) throw std::invalid_argument("--cpu-pids: empty list");
    } else if (a == "--prepared-connections") {
      o.preparedConnections.clear();
      for (const auto& piece : splitList(value())) {
        o.preparedConnections.push_back(
            static_cast<int>(integer(a, piece, 1, kMaxPreparedConnections)));
      }
      if (o.preparedConnections.empty()) {
        throw std::invalid_argument("--prepared-connections: empty list");
      }
    } else if (a == "--baselines-only") {
      o.skipService = true;
    } else if (a == "--service-only") {
      o.skipBaselines = true;
    } else if (a == "--seed") {
      // The seed range is 0 to 2^62, which fits in long long before the cast to uint64_t.
      o.seed = static_cast<uint64_t>(integer(a, value(), 0, 1LL << 62));
    } else {
      throw std::invalid_argument("unknown option '" + a + "'");
    }
  }
  // With --help the required-option checks are skipped, so --help alone parses without --db or
  // --mode.
  if (o.help) return o;
  if (o.conninfo.empty()) throw std::invalid_argument("--db is required");
  if (!haveMode) throw std::invalid_argument("--mode is required");
  // Each flag turns off one side of the measurement, so both together leave no phase to run.
  if (o.skipService && o.skipBaselines) {
    throw std::invalid_argument("--baselines-only and --service-only leave nothing to measure");
  }
  return o;
}

}  // namespace dorv::bench
