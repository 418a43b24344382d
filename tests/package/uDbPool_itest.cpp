// The database pool on a loop against a real PostgreSQL (and PgBouncer): statements pipelined on
// several sessions, a lock that holds one session only, the deadline and its cancel, a session
// cut in the middle of a pipeline, the bound of the waiting queue, and the ordered lane.
#include "package/uDbPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "LoopDb.h"
#include "PgBouncerServer.h"
#include "PgServer.h"
#include "ServiceProbes.h"
#include "TcpProxy.h"
#include "TestDatabase.h"
#include "loop/uTask.h"

namespace dorv {
namespace {

using test::TableLock;

using namespace std::chrono_literals;
using test::LoopDb;
using test::PgServer;
using test::TestDatabase;

// What one statement ended with.
struct Outcome {
  // calls counts invocations of done, so a statement answered twice shows up as 2.
  int calls = 0;
  std::optional<EDatabaseError> error;
  TResultSet rows;
  // Returns "" when no row came back.
  std::string first() const { return rows.isEmpty() ? "" : rows.field(0).asString(); }
};

// The statement keeps a pointer to pSql, and done writes through a reference to pOut, so both must
// outlive the pool's answer.
void Submit(TDbPool& pPool, const TSqlText& pSql, std::vector<std::optional<std::string>> pValues,
            Outcome& pOut, TDbLane pLane = TDbLane::Any, bool pResendable = true) {
  TDbStatement st;
  st.sql = &pSql;
  st.values = std::move(pValues);
  st.lane = pLane;
  // As the cut-session test shows, a resendable statement is sent again after a lost session,
  // while a non-resendable one ends with connectionLost.
  st.resendable = pResendable;
  st.done = [&pOut](TResultSet pRows, std::optional<EDatabaseError> pError) {
    ++pOut.calls;
    pOut.rows = std::move(pRows);
    pOut.error = std::move(pError);
  };
  pPool.Submit(std::move(st));
}

bool AllEnded(const std::vector<Outcome>& pOut) {
  return std::all_of(pOut.begin(), pOut.end(), [](const Outcome& o) { return o.calls > 0; });
}

TDbSettings Settings(int pConnections, int pDepth, std::chrono::milliseconds pTimeout = 30s,
                     size_t pMaxWaiting = 1000) {
  TDbSettings s;
  s.connections = pConnections;
  s.pipelineDepth = pDepth;
  s.queryTimeout = pTimeout;
  s.maxWaiting = pMaxWaiting;
  return s;
}

// Echoes its argument along with the server process id, so each answer shows which session gave
// it.
const TSqlText kEcho("select :n::int as n, pg_backend_pid() as pid");
const TSqlText kCountAlarms("select count(*) from talarme where tsensor_id = :s");
const TSqlText kCountResumo("select count(*) from resumo where sensorid = :s");
const TSqlText kTouchResumo("update resumo set data = data where sensorid = :s");

TEST(DbPool, AnswersEveryStatementOnceWithItsOwnRows) {
  // Each statement's answer must be its own: a pipeline that mixed up answers would hand a
  // request another request's rows. Twice each text: the second use runs prepared.
  struct Case {
    int connections, depth;
  };
  // One session with no pipeline, two deep pipelines, and four medium ones.
  for (const Case c : {Case{1, 1}, Case{2, 16}, Case{4, 4}}) {
    TestDatabase db;
    LoopDb loop(db, Settings(c.connections, c.depth));
    loop.pool().Start();
    std::vector<Outcome> out(400);
    for (int k = 0; k < 400; ++k) Submit(loop.pool(), kEcho, {std::to_string(k)}, out[k]);
    ASSERT_TRUE(loop.runUntil([&] { return AllEnded(out); }));
    std::set<std::string> pids;
    for (int k = 0; k < 400; ++k) {
      ASSERT_EQ(out[k].calls, 1) << k;
      ASSERT_FALSE(out[k].error) << out[k].error->what();
      EXPECT_EQ(out[k].first(), std::to_string(k));
      pids.insert(out[k].rows.fieldByName("pid").asString());
    }
    // Answers come from at most as many server processes as there are sessions.
    EXPECT_LE(pids.size(), static_cast<size_t>(c.connections));
    // Every session opens, though on a busy machine the first may answer all 400 before the
    // others have logged in.
    EXPECT_TRUE(loop.runUntil([&] { return loop.pool().OpenSessions() == c.connections; }))
        << loop.pool().OpenSessions();
    EXPECT_TRUE(loop.pool().Idle());
    // Straight to the server: pipelined when the depth allows.
    EXPECT_EQ(loop.pool().Pipelined(1), c.depth > 1);
  }
}

// A TableLock on its own connection holds talarme. The blocked count stalls one session, and every
// quick echo must still come back through the other session within 200 ms.
TEST(DbPool, ALockedTableHoldsOnlyTheSessionWaitingOnIt) {
  TestDatabase db;
  LoopDb loop(db, Settings(2, 16));
  loop.pool().Start();
  ASSERT_TRUE(loop.runUntil([&] { return loop.pool().OpenSessions() == 2; }));
  TableLock lock(db.conn().params(), "talarme");
  Outcome blocked;
  Submit(loop.pool(), kCountAlarms, {"SN1"}, blocked);
  loop.runFor(100ms);  // the session is now stalled behind the lock
  for (int round = 0; round < 20; ++round) {
    Outcome quick;
    const auto start = std::chrono::steady_clock::now();
    Submit(loop.pool(), kEcho, {std::to_string(round)}, quick);
    ASSERT_TRUE(loop.runUntil([&] { return quick.calls > 0; }, 2s)) << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << round;
    EXPECT_EQ(quick.first(), std::to_string(round));
  }
  EXPECT_EQ(blocked.calls, 0);
  lock.release();
  ASSERT_TRUE(loop.runUntil([&] { return blocked.calls > 0; }));
  ASSERT_FALSE(blocked.error);
  // Once the lock is released, the stalled count finishes normally; the table is empty, so it
  // gives "0".
  EXPECT_EQ(blocked.first(), "0");
}

// Deadline of 1000 ms on one session: the stalled statement must end between 1 and 1.5 s, with a
// server error rather than a lost connection.
TEST(DbPool, ADeadlineEndsTheStatementCancelsItAndKeepsTheSession) {
  TestDatabase db;
  LoopDb loop(db, Settings(1, 16, 1000ms));
  loop.pool().Start();
  Outcome before;
  Submit(loop.pool(), kEcho, {"1"}, before);
  ASSERT_TRUE(loop.runUntil([&] { return before.calls > 0; }));
  const std::string pid = before.rows.fieldByName("pid").asString();

  TableLock lock(db.conn().params(), "talarme");
  Outcome timedOut;
  const auto start = std::chrono::steady_clock::now();
  Submit(loop.pool(), kCountAlarms, {"SN1"}, timedOut);
  ASSERT_TRUE(loop.runUntil([&] { return timedOut.calls > 0; }, 5s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1500ms);
  ASSERT_TRUE(timedOut.error);
  EXPECT_EQ(timedOut.error->sqlState(), "57014");
  EXPECT_FALSE(timedOut.error->connectionLost());
  // The server gave the statement up: nothing of ours waits on the lock any more.
  const std::string waiting =
      "select count(*) from pg_stat_activity where application_name = 'DorvRequisicoes' and "
      "query like '%talarme%' and state = 'active'";
  ASSERT_TRUE(loop.runUntil([&] { return db.query(waiting) == "0"; }, 2s));
  EXPECT_EQ(timedOut.calls, 1);

  lock.release();
  Outcome after;
  Submit(loop.pool(), kEcho, {"2"}, after);
  ASSERT_TRUE(loop.runUntil([&] { return after.calls > 0; }));
  ASSERT_FALSE(after.error) << after.error->what();
  // The same process id after the timeout shows the session was kept and not reopened, which
  // Resets() == 0 confirms.
  EXPECT_EQ(after.rows.fieldByName("pid").asString(), pid) << "the same session serves on";
  EXPECT_EQ(loop.pool().Resets(), 0u);
}

// With one session and depth 1, the first statement holds the session and the other two only wait
// in the queue. All three must still end with the same error state.
TEST(DbPool, AStatementWaitingForASessionHasTheSameDeadline) {
  TestDatabase db;
  LoopDb loop(db, Settings(1, 1, 500ms));
  loop.pool().Start();
  TableLock lock(db.conn().params(), "talarme");
  std::vector<Outcome> out(3);
  for (auto& o : out) Submit(loop.pool(), kCountAlarms, {"SN1"}, o);
  ASSERT_TRUE(loop.runUntil([&] { return AllEnded(out); }, 3s));
  for (const auto& o : out) {
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->sqlState(), "57014");
  }
}

// The pool reaches the server through a TcpProxy so the test can cut the socket. The lock on
// resumo keeps all the statements in flight until the cut.
TEST(DbPool, ASessionCutInAPipelineGivesEveryStatementOneOutcome) {
  TestDatabase db;
  test::TcpProxy proxy(PgServer::shared().port());
  TDBConnParams params = db.conn().params();
  params.port = proxy.port();
  LoopDb loop(params, Settings(1, 16));
  loop.pool().Start();
  ASSERT_TRUE(loop.runUntil([&] { return loop.pool().OpenSessions() == 1; }));
  db.exec("insert into resumo (id, sensorid, data) values (1, 'SN1', now())");

  TableLock lock(db.conn().params(), "resumo");
  std::vector<Outcome> reads(10), writes(4);
  for (size_t k = 0; k < reads.size(); ++k) {
    Submit(loop.pool(), kCountResumo, {"SN1"}, reads[k]);
    if (k < writes.size())
      Submit(loop.pool(), kTouchResumo, {"SN1"}, writes[k], TDbLane::Any, false);
  }
  loop.runFor(200ms);
  // 10 reads and 4 writes, all sent and none answered.
  ASSERT_EQ(loop.pool().InFlight(), 14u);
  // The proxy cuts the session before the lock is released, so no answer has arrived yet.
  proxy.resetAll();
  lock.release();
  ASSERT_TRUE(loop.runUntil([&] { return AllEnded(reads) && AllEnded(writes); }));
  // A statement answered twice would show up in this extra wait.
  loop.runFor(200ms);  // a second outcome would come now
  for (const auto& o : reads) {
    EXPECT_EQ(o.calls, 1);
    ASSERT_FALSE(o.error) << o.error->what();
    EXPECT_EQ(o.first(), "1");
  }
  for (const auto& o : writes) {
    EXPECT_EQ(o.calls, 1);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->connectionLost());
  }
  // Reads are resent on one new session and find the inserted row; the writes are not resent and
  // report connectionLost.
  EXPECT_EQ(loop.pool().Resets(), 1u);
}

TEST(DbPool, AFrozenServerEndsEveryStatementOnceAndServesWhenItThaws) {
  TestDatabase db;
  LoopDb loop(db, Settings(2, 16, 1000ms));
  loop.pool().Start();
  ASSERT_TRUE(loop.runUntil([&] { return loop.pool().OpenSessions() == 2; }));
  std::vector<Outcome> out(40);
  // The shared server is frozen: two sessions with a 1000 ms deadline must end all 40 statements
  // within 5 s.
  PgServer::shared().pause();
  for (size_t k = 0; k < out.size(); ++k) Submit(loop.pool(), kEcho, {std::to_string(k)}, out[k]);
  const bool ended = loop.runUntil([&] { return AllEnded(out); }, 5s);
  // Resumed before the assertion, so a failure cannot leave the shared server paused for later
  // tests.
  PgServer::shared().resume();
  ASSERT_TRUE(ended);
  for (const auto& o : out) {
    EXPECT_EQ(o.calls, 1);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->sqlState(), "57014");
  }
  Outcome after;
  Submit(loop.pool(), kEcho, {"7"}, after);
  // 15 s allows the sessions time to recover after the thaw.
  ASSERT_TRUE(loop.runUntil([&] { return after.calls > 0; }, 15s));
  ASSERT_FALSE(after.error) << after.error->what();
  EXPECT_EQ(after.first(), "7");
}

// One session at depth 1 with room for 10 waiting: of 16 statements one is in flight, ten wait,
// and the five newest fail at once with EDbQueueFull.
TEST(DbPool, BeyondTheBoundTheNewestIsDroppedAndCounted) {
  TestDatabase db;
  std::vector<std::string> lines;
  LoopDb loop(db, Settings(1, 1, 30s, 10),
              [&](const std::string& pLine) { lines.push_back(pLine); });
  loop.pool().Start();
  ASSERT_TRUE(loop.runUntil([&] { return loop.pool().OpenSessions() == 1; }));
  TableLock lock(db.conn().params(), "talarme");
  std::vector<Outcome> out(16);
  for (auto& o : out) Submit(loop.pool(), kCountAlarms, {"SN1"}, o);
  // One in flight on the one session, ten waiting, the five newest dropped at once.
  for (size_t k = 0; k < out.size(); ++k) {
    if (k < 11) {
      EXPECT_EQ(out[k].calls, 0) << k;
    } else {
      ASSERT_EQ(out[k].calls, 1) << k;
      EXPECT_TRUE(out[k].error && EDbQueueFull::Is(*out[k].error)) << k;
    }
  }
  // Only the first drop is logged at once, with a count of 1; the other four are summed into a
  // later line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "uDBConn: [Fila] Fila de consultas ao banco cheia: 1 consulta(s) descartada(s)");
  lock.release();
  ASSERT_TRUE(loop.runUntil([&] { return AllEnded(out); }));
  loop.runFor(1200ms);  // the rest of the count comes out a second after the first line
  for (size_t k = 0; k < 11; ++k) {
    EXPECT_EQ(out[k].calls, 1);
    EXPECT_FALSE(out[k].error) << k;
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "uDBConn: [Fila] Fila de consultas ao banco cheia: 4 consulta(s) descartada(s)");
}

// bigserial "at" records the order in which the rows were inserted across three sessions. The
// self-join counts pairs where a lower k got a later "at", so 0 means every row landed in the
// order sent.
TEST(DbPool, OrderedStatementsRunInTheOrderSent) {
  TestDatabase db;
  db.exec("create table seq_test (k int, at bigserial)");
  LoopDb loop(db, Settings(3, 16));
  loop.pool().Start();
  const TSqlText insert("insert into seq_test (k) values (:k)");
  std::vector<Outcome> out(300);
  for (int k = 0; k < 300; ++k)
    Submit(loop.pool(), insert, {std::to_string(k)}, out[k], TDbLane::Ordered);
  ASSERT_TRUE(loop.runUntil([&] { return AllEnded(out); }));
  EXPECT_EQ(db.query("select count(*) from seq_test t1 join seq_test t2 on t1.k < t2.k and "
                     "t1.at > t2.at"),
            "0");
  EXPECT_EQ(db.query("select count(*) from seq_test"), "300");
}

// Port 1 has no listener. Available() is false before Start, true while connecting, and false once
// the failure is known.
TEST(DbPool, NoServerFailsTheStatementsAtOnce) {
  TDBConnParams params = PgServer::shared().params("postgres");
  params.port = 1;  // nothing listens there
  LoopDb loop(params, Settings(2, 16));
  EXPECT_FALSE(loop.pool().Available()) << "not started";
  loop.pool().Start();
  EXPECT_TRUE(loop.pool().Available()) << "on its way";
  std::vector<Outcome> out(5);
  for (auto& o : out) Submit(loop.pool(), kEcho, {"1"}, o);
  ASSERT_TRUE(loop.runUntil([&] { return AllEnded(out); }, 5s));
  for (const auto& o : out) {
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->connectionLost());
    // Every statement ends with connectionLost and state "08001", and none waits for a retry.
    EXPECT_EQ(o.error->sqlState(), "08001");
  }
  EXPECT_FALSE(loop.pool().Available()) << "known to be down";
}

TEST(DbPool, AHostNameIsResolvedOffTheLoop) {
  TestDatabase db;
  TDBConnParams params = db.conn().params();
  // A host name rather than an address, so the pool must resolve it before connecting.
  params.server = "localhost";
  LoopDb loop(params, Settings(1, 16));
  Outcome out;
  Submit(loop.pool(), kEcho, {"3"}, out);
  ASSERT_TRUE(loop.runUntil([&] { return out.calls > 0; }));
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(out.first(), "3");
}

// Each bad value set fails inside Submit itself, since calls is already 1 with no loop run: a
// missing value, one value too many, and text holding a NUL byte.
TEST(DbPool, ValuesAreCheckedBeforeAnythingIsSent) {
  TestDatabase db;
  LoopDb loop(db, Settings(1, 16));
  struct Case {
    std::vector<std::optional<std::string>> values;
    std::string message;
  };
  for (const auto& c :
       {Case{{}, "Parameter 'n' has no value"},
        Case{{"1", "2"}, "Too many parameter values: the SQL names 1, 2 were given"},
        Case{{std::string("a\0b", 3)}, "Parameter 'n': text cannot hold a NUL byte"}}) {
    Outcome out;
    Submit(loop.pool(), kEcho, c.values, out);
    ASSERT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->what(), c.message);
  }
}

// A coroutine that runs dependent statements, as a request does.
TTask<void> CountThenEcho(TDbPool* pPool, std::string pSerial, std::string* pResult) {
  TResultSet count = co_await pPool->Query(kCountAlarms, pSerial);
  TResultSet echo = co_await pPool->Query(kEcho, count.field(0).asString());
  *pResult = echo.field(0).asString();
}

// Two alarms are inserted, so every one of the 50 coroutines on two sessions must echo "2".
TEST(DbPool, ACoroutineAwaitsOneStatementAfterAnother) {
  TestDatabase db;
  db.exec("insert into tsensor (tsensor_id) values ('SN1')");
  db.exec(
      "insert into talarme (tsensor_id, talarme_data, talarme_desc, talarme_tipo) values "
      "('SN1', now(), 'a', 'ALARME'), ('SN1', now(), 'b', 'ALARME')");
  LoopDb loop(db, Settings(2, 16));
  std::vector<std::string> results(50);
  int ended = 0;
  for (auto& r : results)
    Spawn(CountThenEcho(&loop.pool(), "SN1", &r), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ++ended;
    });
  ASSERT_TRUE(loop.runUntil([&] { return ended == 50; }));
  for (const auto& r : results) EXPECT_EQ(r, "2");
}

// With talarme renamed, the first Query throws the server's error out of the coroutine, and result
// is never written.
TEST(DbPool, AnErrorEndsTheCoroutineWithTheServersMessage) {
  TestDatabase db;
  LoopDb loop(db, Settings(1, 16));
  db.exec("alter table talarme rename to talarme_old");
  std::string result;
  std::string error;
  Spawn(CountThenEcho(&loop.pool(), "SN1", &result), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const EDatabaseError& x) {
      error = x.what();
    }
  });
  ASSERT_TRUE(loop.runUntil([&] { return !error.empty(); }));
  EXPECT_EQ(error, "ERROR: relation \"talarme\" does not exist");
  EXPECT_TRUE(result.empty());
}

// Behind PgBouncer in transaction pooling mode, where consecutive transactions of one session
// land on different server sessions.
class DbPoolBouncer : public ::testing::Test {
 protected:
  // One pooler serves the whole suite and is torn down after its last test.
  static void SetUpTestSuite() {
    fBouncer = std::make_unique<test::PgBouncerServer>(PgServer::shared());
  }
  static void TearDownTestSuite() { fBouncer.reset(); }
  static std::unique_ptr<test::PgBouncerServer> fBouncer;
};
std::unique_ptr<test::PgBouncerServer> DbPoolBouncer::fBouncer;

TEST_F(DbPoolBouncer, PipelinedStatementsGetTheirOwnAnswers) {
  TestDatabase db;
  fBouncer->warmPool(db.name(), 4);
  std::vector<std::string> lines;
  // maxWaiting is set high enough that none of the 2000 statements is dropped.
  LoopDb loop(fBouncer->params(db.name()), Settings(2, 16, 30s, 100000),
              [&](const std::string& pLine) { lines.push_back(pLine); });
  const int n = 2000;
  std::vector<Outcome> out(n);
  for (int k = 0; k < n; ++k) Submit(loop.pool(), kEcho, {std::to_string(k % 50)}, out[k]);
  ASSERT_TRUE(loop.runUntil([&] { return AllEnded(out); }, 60s));
  std::set<std::string> pids;
  for (int k = 0; k < n; ++k) {
    EXPECT_EQ(out[k].calls, 1);
    ASSERT_FALSE(out[k].error) << k << ": " << out[k].error->what();
    EXPECT_EQ(out[k].first(), std::to_string(k % 50)) << k;
    pids.insert(out[k].rows.fieldByName("pid").asString());
  }
  // The pooler handed the statements to several server sessions. Each session found the
  // pooler and ran one statement at a time, saying so once; prepared statements did not survive
  // the pooler either, which each session logged once at most.
  EXPECT_GT(pids.size(), 1u);
  // Each session found the pooler and stopped pipelining.
  EXPECT_FALSE(loop.pool().Pipelined(1));
  EXPECT_FALSE(loop.pool().Pipelined(2));
  size_t poolerLines = 0;
  for (const auto& line : lines)
    if (line.starts_with("uDBConn: [Pipeline] A sessão ")) ++poolerLines;
  // One pooler line per session, and at most one more line per session about prepared statements.
  EXPECT_EQ(poolerLines, 2u);
  EXPECT_LE(lines.size(), 4u);
}

TEST_F(DbPoolBouncer, TheDeadlineCancelsBehindThePooler) {
  TestDatabase db;
  LoopDb loop(fBouncer->params(db.name()), Settings(1, 16, 1000ms));
  TableLock lock(db.conn().params(), "talarme");
  Outcome timedOut;
  Submit(loop.pool(), kCountAlarms, {"SN1"}, timedOut);
  ASSERT_TRUE(loop.runUntil([&] { return timedOut.calls > 0; }, 5s));
  ASSERT_TRUE(timedOut.error);
  EXPECT_EQ(timedOut.error->sqlState(), "57014");
  ASSERT_TRUE(loop.runUntil(
      [&] {
        // "pid <> pg_backend_pid()" leaves out this query itself, whose text also matches the
        // pattern.
        return db.query(
                   "select count(*) from pg_stat_activity where query like '%talarme where%' "
                   "and state = 'active' and pid <> pg_backend_pid()") == "0";
      },
      2s));
  lock.release();
  Outcome after;
  Submit(loop.pool(), kEcho, {"5"}, after);
  ASSERT_TRUE(loop.runUntil([&] { return after.calls > 0; }));
  ASSERT_FALSE(after.error) << after.error->what();
  // The answer after the timeout shows that the pooled session still serves.
  EXPECT_EQ(after.first(), "5");
}

}  // namespace
}  // namespace dorv
