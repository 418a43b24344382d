/*
 * Integration tests that run GerarResumo against a seeded SummaryDb through the event loop of
 * LoopDb. SetUp stores four snapshots of device SN001 and one of OTHER. The fixture's gerar spawns
 * the GerarInto coroutine, drives the loop until the completion callback has fired, rethrows any
 * error and returns the list. Tests compare records through the Line projection or read single
 * fields.
 */
#include <gtest/gtest.h>

#include <exception>
#include <memory>

#include "LoopDb.h"
#include "SummaryDb.h"
#include "base/uErrors.h"
#include "queries/Resumo.Gerador.h"

namespace dorv {
namespace {

using test::SummaryDb;

// Every time falls on the same day as the seeded snapshot strings, so only the clock part varies
// between tests.
TDateTime at(int h, int m, int s = 0, int ms = 0) {
  return TDateTime::encode(2024, 9, 5, h, m, s, ms);
}

// Holds the four record fields most tests check; the defaulted == lets a whole table be compared
// as one vector.
struct Line {
  std::string anterior;
  int seconds;
  TDateTime data;
  int alterou;
  bool operator==(const Line&) const = default;
};

// Projects a table's records in stored order, so a mismatch in EXPECT_EQ shows which line differs.
std::vector<Line> linesOf(const TResumo& t) {
  std::vector<Line> out;
  for (const auto& r : t.records())
    out.push_back({r.valoranterior, r.tempoantacumuladoseg, r.data, r.alterouestado});
  return out;
}

// Hands the list a generation ends with to pOut.
TTask<void> GerarInto(TDbPool* pDb, std::string pSensorID, std::string pTag, TDateTime pA,
                      TDateTime pB, std::shared_ptr<TResumoList> pOut) {
  // The list goes through a shared_ptr because the coroutine has no return value that the caller
  // could read.
  TResumoList list = co_await GerarResumo(pDb, std::move(pSensorID), std::move(pTag), pA, pB);
  *pOut = std::move(list);
}

class ResumoGeradorDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine ACTIVE since 09:00, STOP from 10:30; snapshots every 15 minutes.
    // Tag "7" never changes; "x'y" and "x" differ only by a quote.
    db.snapshot(
        1, "SN001", "2024-09-05 09:45:00",
        {{"99", "ACTIVE", "ACTIVE", 2700, 0}, {"7", "5", "5", 0, 0}, {"x", "a", "a", 0, 0}});
    db.snapshot(
        2, "SN001", "2024-09-05 10:15:00",
        {{"99", "ACTIVE", "ACTIVE", 4500, 0}, {"7", "5", "5", 0, 0}, {"x'y", "q", "r", 60, 1}});
    db.snapshot(3, "SN001", "2024-09-05 10:30:00",
                {{"99", "ACTIVE", "STOP", 5400, 1}, {"7", "5", "6", 0, 0}, {"x", "a", "b", 60, 0}});
    db.snapshot(4, "SN001", "2024-09-05 10:45:00",
                {{"99", "STOP", "STOP", 900, 0}, {"7", "6", "8", 0, 0}, {"", "e", "E", 0, 0}});
    db.snapshot(5, "OTHER", "2024-09-05 10:20:00", {{"99", "STOP", "ACTIVE", 100, 1}});
  }
  // One generation on the loop, run until it ended; its error comes out here.
  TResumoList gerar(const std::string& pSensorID, const std::string& pTag, TDateTime pA,
                    TDateTime pB) {
    // The output and the flags outlive the coroutine only because this frame waits on runUntil
    // before returning.
    auto list = std::make_shared<TResumoList>();
    bool ended = false;
    std::exception_ptr error;
    // The callback records the error, or null on success, and sets the flag that runUntil polls.
    Spawn(GerarInto(&loopDb.pool(), pSensorID, pTag, pA, pB, list), [&](std::exception_ptr pError) {
      error = pError;
      ended = true;
    });
    EXPECT_TRUE(loopDb.runUntil([&] { return ended; })) << "the generation did not end";
    // Rethrowing here lets tests use EXPECT_THROW on gerar itself.
    if (error) std::rethrow_exception(error);
    return std::move(*list);
  }

  // db is declared before loopDb, which is built from it; members initialise in declaration order.
  SummaryDb db;
  test::LoopDb loopDb{db};
};

TEST_F(ResumoGeradorDb, ChangedTagGivesOneTableCutToThePeriod) {
  // Tag 99 changes ACTIVE to STOP at 10:30 (snapshot 3). ACTIVE counts 10:00 to 10:30 (1800 s),
  // and STOP counts 10:30 to the end (1800 s, alterou 2).
  const auto list = gerar("SN001", "99", at(10, 0), at(11, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(linesOf(*list[0]),
            (std::vector<Line>{{"ACTIVE", 1800, at(10, 30), 1}, {"STOP", 1800, at(11, 0), 2}}));
  EXPECT_EQ(list[0]->records()[0].id, "3");
  EXPECT_EQ(list[0]->records()[0].dadostag, "Tag 99");
  EXPECT_EQ(list[0]->sensorID(), "SN001");
}

TEST_F(ResumoGeradorDb, LimitsInReverseOrderAreSwappedAndMillisecondsDropped) {
  // The reversed limits 11:00:00.300 and 10:00:00.700 become 10:00 and 11:00, so the period spans
  // 3600 s.
  const TResumoPeriod period = gerador::period(at(11, 0, 0, 300), at(10, 0, 0, 700));
  EXPECT_EQ(period.dtInicial, at(10, 0));
  EXPECT_EQ(period.dtFinal, at(11, 0));
  EXPECT_EQ(period.seconds, 3600);
  const auto list = gerar("SN001", "99", at(11, 0, 0, 300), at(10, 0, 0, 700));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->TempoAcumuladoTotal(), 3600);
}

TEST_F(ResumoGeradorDb, EqualLimitsRaiseBeforeAnyQuery) {
  bool ended = false;
  std::exception_ptr error;
  // Nothing here drives the loop, so the callback can only have run during Spawn itself.
  Spawn(GerarInto(&loopDb.pool(), "SN001", "99", at(10, 0), at(10, 0),
                  std::make_shared<TResumoList>()),
        [&](std::exception_ptr pError) {
          error = pError;
          ended = true;
        });
  // Ended while it was started, with nothing handed to the pool.
  EXPECT_TRUE(ended);
  EXPECT_TRUE(loopDb.pool().Idle());
  try {
    if (error) std::rethrow_exception(error);
    FAIL() << "no error";
  } catch (const EArgumentError& e) {
    EXPECT_STREQ(e.what(), "[Gerador resumo] Data inicial não pode ser igual à data final");
  }
}

TEST_F(ResumoGeradorDb, UnchangedTagHoldsItsLatestValueForTheWholePeriod) {
  // "7" has no stored change: the value of the period's latest snapshot counts.
  const auto list = gerar("SN001", "7", at(10, 0), at(11, 0));
  ASSERT_EQ(list.size(), 1u);
  const auto& r = list[0]->records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].valor, "8");
  EXPECT_EQ(r[0].valoranterior, "8");
  EXPECT_EQ(r[0].tempoantacumuladoseg, 3600);
  EXPECT_EQ(r[0].data, at(11, 0));
  EXPECT_EQ(r[0].alterouestado, 2);
}

TEST_F(ResumoGeradorDb, WithoutRowsInThePeriodTheLastEarlierSnapshotCounts) {
  // 09:50..09:55 holds no snapshot; the one of 09:45 says tag "7" was "5".
  const auto list = gerar("SN001", "7", at(9, 50), at(9, 55));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(linesOf(*list[0]), (std::vector<Line>{{"5", 300, at(9, 55), 2}}));
  // A snapshot exactly at the start belongs to the period, not before it.
  const auto atStart = gerar("SN001", "7", at(10, 45), at(10, 50));
  ASSERT_EQ(atStart.size(), 1u);
  EXPECT_EQ(atStart[0]->records()[0].valor, "8");
}

TEST_F(ResumoGeradorDb, NothingInOrBeforeThePeriodGivesAnEmptyList) {
  // The three cases are: a period before any snapshot, a tag no row has, and a device with no
  // rows.
  EXPECT_TRUE(gerar("SN001", "99", at(8, 0), at(9, 0)).empty());
  EXPECT_TRUE(gerar("SN001", "nope", at(10, 0), at(11, 0)).empty());
  EXPECT_TRUE(gerar("SN404", "99", at(10, 0), at(11, 0)).empty());
}

TEST_F(ResumoGeradorDb, TagsWithQuotesSelectOnlyTheirOwnRows) {
  // The row of "x'y" at 10:15 changes q to r: q counts 900 s from 10:00, and r counts 2700 s to
  // 11:00.
  const auto quoted = gerar("SN001", "x'y", at(10, 0), at(11, 0));
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(linesOf(*quoted[0]),
            (std::vector<Line>{{"q", 900, at(10, 15), 1}, {"r", 2700, at(11, 0), 2}}));

  // The row of "x" at 10:30 has alterou 0, so "x" is constant with its latest value "b".
  const auto plain = gerar("SN001", "x", at(10, 0), at(11, 0));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(linesOf(*plain[0]), (std::vector<Line>{{"b", 3600, at(11, 0), 2}}));
}

TEST_F(ResumoGeradorDb, AnEmptyTagMatchesOnlyRowsWithAnEmptyTag) {
  const auto list = gerar("SN001", "", at(10, 0), at(11, 0));
  ASSERT_EQ(list.size(), 1u);
  // Only snapshot 4 holds an empty tag; before 09:30 no snapshot exists, so the second call finds
  // nothing.
  EXPECT_EQ(list[0]->records()[0].valor, "E");
  EXPECT_TRUE(gerar("SN001", "", at(9, 0), at(9, 30)).empty());
}

TEST_F(ResumoGeradorDb, OtherDevicesDoNotCount) {
  // OTHER changes at 10:20: STOP counts 1200 s, then ACTIVE counts 2400 s. SN001's rows add
  // nothing.
  const auto list = gerar("OTHER", "99", at(10, 0), at(11, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(linesOf(*list[0]),
            (std::vector<Line>{{"STOP", 1200, at(10, 20), 1}, {"ACTIVE", 2400, at(11, 0), 2}}));
}

TEST_F(ResumoGeradorDb, DatabaseErrorsPropagate) {
  // Renaming the column makes the generation's query fail against the real schema.
  db.exec("alter table resumodetalhes rename column valoranterior to va;");
  EXPECT_THROW(gerar("SN001", "99", at(10, 0), at(11, 0)), EDatabaseError);
}

}  // namespace
}  // namespace dorv
