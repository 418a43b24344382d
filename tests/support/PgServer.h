#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vector>
#include "package/uDBConn.h"

namespace dorv::test {

class TempDir;
class ExitWatchdog;

// A throwaway PostgreSQL 15 cluster in a temporary folder, listening on a free port of 127.0.0.1
// only, with a superuser that logs in by password over TCP. It is stopped and its folder removed
// when the object goes away; a watchdog does the same if the test process dies first.
class PgServer {
 public:
  // One per test process, started on first use, stopped and removed at exit.
  static PgServer& shared();

  PgServer();  // initdb + start; a few seconds
  // Also listens, on the same port, on each of pAlsoListenOn (addresses this host has already,
  // such as a NetNamespace's hostAddress()), and lets clients of the networks it reaches directly
  // log in by password.
  explicit PgServer(std::vector<std::string> pAlsoListenOn);
  // ssl = on with this certificate and key (copied into the cluster, as the server wants them);
  // with pSslOnly, pg_hba.conf takes TCP logins over TLS only (hostssl).
  struct TlsOptions {
    std::filesystem::path cert;
    std::filesystem::path key;
    bool sslOnly = false;
  };
  explicit PgServer(TlsOptions pTls);
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  ~PgServer();

  std::string host() const { return "127.0.0.1"; }
  int port() const { return fPort; }
  std::string user() const { return fUser; }
  std::string password() const { return fPassword; }

  // A fresh, uniquely named database; with pWithSchema it holds every table of db/schema.sql.
  std::string createDatabase(bool pWithSchema = true);
  // Drops the database, closing any session still connected to it.
  void dropDatabase(const std::string& pName);

  // Runs one or more statements; throws std::runtime_error with the server's message on error.
  void execSql(const std::string& pDb, const std::string& pSql);
  // Result of the last statement as psql -At prints it: columns joined by "|", rows by newlines,
  // NULL as empty text; surrounding white space trimmed.
  std::string querySql(const std::string& pDb, const std::string& pSql);

  // Same port and data folder; open sessions are cut by stop().
  void stop();
  void start();
  void restart();
  // Freezes (SIGSTOP) / thaws (SIGCONT) the postmaster and every backend: sessions stay open but
  // nothing answers, as with a server that hangs.
  void pause();
  void resume();
  bool running() const { return fRunning; }

  // libpq connection string for pDb, for code under test that wants one.
  std::string conninfo(const std::string& pDb) const;
  // The service's connection settings for pDb.
  dorv::TDBConnParams params(const std::string& pDb) const;

 private:
  PgServer(std::vector<std::string> pAlsoListenOn, std::optional<TlsOptions> pTls);
  void initCluster();
  void enableTls();
  bool tryStart();  // false when the port turned out to be taken
  void pgCtl(const std::vector<std::string>& pArgs, bool pMustSucceed);
  void ensureSchemaTemplate();

  std::vector<std::string> fAlsoListenOn;
  std::optional<TlsOptions> fTls;
  std::unique_ptr<TempDir> fDir;
  std::unique_ptr<ExitWatchdog> fWatchdog;
  int fPort = 0;
  std::string fUser = "dorv_test";
  std::string fPassword;
  bool fRunning = false;
  bool fSchemaTemplateReady = false;
  int fDbCounter = 0;
  std::mutex fMutex;  // database creation and server state
};

}  // namespace dorv::test
