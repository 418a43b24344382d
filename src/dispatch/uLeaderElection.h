#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/uThread.h"
#include "package/uDBConn.h"

namespace dorv {

// How the leader's lock session connects and how often it is looked after.
struct TLeaderElectionSettings {
  // The lock session's address and login: the database's, or the "leader"
  // member's server and port (a direct address when a pooler stands in front).
  TDBConnParams db;
  // A follower tries the lock, and the leader checks its session, this often.
  std::chrono::milliseconds checkInterval{5000};
  // The leader's check fails when its session has not answered within this time.
  std::chrono::milliseconds checkTimeout{2000};
};

// Elects one leader among the service's processes that share one database:
// the process whose session holds a PostgreSQL advisory lock (kLockKey). The
// lock lives as long as the session, so a leader that dies, or whose machine
// vanishes, frees it when PostgreSQL notices: the session asks the server to
// probe an idle client after 5 s, every 2 s, 3 times, and to check a client
// that vanished during a query every 2 s (tcp_keepalives_*,
// client_connection_check_interval), so that takes about 11 s.
//
// The election runs on a thread of its own with a database session of its own
// (never the request units'). A follower tries the lock every check interval;
// the leader runs a trivial query on its session every check interval, and when
// the query fails or takes longer than the check timeout it closes the session
// and reports the loss at once, before it tries again. A session lock means
// nothing through a transaction pooler: the session must reach PostgreSQL, or a
// pool in session mode.
//
// A process may lead only while pMayLead says so (its first broker connection
// is up, or is being made at start): a follower does not try the lock
// otherwise, and a leader for which it has said no at kRefusedChecksToResign
// checks in a row (30 s by default: longer than a broker restart and the 5 s
// reconnect, through which the leader keeps its heartbeat cache) closes its
// session, so that a process cut off from the broker leaves the duties to one
// that can run them.
//
// pChanged is called on the election thread: true when this process became the
// leader, false when it stopped being one (never twice in a row with the same
// value). Each change is also logged with one line. Destruction closes the
// session (which frees the lock) without calling pChanged, and logs the end of
// a leadership it held.
//
// The first round runs in the constructor, on the caller's thread, so that the
// caller knows the outcome before it subscribes anything (Leading()).
class TLeaderElection final : public TThread {
 public:
  // "dorvreq1" in ASCII: the one lock of every process of the platform.
  static constexpr int64_t kLockKey = 0x646f727672657131;
  static constexpr int kRefusedChecksToResign = 6;
  using TChanged = std::function<void(bool pLeading)>;
  using TLog = std::function<void(const std::string& pLine)>;
  using TMayLead = std::function<bool()>;

  TLeaderElection(TLeaderElectionSettings pSettings, TMayLead pMayLead, TChanged pChanged,
                  TLog pLog);
  TLeaderElection(const TLeaderElection&) = delete;
  TLeaderElection& operator=(const TLeaderElection&) = delete;
  ~TLeaderElection() override;

  bool Leading() const { return fLeading.load(); }

 private:
  struct TSession;
  void Execute() override;
  // One round: connect when needed, then try the lock or check the session.
  void Round();
  void Lose(const std::string& pWhy);
  void LogOnce(const std::string& pLine);

  const TLeaderElectionSettings fSettings;
  const TMayLead fMayLead;
  const TChanged fChanged;
  const TLog fLog;
  std::unique_ptr<TSession> fSession;  // election thread only
  std::atomic<bool> fLeading{false};
  std::string fLastLine;   // election thread only: the last line of a repeated state
  int fRefusedChecks = 0;  // election thread only: checks in a row pMayLead said no to
};

}  // namespace dorv
