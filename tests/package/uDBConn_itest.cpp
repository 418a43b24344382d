#include "package/uDBConn.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "PgServer.h"
#include "TestDatabase.h"
#include "TestEnv.h"
#include "base/uErrors.h"

namespace dorv {
namespace {

using test::PgServer;

TDBConnParams paramsFor(const std::string& pDb) { return PgServer::shared().params(pDb); }

std::string messageOf(const std::function<void()>& pAction) {
  try {
    pAction();
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no EDatabaseError raised";
  return {};
}

EDatabaseError errorOf(const std::function<void()>& pAction) {
  try {
    pAction();
  } catch (const EDatabaseError& e) {
    return e;
  }
  ADD_FAILURE() << "no EDatabaseError raised";
  return EDatabaseError("");
}

class DBConnTest : public ::testing::Test {
 protected:
  dorv::test::TestDatabase fTestDb{false};
  const std::string& fDb = fTestDb.name();
  TDBConnection* const fConn = &fTestDb.conn();
};

TEST_F(DBConnTest, OpensFromParameterLines) {
  PgServer& pg = PgServer::shared();
  TDBConnection conn;
  for (const std::string& line :
       {std::string("DriverName=PG"), std::string("DriverID=PG"), "Server=" + pg.host(),
        "Port=" + std::to_string(pg.port()), "User_Name=" + pg.user(), "Password=" + pg.password(),
        "Database=" + fDb}) {
    conn.addParam(line);
  }
  EXPECT_FALSE(conn.connected());
  conn.open();
  EXPECT_TRUE(conn.connected());
  EXPECT_EQ(conn.executeScalar("select current_database()"), fDb);
  conn.close();
  EXPECT_FALSE(conn.connected());
}

TEST_F(DBConnTest, BindsParametersAndConvertsFields) {
  fConn->execute(
      "create table amostra (id integer, grande bigint, valor numeric(10,3), fator double "
      "precision,"
      " nome varchar(40), codigo char(6), inicio timestamp, marcado timestamptz, dia date,"
      " ativo boolean)");
  const TDateTime inicio = TDateTime::encode(2024, 2, 29, 23, 59, 58, 125);
  TQuery ins(*fConn);
  ins.addLine("insert into amostra (id, grande, valor, fator, nome, codigo, inicio, marcado, dia,");
  ins.addLine("  ativo) values (:id, :grande, :valor, :fator, :nome, :codigo, :inicio, :marcado,");
  ins.addLine("  :dia, :ativo)");
  ins.setParam("id", 7);
  ins.setParam("grande", int64_t{9000000000});
  ins.setParam("valor", "12.5");
  ins.setParam("fator", "-0.25");
  ins.setParam("nome", "O'Brien; drop table amostra; --");
  ins.setParam("codigo", "AB");
  ins.setParam("inicio", inicio);
  ins.setParam("marcado", inicio);
  ins.setParam("dia", inicio);
  ins.setParam("ativo", "t");
  EXPECT_EQ(ins.execSql(), 1);
  // The same statement with every value NULL.
  for (const auto& name : ins.paramNames()) ins.setParamNull(name);
  EXPECT_EQ(ins.execSql(), 1);

  TQuery q(*fConn);
  q.setSql("select * from amostra order by id nulls last");
  q.open();
  ASSERT_EQ(q.recordCount(), 2);
  EXPECT_EQ(q.fieldByName("id").asInteger(), 7);
  EXPECT_EQ(q.fieldByName("ID").asString(), "7");  // names ignore letter case
  EXPECT_EQ(q.fieldByName("grande").asInteger(), 9000000000);
  EXPECT_DOUBLE_EQ(q.fieldByName("valor").asFloat(), 12.5);
  EXPECT_EQ(q.fieldByName("valor").asString(), "12.500");
  EXPECT_DOUBLE_EQ(q.fieldByName("fator").asFloat(), -0.25);
  EXPECT_EQ(q.fieldByName("nome").asString(), "O'Brien; drop table amostra; --");
  EXPECT_EQ(q.fieldByName("codigo").asString(), "AB");  // char(n) padding trimmed
  EXPECT_EQ(q.fieldByName("inicio").asDateTime(), inicio);
  EXPECT_EQ(q.fieldByName("marcado").asDateTime(), inicio);
  EXPECT_EQ(q.fieldByName("dia").asDateTime(), TDateTime::encode(2024, 2, 29));
  EXPECT_TRUE(q.fieldByName("ativo").asBoolean());
  EXPECT_FALSE(q.fieldByName("nome").isNull());

  q.next();
  ASSERT_FALSE(q.eof());
  for (const auto& name : q.fieldNames()) {
    const TField f = q.fieldByName(name);
    EXPECT_TRUE(f.isNull()) << name;
    EXPECT_EQ(f.asString(), "") << name;
  }
  EXPECT_EQ(q.fieldByName("id").asInteger(), 0);
  EXPECT_EQ(q.fieldByName("fator").asFloat(), 0.0);
  EXPECT_EQ(q.fieldByName("inicio").asDateTime(), TDateTime());
  EXPECT_FALSE(q.fieldByName("ativo").asBoolean());
  EXPECT_EQ(fConn->executeScalar("select count(*) from amostra"), "2");
}

// Values are sent untyped, so one statement serves an integer or a text key.
TEST_F(DBConnTest, ServerInfersParameterTypes) {
  fConn->execute("create table a (id integer, t timestamptz); create table b (id varchar(10))");
  fConn->execute("insert into a values (5, '2024-01-01 10:00'); insert into b values ('5')");
  for (const char* table : {"a", "b"}) {
    TQuery q(*fConn);
    q.setSql(std::string("select count(*) as n from ") + table + " where id = :id or id = :id");
    q.setParam("id", 5);
    q.open();
    EXPECT_EQ(q.fieldByName("n").asInteger(), 1) << table;
  }
  // One name, one bound value: the comparison types it, so the NULL test needs no cast.
  for (const bool withNull : {false, true}) {
    TQuery q(*fConn);
    q.setSql("select count(*) as n from a where id = :id or :id is null");
    if (withNull) {
      q.setParamNull("id");
    } else {
      q.setParam("id", 6);
    }
    q.open();
    EXPECT_EQ(q.fieldByName("n").asInteger(), withNull ? 1 : 0);
  }
  TQuery q(*fConn);
  q.setSql("select id from a where t >= :ini::timestamp and t < :fim");
  q.setParam("ini", TDateTime::encode(2024, 1, 1, 9));
  q.setParam("fim", TDateTime::encode(2024, 1, 1, 11));
  q.open();
  EXPECT_EQ(q.recordCount(), 1);
}

TEST_F(DBConnTest, CursorWalksAllRows) {
  TQuery q(*fConn);
  q.open("select g as n, 'x' || g as s from generate_series(1, :last) g", {3});
  EXPECT_FALSE(q.isEmpty());
  EXPECT_EQ(q.fieldNames(), (std::vector<std::string>{"n", "s"}));
  std::vector<int64_t> seen;
  for (q.first(); !q.eof(); q.next()) seen.push_back(q.fieldByName("n").asInteger());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(q.fieldByName("s").asString(), "x3");  // past the end the last row stays current
  q.first();
  EXPECT_EQ(q.fieldByName("n").asInteger(), 1);

  q.open("select 1 as n where false", {});
  EXPECT_TRUE(q.isEmpty());
  EXPECT_TRUE(q.eof());
  EXPECT_TRUE(q.fieldByName("n").isNull());
  EXPECT_EQ(fConn->executeScalar("select 1 where false"), "");
  EXPECT_EQ(fConn->executeScalar("select null"), "");
}

TEST_F(DBConnTest, ExecuteReturnsAffectedRows) {
  fConn->execute("create table t (id int)");
  EXPECT_EQ(fConn->execute("insert into t select generate_series(1, 5)"), 5);
  EXPECT_EQ(fConn->execute("update t set id = id + 10 where id > :n", {2}), 3);
  EXPECT_EQ(fConn->execute("delete from t where id > :n", {100}), 0);
}

TEST_F(DBConnTest, ErrorsNameWhatFailed) {
  TQuery q(*fConn);
  q.setSql("select 1 as um");
  q.open();
  EXPECT_NE(messageOf([&] { q.fieldByName("dois"); }).find("dois"), std::string::npos);
  EXPECT_NE(messageOf([&] { q.setParam("serial", "X"); }).find("serial"), std::string::npos);

  q.setSql("select * from tabela_inexistente");
  const std::string sqlError = messageOf([&] { q.open(); });
  EXPECT_NE(sqlError.find("relation \"tabela_inexistente\" does not exist"), std::string::npos)
      << sqlError;
  EXPECT_EQ(sqlError.find('\n'), std::string::npos) << sqlError;

  const std::string conversion = messageOf([&] { fConn->execute("select 'abc'::int"); });
  EXPECT_NE(conversion.find("invalid input syntax for type integer"), std::string::npos)
      << conversion;
  // The connection is still usable after a failed statement.
  EXPECT_EQ(fConn->executeScalar("select 2"), "2");
}

// libpq reads values up to their first NUL: a value holding one is refused
// rather than stored cut short.
TEST_F(DBConnTest, TextHoldingANulByteIsRefusedNotCutShort) {
  fConn->execute("create table t (s text)");
  const std::string withNul("abc\0def", 7);
  TQuery q(*fConn);
  q.setSql("insert into t values (:texto)");
  EXPECT_EQ(messageOf([&] { q.setParam("texto", withNul); }),
            "Parameter 'texto': text cannot hold a NUL byte");
  EXPECT_EQ(messageOf([&] { fConn->execute("insert into t values (:valor)", {withNul}); }),
            "Parameter 'valor': text cannot hold a NUL byte");
  EXPECT_EQ(fConn->executeScalar("select count(*) from t"), "0");
}

TEST_F(DBConnTest, RefusedConnectionsCarryLibpqMessage) {
  TDBConnParams p = paramsFor(fDb);
  p.password = "wrong";
  TDBConnection badPassword(p);
  const std::string auth = messageOf([&] { badPassword.open(); });
  EXPECT_NE(auth.find("password authentication failed"), std::string::npos) << auth;
  EXPECT_FALSE(badPassword.connected());

  p = paramsFor(fDb);
  p.port = test::freeLoopbackPort();
  TDBConnection badPort(p);
  const std::string refused = messageOf([&] { badPort.open(); });
  EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;
  // A statement on a closed connection opens it first, and reports the same failure.
  EXPECT_NE(messageOf([&] { badPort.executeScalar("select 1"); }).find("Connection refused"),
            std::string::npos);

  p = paramsFor(fDb);
  p.database = "no_such_db";
  const std::string noDb = messageOf([&] { TDBConnection(p).open(); });
  EXPECT_NE(noDb.find("no_such_db"), std::string::npos) << noDb;
}

TEST_F(DBConnTest, ClosedConnectionOpensOnFirstStatement) {
  auto clone = fConn->cloneParams();
  EXPECT_FALSE(clone->connected());
  EXPECT_EQ(clone->executeScalar("select current_database()"), fDb);
  EXPECT_TRUE(clone->connected());
}

TEST_F(DBConnTest, ABoundedConnectionGivesUpAStatementThatWaitsTooLong) {
  fConn->execute("create table t (v int)");
  const std::string prepared = "select count(*) from t where v = :v";
  for (const bool usePrepared : {false, true}) {
    SCOPED_TRACE(usePrepared ? "prepared" : "unprepared");
    auto bounded = fConn->cloneParams();
    bounded->setBounds(5, std::chrono::milliseconds(500));
    // Two uses prepare the text: the next one runs prepared.
    for (int k = 0; k < 2; ++k) bounded->execute(prepared, {k});
    TDBConnection locker(fConn->params());
    locker.execute("begin");
    locker.execute("lock table t in access exclusive mode");
    const auto start = std::chrono::steady_clock::now();
    const EDatabaseError error = errorOf([&] {
      if (usePrepared)
        bounded->execute(prepared, {7});
      else
        bounded->execute("select count(*) from t");
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.sqlState(), "57014");
    EXPECT_STREQ(error.what(), "ERROR: canceling statement due to statement timeout");
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_FALSE(bounded->connected()) << "given up with its session";
    locker.execute("commit");
    EXPECT_EQ(bounded->executeScalar("select count(*) from t"), "0") << "opened again";
  }
}

TEST_F(DBConnTest, WorkerThreadUsesItsOwnConnection) {
  fConn->execute("create table t (origem text)");
  auto workerConn = fConn->cloneParams();
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) workerConn->execute("insert into t values (:o)", {"worker"});
  });
  for (int i = 0; i < 20; ++i) fConn->execute("insert into t values (:o)", {"main"});
  worker.join();
  EXPECT_EQ(fConn->executeScalar("select count(*) from t where origem = 'worker'"), "20");
  EXPECT_EQ(fConn->executeScalar("select count(*) from t where origem = 'main'"), "20");
}

TEST_F(DBConnTest, ReconnectsAfterServerRestart) {
  PgServer& pg = PgServer::shared();
  TQuery q(*fConn);
  q.setSql("select :v::int + 1 as n");
  q.setParam("v", 1);
  q.open();
  EXPECT_EQ(q.fieldByName("n").asInteger(), 2);

  pg.restart();
  q.open();  // same connection, same query
  EXPECT_EQ(q.fieldByName("n").asInteger(), 2);
  EXPECT_TRUE(fConn->connected());

  pg.stop();
  const std::string down = messageOf([&] { fConn->executeScalar("select 1"); });
  EXPECT_NE(down.find("Connection refused"), std::string::npos) << down;
  pg.start();
  EXPECT_EQ(fConn->executeScalar("select 3"), "3");
}

// A statement inside a transaction that the restart cut is not sent again alone.
TEST_F(DBConnTest, NoRetryInsideLostTransaction) {
  fConn->execute("create table t (id int)");
  fConn->execute("begin");
  fConn->execute("insert into t values (1)");
  PgServer::shared().restart();
  messageOf([&] { fConn->execute("insert into t values (2)"); });
  EXPECT_EQ(fConn->executeScalar("select count(*) from t"), "0");
}

// Fields share their result: they stay readable after the query moves on, reopens or is gone.
// (Under AddressSanitizer a field that did not keep its result would read freed memory.)
TEST_F(DBConnTest, FieldsOutliveTheirQuery) {
  std::vector<TField> kept;
  {
    TQuery q(*fConn);
    q.open(
        "select g as n, repeat('x', g * 10) as s, 'ab'::char(4) as c, null::text as z"
        " from generate_series(1, 3) g",
        {});
    for (q.first(); !q.eof(); q.next()) kept.push_back(q.fieldByName("s"));
    q.first();
    EXPECT_EQ(q.fieldView(0).asInteger(), 1);
    EXPECT_EQ(q.fieldView(2).text(), "ab");  // char(n) padding trimmed in place
    EXPECT_TRUE(q.fieldView(3).isNull());
    EXPECT_EQ(q.fieldView(3).name(), "z");
    kept.push_back(q.fieldByName("c"));
    q.open("select 'outro' as s", {});
    EXPECT_EQ(q.fieldByName("s").asString(), "outro");
    q.open("select 1 as s where false", {});
    kept.push_back(q.fieldByName("s"));  // no row: NULL
  }
  ASSERT_EQ(kept.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(kept[i].asString(), std::string(10 * (i + 1), 'x'));
    EXPECT_EQ(kept[i].name(), "s");
  }
  EXPECT_EQ(kept[3].asString(), "ab");
  EXPECT_TRUE(kept[4].isNull());
  EXPECT_EQ(kept[4].name(), "s");
}

// The session's DateStyle is whatever the server (or a pooler) gives: every one reads the same.
TEST_F(DBConnTest, DatesReadTheSameInEveryDateStyle) {
  fConn->execute("create table d (ts timestamp, tz timestamptz, dia date)");
  const TDateTime moment = TDateTime::encode(2024, 3, 5, 14, 7, 9, 250);
  fConn->execute("insert into d values (:a, :b, :c)", {moment, moment, moment});
  for (const char* style : {"ISO, MDY", "ISO, DMY", "SQL, MDY", "SQL, DMY", "Postgres, MDY",
                            "Postgres, DMY", "German, DMY"}) {
    fTestDb.exec("alter database " + fDb + " set datestyle = '" + style + "'");
    TDBConnection conn(paramsFor(fDb));
    EXPECT_EQ(conn.executeScalar("show datestyle"), style);
    TQuery q(conn);
    for (int use = 0; use < 2; ++use) {  // unprepared, then prepared
      q.open("select ts, tz, dia from d where ts = :v", {moment});
      ASSERT_EQ(q.recordCount(), 1) << style;
      EXPECT_EQ(q.fieldByName("ts").asDateTime(), moment)
          << style << ": " << q.fieldByName("ts").asString();
      EXPECT_EQ(q.fieldByName("tz").asDateTime(), moment)
          << style << ": " << q.fieldByName("tz").asString();
      EXPECT_EQ(q.fieldByName("dia").asDateTime(), moment.dateOnly())
          << style << ": " << q.fieldByName("dia").asString();
    }
  }
}

// A session zone with no abbreviation makes the server write a numeric offset, glued to the
// time in some styles ("03/05/2024 14:07:09.25+05:30"); every style reads the wall-clock as
// written.
TEST_F(DBConnTest, DatesWithNumericZonesReadInEveryDateStyle) {
  const TDateTime moment = TDateTime::encode(2024, 3, 5, 14, 7, 9, 250);
  for (const char* style :
       {"ISO, MDY", "SQL, MDY", "SQL, DMY", "Postgres, MDY", "Postgres, DMY", "German, DMY"}) {
    for (const char* zone : {"interval '+05:30' hour to minute", "interval '-03:00' hour to minute",
                             "'Asia/Kolkata'"}) {
      TDBConnection conn(paramsFor(fDb));
      conn.execute(std::string("set datestyle = '") + style + "'");
      conn.execute(std::string("set time zone ") + zone);
      TQuery q(conn);
      for (int use = 0; use < 2; ++use) {  // unprepared, then prepared
        q.open("select (:v::timestamp at time zone current_setting('TimeZone')) as tz",
               {"2024-03-05 14:07:09.25"});
        EXPECT_EQ(q.fieldByName("tz").asDateTime(), moment)
            << style << ", " << zone << ": " << q.fieldByName("tz").asString();
      }
    }
  }
}

// Callers tell a bad statement from a lost session by the error's code and flag.
TEST_F(DBConnTest, ErrorsCarrySqlStateAndConnectionLoss) {
  struct Case {
    const char* sql;
    const char* state;
  };
  for (const Case& c :
       {Case{"select * from tabela_inexistente", "42P01"}, Case{"select 'abc'::int", "22P02"},
        Case{"selec 1", "42601"}, Case{"select 1 / 0", "22012"}}) {
    const EDatabaseError e = errorOf([&] { fConn->execute(c.sql); });
    EXPECT_EQ(e.sqlState(), c.state) << c.sql;
    EXPECT_FALSE(e.connectionLost()) << c.sql;
  }
  TQuery q(*fConn);
  q.open("select 1 as um", {});
  const EDatabaseError own = errorOf([&] { q.fieldByName("dois"); });
  EXPECT_EQ(own.sqlState(), "");
  EXPECT_FALSE(own.connectionLost());

  // A backend killed inside a transaction: nothing is sent again, and the error says why.
  const std::string pid = fConn->executeScalar("select pg_backend_pid()");
  fConn->execute("begin");
  fTestDb.exec("select pg_terminate_backend(" + pid + ", 10000)");
  const EDatabaseError lost = errorOf([&] { fConn->execute("select 1"); });
  EXPECT_TRUE(lost.connectionLost()) << lost.what();
  EXPECT_FALSE(lost.sqlState().empty()) << lost.what();
  EXPECT_EQ(fConn->executeScalar("select 2"), "2");  // the next statement opens a new session

  // Outside a transaction the same kill is repaired by the one retry.
  fTestDb.exec("select pg_terminate_backend(" + fConn->executeScalar("select pg_backend_pid()") +
               ", 10000)");
  EXPECT_EQ(fConn->executeScalar("select 3"), "3");

  TDBConnParams p = paramsFor(fDb);
  p.port = test::freeLoopbackPort();
  TDBConnection refused(p);
  const EDatabaseError noServer = errorOf([&] { refused.executeScalar("select 1"); });
  EXPECT_TRUE(noServer.connectionLost());
  EXPECT_EQ(noServer.sqlState().substr(0, 2), "08") << noServer.sqlState();
}

// ---------------------------------------------------------------------------
// Prepared statements

// Statements of this session prepared by the layer whose text holds pMarker.
int preparedCount(TDBConnection& pConn, const std::string& pMarker = "") {
  return std::stoi(pConn.executeScalar(
      "select count(*) from pg_prepared_statements where name like 'dorv\\_%' and statement like "
      "'%" +
      pMarker + "%'"));
}

class PreparedTest : public DBConnTest {
 protected:
  void SetUp() override {
    fConn->setLog([this](const std::string& pLine) { fLogged.push_back(pLine); });
    fConn->execute("create table t (id integer, nome text)");
    fConn->execute("insert into t values (1, 'um'), (2, 'dois')");
  }
  std::string nome(int pId) {
    TQuery q(*fConn);
    q.open("select nome from t where id = :id /* nome */", {pId});
    return q.fieldByName("nome").asString();
  }
  std::vector<std::string> fLogged;
};

TEST_F(PreparedTest, PreparedOnSecondUseOnce) {
  EXPECT_EQ(nome(1), "um");
  EXPECT_EQ(preparedCount(*fConn, "nome */"), 0);  // a first use plans once, like before
  EXPECT_EQ(nome(2), "dois");
  EXPECT_EQ(preparedCount(*fConn, "nome */"), 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(nome(1 + i % 2), i % 2 ? "dois" : "um");
  EXPECT_EQ(preparedCount(*fConn, "nome */"), 1);
  // Values stay bound: a text that looks like SQL is only a value.
  fConn->execute("insert into t values (:id, :nome)", {3, "x'); drop table t; --"});
  fConn->execute("insert into t values (:id, :nome)", {4, "y"});
  EXPECT_EQ(nome(3), "x'); drop table t; --");
  EXPECT_EQ(preparedCount(*fConn), 2);
  EXPECT_TRUE(fConn->preparing());
  EXPECT_TRUE(fLogged.empty());
}

TEST_F(PreparedTest, SettingOffPreparesNothing) {
  TDBConnection conn;
  conn.setParams(paramsFor(fDb));
  conn.addParam("PreparedStatements=false");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn.executeScalar("select 1"), "1");
  for (int i = 0; i < 3; ++i) conn.execute("update t set nome = nome where id = :id", {1});
  EXPECT_EQ(preparedCount(conn), 0);
  EXPECT_FALSE(conn.preparing());
  EXPECT_THROW(conn.addParam("PreparedStatements=talvez"), EConvertError);
}

TEST_F(PreparedTest, EvictionDeallocatesTheLeastRecentlyUsed) {
  const size_t n = TDBConnection::kStatementCacheCapacity + 1;
  for (size_t i = 0; i < n; ++i) {
    const std::string sql =
        "select count(*) from t where id = :id /* s" + std::to_string(i) + " */";
    for (int use = 0; use < 2; ++use) fConn->execute(sql, {1});
    if (i == 0) fConn->execute(sql, {1});
  }
  EXPECT_EQ(preparedCount(*fConn), static_cast<int>(TDBConnection::kStatementCacheCapacity));
  EXPECT_EQ(preparedCount(*fConn, "/* s0 */"), 0);  // the oldest went first
  EXPECT_EQ(preparedCount(*fConn, "/* s1 */"), 1);
  EXPECT_EQ(preparedCount(*fConn, "/* s" + std::to_string(n - 1) + " */"), 1);
}

// Texts that vary (a value pasted in by some caller) are remembered a bounded number of times:
// a text comes back as a first use once as many other texts were used once since.
TEST_F(PreparedTest, TextsUsedOnceAreRememberedBoundedly) {
  const auto once = [&](size_t i) {
    fConn->execute("update t set nome = nome where id = :id /* v" + std::to_string(i) + " */", {1});
  };
  once(0);
  for (size_t i = 1; i <= TDBConnection::kStatementCacheCapacity; ++i) once(i);
  once(0);  // forgotten: a first use again
  EXPECT_EQ(preparedCount(*fConn, "/* v0 */"), 0);
  once(0);
  EXPECT_EQ(preparedCount(*fConn, "/* v0 */"), 1);
  // The most recent of the others is still known: its second use prepares it.
  once(TDBConnection::kStatementCacheCapacity);
  EXPECT_EQ(preparedCount(*fConn,
                          "/* v" + std::to_string(TDBConnection::kStatementCacheCapacity) + " */"),
            1);
  EXPECT_EQ(preparedCount(*fConn), 2);
}

TEST_F(PreparedTest, ResetForgetsStatementsAndPreparesAgain) {
  nome(1);
  nome(2);
  const std::string firstPid = fConn->executeScalar("select pg_backend_pid()");
  ASSERT_EQ(preparedCount(*fConn, "nome */"), 1);
  fTestDb.exec("select pg_terminate_backend(" + firstPid + ", 10000)");
  EXPECT_EQ(nome(2), "dois");  // lost, reset, sent once more: prepared in the new session
  EXPECT_NE(fConn->executeScalar("select pg_backend_pid()"), firstPid);
  EXPECT_EQ(preparedCount(*fConn, "nome */"), 1);

  fConn->close();
  fConn->open();
  EXPECT_EQ(preparedCount(*fConn), 0);
  EXPECT_EQ(nome(1), "um");
  EXPECT_EQ(preparedCount(*fConn, "nome */"), 1);
  EXPECT_TRUE(fLogged.empty());
}

// Prepared or not, a statement fails with the same text.
TEST_F(PreparedTest, ErrorsKeepTheirTexts) {
  fConn->execute("create table d (dia timestamp)");
  TDBConnParams p = paramsFor(fDb);
  p.preparedStatements = false;
  TDBConnection unprepared(p);
  struct Case {
    const char* sql;
    TParamValue value;
  };
  const Case cases[] = {
      {"select nome from t where id = :id", "abc"},           // cannot take the inferred integer
      {"select nome from t where id = :id", "9999999999"},    // out of range
      {"select * from d where dia < :d", "31/02/2024"},       // not a timestamp
      {"select nome from t where id = :id and nada = 1", 1},  // no such column
      {"select :x + :x", "1"},                                // cannot infer a type
  };
  for (const Case& c : cases) {
    const std::string expected = messageOf([&] { unprepared.execute(c.sql, {c.value}); });
    ASSERT_FALSE(expected.empty()) << c.sql;
    for (int use = 0; use < 3; ++use) {
      EXPECT_EQ(messageOf([&] { fConn->execute(c.sql, {c.value}); }), expected) << c.sql;
    }
  }
  EXPECT_EQ(nome(1), "um");
}

// A table changed under a prepared statement: it runs again, analysed afresh.
TEST_F(PreparedTest, SchemaChangeReplansTheStatement) {
  TQuery q(*fConn);
  for (int i = 0; i < 2; ++i) q.open("select * from t where id = :id", {1});
  ASSERT_EQ(preparedCount(*fConn, "select * from t"), 1);
  fTestDb.exec("alter table t add column extra integer default 7");
  q.open("select * from t where id = :id", {1});
  EXPECT_EQ(q.fieldByName("extra").asInteger(), 7);
  EXPECT_EQ(q.fieldByName("nome").asString(), "um");
}

// A column that changes type (integer to varchar, as platforms differ): the parameter typed at
// PREPARE no longer fits, and the statement runs again with its type inferred afresh.
TEST_F(PreparedTest, ColumnTypeChangeRetypesTheParameter) {
  for (int i = 0; i < 2; ++i) EXPECT_EQ(nome(1), "um");
  ASSERT_EQ(preparedCount(*fConn, "nome */"), 1);
  fTestDb.exec("alter table t alter column id type varchar using id::varchar");
  EXPECT_EQ(nome(2), "dois");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(nome(1), "um");
  EXPECT_TRUE(fConn->preparing());
  EXPECT_TRUE(fLogged.empty());
}

// Statements dropped behind the layer's back (a pooler, DISCARD): the statement
// still runs, and the connection stops preparing for good, saying so once.
TEST_F(PreparedTest, FallsBackWhenStatementsAreNotKept) {
  nome(1);
  nome(2);
  fConn->execute("deallocate all");
  EXPECT_EQ(nome(1), "um");
  EXPECT_FALSE(fConn->preparing());
  ASSERT_EQ(fLogged.size(), 1u);
  EXPECT_NE(fLogged[0].find("26000"), std::string::npos) << fLogged[0];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nome(2), "dois");
  fConn->execute("update t set nome = nome where id = :id", {1});
  fConn->execute("update t set nome = nome where id = :id", {1});
  EXPECT_EQ(preparedCount(*fConn), 0);
  EXPECT_EQ(fLogged.size(), 1u);
}

}  // namespace
}  // namespace dorv
