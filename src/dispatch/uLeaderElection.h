#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/uThread.h"
#include "package/uDBConn.h"

namespace dorv {

// How the leader's lock session connects and how often it is looked after.
struct TLeaderElectionSettings {
  // The lock session's address and login: the database's, or the "leader"
  // member's server and port (a direct address when a pooler stands in front).
  TDBConnParams db;
  // The leader checks its session this often.
  std::chrono::milliseconds checkInterval{5000};
  // The leader's check fails when its session has not answered within this time.
  std::chrono::milliseconds checkTimeout{2000};
  // The server ends the leader's session once it has been idle this long, so
  // that a leader that stops checking (frozen, its loop or machine stalled, cut
  // off) loses the lock in the server even when its kernel still answers. At
  // least three check intervals.
  std::chrono::milliseconds idleSessionTimeout{15000};
  // Unacknowledged data older than this ends the session's connection, on both
  // ends (tcp_user_timeout): a cut that lands while data is in flight is not
  // covered by keepalives, which Linux sends only on an idle connection.
  std::chrono::milliseconds tcpUserTimeout{10000};
  // A follower whose session could not be opened, or whose server is a
  // standby, tries again after this long.
  std::chrono::milliseconds retryInterval{5000};
};

// Elects one leader among the service's processes that share one database:
// the process whose session holds a PostgreSQL advisory lock (kLockKey). The
// lock lives as long as the session.
//
// A follower waits for the lock in the server (pg_advisory_lock, sent without
// blocking), so that it takes over as soon as the lock is free: within a round
// trip of a release, of a leader that dies, or of a session the server ends.
// The leader runs "select 1" on its session every check interval, whatever the
// state of its broker connections, and watches the session's socket between
// checks, so that a session the server ends (pg_terminate_backend, a restart)
// is seen at once; a check that fails or takes longer than the check timeout
// closes the session and reports the loss. The server ends the leader's
// session when it stops checking (idle_session_timeout), probes it while idle
// (TCP keepalives) and gives up on unacknowledged data (tcp_user_timeout), so
// a leader that vanishes, freezes or is cut off frees the lock within about
// 15 s. A session lock means nothing through a transaction pooler: the session
// must reach PostgreSQL, or a pool in session mode. The lock is taken only on a
// primary (pg_is_in_recovery() false); a standby is refused with a line.
//
// A process may lead only while pMayLead says so (its led broker connection
// works, or is being made): a follower does not wait for the lock otherwise,
// and a leader for which it has said no at kRefusedChecksToResign checks in a
// row closes its session, so that a process cut off from the broker leaves the
// duties to one that can run them. One good check starts the count again.
//
// pChanged is called on the election thread: true when this process became the
// leader, false when it stopped being one (never twice in a row with the same
// value). Each change is also logged with one line.
//
// Threads: the election runs on a thread of its own with a session of its own
// (never the request units'); the first round runs there too. CheckNow,
// Release and Leading may be called from any thread.
class TLeaderElection final : public TThread {
 public:
  // "dorvreq1" in ASCII: the one lock of every process of the platform.
  static constexpr int64_t kLockKey = 0x646f727672657131;
  static constexpr int kRefusedChecksToResign = 3;
  using TChanged = std::function<void(bool pLeading)>;
  using TLog = std::function<void(const std::string& pLine)>;
  using TMayLead = std::function<bool()>;
  // How many processes waited for the lock when it was released (-1: unknown).
  using TReleased = std::function<void(int pWaiters)>;

  TLeaderElection(TLeaderElectionSettings pSettings, TMayLead pMayLead, TChanged pChanged,
                  TLog pLog);
  TLeaderElection(const TLeaderElection&) = delete;
  TLeaderElection& operator=(const TLeaderElection&) = delete;
  // Closes the session (which frees the lock) without calling pChanged, and
  // logs the end of a leadership it held.
  ~TLeaderElection() override;

  bool Leading() const { return fLeading.load(); }
  // Checks the leader's session at once (its led connection was lost, say).
  void CheckNow();
  // A planned stop: a leader counts the processes waiting for the lock, frees
  // it and reports the count to pDone (on the election thread); a follower
  // stops waiting and reports 0. The election tries for the lock no more.
  void Release(TReleased pDone);

 private:
  struct TSession;
  enum class TWake { Time, Socket, Request };

  void Execute() override;
  void TerminatedSet() override;
  void FollowerRound();
  void LeaderRound();
  bool OpenSession();
  // Waits until pUntil, the end, with pRequests a request (a check while
  // leading, a release), or with pSocket the session's socket ready for
  // pEvents (poll's bits).
  TWake Wait(std::chrono::steady_clock::time_point pUntil, bool pSocket, short pEvents = 0x001,
             bool pRequests = true);
  bool ReleaseRequested();
  void DoRelease();
  void Lose(const std::string& pWhy);
  void LogOnce(const std::string& pLine);

  const TLeaderElectionSettings fSettings;
  const TMayLead fMayLead;
  const TChanged fChanged;
  const TLog fLog;
  std::unique_ptr<TSession> fSession;  // election thread only
  std::atomic<bool> fLeading{false};
  // Requests from other threads; fWake (an eventfd) wakes the thread's waits.
  std::mutex fLock;
  bool fCheckRequested = false;
  TReleased fReleaseRequested;
  bool fReleased = false;  // election thread only: stopped for good
  int fWake = -1;
  std::string fLastLine;   // election thread only: the last line of a repeated state
  int fRefusedChecks = 0;  // election thread only: checks in a row pMayLead said no to
};

}  // namespace dorv
