/*
 * Tests TResumo, a list of one sensor's state-change records kept in date order, with a cursor
 * over them. The two helpers build records on one fixed day. The tests then check how calcLimits
 * fits the records to a period, the order kept by the constructor, AddRecord and InsertRecord, the
 * cursor accessors, and reading columns by name.
 */
#include "queries/Resumo.h"

#include <gtest/gtest.h>

#include "base/uErrors.h"

namespace dorv {
namespace {

TDateTime at(int h, int m, int s = 0, int ms = 0) {
  return TDateTime::encode(2024, 9, 5, h, m, s, ms);
}

// A change of the tag "Estado" (id "99") from anterior to valor, holding seconds of stored time;
// alterou defaults to 1, a real change.
TResumoRecord change(const std::string& id, TDateTime data, const std::string& anterior,
                     const std::string& valor, int32_t seconds, int alterou = 1) {
  TResumoRecord r;
  r.id = id;
  r.data = data;
  r.dadostag = "Estado";
  r.tagmtconnectid = "99";
  r.valor = valor;
  r.valoranterior = anterior;
  r.tempoantacumuladoseg = seconds;
  r.alterouestado = alterou;
  return r;
}

// Changes at 10:20 and 10:50 in the period 10:00 to 11:00 get 1200 s and 1800 s, the time since
// the period's start or since the change before. A closing record at 11:00 repeats C with 600 s
// and alterouestado 2, so the three add up to 3600 s.
TEST(TResumo, CalcLimitsDistributesThePeriodOverTheValuesHeld) {
  TResumo t("SN001",
            {change("7", at(10, 20), "A", "B", 3000), change("9", at(10, 50), "B", "C", 1800)});
  t.calcLimits(at(10, 0), at(11, 0));

  const auto& r = t.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].data, at(10, 20));
  EXPECT_EQ(r[0].valoranterior, "A");
  EXPECT_EQ(r[0].tempoantacumuladoseg, 1200);
  EXPECT_EQ(r[0].id, "7");
  EXPECT_EQ(r[1].valoranterior, "B");
  EXPECT_EQ(r[1].tempoantacumuladoseg, 1800);
  EXPECT_EQ(r[1].alterouestado, 1);

  EXPECT_EQ(r[2].data, at(11, 0));
  EXPECT_EQ(r[2].valoranterior, "C");
  EXPECT_EQ(r[2].valor, "C");
  EXPECT_EQ(r[2].tempoantacumuladoseg, 600);
  EXPECT_EQ(r[2].alterouestado, 2);
  EXPECT_EQ(r[2].dadostag, "Estado");
  EXPECT_EQ(r[2].tagmtconnectid, "99");
  EXPECT_EQ(t.TempoAcumuladoTotal(), 3600);
}

TEST(TResumo, CalcLimitsDropsLeadingRecordsWithoutTimeButKeepsTheLastOne) {
  TResumo t("SN001", {change("1", at(10, 10), "A", "B", 0), change("2", at(10, 40), "B", "C", 0)});
  t.calcLimits(at(10, 0), at(10, 40));
  ASSERT_EQ(t.recordCount(), 1);  // closing record not needed: the last one is at the end
  EXPECT_EQ(t.records()[0].id, "2");
  // 2400 s is the whole period, 10:00 to 10:40.
  EXPECT_EQ(t.records()[0].tempoantacumuladoseg, 2400);
}

// A stored time is kept only for a record before the start, and only up to 3600 s; otherwise it
// becomes the distance to the start. So 9:50 with 3601 gives 600, 10:30 gives 1800 and 10:00 gives
// 0.
TEST(TResumo, CalcLimitsKeepsAPlausibleOwnTimeOnlyForARecordBeforeThePeriod) {
  struct Case {
    TDateTime data;
    int32_t seconds;
    int32_t expected;
  } cases[] = {
      {at(9, 50), 3600, 3600},  // before the period, at most an hour: kept
      {at(9, 50), 1, 1},        //
      {at(9, 50), 3601, 600},   // too long: counts from the period's start
      {at(10, 30), 500, 1800},  // inside the period: always replaced
      {at(10, 0), 700, 0},      // exactly at the start
  };
  for (const auto& c : cases) {
    TResumo t("SN001", {change("1", c.data, "A", "B", c.seconds)});
    t.calcLimits(at(10, 0), at(11, 0));
    EXPECT_EQ(t.records().front().tempoantacumuladoseg, c.expected) << c.data.toSqlText();
    EXPECT_EQ(t.records().back().data, at(11, 0));
  }
}

// Whole seconds of the absolute difference: 0.000 to 1.999 gives 1 in either order, while 0.500 to
// 1.400 is 0.9 s and gives 0.
TEST(TResumo, SecondsBetweenDropsTheFractionAndIgnoresOrder) {
  EXPECT_EQ(secondsBetween(at(10, 0, 0, 0), at(10, 0, 1, 999)), 1);
  EXPECT_EQ(secondsBetween(at(10, 0, 1, 999), at(10, 0, 0, 0)), 1);
  EXPECT_EQ(secondsBetween(at(10, 0, 0, 500), at(10, 0, 1, 400)), 0);
}

// The constructor sorts by data, and AddRecord places a record after every record of an equal
// moment, so same1 and same2 follow late in arrival order while mid falls between early and late.
TEST(TResumo, KeepsRecordsInDataOrderAndEqualMomentsInArrivalOrder) {
  TResumo t("SN001",
            {change("late", at(10, 50), "B", "C", 1), change("early", at(10, 20), "A", "B", 2)});
  EXPECT_EQ(t.records()[0].id, "early");
  t.AddRecord("Estado", "99", "X", "Y", at(10, 50), 3, "same1");
  t.AddRecord("Estado", "99", "X", "Y", at(10, 30), 4, "mid");
  t.AddRecord("Estado", "99", "X", "Y", at(10, 50), 5, "same2");
  std::vector<std::string> ids;
  for (const auto& r : t.records()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "mid", "late", "same1", "same2"}));
  EXPECT_EQ(t.rowID(), "same2");  // the cursor is on the record just added
}

// Both records get alterouestado 2 and an id taken from the current Unix time read as local, so
// each id must fall between the clock readings before and after.
TEST(TResumo, AddedRecordsAreMarkedAndIdentifiedByTheCurrentTime) {
  TResumo t("SN001");
  const int64_t before = TDateTime::now().toUnixAsLocal();
  t.AddRecord("Estado", "99", "STOP", "ACTIVE", at(10, 0), 100000);
  t.InsertRecord("Estado", "99", "STOP", "ACTIVE", at(9, 0), 65535);
  const int64_t after = TDateTime::now().toUnixAsLocal();

  ASSERT_EQ(t.recordCount(), 2);
  for (const auto& r : t.records()) {
    EXPECT_EQ(r.alterouestado, 2);
    const int64_t id = std::stoll(r.id);
    EXPECT_GE(id, before);
    EXPECT_LE(id, after);
  }
  EXPECT_EQ(t.records()[0].tempoantacumuladoseg, 65535);  // unsigned 16-bit range kept
  EXPECT_EQ(t.records()[1].tempoantacumuladoseg, 100000);
  EXPECT_EQ(t.TempoAcumuladoTotal(), 165535);
}

// setData re-sorts the current record and the cursor stays on it, so setTempoAcumulado still
// writes record 1; reading past the last record raises EDatabaseError.
TEST(TResumo, CursorPropertiesReadAndWriteTheCurrentRecord) {
  TResumo t("SN001", {change("1", at(10, 0), "A", "B", 10), change("2", at(11, 0), "B", "C", 20)});
  EXPECT_EQ(t.sensorID(), "SN001");
  t.first();
  EXPECT_EQ(t.valorAnterior(), "A");
  t.setData(at(12, 0));  // moves after the other record; the cursor follows it
  EXPECT_EQ(t.rowID(), "1");
  t.setTempoAcumulado(77);
  t.first();
  EXPECT_EQ(t.rowID(), "2");
  t.next();
  EXPECT_EQ(t.tempoAcumulado(), 77);
  EXPECT_EQ(t.data(), at(12, 0));
  t.next();
  EXPECT_TRUE(t.eof());
  EXPECT_THROW(t.valor(), EDatabaseError);
}

TEST(TResumo, EmptyTableHasNoTotalAndCalcLimitsLeavesItAlone) {
  TResumo t("SN001");
  EXPECT_EQ(t.TempoAcumuladoTotal(), 0);
  t.calcLimits(at(10, 0), at(11, 0));
  EXPECT_TRUE(t.isEmpty());
}

// Numbers come back as decimal text, and an unknown column name raises EDatabaseError.
TEST(TResumo, ColumnsAreReadByName) {
  const TResumoRecord r = change("42", at(10, 0), "A", "B", 5);
  EXPECT_EQ(resumoColumnText(r, "id"), "42");
  EXPECT_EQ(resumoColumnText(r, "tagmtconnectid"), "99");
  EXPECT_EQ(resumoColumnText(r, "tempoantacumuladoseg"), "5");
  EXPECT_THROW(resumoColumnText(r, "nope"), EDatabaseError);
}

}  // namespace
}  // namespace dorv
