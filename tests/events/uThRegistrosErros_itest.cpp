/*
 * Integration tests of the error report recorder against a test database. AddItem queues a topic
 * and a text, and the recorder later inserts them into terro as the topic's serial and the text in
 * single quotes, waiting the given spacing before each insert. Because writes happen after AddItem
 * returns, tests poll the table and the log file with waitFor. The main loop runs on its own
 * thread because log lines are delivered there.
 */
#include "events/uThRegistrosErros.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <thread>
#include <vector>

#include "TestDatabase.h"
#include "TestEnv.h"
#include "events/uErroScriptHandler.h"
#include "log/uThLog.h"
#include "loop/uMainLoop.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

class ErrorRecorderTest : public ::testing::Test {
 protected:
  // Overwritten for each test, so the log file lands under a fresh temporary home.
  void SetUp() override { ::setenv("DORV_REQUISICOES_HOME", home.path().c_str(), 1); }

  // Spacing is the wait before each insert. Capacity is the queue size beyond which new reports
  // are dropped.
  std::unique_ptr<THProcessarRegistrosErros> recorder(
      std::chrono::milliseconds pSpacing = 1000ms,
      size_t pCapacity = THProcessarRegistrosErros::kDefaultCapacity) {
    return std::make_unique<THProcessarRegistrosErros>(db.conn().cloneParams(), nullptr, pSpacing,
                                                       pCapacity);
  }
  // Rows come in insertion order by terro_id, one per line.
  std::string rows(const std::string& pColumns = "terro_serial || ' ' || terro_detalhes") {
    return db.query("select " + pColumns + " from terro order by terro_id");
  }
  int rowCount() { return std::stoi(db.query("select count(*) from terro")); }
  // The counts of the log's lines about a full queue of pCapacity.
  std::vector<long> droppedLines(size_t pCapacity) {
    // Matches the full-queue log line for exactly this capacity and captures the dropped count.
    // The brackets and the dot are escaped because they are regex metacharacters.
    const std::regex line("\\[THProcessarRegistrosErros\\.AddItem\\] Fila cheia com " +
                          std::to_string(pCapacity) + " relatórios: ([0-9]+) descartados");
    const std::string text = log();
    std::vector<long> counts;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      counts.push_back(std::stol((*it)[1]));
    return counts;
  }
  // Returns empty until today's file exists, so polling before the first line does not fail.
  std::string log() {
    const auto file = test::todayLogFile(home.path() / "Log", "TMekRequisicoes");
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }

  test::TempDir home{"dorv-erros"};
  test::TestDatabase db;
  // The log queue delivers on the process's main loop.
  MainLoopThread loopThread{MainLoop::instance()};
};

TEST_F(ErrorRecorderTest, ReportIsStoredQuotedWithItsSerial) {
  auto rec = recorder();
  rec->AddItem("/IoT/ABCD1234/ERRO", "falha no script");
  rec->AddItem("/IoT/ABCD1234/ERRO", "it's");
  ASSERT_TRUE(test::waitFor([&] { return rowCount() == 2; }, 10s));
  // An inner quote is doubled: it's is stored as 'it''s'.
  EXPECT_EQ(rows(), "ABCD1234 'falha no script'\nABCD1234 'it''s'");
  // Written at the server's local time, a moment ago.
  const TDateTime stored = TDateTime::fromSqlText(db.query("select min(terro_data) from terro"));
  // The stored time lies within the last minute and not in the future.
  EXPECT_LT(TDateTime::now().ms() - stored.ms(), 60000);
  EXPECT_GE(TDateTime::now().ms() - stored.ms(), 0);
}

TEST_F(ErrorRecorderTest, TenReportsAreWrittenInArrivalOrderOneASecond) {
  auto rec = recorder();
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    rec->AddItem("/IoT/SER" + std::to_string(i) + "X/ERRO", "erro " + std::to_string(i));
    expected +=
        (i ? "\n" : "") + ("SER" + std::to_string(i) + "X 'erro " + std::to_string(i) + "'");
  }
  ASSERT_TRUE(test::waitFor([&] { return rowCount() == 10; }, 30s)) << rows();
  EXPECT_EQ(rows(), expected);
  // The recorder waits a full second before each insert.
  const std::string gaps = db.query(
      "select count(*) from (select terro_data - lag(terro_data) over (order by terro_id) as gap "
      "from terro) g where gap < interval '1 second'");
  // lag gives each row its distance from the previous one. The first row's gap is null and is not
  // counted, so "0" means no two inserts were under a second apart.
  EXPECT_EQ(gaps, "0");
}

TEST_F(ErrorRecorderTest, AFullQueueKeepsTheOldestReportsAndSaysHowManyItDropped) {
  // With a one-second spacing nothing is inserted yet. The first three reports stay queued and the
  // other seven are dropped, which is reported once as 7.
  auto rec = recorder(1000ms, 3);
  for (int i = 0; i < 10; ++i) rec->AddItem("/IoT/ABCD1234/ERRO", "r" + std::to_string(i));
  EXPECT_EQ(rec->Pending(), 3);
  ASSERT_TRUE(test::waitFor([&] { return droppedLines(3).size() == 1; }, 10s)) << log();
  EXPECT_EQ(droppedLines(3), std::vector<long>{7});
  ASSERT_TRUE(test::waitFor([&] { return rowCount() == 3; }, 10s));
  EXPECT_EQ(rows("terro_detalhes"), "'r0'\n'r1'\n'r2'");
  // The queue has drained, so r10 is accepted. The count list staying {7} shows that no new drop
  // is reported.
  rec->AddItem("/IoT/ABCD1234/ERRO", "r10");  // room again
  ASSERT_TRUE(test::waitFor([&] { return rowCount() == 4; }, 10s));
  EXPECT_EQ(droppedLines(3), std::vector<long>{7});
}

// The recorder writes twenty reports a second into a queue of three while two
// hundred a second arrive: the drops are told at most once a second, and every
// one of them is told.
TEST_F(ErrorRecorderTest, ASteadyOverflowIsToldAtMostOnceASecondAndFully) {
  // The recorder inserts about 20 a second while a report is added every 5 ms, about 200 a second,
  // into a queue of three.
  auto rec = recorder(50ms, 3);
  int sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 3s) {
    rec->AddItem("/IoT/ABCD1234/ERRO", "r" + std::to_string(sent++));
    std::this_thread::sleep_for(5ms);
  }
  const auto feeding = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(test::waitFor([&] { return rec->Pending() == 0; }, 10s));
  // Once nothing is pending, every sent report that has no row was dropped.
  const long dropped = sent - rowCount();
  ASSERT_GT(dropped, 0);
  const auto told = [&] {
    long sum = 0;
    for (long count : droppedLines(3)) sum += count;
    return sum;
  };
  // The counts summed over all drop lines must equal the drops exactly.
  ASSERT_TRUE(test::waitFor([&] { return told() == dropped; }, 10s))
      << told() << " told of " << dropped << "\n"
      << log();
  const auto feedingSeconds = std::chrono::duration_cast<std::chrono::seconds>(feeding).count();
  // At most one line a second. The two extra allow for the truncated seconds and for drops
  // reported after feeding stops, so about 3 s of feeding allows at most 5 lines.
  EXPECT_LE(droppedLines(3).size(), static_cast<size_t>(feedingSeconds + 2)) << log();
}

TEST_F(ErrorRecorderTest, BlankReportsAreNotQueued) {
  auto rec = recorder(50ms);
  // Texts or topics that are only whitespace are refused at once, so nothing is pending.
  rec->AddItem("/IoT/ABCD1234/ERRO", "   ");
  rec->AddItem("/IoT/ABCD1234/ERRO", "\t\r\n");
  rec->AddItem("  ", "texto");
  rec->AddItem("", "texto");
  EXPECT_EQ(rec->Pending(), 0);
  // Untrimmed texts are kept as sent.
  rec->AddItem("/IoT/ABCD1234/ERRO", "  sp  ");
  ASSERT_TRUE(test::waitFor([&] { return rowCount() == 1; }, 10s));
  EXPECT_EQ(rows(), "ABCD1234 '  sp  '");
}

// Renaming the table makes the insert fail. The log line must name the topic, the text and an
// error mentioning terro. A row count of 1 afterwards shows that the lost report was never
// written.
TEST_F(ErrorRecorderTest, InsertErrorReachesTheLogFileAndTheNextReportIsWritten) {
  auto rec = recorder(50ms);
  db.exec("alter table terro rename to terro_away");
  rec->AddItem("/IoT/ABCD1234/ERRO", "perdido");
  ASSERT_TRUE(test::waitFor(
      [&] {
        return log().find(
                   "[THProcessarRegistrosErros.Execute] TOPICO: /IoT/ABCD1234/ERRO; DADOS: "
                   "perdido; ERRO: ") != std::string::npos;
      },
      10s))
      << log();
  EXPECT_NE(log().find("terro"), std::string::npos) << log();
  EXPECT_EQ(rec->Pending(), 0);  // dropped, not retried
  db.exec("alter table terro_away rename to terro");
  rec->AddItem("/IoT/ABCD1234/ERRO", "seguinte");
  ASSERT_TRUE(test::waitFor([&] { return rowCount() == 1; }, 10s));
  EXPECT_EQ(rows(), "ABCD1234 'seguinte'");
}

TEST_F(ErrorRecorderTest, StoppingDiscardsQueuedReportsAtOnce) {
  // A one-second spacing keeps all five reports queued when the recorder is destroyed.
  auto rec = recorder(1000ms);
  for (int i = 0; i < 5; ++i) rec->AddItem("/IoT/ABCD1234/ERRO", "r" + std::to_string(i));
  rec.reset();  // returns without waiting for the queue; no insert happened yet
  EXPECT_EQ(rowCount(), 0);
}

TEST_F(ErrorRecorderTest, AddItemAfterTerminateIsIgnored) {
  auto rec = recorder(50ms);
  rec->Terminate();
  // After Terminate, reports are no longer queued.
  rec->AddItem("/IoT/ABCD1234/ERRO", "tarde");
  EXPECT_EQ(rec->Pending(), 0);
}

TEST_F(ErrorRecorderTest, HandlerQueuesReportsOfItsTopicOnly) {
  auto rec = recorder(50ms);
  auto handler =
      MakeHandler<TErroScriptHandler>(rec.get(), nullptr, std::vector<std::string>{"/IoT/+/ERRO"});
  EXPECT_TRUE(handler->handle("/IoT/ABCD1234/ERRO", "falha no script"));
  // These are refused even though + matches any single level: an extra level, a two-letter serial,
  // ERROS and lower case.
  for (const char* topic :
       {"/IoT/ABCD1234/ERRO/x", "/IoT/AB/ERRO", "/IoT/ABCD1234/ERROS", "/IoT/ABCD1234/erro"})
    EXPECT_FALSE(handler->handle(topic, "outro")) << topic;
  ASSERT_TRUE(test::waitFor([&] { return rowCount() == 1; }, 10s));
  std::this_thread::sleep_for(200ms);  // room for a wrongly queued second report
  EXPECT_EQ(rows(), "ABCD1234 'falha no script'");
}

}  // namespace
}  // namespace dorv
