#include "metrics/uMetrics.h"

#include <gtest/gtest.h>

#include "TestEnv.h"

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dorv::metrics {
namespace {

TEST(MetricsKind, FromTheTopicsLastLevel) {
  const struct {
    const char* topic;
    const char* kind;
  } kCases[] = {
      {"/IoT/S123456/GETRESUMO", "GETRESUMO"},
      {"/IoT/S123456/GETCONSOLIDADO", "GETCONSOLIDADO"},
      {"/IoT/S123456/GETPROGRAMA", "GETPROGRAMA"},
      {"/IoT/S123456/GETALARME", "GETALARME"},
      {"/IoT/S123456/LAST_VALUES/GET", "LAST_VALUES"},
      {"/IoT/S123456/GET", "pulses"},
      // A device whose serial is LAST_VALUES asks for its pulse totals.
      {"/IoT/LAST_VALUES/GET", "pulses"},
      {"/IoT/S123456/XLAST_VALUES/GET", "pulses"},
      {"/IoT/REQUISICOES/ISALIVE", "ISALIVE"},
      {"/IoT/SRV/UPDATE", "update"},
      {"/IoT/S123456/Q9DATAHORA", "events"},
      {"/IoT/S123456/ERRO", "events"},
      {"/IoT/S123456/MODELO", "events"},
      {"/IoT/S123456/INFOv2", "events"},
      {"/IoT/TOKEN", "events"},
      {"/IoT/SRV/DADOSBRUTOS", "events"},
      // Only the whole last level counts: nothing a device puts in its topic makes a new value.
      {"/IoT/S123456/GETRESUMOX", "events"},
      {"/IoT/S123456/getresumo", "events"},
      {"GET", "pulses"},
      {"", "events"},
  };
  for (const auto& c : kCases)
    EXPECT_STREQ(RequestKindName(RequestKindOfTopic(c.topic)), c.kind) << c.topic;
}

TEST(MetricsSqlState, ClassFromAFixedSet) {
  const struct {
    const char* state;
    const char* cls;
  } kCases[] = {
      {"08006", "08"},
      {"08001", "08"},
      {"22P02", "22"},
      {"23505", "23"},
      {"25P02", "25"},
      {"26000", "26"},
      {"28P01", "28"},
      {"40P01", "40"},
      {"42P01", "42"},
      {"53300", "53"},
      {"54000", "54"},
      {"55P03", "55"},
      {"57P01", "57"},
      {"58030", "58"},
      {"XX000", "XX"},
      // Classes the service does not tell apart, and what is no SQLSTATE.
      {"P0001", "other"},
      {"0A000", "other"},
      {"", "other"},
      {"08", "other"},
      {"080060", "other"},
      {"xx000", "other"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(SqlStateClass(c.state), std::string_view(c.cls)) << c.state;
}

// A duration counts in the first bucket whose upper bound is at least as long.
TEST(MetricsDuration, BucketOfADuration) {
  const struct {
    double seconds;
    size_t bucket;
  } kCases[] = {
      {0, 0},     {0.0005, 0}, {0.00050001, 1}, {0.001, 1}, {0.0011, 2}, {0.003, 3},
      {0.01, 4},  {0.02, 5},   {0.3, 9},        {1, 10},    {1.5, 11},   {2.5, 11},
      {4.99, 12}, {15, 13},    {15.001, 14},    {3600, 14},
  };
  for (const auto& c : kCases) EXPECT_EQ(RequestDurationBucket(c.seconds), c.bucket) << c.seconds;
}

// The value of one series on the page, or -1 when it is missing.
double ValueOf(const std::string& pPage, const std::string& pSeries) {
  const size_t at = pPage.find("\n" + pSeries + " ");
  if (at == std::string::npos) return -1;
  return std::stod(pPage.substr(at + pSeries.size() + 2));
}

// A start retried at the same address (every 5 s while the database is away) keeps the page it
// serves, so scrapes see no gap; another address closes it and opens the new one.
TEST(MetricsPage, ARepeatedStartKeepsThePageAnotherAddressMovesIt) {
  const int port = test::freeLoopbackPort();
  EXPECT_TRUE(Start("127.0.0.1", port, "test"));
  EXPECT_FALSE(Start("127.0.0.1", port, "test"));
  EXPECT_TRUE(Start("127.0.0.1", 0, "test"));
  Stop();
  EXPECT_TRUE(Start("127.0.0.1", 0, "test"));
  Stop();
}

// The outcome of a request handled on one thread: answered when that thread
// published meanwhile, an error when it failed, otherwise no reply; a deferred
// one counts once, when it finishes.
TEST(MetricsRequests, OutcomeFromWhatTheThreadDid) {
  Start("127.0.0.1", 0, "test");
  const std::string lastValues = R"(dorv_requests_total{kind="LAST_VALUES",outcome=")";
  const std::string pulses = R"(dorv_requests_total{kind="pulses",outcome=")";
  const std::string before = Page();

  RequestReceived(TRequestKind::LastValues);
  MessageOut();
  RequestHandled(false);
  RequestReceived(TRequestKind::LastValues);
  RequestHandled(false);
  RequestReceived(TRequestKind::LastValues);
  MessageOut();
  RequestHandled(true);
  MessageOut();  // outside any request
  RequestHandled(false);

  RequestReceived(TRequestKind::Pulses);
  TDeferredRequest deferred = DeferRequest();
  RequestHandled(false);
  const std::string whileDeferred = Page();
  deferred.Finish(TRequestOutcome::Answered);
  deferred.Finish(TRequestOutcome::Answered);
  const std::string after = Page();
  Stop();

  for (const char* outcome : {"answered", "no_reply", "error"})
    EXPECT_EQ(ValueOf(after, lastValues + outcome + "\"}") -
                  ValueOf(before, lastValues + outcome + "\"}"),
              1)
        << outcome;
  EXPECT_EQ(ValueOf(whileDeferred, pulses + "answered\"}"),
            ValueOf(before, pulses + "answered\"}"));
  EXPECT_EQ(ValueOf(whileDeferred, pulses + "no_reply\"}"),
            ValueOf(before, pulses + "no_reply\"}"));
  EXPECT_EQ(ValueOf(after, pulses + "answered\"}") - ValueOf(before, pulses + "answered\"}"), 1);
  EXPECT_EQ(ValueOf(after, R"(dorv_build_info{version="test"})"), 1);
}

// Each request unit counts for itself: one going down leaves the others counted.
TEST(MetricsProcess, UnitsUpCountsTheUnitsThatAreUp) {
  Start("127.0.0.1", 0, "test");
  const std::string series = "dorv_request_units_up";
  const double before = ValueOf(Page(), series);
  UnitUp();
  UnitUp();
  UnitUp();
  UnitDown();
  const std::string page = Page();
  UnitDown();
  UnitDown();
  const std::string after = Page();
  Stop();

  ASSERT_GE(before, 0) << "no " << series << " on the page";
  EXPECT_EQ(ValueOf(page, series) - before, 2);
  EXPECT_EQ(ValueOf(after, series), before);
}

// The reasons are label values operators and the packaged alert rules read: each drop counts
// under its own, spelled as documented.
TEST(MetricsErrorReports, DroppedCountUnderTheirDocumentedReason) {
  Start("127.0.0.1", 0, "test");
  const std::string writeFailed = R"(dorv_error_reports_dropped_total{reason="write_failed"})";
  const std::string queueFull = R"(dorv_error_reports_dropped_total{reason="queue_full"})";
  const std::string before = Page();
  ErrorReportDropped(false);
  const std::string afterWriteFailed = Page();
  ErrorReportDropped(true);
  const std::string after = Page();
  Stop();

  ASSERT_GE(ValueOf(before, writeFailed), 0) << "no " << writeFailed << " on the page";
  ASSERT_GE(ValueOf(before, queueFull), 0) << "no " << queueFull << " on the page";
  EXPECT_EQ(ValueOf(afterWriteFailed, writeFailed) - ValueOf(before, writeFailed), 1);
  EXPECT_EQ(ValueOf(afterWriteFailed, queueFull), ValueOf(before, queueFull));
  EXPECT_EQ(ValueOf(after, queueFull) - ValueOf(before, queueFull), 1);
  EXPECT_EQ(ValueOf(after, writeFailed), ValueOf(afterWriteFailed, writeFailed));
}

// Request durations counted by several loops at once, while the page is read, all reach the
// histogram: its count, its +Inf bucket and the requests by outcome agree once the loops are
// done.
TEST(MetricsRequests, DurationsFromManyThreadsAllReachThePage) {
  Start("127.0.0.1", 0, "test");
  const std::string count = R"(dorv_request_duration_seconds_count{kind="GETALARME"})";
  const std::string infinite =
      R"(dorv_request_duration_seconds_bucket{kind="GETALARME",le="+Inf"})";
  const std::string fast = R"(dorv_request_duration_seconds_bucket{kind="GETALARME",le="0.5"})";
  const std::string sum = R"(dorv_request_duration_seconds_sum{kind="GETALARME"})";
  const std::string noReply = R"(dorv_requests_total{kind="GETALARME",outcome="no_reply"})";
  const std::string before = Page();
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> loops;
  for (int t = 0; t < kThreads; ++t) {
    loops.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        RequestReceived(TRequestKind::GetAlarme);
        RequestHandled(false);
      }
    });
  }
  for (int i = 0; i < 20; ++i) Page();  // collections racing the counting
  for (std::thread& t : loops) t.join();
  const std::string after = Page();
  Stop();

  const double requests = kThreads * kEach;
  EXPECT_EQ(ValueOf(after, noReply) - ValueOf(before, noReply), requests);
  EXPECT_EQ(ValueOf(after, count) - ValueOf(before, count), requests);
  EXPECT_EQ(ValueOf(after, infinite) - ValueOf(before, infinite), requests);
  // Nothing here takes half a second.
  EXPECT_EQ(ValueOf(after, fast) - ValueOf(before, fast), requests);
  EXPECT_GT(ValueOf(after, sum), ValueOf(before, sum));
  EXPECT_LT(ValueOf(after, sum) - ValueOf(before, sum), requests * 0.5);
}

}  // namespace
}  // namespace dorv::metrics
