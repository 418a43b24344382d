#pragma once

#include <memory>
#include <string>

#include "PgServer.h"
#include "package/uDBConn.h"

namespace dorv::test {

// A fresh database on the shared throwaway server, with an open connection of
// the service's database layer; dropped, with its sessions, at destruction.
class TestDatabase {
 public:
  explicit TestDatabase(bool pWithSchema = true)
      : fName(PgServer::shared().createDatabase(pWithSchema)),
        fConn(std::make_unique<TDBConnection>(PgServer::shared().params(fName))) {
    fConn->open();
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase() {
    fConn.reset();
    PgServer::shared().dropDatabase(fName);
  }

  const std::string& name() const { return fName; }
  TDBConnection& conn() { return *fConn; }
  void exec(const std::string& pSql) { PgServer::shared().execSql(fName, pSql); }
  std::string query(const std::string& pSql) { return PgServer::shared().querySql(fName, pSql); }

 private:
  std::string fName;
  std::unique_ptr<TDBConnection> fConn;
};

}  // namespace dorv::test
