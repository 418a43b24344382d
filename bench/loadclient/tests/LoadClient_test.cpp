/*
 * Unit tests for the load client's pieces that need no server: latency percentiles, reading memory
 * and CPU ticks from /proc text, splitting serials among clients, the serial shape the service
 * accepts, and command-line parsing. Each test feeds literal input straight to one function and
 * checks what comes back. No test shares state with another, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "uLoadOptions.h"
#include "uLoadStats.h"
#include "uMqttLoad.h"
#include "uSqlBaseline.h"

namespace dorv::bench {
namespace {

// The percentiles are nearest-rank. With the ten values sorted as 1..10, p50 takes rank
// ceil(0.5*10)=5 and gives 5, p90 takes rank 9, and p99 takes rank ceil(9.9)=10. An empty set
// reports 0. After merging in 100 there are 11 values, so p50 takes rank ceil(5.5)=6 and gives 6,
// and p100 gives 100.
TEST(LoadStats, NearestRankPercentiles) {
  TLatencies l;
  EXPECT_EQ(l.percentile(50), 0);
  for (int v : {9, 1, 5, 3, 7, 2, 8, 4, 10, 6}) l.add(v);
  EXPECT_EQ(l.percentile(50), 5);
  EXPECT_EQ(l.percentile(90), 9);
  EXPECT_EQ(l.percentile(99), 10);
  EXPECT_EQ(l.percentile(100), 10);
  EXPECT_EQ(l.max(), 10);
  EXPECT_DOUBLE_EQ(l.mean(), 5.5);
  TLatencies other;
  other.add(100);
  l.merge(other);
  EXPECT_EQ(l.count(), 11u);
  EXPECT_EQ(l.percentile(100), 100);
  EXPECT_EQ(l.percentile(50), 6);
}

TEST(LoadStats, ReadsPeakAndCurrentResidentMemory) {
  // The peak comes from VmHWM, not VmPeak: 12345 is used and 300000 is ignored. The current size
  // comes from VmRSS.
  const TMemory m = readProcessMemory(
      "Name:\tdorv-requisicoes\nVmPeak:\t  300000 kB\nVmHWM:\t   12345 kB\nVmRSS:\t    9876 kB\n");
  EXPECT_EQ(m.peakKb, 12345);
  EXPECT_EQ(m.rssKb, 9876);
  // Text without the fields gives -1, not 0, so a missing reading can be told apart from a real
  // one.
  EXPECT_EQ(readProcessMemory("").peakKb, -1);
}

// The ticks are utime plus stime, the 12th and 13th fields after the closing parenthesis. A field
// that is missing or not a number makes the whole result -1.
TEST(LoadStats, ReadsUserPlusSystemTicksFromProcStat) {
  struct TCase {
    const char* stat;
    int64_t ticks;
  };
  // fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime ...
  const TCase cases[] = {
      {"4242 (dorv-requisicoes) S 1 4242 4242 0 -1 4194560 900 0 3 0 1234 567 8 9 20 0 5\n",
       1234 + 567},
      // a name holding spaces and a ')' of its own: fields count from the last ')'
      {"77 (a) b 1 2) R 1 77 77 0 -1 0 0 0 0 0 10 20 30 40 20 0 1", 30},
      {"77 (x) R 1 77 77 0 -1 0 0 0 0 0 10", -1},  // cut before stime
      {"77 (x) R 1 77 77 0 -1 0 0 0 0 0 ten 20 0 0", -1},
      {"no process here", -1},
      {"", -1},
  };
  // In the second case, counting from the last ')' gives R, 1, 77, 77, 0, -1, 0, 0, 0, 0, 0, then
  // utime 10 and stime 20, for a total of 30.
  for (const TCase& c : cases) EXPECT_EQ(cpuTicksFromStat(c.stat), c.ticks) << c.stat;
  // a process that is not there
  EXPECT_LT(processesCpuSeconds({getpid(), 1 << 29}), 0);
  EXPECT_GE(processesCpuSeconds({getpid()}), 0);
}

// There are 37 serials over 8 clients, so every share gets at least 4 (37/8 rounded down). The
// multiset comparison shows that no serial is dropped or given to two clients.
TEST(LoadClient, PartitionGivesEverySerialToExactlyOneClient) {
  std::vector<std::string> serials;
  for (int i = 0; i < 37; ++i) serials.push_back("S" + std::to_string(1000 + i));
  std::multiset<std::string> seen;
  for (int c = 0; c < 8; ++c) {
    const auto part = partition(serials, c, 8);
    EXPECT_GE(part.size(), 4u);
    seen.insert(part.begin(), part.end());
  }
  EXPECT_EQ(seen, std::multiset<std::string>(serials.begin(), serials.end()));
}

// The cases mark the bounds: three characters are too short and twenty-six too long, while '_' is
// accepted and '-' or '/' are refused.
TEST(LoadClient, SerialShapeTheServiceAccepts) {
  EXPECT_TRUE(validSerial("MAQ_0001"));
  EXPECT_TRUE(validSerial("abcd"));
  EXPECT_FALSE(validSerial("abc"));
  EXPECT_FALSE(validSerial(std::string(26, 'a')));
  EXPECT_FALSE(validSerial("MAQ-0001"));
  EXPECT_FALSE(validSerial("MAQ/0001"));
}

TEST(LoadOptions, ParsesACompleteCommandLine) {
  const TLoadOptions o = parseOptions({"--host",
                                       "127.0.0.2",
                                       "--port",
                                       "18830",
                                       "--db",
                                       "host=/tmp dbname=x",
                                       "--mode",
                                       "consolidado-week",
                                       "--concurrency",
                                       "1,32",
                                       "--duration",
                                       "2.5",
                                       "--warmup",
                                       "0",
                                       "--timeout",
                                       "3",
                                       "--tag",
                                       "7",
                                       "--chart-type",
                                       "D",
                                       "--serials",
                                       "A001,B002",
                                       "--service-pid",
                                       "4242",
                                       "--cpu-pids",
                                       "4242,4243",
                                       "--prepared-connections",
                                       "1,2",
                                       "--service-only"});
  // The host and port go into the broker options. The chart type, tag and mode go into the request
  // shape.
  EXPECT_EQ(o.broker.host, "127.0.0.2");
  EXPECT_EQ(o.broker.port, 18830);
  EXPECT_EQ(o.conninfo, "host=/tmp dbname=x");
  EXPECT_EQ(o.shape.mode, TLoadMode::ConsolidadoWeek);
  EXPECT_EQ(o.concurrency, (std::vector<int>{1, 32}));
  // Durations are given in seconds and may be fractional, so 2.5 becomes 2500 ms and 3 becomes
  // 3000 ms.
  EXPECT_EQ(o.timing.duration, std::chrono::milliseconds(2500));
  EXPECT_EQ(o.timing.warmup, std::chrono::milliseconds(0));
  EXPECT_EQ(o.timing.timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(o.shape.tag, "7");
  EXPECT_EQ(o.shape.chartType, "D");
  EXPECT_EQ(o.serials, (std::vector<std::string>{"A001", "B002"}));
  EXPECT_EQ(o.servicePid, 4242);
  EXPECT_EQ(o.cpuPids, (std::vector<int>{4242, 4243}));
  EXPECT_EQ(o.preparedConnections, (std::vector<int>{1, 2}));
  // --service-only sets skipBaselines and leaves skipService false.
  EXPECT_TRUE(o.skipBaselines);
  EXPECT_FALSE(o.skipService);
  // Only --db and --mode are required. Without the other flags, one prepared connection is used
  // and no CPU pids are set.
  const TLoadOptions defaults = parseOptions({"--db", "x", "--mode", "lastvalues"});
  EXPECT_EQ(defaults.preparedConnections, (std::vector<int>{1}));
  EXPECT_TRUE(defaults.cpuPids.empty());
  EXPECT_FALSE(defaults.skipBaselines);
}

// Each bad extra is appended after a valid base, so a later flag such as a second --mode is parsed
// again and still rejected.
TEST(LoadOptions, RejectsWhatWouldRunUnboundedOrMeaningless) {
  const std::vector<std::string> base{"--db", "x", "--mode", "lastvalues"};
  const std::vector<std::vector<std::string>> bad{
      {"--duration", "0"},
      {"--duration", "601"},
      {"--duration", "ten"},
      {"--concurrency", "0"},
      {"--concurrency", ","},
      {"--port", "70000"},
      {"--chart-type", "W"},
      {"--mode", "resumo"},
      {"--bogus"},
      {"--timeout"},
      {"--prepared-connections", "0"},
      {"--cpu-pids", "x"},
      {"--cpu-pids", ","},
      {"--service-only", "--baselines-only"},
  };
  for (const auto& extra : bad) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_THROW(parseOptions(args), std::invalid_argument) << extra.front();
  }
  EXPECT_THROW(parseOptions({"--mode", "lastvalues"}), std::invalid_argument);
  EXPECT_THROW(parseOptions({"--db", "x"}), std::invalid_argument);
  // The base alone parses, so each throw above comes from its extra arguments.
  EXPECT_NO_THROW(parseOptions(base));
}

}  // namespace
}  // namespace dorv::bench
