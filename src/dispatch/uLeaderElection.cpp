#include "dispatch/uLeaderElection.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace dorv {

namespace {

using TClock = std::chrono::steady_clock;

const std::string kLine = "uMekRequisicoes: [Liderança] ";

// libpq's text of the last error, on one line.
std::string ErrorOf(const PGconn* pConn) {
  std::string text = pConn ? PQerrorMessage(pConn) : "out of memory";
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "connection failed" : text;
}

std::string AddressOf(const TDBConnParams& p) { return p.server + ":" + std::to_string(p.port); }

std::string LockArgument() { return std::to_string(TLeaderElection::kLockKey); }

}  // namespace

// The lock session: a libpq connection driven without blocking, so that every
// wait is bounded and a request (a check, a release, the end) is seen at once.
struct TLeaderElection::TSession {
  struct TFinish {
    void operator()(PGconn* p) const { PQfinish(p); }
  };
  std::unique_ptr<PGconn, TFinish> conn;
  TLeaderElection& owner;

  explicit TSession(TLeaderElection& pOwner) : owner(pOwner) {}

  // Waits until the socket is ready for pEvents, pDeadline passes or the
  // election ends (false for the last two). A check or a release asked for
  // meanwhile waits for the statement's answer: ending the wait early would
  // read as a session that does not answer.
  bool WaitSocket(short pEvents, TClock::time_point pDeadline) {
    return owner.Wait(pDeadline, true, pEvents, false) == TWake::Socket;
  }

  // Opens the session within pTimeout; the error text when it could not.
  std::optional<std::string> Open(const TLeaderElectionSettings& s,
                                  std::chrono::milliseconds pTimeout) {
    const TDBConnParams& p = s.db;
    const std::string port = std::to_string(p.port);
    const std::string userTimeout = std::to_string(s.tcpUserTimeout.count());
    // Values go one by one, so nothing in them is read as connection syntax.
    pg::TConnectKeywords k;
    k.pairs = {{"host", p.server},
               {"port", port},
               {"user", p.userName},
               {"password", p.password},
               {"dbname", p.database},
               {"application_name", "DorvRequisicoes leader"},
               {"keepalives", "1"},
               {"keepalives_idle", "5"},
               {"keepalives_interval", "2"},
               {"keepalives_count", "3"},
               {"tcp_user_timeout", userTimeout}};
    // The lock session is a session of the same database: its TLS is the database's.
    pg::AddTlsKeywords(k.pairs, p);
    conn.reset(PQconnectStartParams(k.Keys().data(), k.Values().data(), 0));
    if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return Fail();
    const auto deadline = TClock::now() + pTimeout;
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
      if (state == PGRES_POLLING_OK) break;
      if (state == PGRES_POLLING_FAILED) return Fail();
      if (!WaitSocket(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
        conn.reset();
        return std::string("no answer within ") + std::to_string(pTimeout.count()) + " ms";
      }
      state = PQconnectPoll(conn.get());
    }
    if (PQsetnonblocking(conn.get(), 1) != 0) return Fail();
    // The server probes this client when idle and during a query, and gives up
    // on data it cannot deliver, so that a vanished leader frees the lock within
    // about 11 s. Older servers lack the last two settings; the probes still
    // work there.
    const std::string sql =
        "set tcp_keepalives_idle = 5; set tcp_keepalives_interval = 2; "
        "set tcp_keepalives_count = 3; set tcp_user_timeout = " +
        userTimeout + "; set client_connection_check_interval = 2000";
    const TAnswer answer = Query(sql.c_str(), pTimeout);
    if (!conn) return answer.error;
    return std::nullopt;
  }

  std::optional<std::string> Fail() {
    std::string error = ErrorOf(conn.get());
    conn.reset();
    return error;
  }

  struct TAnswer {
    std::optional<std::string> value;  // the first field of the first row of the last result
    std::string error;                 // set when the statement failed
    bool timedOut = false;             // no answer in time, or a request came first
  };

  bool Send(const char* pSql) {
    if (!PQsendQuery(conn.get(), pSql)) return false;
    return PQflush(conn.get()) != -1;
  }

  // Waits for the answer to what was sent until pDeadline. A session that
  // fails is closed (conn becomes null); one that does not answer in time is
  // left as it is, its statement still running.
  TAnswer Receive(TClock::time_point pDeadline) {
    TAnswer answer;
    while (PQflush(conn.get()) == 1) {
      if (!WaitSocket(POLLOUT, pDeadline)) {
        answer.timedOut = true;
        return answer;
      }
    }
    bool failed = false;
    // Each result is taken only once libpq has all of it, so that no call blocks.
    for (;;) {
      while (PQisBusy(conn.get())) {
        if (!WaitSocket(POLLIN, pDeadline)) {
          answer.timedOut = true;
          return answer;
        }
        if (!PQconsumeInput(conn.get())) return Broken(answer);
      }
      PGresult* result = PQgetResult(conn.get());
      if (!result) break;
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0) {
        answer.value = PQgetvalue(result, 0, 0);
      } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        failed = true;
        answer.error = ErrorOf(conn.get());
      }
      PQclear(result);
    }
    if (failed && PQstatus(conn.get()) == CONNECTION_BAD) conn.reset();
    return answer;
  }

  TAnswer Broken(TAnswer& pAnswer) {
    pAnswer.error = ErrorOf(conn.get());
    conn.reset();
    return pAnswer;
  }

  // Runs pSql within pTimeout; a session that does not answer in time is closed.
  TAnswer Query(const char* pSql, std::chrono::milliseconds pTimeout) {
    TAnswer answer;
    if (!Send(pSql)) return Broken(answer);
    answer = Receive(TClock::now() + pTimeout);
    if (answer.timedOut && conn) {
      conn.reset();
      answer.error = "no answer within " + std::to_string(pTimeout.count()) + " ms";
    }
    return answer;
  }

  // The session's socket has something: a notice, or the end of the session
  // (the server's error before it closes, then the close). False when it ended.
  bool Alive() {
    if (!PQconsumeInput(conn.get())) return false;
    while (!PQisBusy(conn.get())) {
      PGresult* result = PQgetResult(conn.get());
      if (!result) break;
      PQclear(result);
    }
    return PQstatus(conn.get()) != CONNECTION_BAD;
  }
};

TLeaderElection::TLeaderElection(TLeaderElectionSettings pSettings, TMayLead pMayLead,
                                 TChanged pChanged, TLog pLog)
    : TThread("TLeaderElection"),
      fSettings(std::move(pSettings)),
      fMayLead(std::move(pMayLead)),
      fChanged(std::move(pChanged)),
      fLog(std::move(pLog)),
      fSession(std::make_unique<TSession>(*this)) {
  fWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fWake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  Start();
}

TLeaderElection::~TLeaderElection() {
  Stop();
  // Closing the session frees the lock at once.
  fSession->conn.reset();
  if (fLeading) fLog(kLine + "este processo deixou de ser o líder: serviço parado");
  ::close(fWake);
}

void TLeaderElection::TerminatedSet() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fWake, &one, sizeof one);
}

void TLeaderElection::CheckNow() {
  {
    std::lock_guard<std::mutex> guard(fLock);
    fCheckRequested = true;
  }
  TerminatedSet();
}

void TLeaderElection::Release(TReleased pDone) {
  {
    std::lock_guard<std::mutex> guard(fLock);
    fReleaseRequested = std::move(pDone);
  }
  TerminatedSet();
}

TLeaderElection::TWake TLeaderElection::Wait(TClock::time_point pUntil, bool pSocket, short pEvents,
                                             bool pRequests) {
  for (;;) {
    if (Terminated()) return TWake::Request;
    if (pRequests) {
      std::lock_guard<std::mutex> guard(fLock);
      if (fReleaseRequested || (fCheckRequested && fLeading)) return TWake::Request;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pUntil - TClock::now());
    if (left.count() <= 0) return TWake::Time;
    pollfd fds[2] = {{fWake, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (pSocket && fSession->conn) {
      fds[1] = {PQsocket(fSession->conn.get()), pEvents, 0};
      count = 2;
    }
    const int ready = ::poll(fds, count, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return TWake::Time;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t value = 0;
      [[maybe_unused]] const ssize_t read = ::read(fWake, &value, sizeof value);
    }
    if (ready > 0 && count == 2 && fds[1].revents != 0) return TWake::Socket;
  }
}

bool TLeaderElection::ReleaseRequested() {
  std::lock_guard<std::mutex> guard(fLock);
  return static_cast<bool>(fReleaseRequested);
}

void TLeaderElection::Execute() {
  while (!Terminated() && !fReleased) {
    {
      std::unique_lock<std::mutex> guard(fLock);
      if (fReleaseRequested) {
        guard.unlock();
        DoRelease();
        continue;
      }
      fCheckRequested = fCheckRequested && fLeading;
    }
    if (fLeading)
      LeaderRound();
    else
      FollowerRound();
  }
}

bool TLeaderElection::OpenSession() {
  if (fSession->conn) return true;
  if (auto error = fSession->Open(fSettings, fSettings.checkTimeout * 2)) {
    if (Terminated()) return false;
    LogOnce(kLine + "sessão de bloqueio em " + AddressOf(fSettings.db) +
            " indisponível: " + *error);
    return false;
  }
  // A standby takes advisory locks of its own: a process pointed at one would
  // lead beside the primary's leader.
  const auto recovery = fSession->Query("select pg_is_in_recovery()", fSettings.checkTimeout);
  if (!fSession->conn || recovery.value != std::optional<std::string>("f")) {
    if (fSession->conn) {
      fSession->conn.reset();
      LogOnce(kLine + "o servidor em " + AddressOf(fSettings.db) +
              " é uma réplica em recuperação: o bloqueio só é tomado no primário");
    } else {
      LogOnce(kLine + "sessão de bloqueio em " + AddressOf(fSettings.db) +
              " indisponível: " + recovery.error);
    }
    return false;
  }
  return true;
}

void TLeaderElection::FollowerRound() {
  if (!fMayLead() || !OpenSession()) {
    fSession->conn.reset();
    Wait(TClock::now() + fSettings.retryInterval, false);
    return;
  }
  const std::string sql = "select pg_advisory_lock(" + LockArgument() + ")";
  if (!fSession->Send(sql.c_str())) {
    LogOnce(kLine + "sessão de bloqueio em " + AddressOf(fSettings.db) +
            " indisponível: " + ErrorOf(fSession->conn.get()));
    fSession->conn.reset();
    return;
  }
  // Waits in the server; every second the process looks whether it may still lead.
  bool told = false;
  for (;;) {
    TSession::TAnswer answer = fSession->Receive(TClock::now() + std::chrono::seconds(1));
    if (!answer.timedOut) {
      if (fSession->conn && answer.error.empty()) {
        // The leader's session ends when it stops checking.
        const std::string idle =
            "set idle_session_timeout = " + std::to_string(fSettings.idleSessionTimeout.count());
        const auto set = fSession->Query(idle.c_str(), fSettings.checkTimeout);
        if (fSession->conn) {
          fRefusedChecks = 0;
          fLeading = true;
          fLastLine.clear();
          fLog(kLine + "este processo é o líder (sessão de bloqueio em " + AddressOf(fSettings.db) +
               ")");
          fChanged(true);
          return;
        }
        answer.error = set.error;
      }
      LogOnce(kLine + "sessão de bloqueio em " + AddressOf(fSettings.db) +
              " indisponível: " + answer.error);
      fSession->conn.reset();
      Wait(TClock::now() + fSettings.retryInterval, false);
      return;
    }
    if (!told) {
      LogOnce(kLine + "outro processo é o líder; aguardando o bloqueio");
      told = true;
    }
    // A request, the end, or no more leave to lead: the wait is abandoned with
    // its session (the server drops the lock request when the client goes).
    if (Terminated() || !fMayLead() || ReleaseRequested()) {
      fSession->conn.reset();
      return;
    }
    if (!fSession->conn) return;
  }
}

void TLeaderElection::LeaderRound() {
  const auto due = TClock::now() + fSettings.checkInterval;
  // Between checks the socket is watched: a session the server ends is seen now.
  while (TClock::now() < due) {
    const TWake wake = Wait(due, true);
    if (wake == TWake::Request) break;
    if (wake == TWake::Socket && !fSession->Alive()) {
      fSession->conn.reset();
      Lose("sessão de bloqueio encerrada pelo servidor");
      return;
    }
  }
  if (Terminated()) return;
  {
    std::lock_guard<std::mutex> guard(fLock);
    if (fReleaseRequested) return;
    fCheckRequested = false;
  }
  if (!fMayLead()) {
    if (++fRefusedChecks >= kRefusedChecksToResign) {
      fSession->conn.reset();
      Lose("sem conexão com o broker");
      return;
    }
  } else {
    fRefusedChecks = 0;
  }
  const auto answer = fSession->Query("select 1", fSettings.checkTimeout);
  if (Terminated()) return;
  if (!fSession->conn || answer.value != std::optional<std::string>("1")) {
    fSession->conn.reset();
    Lose("sessão de bloqueio perdida: " +
         (answer.error.empty() ? std::string("resposta inesperada") : answer.error));
  }
}

void TLeaderElection::DoRelease() {
  TReleased done;
  {
    std::lock_guard<std::mutex> guard(fLock);
    done = std::move(fReleaseRequested);
    fReleaseRequested = nullptr;
  }
  int waiters = 0;
  if (fLeading && fSession->conn) {
    // Those waiting for the lock: one of them takes over the moment it is free.
    const std::string sql =
        "select count(*) from pg_locks where locktype = 'advisory' and not granted and database = "
        "(select oid from pg_database where datname = current_database()) and classid = " +
        std::to_string(static_cast<uint64_t>(kLockKey) >> 32) +
        " and objid = " + std::to_string(static_cast<uint64_t>(kLockKey) & 0xffffffffu) +
        " and objsubid = 1";
    const auto answer = fSession->Query(sql.c_str(), fSettings.checkTimeout);
    waiters = answer.value ? std::atoi(answer.value->c_str()) : -1;
  }
  // Closing the session frees the lock.
  fSession->conn.reset();
  fReleased = true;
  if (fLeading) {
    fLeading = false;
    fLog(kLine + "este processo libera a liderança: serviço parando (" +
         (waiters < 0 ? std::string("sucessor desconhecido")
                      : std::to_string(waiters) + " processo(s) aguardando") +
         ")");
  }
  if (done) done(waiters);
}

void TLeaderElection::Lose(const std::string& pWhy) {
  // The led duties stop first; the line follows.
  fLeading = false;
  fChanged(false);
  fLastLine.clear();
  fLog(kLine + "este processo deixou de ser o líder: " + pWhy);
}

void TLeaderElection::LogOnce(const std::string& pLine) {
  if (pLine == fLastLine) return;
  fLastLine = pLine;
  fLog(pLine);
}

}  // namespace dorv
