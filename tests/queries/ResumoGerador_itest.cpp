#include <gtest/gtest.h>

#include "SummaryDb.h"
#include "common/uErrors.h"
#include "queries/Resumo.Gerador.h"

namespace dorv {
namespace {

using test::SummaryDb;

TDateTime at(int h, int m, int s = 0, int ms = 0) {
  return TDateTime::encode(2024, 9, 5, h, m, s, ms);
}

struct Line {
  std::string anterior;
  int seconds;
  TDateTime data;
  int alterou;
  bool operator==(const Line&) const = default;
};

std::vector<Line> linesOf(const TResumo& t) {
  std::vector<Line> out;
  for (const auto& r : t.records())
    out.push_back({r.valoranterior, r.tempoantacumuladoseg, r.data, r.alterouestado});
  return out;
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
  SummaryDb db;
  TGeradorResumo gerador{db.conn()};
};

TEST_F(ResumoGeradorDb, ChangedTagGivesOneTableCutToThePeriod) {
  const auto list = gerador.Get("SN001", "99", at(10, 0), at(11, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(linesOf(*list[0]),
            (std::vector<Line>{{"ACTIVE", 1800, at(10, 30), 1}, {"STOP", 1800, at(11, 0), 2}}));
  EXPECT_EQ(list[0]->records()[0].id, "3");
  EXPECT_EQ(list[0]->records()[0].dadostag, "Tag 99");
  EXPECT_EQ(list[0]->sensorID(), "SN001");
}

TEST_F(ResumoGeradorDb, LimitsInReverseOrderAreSwappedAndMillisecondsDropped) {
  const auto list = gerador.Get("SN001", "99", at(11, 0, 0, 300), at(10, 0, 0, 700));
  EXPECT_EQ(gerador.dtInicial(), at(10, 0));
  EXPECT_EQ(gerador.dtFinal(), at(11, 0));
  EXPECT_EQ(gerador.dtFinalUnix() - gerador.dtInicialUnix(), 3600);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->TempoAcumuladoTotal(), 3600);
}

TEST_F(ResumoGeradorDb, EqualLimitsRaiseBeforeAnyQuery) {
  try {
    gerador.Get("SN001", "99", at(10, 0), at(10, 0));
    FAIL() << "no error";
  } catch (const EArgumentError& e) {
    EXPECT_STREQ(e.what(), "[Gerador resumo] Data inicial não pode ser igual à data final");
  }
}

TEST_F(ResumoGeradorDb, UnchangedTagHoldsItsLatestValueForTheWholePeriod) {
  // "7" has no stored change: the value of the period's latest snapshot counts.
  const auto list = gerador.Get("SN001", "7", at(10, 0), at(11, 0));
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
  const auto list = gerador.Get("SN001", "7", at(9, 50), at(9, 55));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(linesOf(*list[0]), (std::vector<Line>{{"5", 300, at(9, 55), 2}}));
  // A snapshot exactly at the start belongs to the period, not before it.
  const auto atStart = gerador.Get("SN001", "7", at(10, 45), at(10, 50));
  ASSERT_EQ(atStart.size(), 1u);
  EXPECT_EQ(atStart[0]->records()[0].valor, "8");
}

TEST_F(ResumoGeradorDb, NothingInOrBeforeThePeriodGivesAnEmptyList) {
  EXPECT_TRUE(gerador.Get("SN001", "99", at(8, 0), at(9, 0)).empty());
  EXPECT_TRUE(gerador.Get("SN001", "nope", at(10, 0), at(11, 0)).empty());
  EXPECT_TRUE(gerador.Get("SN404", "99", at(10, 0), at(11, 0)).empty());
}

TEST_F(ResumoGeradorDb, TagsWithQuotesSelectOnlyTheirOwnRows) {
  const auto quoted = gerador.Get("SN001", "x'y", at(10, 0), at(11, 0));
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(linesOf(*quoted[0]),
            (std::vector<Line>{{"q", 900, at(10, 15), 1}, {"r", 2700, at(11, 0), 2}}));

  const auto plain = gerador.Get("SN001", "x", at(10, 0), at(11, 0));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(linesOf(*plain[0]), (std::vector<Line>{{"b", 3600, at(11, 0), 2}}));
}

TEST_F(ResumoGeradorDb, AnEmptyTagMatchesOnlyRowsWithAnEmptyTag) {
  const auto list = gerador.Get("SN001", "", at(10, 0), at(11, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->records()[0].valor, "E");
  EXPECT_TRUE(gerador.Get("SN001", "", at(9, 0), at(9, 30)).empty());
}

TEST_F(ResumoGeradorDb, OtherDevicesDoNotCount) {
  const auto list = gerador.Get("OTHER", "99", at(10, 0), at(11, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(linesOf(*list[0]),
            (std::vector<Line>{{"STOP", 1200, at(10, 20), 1}, {"ACTIVE", 2400, at(11, 0), 2}}));
}

TEST_F(ResumoGeradorDb, DatabaseErrorsPropagate) {
  db.exec("alter table resumodetalhes rename column valoranterior to va;");
  EXPECT_THROW(gerador.Get("SN001", "99", at(10, 0), at(11, 0)), EDatabaseError);
}

}  // namespace
}  // namespace dorv
