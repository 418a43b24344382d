#pragma once

// The database on the loop: a unit's few PostgreSQL sessions (lanes), driven
// by the unit's loop without ever waiting on the network. A request sends a
// statement and is resumed, with its rows or its error, when the session's
// socket has the answer; meanwhile the loop serves other requests.
//
//   auto rows = co_await db->Query(kSql, serial, inicio, fim);  -> TResultSet, or throws
//   EDatabaseError
//
// What a pool does for every statement:
// - lanes: up to TDbSettings::connections sessions. Statements whose order
//   matters (TDbLane::Ordered) all go to the first session, which runs them in
//   the order they were sent. A statement of the ordinary kind goes to the least
//   busy session, the first one last among those equally busy; a session whose
//   oldest statement has waited longer than kStallAfter (a lock, a slow plan)
//   gets new ones only when no other can take them. What a session had in
//   flight when it stalled waits with it.
// - pipelining: each session keeps up to pipelineDepth statements in flight
//   (libpq's pipeline mode), each followed by a sync point of its own, so that
//   one that fails or is cancelled aborts no other.
// - deadline: a statement not answered within queryTimeout of the moment it was
//   asked for (waiting for a session included) fails with SQLSTATE 57014 and is
//   cancelled in the server; the session stays in use.
// - bound: at most maxWaiting statements wait for a session; beyond that the
//   newest fails at once with EDbQueueFull, and one line a second says how many.
// - a lost session is reset without waiting; each statement it had in flight is
//   sent once more on a session that works when it may be (resendable: a read,
//   or a write that changes nothing when repeated), otherwise it fails with the
//   connection's error. No statement is answered twice.
// - prepared statements: as TDBConnection does, a text is prepared on its
//   second use on each session (bounded cache), with the same fallbacks: a
//   server or pooler that does not keep named statements (26000, 42P05) turns
//   them off for that session, logged once; an outdated plan runs the text
//   unprepared once and forgets it.
//
// Threads: everything is called on the pool's loop. Two helper threads of the
// pool's own run what libpq can only do while blocking, one the name lookups
// and one the cancel requests (which a frozen server may hold); they hand their
// results back to the loop.

#include <libpq-fe.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/uDropCounter.h"
#include "base/uErrors.h"
#include "loop/uMainLoop.h"
#include "package/uDBConn.h"

namespace dorv {

// A SQL text translated once (":name" -> "$n"), what a handler keeps for each
// statement it runs, so that a request neither translates nor hashes the text.
class TSqlText {
 public:
  explicit TSqlText(std::string_view pSql);

  const std::string& text() const { return fSql.text; }
  // names()[i] is bound to $(i + 1), in order of first appearance.
  const std::vector<std::string>& names() const { return fSql.names; }
  size_t hash() const { return fHash; }

  // Values for the names, given by name in any order and letter case; a name
  // without a value, or one the text lacks, raises EDatabaseError naming it.
  std::vector<std::optional<std::string>> bind(
      std::initializer_list<std::pair<std::string_view, TParamValue>> pValues) const;

 private:
  TTranslatedSql fSql;
  size_t fHash;
};

// Too many statements were waiting for a session: this one was not sent.
// Its SQLSTATE is the pool's own (class 53, resources; no server sends it), so
// that the error keeps its kind when it is copied as an EDatabaseError.
struct EDbQueueFull : EDatabaseError {
  static constexpr const char* kSqlState = "53D01";
  EDbQueueFull() : EDatabaseError("uDBConn: fila de consultas cheia", kSqlState) {}
  static bool Is(const EDatabaseError& pError) { return pError.sqlState() == kSqlState; }
};

struct TDbSettings {
  static constexpr int kMaxConnections = 16;
  // "database.connections": sessions of a unit, 1 to kMaxConnections.
  int connections = 2;
  // "database.pipeline_depth": statements in flight on one session; 1: one at a time.
  int pipelineDepth = 16;
  // "database.query_timeout_ms": the deadline of a statement; 0: none.
  std::chrono::milliseconds queryTimeout{30000};
  // Statements that may wait for a session.
  size_t maxWaiting = 1000;
};

// Where a statement may run.
enum class TDbLane {
  Any,      // the least busy session
  Ordered,  // the first session, in the order sent
};

// One statement, as a request hands it to the pool.
struct TDbStatement {
  const TSqlText* sql = nullptr;
  std::shared_ptr<const TSqlText> ownedSql;  // keeps a text made for this statement alive
  std::vector<std::optional<std::string>> values;
  TDbLane lane = TDbLane::Any;
  // May be sent again when its session is lost (a read, or a write that changes
  // nothing when repeated).
  bool resendable = true;
  // Called once, on the loop: the rows, or the error.
  std::function<void(TResultSet, std::optional<EDatabaseError>)> done;
};

class TDbPool {
 public:
  using TLog = std::function<void(const std::string&)>;
  // A session whose oldest statement has waited this long counts as stalled.
  static constexpr std::chrono::milliseconds kStallAfter{50};
  // After a cancel, a session that still has not answered the cancelled
  // statement after this long (or twice the deadline, when longer) is reset.
  static constexpr std::chrono::milliseconds kCancelGrace{5000};
  // How long a session waits before trying again after a failed connection.
  static constexpr std::chrono::milliseconds kRetryAfter{1000};
  // A connection attempt that takes longer fails.
  static constexpr std::chrono::milliseconds kConnectTimeout{10000};

  // pLog receives the pool's lines (the service log by default).
  TDbPool(MainLoop& pLoop, TDBConnParams pParams, TDbSettings pSettings, TLog pLog = {});
  TDbPool(const TDbPool&) = delete;
  TDbPool& operator=(const TDbPool&) = delete;
  // Every statement still waiting or in flight fails (connection closed); the
  // helper threads are joined.
  ~TDbPool();

  // Starts connecting every session (they also connect on first demand).
  void Start();
  // Hands a statement over; its done runs later on the loop, or at once when it
  // fails before anything is sent (queue full, no text, a NUL in a value).
  void Submit(TDbStatement pStatement);

  // co_await Query(...): the rows, or the statement's EDatabaseError. Values are
  // bound in order of the names' first appearance in the text, each given as a
  // TParamValue takes it (text, number, date-time, nullptr for NULL):
  //   auto rows = co_await db->Query(kSql, serial, inicio, fim);
  // (No braced list inside a co_await: gcc 12 cannot compile it. Build a vector,
  // or TSqlText::bind, in a statement of its own and pass it.)
  class TAwaiter;
  template <class... A>
  TAwaiter Query(const TSqlText& pSql, A&&... pValues);
  // The same on the ordered lane: after every ordered statement sent before it.
  template <class... A>
  TAwaiter Ordered(const TSqlText& pSql, A&&... pValues);
  // Any lane and resend rule, with the values already bound.
  TAwaiter Statement(TDbLane pLane, bool pResendable, const TSqlText& pSql,
                     std::vector<std::optional<std::string>> pValues);
  // A text made at run time (translated here).
  TAwaiter Statement(TDbLane pLane, bool pResendable, std::string pSql,
                     std::vector<std::optional<std::string>> pValues);

  template <class... A>
  static std::vector<std::optional<std::string>> Values(A&&... pValues) {
    std::vector<std::optional<std::string>> values;
    values.reserve(sizeof...(A));
    (values.push_back(TParamValue(std::forward<A>(pValues)).text()), ...);
    return values;
  }

  // Statements sent and not yet answered, and those waiting for a session.
  size_t InFlight() const;
  size_t Waiting() const { return fWaiting.size(); }
  bool Idle() const { return InFlight() == 0 && Waiting() == 0; }
  // Some session is open.
  bool Connected() const;
  // Some session is open or on its way: a statement handed over now is sent
  // without failing first on a database known to be down.
  bool Available() const;
  const TDbSettings& Settings() const { return fSettings; }
  // Sessions open and the sum of their resets, for tests.
  int OpenSessions() const;
  uint64_t Resets() const { return fResets; }
  // The session (1-based) whose statements run pipelined; false once it fell
  // back to one at a time.
  bool Pipelined(int pSession) const;

 private:
  class TLane;
  class THelper;
  struct TWaiting {
    TDbStatement statement;
    std::chrono::steady_clock::time_point deadline;
    bool resent = false;             // sent again once after its session was lost
    bool resentAfterCancel = false;  // sent again once after a cancel meant for another
    bool unprepared = false;         // to be sent unprepared (a fallback)
  };
  friend class TLane;

  void Dispatch();
  TLane* LaneFor(const TDbStatement& pStatement);
  // The least busy open session with room, stalled or not as pStalled says; on
  // a tie the later session.
  TLane* LeastBusy(bool pStalled, std::chrono::steady_clock::time_point pNow);
  void Requeue(std::deque<TWaiting>& pStatements);
  // Connects sessions that may try again; with none open or on its way, fails
  // what waits with the last connection error.
  void Reconnect();
  void ConnectFailed(const EDatabaseError& pError);
  void EnsureTimer();
  // Deadlines, cancels, the drop line and sessions to bring back.
  void Tick();
  void Fail(TDbStatement& pStatement, const EDatabaseError& pError);
  void LogDrops();

  MainLoop& fLoop;
  TDBConnParams fParams;
  TDbSettings fSettings;
  TLog fLog;
  // Cleared first when the pool goes: an answer of a helper that comes later finds it.
  std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
  std::unique_ptr<THelper> fResolver;   // name lookups
  std::unique_ptr<THelper> fCanceller;  // cancel requests (a frozen server may hold one)
  std::vector<std::unique_ptr<TLane>> fLanes;
  std::deque<TWaiting> fWaiting;
  TDropCounter fDrops;
  EDatabaseError fLastConnectError{"could not connect to the database server", "08001", true};
  MainLoop::TTimerId fTimer = 0;
  uint64_t fResets = 0;
  bool fStarted = false;
  bool fDispatching = false;
  bool fDispatchAgain = false;
  bool fClosing = false;
};

class TDbPool::TAwaiter {
 public:
  TAwaiter(TDbPool& pPool, TDbStatement pStatement)
      : fPool(pPool), fStatement(std::move(pStatement)) {}
  TAwaiter(const TAwaiter&) = delete;
  TAwaiter& operator=(const TAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> pAwaiting);
  TResultSet await_resume();

 private:
  TDbPool& fPool;
  TDbStatement fStatement;
  std::coroutine_handle<> fAwaiting;
  bool fSuspended = false;
  bool fDone = false;
  TResultSet fRows;
  std::optional<EDatabaseError> fError;
};

template <class... A>
TDbPool::TAwaiter TDbPool::Query(const TSqlText& pSql, A&&... pValues) {
  return Statement(TDbLane::Any, true, pSql, Values(std::forward<A>(pValues)...));
}

template <class... A>
TDbPool::TAwaiter TDbPool::Ordered(const TSqlText& pSql, A&&... pValues) {
  return Statement(TDbLane::Ordered, true, pSql, Values(std::forward<A>(pValues)...));
}

}  // namespace dorv
