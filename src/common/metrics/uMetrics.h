#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The process's metrics, served in the Prometheus text format by the process
// itself. The layers count through these free functions; only uMetrics.cpp
// knows the library. One registry per process: every request unit, worker and
// connection of the process adds to the same series.
//
// Until the first Start every call does nothing (a few loads of one pointer).
// From then on the process counts, also after Stop, which only closes the page:
// a later start serves the counts of the whole process life, as a Prometheus
// counter must.
//
// Label values come from fixed sets (the enumerations below, the SQLSTATE
// classes of SqlStateClass), never from a topic, a payload or a serial, so no
// client can add series.
//
// Threads: every function may be called from any thread.
namespace dorv::metrics {

// What a request asked for, from its topic.
enum class TRequestKind {
  GetResumo,
  GetConsolidado,
  GetPrograma,
  GetAlarme,
  LastValues,
  Pulses,
  IsAlive,
  Update,
  Events
};
inline constexpr TRequestKind kAllRequestKinds[] = {
    TRequestKind::GetResumo, TRequestKind::GetConsolidado, TRequestKind::GetPrograma,
    TRequestKind::GetAlarme, TRequestKind::LastValues,     TRequestKind::Pulses,
    TRequestKind::IsAlive,   TRequestKind::Update,         TRequestKind::Events};

enum class TRequestOutcome { Answered, NoReply, Error };
inline constexpr TRequestOutcome kAllRequestOutcomes[] = {
    TRequestOutcome::Answered, TRequestOutcome::NoReply, TRequestOutcome::Error};

// The kind of a received topic, from its last level ("GETRESUMO", "ISALIVE",
// "UPDATE"; "GET" is LAST_VALUES under a "LAST_VALUES" level, the pulse totals
// otherwise). Every other topic (heartbeats, reports, tokens, the companion
// switch) is one of the device and platform events.
TRequestKind RequestKindOfTopic(std::string_view pTopic);
// The label value: "GETRESUMO", ..., "LAST_VALUES", "pulses", "ISALIVE", "update", "events".
const char* RequestKindName(TRequestKind pKind);
// "answered", "no_reply", "error".
const char* RequestOutcomeName(TRequestOutcome pOutcome);

// The bucket of dorv_request_duration_seconds that a request of pSeconds counts in, from 0:
// the first whose upper bound (0.0005, 0.001, 0.0025, ..., 5, 15 s) is at least pSeconds,
// 14 (+Inf) beyond 15 s.
std::size_t RequestDurationBucket(double pSeconds);

// The class of a SQLSTATE (its first two characters) when it is one of the
// classes the service tells apart ("08" connection, "22" data, "23"
// constraint, "25" transaction state, "26" statement name, "28"
// authorization, "40" rollback, "42" syntax or access, "53" resources, "54"
// limits, "55" object state, "57" operator intervention, "58" system, "XX"
// internal), otherwise "other" (also for a missing or malformed state).
std::string_view SqlStateClass(std::string_view pSqlState);

// Serves the page at http://<pAddress>:<pPort>/metrics (a bracketed form is
// used for an IPv6 address) and begins counting; pVersion is the label of the
// build information. Throws std::runtime_error when the address cannot be
// bound. A page already served at that address is kept (false); one served
// elsewhere is closed first. True when a page was opened.
bool Start(const std::string& pAddress, int pPort, const std::string& pVersion);
// Closes the page; counting goes on (see above).
void Stop();
// Whether the process counts (a Start happened).
bool Counting();
// The page as a scrape would read it (empty before the first Start).
std::string Page();

// ---- requests

// A request being handled on the calling thread: RequestReceived begins it,
// RequestHandled ends it with its outcome (answered when something was
// published on this thread since it began, no reply otherwise) unless a
// handler deferred it. Nothing when not counting.
void RequestReceived(TRequestKind pKind);
void RequestHandled(bool pFailed);
// A request whose answer comes later (after an API call). The handler takes it
// from the thread while it handles it, and ends it when the answer is known;
// ending it twice, or one taken outside any request, counts nothing.
class TDeferredRequest {
 public:
  TDeferredRequest() = default;
  void Finish(TRequestOutcome pOutcome);

 private:
  friend TDeferredRequest DeferRequest();
  bool fActive = false;
  TRequestKind fKind = TRequestKind::Events;
  std::chrono::steady_clock::time_point fStart;
};
TDeferredRequest DeferRequest();

// ---- database
void DbQuery();
void DbError(std::string_view pSqlState);
void DbReconnect();
void DbPreparedReuse();
// A statement turned away because too many waited for a session.
void DbStatementDropped();

// ---- broker (every connection of the process)
// A connection's status changed from or to connected; pLost: it was lost
// (not ended by the service).
void BrokerConnected();
void BrokerDisconnected(bool pLost);
void MessageIn();
// A publish written to a connection (on the thread that drives it).
void MessageOut();
// How many publishes the calling thread has written (counted also when not counting).
uint64_t MessagesWrittenHere();

// ---- heartbeats
void DevicesWatched(std::size_t pCount);
void PowerOffReport();
void HeartBeatPass(std::chrono::steady_clock::duration pLength);

// ---- error reports
void ErrorReportQueued();
void ErrorReportWritten();
// pQueueFull: the queue was full; otherwise the write failed.
void ErrorReportDropped(bool pQueueFull);

// ---- pulses API
void ApiCall(bool pFailed, std::chrono::steady_clock::duration pLength);

// ---- process
void SetLeading(bool pLeading);
void UnitUp();
void UnitDown();

}  // namespace dorv::metrics
