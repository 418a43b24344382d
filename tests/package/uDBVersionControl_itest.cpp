/*
 * Runs VerificarVersaoBanco against a live PostgreSQL, with each case in a fresh database whose
 * versao table the fixture creates and fills. The check reads the highest id into currVer and
 * accepts only ids inside the given minimum and maximum. On failure err holds either the fixed
 * wrong-version message or the query-failure prefix followed by the server's text. A missing table
 * or an unreachable server comes back as false with currVer -1 rather than as an exception.
 */
#include "package/uDBVersionControl.h"

#include <gtest/gtest.h>

#include "PgServer.h"
#include "TestDatabase.h"
#include "TestEnv.h"
#include "package/uDBConn.h"

namespace dorv {
namespace {

using test::PgServer;

const std::string kWrongVersion = "A versão esperada não é a mesma do banco de dados";
const std::string kQueryFailed = "Erro ao consultar tabela de versão: ";

// Connection parameters for the named database on the shared test server.
TDBConnParams paramsFor(const std::string& pDb) { return PgServer::shared().params(pDb); }

// A fresh database per case, with the "versao" table created by the test itself.
class VersionCheckTest : public ::testing::Test {
 protected:
  // An empty pIds leaves the table created but empty.
  void createVersao(const std::string& pIds) {
    PgServer::shared().execSql(fDb, "create table versao (id integer primary key, descricao text)");
    if (!pIds.empty()) {
      PgServer::shared().execSql(fDb, "insert into versao (id) values " + pIds);
    }
  }

  // fDb and fConn are declared after fTestDb, and members initialize in declaration order, so both
  // refer to a database that already exists.
  dorv::test::TestDatabase fTestDb{false};
  const std::string& fDb = fTestDb.name();
  TDBConnection* const fConn = &fTestDb.conn();
};

struct VersionCase {
  const char* label;
  const char* ids;  // rows of versao, as SQL value lists
  bool accepted;
  int32_t currVer;
};

class VersionCaseTest : public VersionCheckTest,
                        public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionCaseTest, ReportsHighestId) {
  const VersionCase& c = GetParam();
  createVersao(c.ids);
  TDBVersion version;
  // Stale values are set first, so the check must overwrite both currVer and err.
  version._set(99, "stale");
  // Bounds 2 and 10 are inclusive: "(2)" and "(10), (4)" are accepted, and the latter reports 10.
  EXPECT_EQ(VerificarVersaoBanco(*fConn, 2, 10, version), c.accepted);
  EXPECT_EQ(version.currVer, c.currVer);
  EXPECT_EQ(version.err, c.accepted ? "" : kWrongVersion);
}

// An empty table reads as version 0 and is refused as too old.
const VersionCase kVersionCases[] = {
    {"ThreeVersions", "(1), (2), (3)", true, 3}, {"LowestAccepted", "(2)", true, 2},
    {"HighestAccepted", "(10), (4)", true, 10},  {"TooOld", "(1)", false, 1},
    {"TooNew", "(3), (11)", false, 11},          {"EmptyTableReadsAsZero", "", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Versao, VersionCaseTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(VersionCheckTest, MissingTableReportsQueryError) {
  TDBVersion version;
  EXPECT_FALSE(VerificarVersaoBanco(*fConn, 2, 10, version));
  EXPECT_EQ(version.currVer, -1);
  // rfind from position 0 checks that err starts with the prefix.
  EXPECT_EQ(version.err.rfind(kQueryFailed, 0), 0u) << version.err;
  EXPECT_NE(version.err.find("relation \"versao\" does not exist"), std::string::npos)
      << version.err;
  // The connection stays usable for whatever the caller does next.
  EXPECT_EQ(fConn->executeScalar("select 1"), "1");
}

TEST_F(VersionCheckTest, UnreachableServerIsReportedNotThrown) {
  TDBConnParams p = paramsFor(fDb);
  // A loopback port with no listener, so the connection is refused at once.
  p.port = test::freeLoopbackPort();
  TDBConnection closed(p);
  TDBVersion version;
  EXPECT_FALSE(VerificarVersaoBanco(closed, 2, 10, version));
  EXPECT_EQ(version.currVer, -1);
  EXPECT_EQ(version.err.rfind(kQueryFailed, 0), 0u) << version.err;
  EXPECT_NE(version.err.find("Connection refused"), std::string::npos) << version.err;
}

}  // namespace
}  // namespace dorv
