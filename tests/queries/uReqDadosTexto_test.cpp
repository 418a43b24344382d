/*
 * Tests for the text-based data request helpers. They read a topic into serial and command, split
 * a pipe-separated payload, and recognise request layouts by their field count. They also build
 * reply lines from summary records or from chart rows grouped by key, and join those lines into
 * one reply. Chart tables are filled with addResult, labelled with applyHourLabels or
 * applyDayLabels, then turned into bar or pie lines.
 */
#include "queries/uReqDadosTexto.h"

#include <gtest/gtest.h>

#include "base/uErrors.h"

namespace dorv {
namespace {

using Fields = std::vector<std::string>;

TEST(ReqDadosTexto, TopicGivesSerialAndCommand) {
  auto t = lerTopico("/IoT/SN_0001/GETRESUMO");
  EXPECT_EQ(t.serial, "SN_0001");
  EXPECT_EQ(t.command, "GETRESUMO");
  // Path segments after the command are ignored.
  t = lerTopico("/IoT/SN_0001/GETALARME/extra");
  EXPECT_EQ(t.command, "GETALARME");
  t = lerTopico("/IoT/SN_0001/GETPROGRAMAS");
  EXPECT_EQ(t.command, "GETPROGRAMAS");
  // A topic with too few segments gives an empty serial and command rather than an error.
  t = lerTopico("/IoT");
  EXPECT_EQ(t.serial, "");
  EXPECT_EQ(t.command, "");
}

// Only one trailing empty field is dropped: "t|a||" keeps its inner empty field, "|" gives one
// empty field, and "" gives none.
TEST(ReqDadosTexto, SplitsPayloadFieldsWithoutATrailingEmptyOne) {
  struct Case {
    const char* payload;
    Fields fields;
  } cases[] = {
      {"t|a|b", {"t", "a", "b"}},
      {"t|a|b|", {"t", "a", "b"}},
      {"t||b", {"t", "", "b"}},
      {"t|a||", {"t", "a", ""}},
      {"|a|b", {"", "a", "b"}},
      {"|", {""}},
      {"", {}},
      {"only", {"only"}},
  };
  // The payload is streamed as the failure message, so a failing case names its input.
  for (const auto& c : cases) EXPECT_EQ(splitPayloadFields(c.payload), c.fields) << c.payload;
}

TEST(ReqDadosTexto, ReadsTheThreePayloadLayouts) {
  const TDateTime ini = TDateTime::encode(2024, 9, 5, 10, 0);
  const TDateTime fim = TDateTime::encode(2024, 9, 5, 11, 0);

  // Three fields are guid, start and end, leaving tag and tipo empty.
  auto p3 = readReqDadosPayload("reply/1|2024-09-05T10:00:00|2024-09-05T11:00:00");
  EXPECT_TRUE(p3.recognised);
  EXPECT_EQ(p3.guid, "reply/1");
  EXPECT_EQ(p3.tag, "");
  EXPECT_EQ(p3.tipo, "");
  EXPECT_EQ(p3.dtInicial, ini);
  EXPECT_EQ(p3.dtFinal, fim);

  // The trailing empty field is dropped first, so this counts as four fields: guid, tag, start and
  // end. A Z suffix and milliseconds are both accepted.
  auto p4 = readReqDadosPayload("g|99|2024-09-05T10:00:00Z|2024-09-05T11:00:00.000Z|");
  EXPECT_TRUE(p4.recognised);
  EXPECT_EQ(p4.fieldCount, 4u);
  EXPECT_EQ(p4.guid, "g");
  EXPECT_EQ(p4.tag, "99");
  EXPECT_EQ(p4.chart, "");
  EXPECT_EQ(p4.dtInicial, ini);
  EXPECT_EQ(p4.dtFinal, fim);

  // Six fields are tipo, chart, guid, tag, start and end. 07:00-03:00 and 11:00+01:00 both become
  // 10:00 UTC.
  auto p6 = readReqDadosPayload("H|P|g|99|2024-09-05T07:00:00-03:00|2024-09-05T11:00:00+01:00");
  EXPECT_TRUE(p6.recognised);
  EXPECT_EQ(p6.tipo, "H");
  EXPECT_EQ(p6.chart, "P");
  EXPECT_EQ(p6.guid, "g");
  EXPECT_EQ(p6.tag, "99");
  EXPECT_EQ(p6.dtInicial, ini);  // offsets converted to UTC
  EXPECT_EQ(p6.dtFinal, TDateTime::encode(2024, 9, 5, 10, 0));

  // A seventh field is ignored, and a date without a time reads as midnight.
  auto p7 = readReqDadosPayload("D|B|g|99|2024-09-05|2024-09-06|extra");
  EXPECT_TRUE(p7.recognised);
  EXPECT_EQ(p7.tipo, "D");
  EXPECT_EQ(p7.dtFinal, TDateTime::encode(2024, 9, 6));
}

TEST(ReqDadosTexto, OtherFieldCountsAreNotReadAtAll) {
  for (const char* payload : {"", "g", "g|2024-09-05", "a|b|c|d|e", "a|b|c|d|e|"}) {
    const auto p = readReqDadosPayload(payload);
    EXPECT_FALSE(p.recognised) << payload;
  }
  // An unrecognised payload still reports how many fields it had.
  EXPECT_EQ(readReqDadosPayload("a|b|c|d|e").fieldCount, 5u);
}

TEST(ReqDadosTexto, AnUnreadableDateRaises) {
  // Text that is not a date, or month 13, raises EConvertError rather than giving an unrecognised
  // result.
  EXPECT_THROW(readReqDadosPayload("g|99|ontem|2024-09-05T11:00:00"), EConvertError);
  EXPECT_THROW(readReqDadosPayload("g|2024-09-05T10:00:00|2024-13-05T11:00:00"), EConvertError);
}

TEST(ReqDadosTexto, JoinsReplyLinesWithCrLf) {
  // Every line ends in CRLF, including the last, and no lines give an empty string.
  EXPECT_EQ(joinReplyLines({"a|1", "b|2"}), "a|1\r\nb|2\r\n");
  EXPECT_EQ(joinReplyLines({}), "");
}

// For tag "99", the lines are per-state totals for ACTIVE, STOP and POWER_OFF, each stamped with
// the last record's time. The lowercase "active" record's 50 seconds are not added to ACTIVE's
// 1800. For any other tag, there is one line per record in the order added.
TEST(ReqDadosTexto, SummaryLinesOfTheMachineStateTagAreTotals) {
  TResumo t("SN001");
  const TDateTime end = TDateTime::encode(2024, 9, 5, 11, 0);
  t.AddRecord("Estado", "99", "STOP", "ACTIVE", TDateTime::encode(2024, 9, 5, 10, 30), 1800, "1");
  t.AddRecord("Estado", "99", "X", "active", TDateTime::encode(2024, 9, 5, 10, 40), 50, "2");
  t.AddRecord("Estado", "99", "STOP", "STOP", end, 1800);
  EXPECT_EQ(linhasResumo(t, "99"),
            (Fields{"ACTIVE|1800|2024-09-05T11:00:00.000Z", "STOP|1800|2024-09-05T11:00:00.000Z",
                    "POWER_OFF|0|2024-09-05T11:00:00.000Z"}));
  EXPECT_EQ(linhasResumo(t, "7"),
            (Fields{"ACTIVE|1800|2024-09-05T10:30:00.000Z", "active|50|2024-09-05T10:40:00.000Z",
                    "STOP|1800|2024-09-05T11:00:00.000Z"}));
}

// The arguments are key, three texts, state and seconds. A repeated state for a key overwrites the
// stored seconds instead of adding to them, and "Stop" lands in STOP. An unknown state such as
// SETUP raises EDatabaseError.
TEST(ReqDadosTexto, ChartRowsAreGroupedByKeyIgnoringLetterCase) {
  TChartTable c;
  c.addResult("05/09/2024 08:00:00", "8", "5", "9", "active", 1800);
  c.addResult("05/09/2024 09:00:00", "9", "5", "9", "STOP", 60);
  c.addResult("05/09/2024 08:00:00", "x", "x", "x", "Stop", 1200);
  c.addResult("05/09/2024 08:00:00", "8", "5", "9", "POWER_OFF", 600);
  c.addResult("05/09/2024 08:00:00", "8", "5", "9", "STOP", 1300);  // replaces the earlier time
  // Rows keep the order in which their keys first appeared.
  ASSERT_EQ(c.rows().size(), 2u);
  const TChartRow& r = c.rows()[0];
  EXPECT_EQ(r.RES1, "8");  // the first result row of the key gave the texts
  EXPECT_EQ(r.ACTIVE, 1800);
  EXPECT_EQ(r.STOP, 1300);
  EXPECT_EQ(r.POWER_OFF, 600);
  EXPECT_EQ(c.rows()[1].ACTIVE, 0);
  EXPECT_EQ(c.rows()[1].STOP, 60);
  EXPECT_THROW(c.addResult("k", "1", "2", "3", "SETUP", 5), EDatabaseError);
}

// Hour labels read RES1 as hour, RES2 as day and RES3 as month, zero-padded: 8,5,9 gives "05/09
// 08:00:00". Day labels read RES1 as day, RES2 as month and RES3 as year.
TEST(ReqDadosTexto, ChartLabels) {
  TChartTable h;
  h.addResult("k1", "8", "5", "9", "ACTIVE", 1);
  h.addResult("k2", "14", "25", "12", "ACTIVE", 1);
  applyHourLabels(h);
  EXPECT_EQ(h.rows()[0].DATA, "05/09 08:00:00");
  EXPECT_EQ(h.rows()[1].DATA, "25/12 14:00:00");

  TChartTable d;
  d.addResult("k1", "1", "9", "2024", "ACTIVE", 1);
  applyDayLabels(d);
  EXPECT_EQ(d.rows()[0].DATA, "01/09/2024");
}

TEST(ReqDadosTexto, BarLinesGiveSharesInPercent) {
  TChartTable c;
  c.addResult("k1", "8", "5", "9", "ACTIVE", 1800);
  c.addResult("k1", "8", "5", "9", "STOP", 1200);
  c.addResult("k1", "8", "5", "9", "POWER_OFF", 600);
  c.addResult("k2", "9", "5", "9", "ACTIVE", 0);
  applyHourLabels(c);
  EXPECT_EQ(linhasBarra(c), (Fields{"ACTIVE|50|05/09 08:00:00", "STOP|33.33|05/09 08:00:00",
                                    "POWER_OFF|16.67|05/09 08:00:00", "ACTIVE|0|05/09 09:00:00",
                                    "STOP|0|05/09 09:00:00", "POWER_OFF|0|05/09 09:00:00"}));
}

// An empty table gives no lines. Otherwise each state is summed over all rows (1800 + 300 = 2100
// for ACTIVE), and the given text stamps every line.
TEST(ReqDadosTexto, PieLinesGiveTotalsOverAllRows) {
  TChartTable c;
  EXPECT_TRUE(linhasPizza(c, "now").empty());
  c.addResult("k1", "8", "5", "9", "ACTIVE", 1800);
  c.addResult("k1", "8", "5", "9", "STOP", 1200);
  c.addResult("k2", "9", "5", "9", "ACTIVE", 300);
  EXPECT_EQ(linhasPizza(c, "05/09/2024 12:00:00"),
            (Fields{"ACTIVE|2100|05/09/2024 12:00:00", "STOP|1200|05/09/2024 12:00:00",
                    "POWER_OFF|0|05/09/2024 12:00:00"}));
}

}  // namespace
}  // namespace dorv
