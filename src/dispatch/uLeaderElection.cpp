#include "dispatch/uLeaderElection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <cerrno>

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

}  // namespace

// The lock session: a libpq connection driven without blocking, so that every
// wait is bounded and a termination request is seen within 100 ms.
struct TLeaderElection::TSession {
  struct TFinish {
    void operator()(PGconn* p) const { PQfinish(p); }
  };
  std::unique_ptr<PGconn, TFinish> conn;

  // Waits for the socket until pDeadline, in slices, giving up on termination.
  static bool WaitSocket(PGconn* pConn, short pEvents, TClock::time_point pDeadline,
                         const TLeaderElection& pOwner) {
    while (!pOwner.Terminated()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(pDeadline - TClock::now());
      if (left.count() <= 0) return false;
      pollfd fd{PQsocket(pConn), pEvents, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // Opens the session within pTimeout; the error text when it could not.
  std::optional<std::string> Open(const TDBConnParams& p, std::chrono::milliseconds pTimeout,
                                  const TLeaderElection& pOwner) {
    const std::string port = std::to_string(p.port);
    // Values go one by one, so nothing in them is read as connection syntax.
    const char* keys[] = {"host",
                          "port",
                          "user",
                          "password",
                          "dbname",
                          "application_name",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          nullptr};
    const char* values[] = {p.server.c_str(),
                            port.c_str(),
                            p.userName.c_str(),
                            p.password.c_str(),
                            p.database.c_str(),
                            "DorvRequisicoes leader",
                            "1",
                            "5",
                            "2",
                            "3",
                            nullptr};
    conn.reset(PQconnectStartParams(keys, values, 0));
    if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return Fail();
    const auto deadline = TClock::now() + pTimeout;
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
      if (state == PGRES_POLLING_OK) break;
      if (state == PGRES_POLLING_FAILED) return Fail();
      if (!WaitSocket(conn.get(), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline,
                      pOwner)) {
        conn.reset();
        return std::string("no answer within ") + std::to_string(pTimeout.count()) + " ms";
      }
      state = PQconnectPoll(conn.get());
    }
    if (PQsetnonblocking(conn.get(), 1) != 0) return Fail();
    // The server probes this client when idle and during a query, so that a
    // vanished leader frees the lock within about 11 s. Older servers lack the
    // last setting; the probes still work there.
    for (const char* sql :
         {"set tcp_keepalives_idle = 5", "set tcp_keepalives_interval = 2",
          "set tcp_keepalives_count = 3", "set client_connection_check_interval = 2000"}) {
      const auto answer = Query(sql, pTimeout, pOwner);
      if (!conn) return answer.error;
    }
    return std::nullopt;
  }

  std::optional<std::string> Fail() {
    std::string error = ErrorOf(conn.get());
    conn.reset();
    return error;
  }

  struct TAnswer {
    std::optional<std::string> value;  // the first field of the first row
    std::string error;                 // set when the statement failed
  };

  // Runs pSql within pTimeout. A session that fails, or does not answer in
  // time, is closed (conn becomes null).
  TAnswer Query(const char* pSql, std::chrono::milliseconds pTimeout,
                const TLeaderElection& pOwner) {
    TAnswer answer;
    const auto deadline = TClock::now() + pTimeout;
    if (!PQsendQuery(conn.get(), pSql)) {
      answer.error = ErrorOf(conn.get());
      conn.reset();
      return answer;
    }
    while (PQflush(conn.get()) == 1) {
      if (!WaitSocket(conn.get(), POLLOUT, deadline, pOwner)) return Timeout(pTimeout);
    }
    for (;;) {
      if (!PQconsumeInput(conn.get())) {
        answer.error = ErrorOf(conn.get());
        conn.reset();
        return answer;
      }
      if (!PQisBusy(conn.get())) break;
      if (!WaitSocket(conn.get(), POLLIN, deadline, pOwner)) return Timeout(pTimeout);
    }
    bool failed = false;
    // Each result is taken only once libpq has all of it, so that no call blocks.
    for (;;) {
      while (PQisBusy(conn.get())) {
        if (!WaitSocket(conn.get(), POLLIN, deadline, pOwner)) return Timeout(pTimeout);
        if (!PQconsumeInput(conn.get())) {
          answer.error = ErrorOf(conn.get());
          conn.reset();
          return answer;
        }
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

  TAnswer Timeout(std::chrono::milliseconds pTimeout) {
    conn.reset();
    return {std::nullopt, "no answer within " + std::to_string(pTimeout.count()) + " ms"};
  }
};

TLeaderElection::TLeaderElection(TLeaderElectionSettings pSettings, TMayLead pMayLead,
                                 TChanged pChanged, TLog pLog)
    : TThread("TLeaderElection"),
      fSettings(std::move(pSettings)),
      fMayLead(std::move(pMayLead)),
      fChanged(std::move(pChanged)),
      fLog(std::move(pLog)),
      fSession(std::make_unique<TSession>()) {
  Round();
  Start();
}

TLeaderElection::~TLeaderElection() {
  Stop();
  // Closing the session frees the lock at once.
  fSession->conn.reset();
  if (fLeading) fLog(kLine + "este processo deixou de ser o líder: serviço parado");
}

void TLeaderElection::Execute() {
  // The first round ran in the constructor.
  while (!SleepUnlessTerminated(fSettings.checkInterval)) Round();
}

void TLeaderElection::Round() {
  if (!fMayLead()) {
    if (!fLeading) return;
    if (++fRefusedChecks < kRefusedChecksToResign) return;
    fSession->conn.reset();
    Lose("sem conexão com o broker");
    return;
  }
  fRefusedChecks = 0;
  if (!fSession->conn) {
    if (auto error = fSession->Open(fSettings.db, fSettings.checkTimeout * 2, *this)) {
      if (Terminated()) return;
      if (fLeading) {
        Lose("sessão de bloqueio perdida: " + *error);
      } else {
        LogOnce(kLine + "sessão de bloqueio em " + AddressOf(fSettings.db) +
                " indisponível: " + *error);
      }
      return;
    }
  }
  if (fLeading) {
    // The session lives and still holds the lock (a bigint key is classid, objid, objsubid 1).
    const std::string sql =
        "select count(*) from pg_locks where locktype = 'advisory' and granted and pid = "
        "pg_backend_pid() and classid = " +
        std::to_string(static_cast<uint64_t>(kLockKey) >> 32) +
        " and objid = " + std::to_string(static_cast<uint64_t>(kLockKey) & 0xffffffffu) +
        " and objsubid = 1";
    const auto answer = fSession->Query(sql.c_str(), fSettings.checkTimeout, *this);
    if (Terminated()) return;
    if (!fSession->conn || answer.value != std::optional<std::string>("1")) {
      fSession->conn.reset();
      Lose(answer.error.empty() ? "o bloqueio não é mais desta sessão"
                                : "sessão de bloqueio perdida: " + answer.error);
    }
    return;
  }
  const std::string sql = "select pg_try_advisory_lock(" + std::to_string(kLockKey) + ")";
  const auto answer = fSession->Query(sql.c_str(), fSettings.checkTimeout, *this);
  if (Terminated()) return;
  if (answer.value == std::optional<std::string>("t")) {
    fLeading = true;
    fLastLine.clear();
    fLog(kLine + "este processo é o líder (sessão de bloqueio em " + AddressOf(fSettings.db) + ")");
    fChanged(true);
  } else if (answer.value) {
    LogOnce(kLine + "outro processo é o líder; nova tentativa a cada " +
            std::to_string(fSettings.checkInterval.count()) + " ms");
  } else {
    LogOnce(kLine + "sessão de bloqueio em " + AddressOf(fSettings.db) +
            " indisponível: " + answer.error);
  }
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
