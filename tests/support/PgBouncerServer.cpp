/*
 * Runs a PgBouncer daemon on a free loopback port in front of a PgServer, in transaction pooling,
 * from a temporary directory that the postgres user can read. The constructor writes the auth
 * file, then calls tryStart() with a fresh port until one binds, at most five times. tryStart()
 * writes the ini, starts the daemon detached and waits until it has a pid and accepts a login.
 * stop() ends it through its pid, and the destructor stops it, removes the directory and only then
 * disarms the watchdog, which otherwise kills the daemon and removes the directory when the test
 * process dies first. params() and conninfo() are the server's own with this port put in.
 */
#include "PgBouncerServer.h"

#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "PgServer.h"
#include "ProcessUtil.h"
#include "TestEnv.h"

namespace dorv::test {

namespace {

// Debian installs it in /usr/sbin, which a normal user's PATH may lack.
const std::string kPgBouncer = "/usr/sbin/pgbouncer";

// A value of pgbouncer.ini's auth file: in double quotes, inner ones doubled.
std::string authQuoted(const std::string& pText) {
  // For example, a"b becomes "a""b".
  std::string q = "\"";
  for (char c : pText) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// A pid of zero or less would address a process group with kill(), so it counts as not alive;
// signal 0 only checks that the process exists.
bool processAlive(pid_t pPid) { return pPid > 0 && ::kill(pPid, 0) == 0; }

}  // namespace

PgBouncerServer::PgBouncerServer(PgServer& pServer)
    : fServer(pServer), fDir(std::make_unique<TempDir>("dorv-pgb")) {
  // PgBouncer refuses to run as root: as root it runs as postgres, which must read its files.
  ::chmod(fDir->path().c_str(), 0755);
  giveToPostgresUser(fDir->path());
  const std::string dir = fDir->path().string();
  // The shell command reads the pid file when it fires, so it finds the daemon even though fPid is
  // only learned later.
  fWatchdog = std::make_unique<ExitWatchdog>(
      "d='" + dir +
      "'; pid=$(cat \"$d/pgbouncer.pid\" 2>/dev/null); "
      "[ -n \"$pid\" ] && kill -KILL \"$pid\" 2>/dev/null; rm -rf \"$d\"");
  const auto users = fDir->path() / "userlist.txt";
  writeFile(users, authQuoted(pServer.user()) + " " + authQuoted(pServer.password()) + "\n");
  ::chmod(users.c_str(), 0600);
  giveToPostgresUser(users);
  // freeLoopbackPort() can hand out a port that someone takes before pgbouncer binds it;
  // tryStart() returns false only on "Address already in use", so attempts 0 to 4 each try a new
  // port.
  for (int attempt = 0;; ++attempt) {
    fPort = freeLoopbackPort();
    if (tryStart()) break;
    if (attempt >= 4) throw std::runtime_error("pgbouncer did not start:\n" + logText());
  }
}

PgBouncerServer::~PgBouncerServer() {
  // stop() needs fDir for the pid file, so it comes before the reset; the watchdog stays armed
  // until both are done.
  stop();
  fDir.reset();
  fWatchdog->disarm();
}

bool PgBouncerServer::tryStart() {
  const auto conf = fDir->path() / "pgbouncer.ini";
  const std::string dir = fDir->path().string();
  writeFile(conf,
            "[databases]\n"
            "* = host=" +
                fServer.host() + " port=" + std::to_string(fServer.port()) +
                "\n"
                "[pgbouncer]\n"
                "listen_addr = 127.0.0.1\n"
                "listen_port = " +
                std::to_string(fPort) +
                "\n"
                "unix_socket_dir =\n"
                "auth_type = scram-sha-256\n"
                "auth_file = " +
                dir +
                "/userlist.txt\n"
                "pool_mode = transaction\n"
                "server_round_robin = 1\n"
                "default_pool_size = 8\n"
                "max_client_conn = 100\n"
                // A server that is down is reported to the waiting client within seconds, and
                // tried again a second after a failed login (the defaults: 120 s and 15 s).
                "query_wait_timeout = 5\n"
                "server_login_retry = 1\n"
                "logfile = " +
                dir +
                "/pgbouncer.log\n"
                "pidfile = " +
                dir + "/pgbouncer.pid\n");
  giveToPostgresUser(conf);
  std::string out;
  // With -d the daemon detaches, so a bind failure after that shows only in its log, which is
  // checked below.
  const int rc =
      runCommandIn(asPostgresUser({kPgBouncer, "-d", conf.string()}), fDir->path(), &out);
  if (rc != 0) {
    if (logText().find("Address already in use") != std::string::npos) return false;
    throw std::runtime_error("pgbouncer -d failed: " + out + "\n" + logText());
  }
  const bool ready = waitFor(
      [&] {
        if (fPid <= 0) {
          const std::string pid = readFile(fDir->path() / "pgbouncer.pid");
          if (!pid.empty()) fPid = std::stoi(pid);
        }
        // The daemon may take logins before it has written its pid file: wait for both.
        if (fPid <= 0) return false;
        // A dead daemon ends the wait at once; the check after waitFor() then treats it as a
        // failure.
        if (!processAlive(fPid)) return true;
        std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(conninfo("postgres").c_str()),
                                                       &PQfinish);
        return PQstatus(c.get()) == CONNECTION_OK;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  if (ready && processAlive(fPid)) return true;
  // The log is read before stop() so that its text survives for the error message.
  const std::string log = logText();
  stop();
  if (log.find("Address already in use") != std::string::npos) return false;
  throw std::runtime_error("pgbouncer does not accept logins:\n" + log);
}

void PgBouncerServer::stop() {
  if (fPid <= 0) return;
  ::kill(fPid, SIGTERM);
  if (!waitFor([&] { return !processAlive(fPid); }, std::chrono::seconds(5))) {
    ::kill(fPid, SIGKILL);
    waitFor([&] { return !processAlive(fPid); }, std::chrono::seconds(5));
  }
  fPid = -1;
  std::error_code ec;
  // Without this, the next tryStart() could read the old pid from a stale file before the new
  // daemon writes its own.
  std::filesystem::remove(fDir->path() / "pgbouncer.pid", ec);
}

std::string PgBouncerServer::logText() const { return readFile(fDir->path() / "pgbouncer.log"); }

std::string PgBouncerServer::conninfo(const std::string& pDb) const {
  TDBConnParams p = params(pDb);
  return "host=" + p.server + " port=" + std::to_string(p.port) + " user=" + p.userName +
         " password=" + p.password + " dbname=" + pDb + " connect_timeout=10";
}

dorv::TDBConnParams PgBouncerServer::params(const std::string& pDb) const {
  dorv::TDBConnParams p = fServer.params(pDb);
  p.port = fPort;
  return p;
}

// Each client stays inside an open transaction until all are connected, so in transaction pooling
// no two can share a server connection; the commits then return those connections to the pool for
// later clients.
void PgBouncerServer::warmPool(const std::string& pDb, int pCount) {
  using TConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
  std::vector<TConn> clients;
  auto exec = [](PGconn* pConn, const char* pSql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(pConn, pSql), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      throw std::runtime_error(std::string("through pgbouncer: ") + PQerrorMessage(pConn));
  };
  for (int i = 0; i < pCount; ++i) {
    clients.emplace_back(PQconnectdb(conninfo(pDb).c_str()), &PQfinish);
    if (PQstatus(clients.back().get()) != CONNECTION_OK)
      throw std::runtime_error("cannot log in through pgbouncer: " +
                               std::string(PQerrorMessage(clients.back().get())));
    exec(clients.back().get(), "begin; select 1");
  }
  for (auto& c : clients) exec(c.get(), "commit");
}

}  // namespace dorv::test
