#pragma once

#include <memory>
#include <string>

#include "package/uDBConn.h"

namespace dorv::test {

class TempDir;
class ExitWatchdog;
class PgServer;

// A throwaway PgBouncer (Debian's 1.18) in transaction pooling mode in front of a PgServer, on a
// free port of 127.0.0.1, with the server's user and password. Server connections are handed out
// round robin, so that consecutive transactions of one client land on different server sessions
// once the pool holds several (see warmPool): what a busy pooler does. Stopped and its folder
// removed when the object goes away; a watchdog does the same if the test process dies first.
class PgBouncerServer {
 public:
  explicit PgBouncerServer(PgServer& pServer);  // starts and waits until a login works
  ~PgBouncerServer();
  PgBouncerServer(const PgBouncerServer&) = delete;
  PgBouncerServer& operator=(const PgBouncerServer&) = delete;

  int port() const { return fPort; }
  // The service's connection settings for pDb, through the pooler.
  dorv::TDBConnParams params(const std::string& pDb) const;
  std::string logText() const;

  // Makes the pool of pDb hold at least pCount server sessions: pCount clients each keep a
  // transaction open at once, then end it.
  void warmPool(const std::string& pDb, int pCount);

 private:
  bool tryStart();  // false when the port turned out to be taken
  void stop();
  std::string conninfo(const std::string& pDb) const;

  PgServer& fServer;
  std::unique_ptr<TempDir> fDir;
  std::unique_ptr<ExitWatchdog> fWatchdog;
  int fPort = 0;
  pid_t fPid = -1;
};

}  // namespace dorv::test
