/*
 * Unit tests that call the generation's pure helpers on hand-built rows, without a database. They
 * cover distinctValues, replaceAll, the two SQL texts with their bind-name order, building change
 * tables for tags that changed, and building constant tables for the other tags. A single row
 * builder gives each record a tag, a value pair, an alterou flag and seconds.
 */
#include <gtest/gtest.h>

#include "base/uErrors.h"
#include "queries/Resumo.Gerador.h"

namespace dorv {
namespace {

TDateTime at(int h, int m) { return TDateTime::encode(2024, 9, 5, h, m); }

// dadostag becomes "nome " plus the tag, so tests can tell which row a table's name came from.
TResumoRecord row(const std::string& id, int h, int m, const std::string& tag,
                  const std::string& anterior, const std::string& valor, int alterou,
                  int32_t seconds = 60) {
  TResumoRecord r;
  r.id = id;
  r.data = at(h, m);
  r.dadostag = "nome " + tag;
  r.tagmtconnectid = tag;
  r.valor = valor;
  r.valoranterior = anterior;
  r.tempoantacumuladoseg = seconds;
  r.alterouestado = alterou;
  return r;
}

// Reads front() of each table, so every table given must hold at least one record.
std::vector<std::string> tagsOf(const TResumoList& pList) {
  std::vector<std::string> tags;
  for (const auto& t : pList) tags.push_back(t->records().front().tagmtconnectid);
  return tags;
}

TEST(TDataSetUtils, DistinctValuesInOrderOfFirstAppearance) {
  const std::vector<TResumoRecord> rows = {
      row("1", 10, 0, "b", "", "", 0), row("1", 10, 0, "a", "", "", 0),
      row("2", 10, 5, "b", "", "", 1), row("2", 10, 5, "c", "", "", 0),
      row("3", 10, 9, "a", "", "", 1)};
  // The order follows first appearance: b, a, c, not sorted. An unknown column name throws
  // EDatabaseError.
  EXPECT_EQ(TDataSetUtils::distinctValues(rows, "tagmtconnectid"),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(TDataSetUtils::distinctValues(rows, "id"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(TDataSetUtils::distinctValues({}, "id").empty());
  EXPECT_THROW(TDataSetUtils::distinctValues(rows, "unknown"), EDatabaseError);
}

TEST(ResumoGerador, ReplaceAllReplacesEveryOccurrence) {
  EXPECT_EQ(replaceAll("x__P__y__P__", "__P__", ""), "xy");
  // The replacement text contains the pattern again, yet it appears only once in the result:
  // inserted text is not searched again.
  EXPECT_EQ(replaceAll("where __C__ and", "__C__", "t = :id __C__"), "where t = :id __C__ and");
}

// The generation binds its values by position: a placeholder left in a text, or
// a name moved within it, would bind a value to the wrong place.
TEST(ResumoGerador, StatementsHaveTheTagConditionAndBindInTheOrderTheGenerationGives) {
  // This text must bind the tag as $1 and the sensor as $2, the order that its names() list.
  const TSqlText& inPeriod = gerador::periodDetailsSql();
  EXPECT_EQ(inPeriod.text().find("__"), std::string::npos) << inPeriod.text();
  EXPECT_NE(inPeriod.text().find("where tagmtconnectid = $1  and sensor_id=$2"), std::string::npos)
      << inPeriod.text();
  EXPECT_EQ(inPeriod.names(),
            (std::vector<std::string>{"tagID", "sensor", "dtInicial", "dtFinal"}));

  // Here the tag is bound third, as $3, after sensor and dtInicial.
  const TSqlText& before = gerador::lastSnapshotSql();
  EXPECT_EQ(before.text().find("__"), std::string::npos) << before.text();
  EXPECT_NE(before.text().find("where  tagmtconnectid = $3  ) select"), std::string::npos)
      << before.text();
  EXPECT_EQ(before.names(), (std::vector<std::string>{"sensor", "dtInicial", "id"}));
}

TEST(ResumoGerador, ChangeTablesHoldOnlyEachTagsChangesCutToThePeriod) {
  // Two tags interleaved in snapshot order; "q'x" changes once, "99" twice,
  // "k" never (it gets no change table).
  const std::vector<TResumoRecord> rows = {
      row("1", 10, 10, "k", "1", "1", 0),
      row("1", 10, 10, "q'x", "P1", "P2", 1, 900),
      row("2", 10, 20, "99", "ACTIVE", "STOP", 1, 5000),
      row("3", 10, 30, "99", "STOP", "STOP", 0),
      row("4", 10, 45, "99", "STOP", "ACTIVE", 1, 1500),
  };
  TResumoList list;
  // Tags are kept when a row has alterou 1, in order of first appearance: "q'x" at 10:10, then
  // "99" at 10:20. "k" never changes, so it is dropped.
  const auto changed = gerador::buildChangedTags("SN001", rows, at(10, 0), at(11, 0), list);

  EXPECT_EQ(changed, (std::vector<std::string>{"q'x", "99"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(tagsOf(list), changed);

  const auto& q = list[0]->records();
  ASSERT_EQ(q.size(), 2u);
  // q'x keeps P1 for 600 s up to its change, then P2 for 3000 s to 11:00. The stored 900 is
  // replaced by the time within the period.
  EXPECT_EQ(q[0].tempoantacumuladoseg, 600);  // 10:00 -> 10:10
  EXPECT_EQ(q[1].valoranterior, "P2");
  EXPECT_EQ(q[1].tempoantacumuladoseg, 3000);

  const auto& s = list[1]->records();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].id, "2");
  EXPECT_EQ(s[1].id, "4");  // the unchanged row of snapshot 3 is not part of it
  // The three records of 99 cover 1200 + 1500 + 900 = 3600 s, the whole period.
  EXPECT_EQ(list[1]->TempoAcumuladoTotal(), 3600);
  EXPECT_EQ(list[1]->sensorID(), "SN001");
  // eof is false and rowID reads "2": the cursor stays on the first record.
  EXPECT_FALSE(list[1]->eof());
  EXPECT_EQ(list[1]->rowID(), "2");  // left on its first record
}

TEST(ResumoGerador, WithoutExclusionConstantTablesComeFromTheLatestSnapshot) {
  const std::vector<TResumoRecord> rows = {
      row("1", 10, 10, "99", "ACTIVE", "ACTIVE", 0), row("1", 10, 10, "7", "1", "1", 0),
      row("2", 10, 40, "99", "ACTIVE", "STOP", 0),   row("2", 10, 40, "7", "1", "2", 0),
      row("2", 10, 40, "99", "X", "LATER", 0),
  };
  TResumoList list;
  // The arguments are the excluded tags (none here), the end time, and the period's seconds, which
  // each constant record receives.
  gerador::buildUnchangedTags("SN001", rows, {}, at(11, 0), 3600, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(tagsOf(list), (std::vector<std::string>{"99", "7"}));
  const auto& r = list[0]->records();
  ASSERT_EQ(r.size(), 1u);
  // Snapshot 2 holds two rows for 99; the earlier one, "STOP", wins over "LATER". Its valor is
  // also copied into valoranterior.
  EXPECT_EQ(r[0].valor, "STOP");  // the earliest row of the tag in that snapshot decides
  EXPECT_EQ(r[0].valoranterior, "STOP");
  EXPECT_EQ(r[0].data, at(11, 0));
  EXPECT_EQ(r[0].tempoantacumuladoseg, 3600);
  EXPECT_EQ(r[0].alterouestado, 2);
  EXPECT_EQ(r[0].dadostag, "nome 99");
  EXPECT_EQ(list[1]->records()[0].valor, "2");
}

TEST(ResumoGerador, WithExclusionEveryOtherTagTakesItsEarliestRow) {
  const std::vector<TResumoRecord> rows = {
      row("1", 10, 10, "99", "ACTIVE", "ACTIVE", 0),
      row("1", 10, 10, "7", "1", "1", 0),
      row("2", 10, 40, "99", "ACTIVE", "STOP", 1),
      row("2", 10, 40, "7", "1", "2", 0),
      row("2", 10, 40, "8", "", "z", 0),
  };
  TResumoList list;
  // Excluding "99" leaves 7 and 8. Each takes its earliest row overall, so 7 gets "1" from
  // snapshot 1, not "2".
  gerador::buildUnchangedTags("SN001", rows, {"99"}, at(11, 0), 3600, list);
  EXPECT_EQ(tagsOf(list), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(list[0]->records()[0].valor, "1");
  EXPECT_EQ(list[1]->records()[0].valor, "z");

  TResumoList none;
  gerador::buildUnchangedTags("SN001", {}, {}, at(11, 0), 3600, none);
  EXPECT_TRUE(none.empty());
}

TEST(ResumoGerador, ConstantSummaryHoldsTheValueForTheWholePeriod) {
  const auto t =
      gerador::newConstantSummary("SN9", row("5", 9, 0, "t", "old", "new", 1, 12), at(11, 0), 7200);
  ASSERT_EQ(t->recordCount(), 1);
  const auto& r = t->records()[0];
  EXPECT_EQ(r.valor, "new");
  EXPECT_EQ(r.valoranterior, "new");
  EXPECT_EQ(r.data, at(11, 0));
  EXPECT_EQ(r.tempoantacumuladoseg, 7200);
  EXPECT_EQ(r.alterouestado, 2);
  // The id is not copied from the source row.
  EXPECT_NE(r.id, "5");
  EXPECT_EQ(t->sensorID(), "SN9");
}

}  // namespace
}  // namespace dorv
