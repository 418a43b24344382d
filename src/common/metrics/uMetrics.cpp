/*
 * Keeps the process's Prometheus series and serves them on an HTTP page. The series are built
 * once, at the first Start, in one TMetrics whose address is published through gMetrics. Every
 * counting function first checks On() and does nothing until then. Request durations are not
 * observed directly: Record adds them to per-kind atomic bucket counts, and fold moves those into
 * the histograms just before each collection, whether by the exposer through TFoldingCollectable
 * or by Page. Thread-local state holds the request each thread is handling and the publishes it
 * wrote, so RequestHandled can tell an answered request from one with no reply; DeferRequest hands
 * that timing to a TDeferredRequest that records later.
 */
#include "metrics/uMetrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace dorv::metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// Record indexes the per-kind arrays with static_cast<size_t>(kind), while the constructor fills
// them by position in kAllRequestKinds, so each enum value must equal its position there; the same
// holds for outcomes.
constexpr size_t kKinds = std::size(kAllRequestKinds);
constexpr size_t kOutcomes = std::size(kAllRequestOutcomes);

// The classes SqlStateClass tells apart, and "other" last.
constexpr std::array<std::string_view, 15> kSqlClasses = {
    "08", "22", "23", "25", "26", "28", "40", "42", "53", "54", "55", "57", "58", "XX", "other"};

// Converts a steady-clock duration to fractional seconds, for example 1500 microseconds to 0.0015.
double Seconds(std::chrono::steady_clock::duration pLength) {
  return std::chrono::duration<double>(pLength).count();
}

// Upper bounds of dorv_request_duration_seconds, in seconds.
constexpr std::array<double, 14> kRequestBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,    0.25,  0.5,    1,     2.5,  5,     15};

// One kind's request durations not yet handed to its histogram. prometheus-cpp's
// Histogram::Observe takes the histogram's mutex, and every request loop of the process
// would take it on every request; here a request costs two atomic additions, and the
// collection of the page folds the counts into the histogram, which shows them as before.
struct TPendingDurations {
  // Fifteen slots: one per bound, then +Inf. For example, 0.003 s lands in slot 3 (bound 0.005)
  // and 20 s lands in slot 14.
  std::array<std::atomic<uint64_t>, kRequestBuckets.size() + 1> counts{};  // the last: +Inf
  std::atomic<double> sum{0.0};
};

// Every series of the process, made at the first Start with every label value
// of its fixed set, so that a scrape shows zeros rather than nothing.
struct TMetrics {
  // Declared first, so it already exists when the reference members below are initialised from
  // *registry; the series it creates live as long as it does.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  // Pointers into series owned by the registry's families, filled in the constructor body for
  // every kind and outcome.
  std::array<std::array<Counter*, kOutcomes>, kKinds> requests{};
  std::array<Histogram*, kKinds> requestSeconds{};
  Counter& dbQueries;
  std::array<Counter*, kSqlClasses.size()> dbErrors{};
  Counter& dbReconnects;
  Counter& dbPreparedReuses;
  Counter& dbDropped;
  Gauge& brokerConnected;
  Counter& brokerConnects;
  Counter& brokerLosses;
  Counter& messagesIn;
  Counter& messagesOut;
  Gauge& devicesWatched;
  Counter& powerOffReports;
  Histogram& heartbeatPass;
  Counter& errorReportsQueued;
  Counter& errorReportsWritten;
  // Declared before the two counters that follow, because their initialisers add labelled series
  // to this family.
  prometheus::Family<Counter>& errorReportsDropped;
  Counter& errorReportsQueueFull;
  Counter& errorReportsWriteFailed;
  Counter& apiCalls;
  Counter& apiErrors;
  Histogram& apiSeconds;
  Gauge& leading;
  Gauge& unitsUp;
  prometheus::Family<Gauge>& buildInfo;
  // Written by any request thread through Record and emptied by fold; it is only ever touched
  // through atomics.
  std::array<TPendingDurations, kKinds> pendingSeconds;

  // Registers a family with no labels and returns its single series.
  static Counter& counter(prometheus::Registry& pRegistry, const char* pName, const char* pHelp) {
    return BuildCounter().Name(pName).Help(pHelp).Register(pRegistry).Add({});
  }
  static Gauge& gauge(prometheus::Registry& pRegistry, const char* pName, const char* pHelp) {
    return BuildGauge().Name(pName).Help(pHelp).Register(pRegistry).Add({});
  }

  // Creates every series up front, each with its full set of label values.
  TMetrics()
      : dbQueries(counter(*registry, "dorv_db_queries_total",
                          "Statements sent to PostgreSQL, by every connection of the process.")),
        dbReconnects(counter(*registry, "dorv_db_reconnects_total",
                             "Database sessions found broken and reset.")),
        dbPreparedReuses(
            counter(*registry, "dorv_db_prepared_reuses_total",
                    "Statements run from a statement already prepared on the session.")),
        dbDropped(counter(*registry, "dorv_db_statements_dropped_total",
                          "Statements not sent because too many waited for a session.")),
        brokerConnected(gauge(*registry, "dorv_broker_connections_up",
                              "Broker connections of the process that are up now.")),
        brokerConnects(counter(*registry, "dorv_broker_connects_total",
                               "Broker connections made (CONNACK accepted).")),
        brokerLosses(counter(*registry, "dorv_broker_connection_losses_total",
                             "Broker connections lost (not ended by the service).")),
        messagesIn(counter(*registry, "dorv_mqtt_messages_received_total",
                           "PUBLISH messages received from the broker.")),
        messagesOut(counter(*registry, "dorv_mqtt_messages_sent_total",
                            "PUBLISH messages written to the broker.")),
        devicesWatched(gauge(*registry, "dorv_heartbeat_devices_watched",
                             "Devices in the heartbeat cache at the last pass.")),
        powerOffReports(counter(*registry, "dorv_power_off_reports_total",
                                "Silent devices reported powered off.")),
        heartbeatPass(BuildHistogram()
                          .Name("dorv_heartbeat_pass_seconds")
                          .Help("Length of each pass over the heartbeat cache.")
                          .Register(*registry)
                          .Add({}, Histogram::BucketBoundaries{0.001, 0.01, 0.1, 1, 10, 60})),
        errorReportsQueued(counter(*registry, "dorv_error_reports_queued_total",
                                   "Device error reports queued for the database.")),
        errorReportsWritten(counter(*registry, "dorv_error_reports_written_total",
                                    "Device error reports written to the database.")),
        errorReportsDropped(
            BuildCounter()
                .Name("dorv_error_reports_dropped_total")
                .Help("Device error reports not stored: the queue was full, or the write failed.")
                .Register(*registry)),
        errorReportsQueueFull(errorReportsDropped.Add({{"reason", "queue_full"}})),
        errorReportsWriteFailed(errorReportsDropped.Add({{"reason", "write_failed"}})),
        apiCalls(counter(*registry, "dorv_pulses_api_calls_total",
                         "Calls to the web platform's pulse totals API that ended.")),
        apiErrors(counter(*registry, "dorv_pulses_api_errors_total",
                          "Calls to the pulse totals API that failed or had a status "
                          "other than 2xx.")),
        apiSeconds(
            BuildHistogram()
                .Name("dorv_pulses_api_duration_seconds")
                .Help("Length of each call to the pulse totals API.")
                .Register(*registry)
                .Add({}, Histogram::BucketBoundaries{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 15})),
        leading(gauge(*registry, "dorv_leader",
                      "1 while this process runs the once-per-platform duties, else 0.")),
        unitsUp(gauge(*registry, "dorv_request_units_up",
                      "Request units of the process whose broker connection is up and "
                      "subscribed.")),
        buildInfo(BuildGauge()
                      .Name("dorv_build_info")
                      .Help("Always 1; the label carries the version of the build.")
                      .Register(*registry)) {
    auto& requestFamily = BuildCounter()
                              .Name("dorv_requests_total")
                              .Help("Requests and events received, by kind and outcome.")
                              .Register(*registry);
    auto& durationFamily = BuildHistogram()
                               .Name("dorv_request_duration_seconds")
                               .Help("Time from the receipt of a request to its outcome.")
                               .Register(*registry);
    // The same 14 bounds are used for every kind's histogram, and RequestDurationBucket uses them
    // too, so pending slots and histogram buckets line up.
    const Histogram::BucketBoundaries buckets(kRequestBuckets.begin(), kRequestBuckets.end());
    for (size_t k = 0; k < kKinds; ++k) {
      const char* kind = RequestKindName(kAllRequestKinds[k]);
      for (size_t o = 0; o < kOutcomes; ++o)
        requests[k][o] = &requestFamily.Add(
            {{"kind", kind}, {"outcome", RequestOutcomeName(kAllRequestOutcomes[o])}});
      // One duration histogram per kind, with no outcome label.
      requestSeconds[k] = &durationFamily.Add({{"kind", kind}}, buckets);
    }
    auto& errorFamily = BuildCounter()
                            .Name("dorv_db_errors_total")
                            .Help("Failed statements, by SQLSTATE class.")
                            .Register(*registry);
    // Fifteen series, including "other", so SqlStateClass's answer always has a counter.
    for (size_t i = 0; i < kSqlClasses.size(); ++i)
      dbErrors[i] = &errorFamily.Add({{"sqlstate_class", std::string(kSqlClasses[i])}});
  }

  // Hands the pending request durations to their histograms; before every collection. An
  // observation made meanwhile may show its count in this collection and its time in the
  // next, never lost nor counted twice.
  void fold() {
    // Reused for every kind; its length of bounds plus one matches the bucket increments
    // ObserveMultiple takes.
    std::vector<double> increments(kRequestBuckets.size() + 1);
    for (size_t k = 0; k < kKinds; ++k) {
      TPendingDurations& pending = pendingSeconds[k];
      bool any = false;
      for (size_t b = 0; b < increments.size(); ++b) {
        // The exchange to zero takes each pending count exactly once, even while other threads
        // keep adding.
        const uint64_t count = pending.counts[b].exchange(0, std::memory_order_relaxed);
        increments[b] = static_cast<double>(count);
        any = any || count != 0;
      }
      const double sum = pending.sum.exchange(0.0, std::memory_order_relaxed);
      // Kinds with nothing pending are skipped, so their histograms are left untouched.
      if (any || sum > 0) requestSeconds[k]->ObserveMultiple(increments, sum);
    }
  }
};

// What the page's exposer collects: the registry, once the pending durations are in.
class TFoldingCollectable : public prometheus::Collectable {
 public:
  explicit TFoldingCollectable(TMetrics& pMetrics) : fMetrics(pMetrics) {}
  // Collect is const, but fMetrics is a reference, so the fold still changes the shared pending
  // counts.
  std::vector<prometheus::MetricFamily> Collect() const override {
    fMetrics.fold();
    return fMetrics.registry->Collect();
  }

 private:
  TMetrics& fMetrics;
};

// Made at the first Start and kept for the rest of the process, so that a
// thread counting while the page closes never finds it gone.
std::atomic<TMetrics*> gMetrics{nullptr};
std::mutex gStartLock;  // guards the two below
std::unique_ptr<TMetrics> gOwned;
std::shared_ptr<TFoldingCollectable> gCollectable;  // of gOwned
std::unique_ptr<prometheus::Exposer> gExposer;
// Compared by Start to tell a retry on the same address from a move to a new one.
std::string gServedAt;  // "host:port" of gExposer

// The acquire load pairs with the release store in Start, so a thread that sees the pointer also
// sees a fully built TMetrics.
TMetrics* On() { return gMetrics.load(std::memory_order_acquire); }

// What the calling thread handles now, and the publishes it wrote.
struct TThreadRequest {
  // Set by RequestReceived and cleared by RequestHandled; while it is false, RequestHandled and
  // DeferRequest do nothing.
  bool active = false;
  // Set by DeferRequest, so that a successful RequestHandled leaves the record to the
  // TDeferredRequest.
  bool deferred = false;
  TRequestKind kind = TRequestKind::Events;
  std::chrono::steady_clock::time_point start;
  // tMessagesOut at receipt; any difference at RequestHandled means this thread published during
  // the request.
  uint64_t outAtStart = 0;
};
// A thread tracks one request at a time, and a second RequestReceived overwrites the first.
thread_local TThreadRequest tRequest;
// Advanced by MessageOut even before Start, because it only serves as a per-thread baseline.
thread_local uint64_t tMessagesOut = 0;

// Counts the outcome at once; the duration waits in the pending slots until the next fold.
void Record(TMetrics& pMetrics, TRequestKind pKind, TRequestOutcome pOutcome,
            std::chrono::steady_clock::time_point pStart) {
  const auto k = static_cast<size_t>(pKind);
  pMetrics.requests[k][static_cast<size_t>(pOutcome)]->Increment();
  const double seconds = Seconds(std::chrono::steady_clock::now() - pStart);
  TPendingDurations& pending = pMetrics.pendingSeconds[k];
  pending.counts[RequestDurationBucket(seconds)].fetch_add(1, std::memory_order_relaxed);
  pending.sum.fetch_add(seconds, std::memory_order_relaxed);
}

}  // namespace

// For "/IoT/X/LAST_VALUES/GET", last is "GET", rest ends in "/LAST_VALUES" and there are 4
// slashes, which gives LastValues. "/IoT/X/GET" gives Pulses, and a topic with no slash is matched
// whole.
TRequestKind RequestKindOfTopic(std::string_view pTopic) {
  const size_t slash = pTopic.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? pTopic : pTopic.substr(slash + 1);
  if (last == "GET") {
    // "/IoT/<serial>/LAST_VALUES/GET"; "/IoT/<serial>/GET" has a level fewer.
    const std::string_view rest =
        slash == std::string_view::npos ? std::string_view() : pTopic.substr(0, slash);
    // The level count keeps a short topic such as "LAST_VALUES/GET", which has one slash, counted
    // as Pulses.
    const size_t levels = static_cast<size_t>(std::count(pTopic.begin(), pTopic.end(), '/'));
    return rest.ends_with("/LAST_VALUES") && levels >= 4 ? TRequestKind::LastValues
                                                         : TRequestKind::Pulses;
  }
  if (last == "GETRESUMO") return TRequestKind::GetResumo;
  if (last == "GETCONSOLIDADO") return TRequestKind::GetConsolidado;
  if (last == "GETPROGRAMA") return TRequestKind::GetPrograma;
  if (last == "GETALARME") return TRequestKind::GetAlarme;
  if (last == "ISALIVE") return TRequestKind::IsAlive;
  if (last == "UPDATE") return TRequestKind::Update;
  // Any last level not named above counts as an event.
  return TRequestKind::Events;
}

// Gives the kind label; the return after the switch covers values outside the enum.
const char* RequestKindName(TRequestKind pKind) {
  switch (pKind) {
    case TRequestKind::GetResumo:
      return "GETRESUMO";
    case TRequestKind::GetConsolidado:
      return "GETCONSOLIDADO";
    case TRequestKind::GetPrograma:
      return "GETPROGRAMA";
    case TRequestKind::GetAlarme:
      return "GETALARME";
    case TRequestKind::LastValues:
      return "LAST_VALUES";
    case TRequestKind::Pulses:
      return "pulses";
    case TRequestKind::IsAlive:
      return "ISALIVE";
    case TRequestKind::Update:
      return "update";
    case TRequestKind::Events:
      return "events";
  }
  return "events";
}

// Gives the outcome label, falling back to "error" for values outside the enum.
const char* RequestOutcomeName(TRequestOutcome pOutcome) {
  switch (pOutcome) {
    case TRequestOutcome::Answered:
      return "answered";
    case TRequestOutcome::NoReply:
      return "no_reply";
    case TRequestOutcome::Error:
      return "error";
  }
  return "error";
}

// lower_bound puts a value equal to a bound into that bound's bucket: 0.001 goes to slot 1, and
// anything above 15 goes to slot 14 (+Inf).
size_t RequestDurationBucket(double pSeconds) {
  // As prometheus-cpp's Histogram::Observe places a value.
  return static_cast<size_t>(
      std::lower_bound(kRequestBuckets.begin(), kRequestBuckets.end(), pSeconds) -
      kRequestBuckets.begin());
}

// "23505" gives "23" and "40P01" gives "40"; a code that is not five characters long, or whose
// class is unlisted, gives "other". The view returned points into the static table.
std::string_view SqlStateClass(std::string_view pSqlState) {
  if (pSqlState.size() == 5) {
    const std::string_view cls = pSqlState.substr(0, 2);
    // The i + 1 bound leaves "other" out of the search.
    for (size_t i = 0; i + 1 < kSqlClasses.size(); ++i)
      if (kSqlClasses[i] == cls) return kSqlClasses[i];
  }
  return kSqlClasses.back();
}

// Returns false, changing nothing, when already serving at the same host and port. Otherwise it
// closes any old page and opens a new one. Throws runtime_error when it cannot listen.
bool Start(const std::string& pAddress, int pPort, const std::string& pVersion) {
  std::lock_guard<std::mutex> guard(gStartLock);
  // An IPv6 literal is bracketed: "::1" with port 9100 becomes "[::1]:9100".
  const std::string host =
      pAddress.find(':') == std::string::npos ? pAddress : "[" + pAddress + "]";
  const std::string where = host + ":" + std::to_string(pPort);
  // A start retried while the database is away, say, keeps the page it already serves there.
  if (gExposer && gServedAt == where) return false;
  // The old page is closed before the new one binds; should the bind fail, gExposer stays empty
  // and gServedAt stays cleared, so a later Start tries again.
  gExposer.reset();
  gServedAt.clear();
  // TMetrics is built only once; later Starts reuse it, so the counts carry across restarts of the
  // page.
  if (!gOwned) {
    gOwned = std::make_unique<TMetrics>();
    gCollectable = std::make_shared<TFoldingCollectable>(*gOwned);
    gMetrics.store(gOwned.get(), std::memory_order_release);
  }
  // Adding the same labels again returns the existing series.
  gOwned->buildInfo.Add({{"version", pVersion}}).Set(1);
  try {
    // The second argument is the exposer's number of server threads.
    gExposer = std::make_unique<prometheus::Exposer>(where, 2);
  } catch (const std::exception& e) {
    throw std::runtime_error("metrics: cannot listen on " + where + ": " + e.what());
  }
  gExposer->RegisterCollectable(gCollectable);
  gServedAt = where;
  return true;
}

// Closes only the page: the series stay, and counting goes on, because gMetrics is left set.
void Stop() {
  std::lock_guard<std::mutex> guard(gStartLock);
  gExposer.reset();
  gServedAt.clear();
}

bool Counting() { return On() != nullptr; }

// Returns the text exposition format, or an empty string before the first Start; it folds first,
// so recent durations show.
std::string Page() {
  TMetrics* m = On();
  if (!m) return {};
  m->fold();
  return prometheus::TextSerializer().Serialize(m->registry->Collect());
}

// Snapshots the kind, the time and this thread's publish count; it does nothing before Start.
void RequestReceived(TRequestKind pKind) {
  if (!On()) return;
  tRequest = {true, false, pKind, std::chrono::steady_clock::now(), tMessagesOut};
}

void RequestHandled(bool pFailed) {
  TMetrics* m = On();
  if (!m || !tRequest.active) return;
  tRequest.active = false;
  if (tRequest.deferred && !pFailed) return;
  // A failure gives Error; otherwise, had this thread written a publish since receipt, Answered,
  // else NoReply.
  const TRequestOutcome outcome = pFailed                               ? TRequestOutcome::Error
                                  : tMessagesOut != tRequest.outAtStart ? TRequestOutcome::Answered
                                                                        : TRequestOutcome::NoReply;
  Record(*m, tRequest.kind, outcome, tRequest.start);
}

// Returns an inactive handle when no request is active or it was already deferred, so only one
// handle per request records.
TDeferredRequest DeferRequest() {
  TDeferredRequest request;
  if (!On() || !tRequest.active || tRequest.deferred) return request;
  tRequest.deferred = true;
  request.fActive = true;
  request.fKind = tRequest.kind;
  request.fStart = tRequest.start;
  return request;
}

// Records once; later calls, and calls on an inactive handle, do nothing.
void TDeferredRequest::Finish(TRequestOutcome pOutcome) {
  TMetrics* m = On();
  if (!m || !fActive) return;
  fActive = false;
  Record(*m, fKind, pOutcome, fStart);
}

void DbQuery() {
  if (TMetrics* m = On()) m->dbQueries.Increment();
}

void DbError(std::string_view pSqlState) {
  TMetrics* m = On();
  if (!m) return;
  const std::string_view cls = SqlStateClass(pSqlState);
  // cls is always one of the table's entries, so exactly one counter moves.
  for (size_t i = 0; i < kSqlClasses.size(); ++i)
    if (kSqlClasses[i] == cls) m->dbErrors[i]->Increment();
}

void DbReconnect() {
  if (TMetrics* m = On()) m->dbReconnects.Increment();
}

void DbPreparedReuse() {
  if (TMetrics* m = On()) m->dbPreparedReuses.Increment();
}

void DbStatementDropped() {
  if (TMetrics* m = On()) m->dbDropped.Increment();
}

// The gauge holds connections up now: raised here and lowered by BrokerDisconnected, so the two
// calls must pair.
void BrokerConnected() {
  if (TMetrics* m = On()) {
    m->brokerConnects.Increment();
    m->brokerConnected.Increment();
  }
}

void BrokerDisconnected(bool pLost) {
  if (TMetrics* m = On()) {
    m->brokerConnected.Decrement();
    if (pLost) m->brokerLosses.Increment();
  }
}

void MessageIn() {
  if (TMetrics* m = On()) m->messagesIn.Increment();
}

void MessageOut() {
  ++tMessagesOut;
  if (TMetrics* m = On()) m->messagesOut.Increment();
}

// This thread's publish count, including any made before Start.
uint64_t MessagesWrittenHere() { return tMessagesOut; }

void DevicesWatched(std::size_t pCount) {
  if (TMetrics* m = On()) m->devicesWatched.Set(static_cast<double>(pCount));
}

void PowerOffReport() {
  if (TMetrics* m = On()) m->powerOffReports.Increment();
}

void HeartBeatPass(std::chrono::steady_clock::duration pLength) {
  if (TMetrics* m = On()) m->heartbeatPass.Observe(Seconds(pLength));
}

void ErrorReportQueued() {
  if (TMetrics* m = On()) m->errorReportsQueued.Increment();
}

void ErrorReportWritten() {
  if (TMetrics* m = On()) m->errorReportsWritten.Increment();
}

// Chooses the labelled series of the single dropped-reports family.
void ErrorReportDropped(bool pQueueFull) {
  if (TMetrics* m = On())
    (pQueueFull ? m->errorReportsQueueFull : m->errorReportsWriteFailed).Increment();
}

// Each call counts once, counts as an error when pFailed is set, and observes its length directly
// in the API histogram.
void ApiCall(bool pFailed, std::chrono::steady_clock::duration pLength) {
  TMetrics* m = On();
  if (!m) return;
  m->apiCalls.Increment();
  if (pFailed) m->apiErrors.Increment();
  m->apiSeconds.Observe(Seconds(pLength));
}

void SetLeading(bool pLeading) {
  if (TMetrics* m = On()) m->leading.Set(pLeading ? 1 : 0);
}

// Raised here and lowered by UnitDown, so the two calls must pair for the gauge to stay true.
void UnitUp() {
  if (TMetrics* m = On()) m->unitsUp.Increment();
}

void UnitDown() {
  if (TMetrics* m = On()) m->unitsUp.Decrement();
}

}  // namespace dorv::metrics
