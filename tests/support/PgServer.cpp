/*
 * Runs a throwaway PostgreSQL cluster for tests. The constructor makes a private folder and arms a
 * watchdog shell script first, so a crash at any later step still stops the server and removes the
 * folder. It then runs initdb with a random password, appends settings and optional TLS, and
 * starts on a free loopback port. Every query opens its own libpq connection and closes it again.
 * Schema databases are copied from a template that is loaded once. fMutex serialises start, stop,
 * pause, resume and createDatabase.
 */
#include "PgServer.h"

#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "ProcessUtil.h"
#include "TestEnv.h"

namespace dorv::test {

namespace {

const std::string kPgBin = "/usr/lib/postgresql/15/bin/";
const std::string kTemplateDb = "dorv_schema_template";

struct PGconnDeleter {
  void operator()(PGconn* p) const { PQfinish(p); }
};
struct PGresultDeleter {
  void operator()(PGresult* p) const { PQclear(p); }
};
using ConnPtr = std::unique_ptr<PGconn, PGconnDeleter>;
using ResultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

// Each call seeds a fresh 64-bit Mersenne Twister from random_device, and each output character
// takes one of the 16 digits, so a length of 24 gives 24 hex characters.
std::string randomHex(size_t pLength) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < pLength; ++i) s += kDigits[gen() % 16];
  return s;
}

// Strips spaces, tabs and line breaks at both ends only; " 42\n" becomes "42", and text made only
// of white space becomes empty.
std::string trim(const std::string& pText) {
  const auto first = pText.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = pText.find_last_not_of(" \t\r\n");
  return pText.substr(first, last - first + 1);
}

// SQL identifier quoting: each embedded double quote is doubled, so a"b becomes "a""b".
std::string quoteIdent(const std::string& pName) {
  std::string q = "\"";
  for (char c : pName) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// libpq conninfo quoting: backslash and single quote get a backslash, so it's becomes 'it\'s', and
// spaces stay inside one value.
std::string quoteConnValue(const std::string& pValue) {
  std::string q = "'";
  for (char c : pValue) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

}  // namespace

// A function-local static is built on the first call, its initialisation is thread-safe, and it is
// destroyed at normal process exit.
PgServer& PgServer::shared() {
  static PgServer server;
  return server;
}

PgServer::PgServer() : PgServer(std::vector<std::string>{}) {}

PgServer::PgServer(TlsOptions pTls) : PgServer(std::vector<std::string>{}, std::move(pTls)) {}

PgServer::PgServer(std::vector<std::string> pAlsoListenOn)
    : PgServer(std::move(pAlsoListenOn), std::nullopt) {}

// Every public constructor delegates here. Members start in declaration order, so fDir exists
// before the watchdog script below embeds its path.
PgServer::PgServer(std::vector<std::string> pAlsoListenOn, std::optional<TlsOptions> pTls)
    : fAlsoListenOn(std::move(pAlsoListenOn)),
      fTls(std::move(pTls)),
      fDir(std::make_unique<TempDir>("dorv-pg")),
      fPassword(randomHex(24)) {
  // The folder holds the Unix socket, so its path must stay short; TempDir makes
  // /tmp/dorv-pg-XXXXXX.
  ::chmod(fDir->path().c_str(), 0755);
  // Under root, initdb and the server run as postgres through runuser and must be able to write
  // into this folder.
  giveToPostgresUser(fDir->path());
  const std::string dir = fDir->path().string();
  // Reads the postmaster pid from the first line of its pid file and sends SIGQUIT (immediate
  // shutdown). It then polls up to 100 times at 0.1 s, about 10 s, until the process is gone or a
  // zombie (field 3 of /proc stat is Z), then deletes the folder.
  fWatchdog =
      std::make_unique<ExitWatchdog>("d='" + dir +
                                     "'; pid=$(head -n1 \"$d/data/postmaster.pid\" 2>/dev/null); "
                                     "if [ -n \"$pid\" ]; then kill -QUIT \"$pid\"; i=0; "
                                     "while [ $i -lt 100 ] && kill -0 \"$pid\" 2>/dev/null && "
                                     "[ \"$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null)\" != Z ]; "
                                     "do sleep 0.1; i=$((i+1)); done; fi; "
                                     "rm -rf \"$d\"");
  // initCluster must come first, because start needs the data folder it creates.
  initCluster();
  start();
}

PgServer::~PgServer() {
  // Immediate mode skips a checkpoint. If pg_ctl throws, stopped stays false, so the folder is
  // kept and the armed watchdog handles the cleanup.
  bool stopped = !fRunning;
  if (fRunning) {
    try {
      pgCtl({"stop", "-m", "immediate", "-w", "-t", "30"}, true);
      stopped = true;
    } catch (...) {
    }
  }
  // fDir is removed before the watchdog is disarmed, so the folder is already gone when the
  // watchdog ends quietly.
  if (stopped) {
    fDir.reset();
    fWatchdog->disarm();
  }
  // Otherwise the watchdog, destroyed first, kills the server by its pid file and removes the
  // folder.
}

void PgServer::initCluster() {
  const auto pwFile = fDir->path() / "pw";
  // The password goes to initdb through a file rather than argv, and the file is made owner-only
  // before use.
  writeFile(pwFile, fPassword + "\n");
  ::chmod(pwFile.c_str(), 0600);
  giveToPostgresUser(pwFile);
  std::string out;
  const int rc = runCommandIn(
      asPostgresUser({kPgBin + "initdb", "-D", (fDir->path() / "data").string(), "-U", fUser,
                      "--pwfile=" + pwFile.string(), "-A", "scram-sha-256", "--auth-local=trust",
                      "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"}),
      fDir->path(), &out);
  // The file is removed before rc is checked, so a failed initdb also leaves no password on disk.
  std::filesystem::remove(pwFile);
  if (rc != 0) throw std::runtime_error("initdb failed: " + out);

  std::string listenAddresses = "127.0.0.1";
  for (const auto& address : fAlsoListenOn) listenAddresses += "," + address;
  // Appended at the end, where PostgreSQL lets a later setting override an earlier one.
  std::ofstream conf(fDir->path() / "data" / "postgresql.conf", std::ios::app);
  conf << "\n# throwaway test cluster\n"
       << "listen_addresses = '" << listenAddresses << "'\n"
       << "unix_socket_directories = '" << fDir->path().string() << "'\n"
       << "fsync = off\n"
       << "synchronous_commit = off\n"
       << "full_page_writes = off\n"
       << "wal_level = minimal\n"
       << "max_wal_senders = 0\n"
       << "max_connections = 100\n";
  conf.close();
  // Checked after close, so a failed flush is caught as well.
  if (!conf) throw std::runtime_error("cannot write postgresql.conf");
  if (fTls) enableTls();
  if (!fAlsoListenOn.empty()) {
    // A client in a network namespace comes from the other end of its link, not from 127.0.0.1.
    std::ofstream hba(fDir->path() / "data" / "pg_hba.conf", std::ios::app);
    hba << "host all all samenet scram-sha-256\n";
    if (!hba) throw std::runtime_error("cannot write pg_hba.conf");
  }
}

void PgServer::enableTls() {
  const auto data = fDir->path() / "data";
  // The server refuses a key that others may read, or that is not its user's.
  for (const auto& [from, to] :
       {std::pair{fTls->cert, "server.crt"}, std::pair{fTls->key, "server.key"}}) {
    std::filesystem::copy_file(from, data / to, std::filesystem::copy_options::overwrite_existing);
    ::chmod((data / to).c_str(), 0600);
    giveToPostgresUser(data / to);
  }
  std::ofstream conf(data / "postgresql.conf", std::ios::app);
  conf << "ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n";
  if (!conf) throw std::runtime_error("cannot write postgresql.conf");
  if (!fTls->sslOnly) return;
  std::ifstream in(data / "pg_hba.conf");
  std::string hba;
  for (std::string line; std::getline(in, line);)
    hba += (line.rfind("host ", 0) == 0 ? "hostssl " + line.substr(5) : line) + "\n";
  writeFile(data / "pg_hba.conf", hba);
  giveToPostgresUser(data / "pg_hba.conf");
}

// Prefixes pg_ctl -D with the data folder. With pMustSucceed a non-zero exit throws with the
// output and the whole server log; otherwise it is ignored. pArgs must not be empty, because its
// first element names the action in the error.
void PgServer::pgCtl(const std::vector<std::string>& pArgs, bool pMustSucceed) {
  std::vector<std::string> argv{kPgBin + "pg_ctl", "-D", (fDir->path() / "data").string()};
  argv.insert(argv.end(), pArgs.begin(), pArgs.end());
  std::string out;
  const int rc = runCommandIn(asPostgresUser(argv), fDir->path(), &out);
  if (rc != 0 && pMustSucceed)
    throw std::runtime_error("pg_ctl " + pArgs.front() + " failed: " + out + "\nserver log:\n" +
                             readFile(fDir->path() / "server.log"));
}

bool PgServer::tryStart() {
  const auto logFile = fDir->path() / "server.log";
  // Only the log written by this attempt is searched below; a missing log counts as size 0.
  const auto logSizeBefore =
      std::filesystem::exists(logFile) ? std::filesystem::file_size(logFile) : 0;
  std::string out;
  const int rc =
      runCommandIn(asPostgresUser({kPgBin + "pg_ctl", "-D", (fDir->path() / "data").string(), "-l",
                                   logFile.string(), "-w", "-t", "60", "-o",
                                   "-p " + std::to_string(fPort), "start"}),
                   fDir->path(), &out);
  // Bind failures return false so start can pick another port. Any other failure throws with this
  // attempt's log.
  if (rc == 0) return true;
  const std::string log = readFile(logFile).substr(logSizeBefore);
  if (log.find("could not bind") != std::string::npos ||
      log.find("Address already in use") != std::string::npos)
    return false;
  throw std::runtime_error("pg_ctl start failed: " + out + "\nserver log:\n" + log);
}

void PgServer::start() {
  std::lock_guard lock(fMutex);
  if (fRunning) return;
  // A free port may be taken by someone else before the server binds it: choose again, but only
  // on the first start; later starts must keep the port the tests know.
  const bool mayChoosePort = fPort == 0;
  // With a port to choose, attempts 0 through 4 give five tries, and the fifth failure throws.
  // With a fixed port, the first failure throws.
  for (int attempt = 0;; ++attempt) {
    if (mayChoosePort) fPort = freeLoopbackPort();
    if (tryStart()) break;
    if (!mayChoosePort || attempt >= 4)
      throw std::runtime_error("PostgreSQL cannot bind port " + std::to_string(fPort));
  }
  // Set before the login checks, so if they throw, the destructor still stops the server.
  fRunning = true;
  // pg_ctl -w already waited for the socket; also make sure a TCP login with the password works.
  const std::string info = conninfo("postgres");
  // Polls every 20 ms for up to 30 s; each poll opens a new connection, and ConnPtr closes it.
  const bool ready = waitFor(
      [&] {
        ConnPtr conn(PQconnectdb(info.c_str()));
        return PQstatus(conn.get()) == CONNECTION_OK;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  if (!ready) throw std::runtime_error("PostgreSQL started but refuses TCP logins");
  // An address it could not bind is only a warning in its log: the server starts without it.
  for (const auto& address : fAlsoListenOn) {
    // hostaddr makes libpq connect to that address while the rest of conninfo, including host,
    // stays the same.
    ConnPtr conn(PQconnectdb(("hostaddr=" + address + " " + info).c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK)
      throw std::runtime_error("PostgreSQL does not take logins on " + address + ": " +
                               PQerrorMessage(conn.get()));
  }
}

void PgServer::stop() {
  std::lock_guard lock(fMutex);
  if (!fRunning) return;
  // Fast mode disconnects open sessions and waits up to 60 s.
  pgCtl({"stop", "-m", "fast", "-w", "-t", "60"}, true);
  fRunning = false;
}

namespace {

// The postmaster and its children (backends and auxiliary processes).
std::vector<pid_t> clusterProcesses(const std::filesystem::path& pDataDir) {
  std::vector<pid_t> pids;
  std::ifstream pidFile(pDataDir / "postmaster.pid");
  pid_t postmaster = 0;
  // Yields an empty list when the pid file is missing or its first token is not a positive pid.
  if (!(pidFile >> postmaster) || postmaster <= 0) return pids;
  pids.push_back(postmaster);
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Skips non-process entries of /proc such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    const auto close = line.rfind(')');
    // A process that exits between the listing and the read gives an empty line and is skipped
    // here.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Only direct children of the postmaster are collected.
    if (ppid == postmaster) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

}  // namespace

void PgServer::pause() {
  std::lock_guard lock(fMutex);
  // SIGSTOP cannot be caught, so each listed process halts at once; the postmaster comes first in
  // the list.
  for (pid_t pid : clusterProcesses(fDir->path() / "data")) ::kill(pid, SIGSTOP);
}

void PgServer::resume() {
  std::lock_guard lock(fMutex);
  for (pid_t pid : clusterProcesses(fDir->path() / "data")) ::kill(pid, SIGCONT);
}

void PgServer::restart() {
  // stop and start each take the lock separately, so another thread may act between them.
  stop();
  start();
}

std::string PgServer::conninfo(const std::string& pDb) const {
  // connect_timeout bounds the wait on a server that does not answer, such as a paused one.
  return "host=" + host() + " port=" + std::to_string(fPort) + " user=" + quoteConnValue(fUser) +
         " password=" + quoteConnValue(fPassword) + " dbname=" + quoteConnValue(pDb) +
         " connect_timeout=10";
}

void PgServer::execSql(const std::string& pDb, const std::string& pSql) { querySql(pDb, pSql); }

std::string PgServer::querySql(const std::string& pDb, const std::string& pSql) {
  ConnPtr conn(PQconnectdb(conninfo(pDb).c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error("cannot connect to " + pDb + ": " + PQerrorMessage(conn.get()));
  // Discards NOTICE messages, which libpq would otherwise print to stderr.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  // Simple query protocol: the text may hold several statements; the last result is returned.
  ResultPtr res(PQexec(conn.get(), pSql.c_str()));
  if (!res) throw std::runtime_error(std::string("query failed: ") + PQerrorMessage(conn.get()));
  const auto status = PQresultStatus(res.get());
  // Only command and row results pass; an empty text (PGRES_EMPTY_QUERY) or a COPY throws.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(PQresultErrorMessage(res.get()));
  std::string out;
  // Rows (1,'a') and (2,NULL) give "1|a\n2|", because PQgetvalue returns empty text for NULL.
  for (int row = 0; row < PQntuples(res.get()); ++row) {
    if (row > 0) out += '\n';
    for (int col = 0; col < PQnfields(res.get()); ++col) {
      if (col > 0) out += '|';
      out += PQgetvalue(res.get(), row, col);
    }
  }
  return trim(out);
}

// Called with fMutex held by createDatabase. The flag is set only after the schema has loaded.
void PgServer::ensureSchemaTemplate() {
  if (fSchemaTemplateReady) return;
  const auto schemaFile = std::filesystem::path(DORV_SOURCE_DIR) / "db" / "schema.sql";
  if (!std::filesystem::exists(schemaFile))
    throw std::runtime_error("missing " + schemaFile.string());
  execSql("postgres", "CREATE DATABASE " + quoteIdent(kTemplateDb));
  try {
    // execSql's connection to the template is closed once it returns, which CREATE DATABASE ...
    // TEMPLATE needs, because it refuses a template that has other sessions.
    execSql(kTemplateDb, readFile(schemaFile));
  } catch (const std::exception& e) {
    throw std::runtime_error("db/schema.sql does not load: " + std::string(e.what()));
  }
  fSchemaTemplateReady = true;
}

std::string PgServer::createDatabase(bool pWithSchema) {
  std::lock_guard lock(fMutex);
  // Names are unique within this object: dorv_test_1, dorv_test_2, and so on.
  const std::string name = "dorv_test_" + std::to_string(++fDbCounter);
  if (pWithSchema) {
    // Loading the schema once and copying the database is much faster than loading it each time.
    ensureSchemaTemplate();
    execSql("postgres",
            "CREATE DATABASE " + quoteIdent(name) + " TEMPLATE " + quoteIdent(kTemplateDb));
  } else {
    execSql("postgres", "CREATE DATABASE " + quoteIdent(name));
  }
  return name;
}

void PgServer::dropDatabase(const std::string& pName) {
  // IF EXISTS makes a repeated drop harmless, and FORCE ends the sessions that would otherwise
  // block the drop.
  execSql("postgres", "DROP DATABASE IF EXISTS " + quoteIdent(pName) + " WITH (FORCE)");
}

dorv::TDBConnParams PgServer::params(const std::string& pDb) const {
  // Holds the same values conninfo uses, but as the service's settings struct.
  dorv::TDBConnParams p;
  p.server = host();
  p.port = port();
  p.userName = user();
  p.password = password();
  p.database = pDb;
  return p;
}

}  // namespace dorv::test
