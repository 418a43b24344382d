/*
 * Tests how requests are built and which SQL the baseline runs for them. They check that the
 * statement texts match the service's own texts, and that makeRequest gives, for each mode, the
 * MQTT topic, the '|'-separated payload and the reply topic. They also check that statementsFor
 * binds every named parameter, with dates written as bind values. Random periods, day and mode
 * parsing, and the isalive mode, which runs no SQL, are covered too. The helper at() builds UTC
 * instants for the periods.
 */
#include "uLoadRequests.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "package/uDBConn.h"

namespace dorv::bench {
namespace {

using namespace std::chrono;

// Starts from sys_days, then adds the time of day, so the instant is a UTC time counted in seconds
// from the system clock epoch.
TSeconds at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return TSeconds{sys_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} + seconds{ss};
}

// The baseline is only meaningful when it runs what the service runs, character for character.
TEST(LoadRequests, StatementsAreTheServiceTexts) {
  // Compared byte for byte, including doubled spaces and trailing semicolons, so that any change
  // in the statements shows up here.
  EXPECT_EQ(lastValuesSql(),
            "select to_json(array_agg(t))::varchar from ( select dadostag as regra, valor, "
            "datahora from resumodetalhes where resumoid = (select id from resumo where sensorid = "
            ":sensor_id order by data desc limit 1) ) t");
  EXPECT_EQ(periodDetailsSql(),
            "with detalhes as ( select resumoid as id, datahora as data, dadostag, tagmtconnectid, "
            "valor, valoranterior, tempoantacumuladoseg, alterouestado  from resumodetalhes where "
            "tagmtconnectid = :tagID  and sensor_id=:sensor and datahora between :dtInicial and "
            ":dtFinal ) select id, data, dadostag, tagmtconnectid, valor, valoranterior, "
            "tempoantacumuladoseg, alterouestado from detalhes d  order by id;");
  EXPECT_EQ(lastSnapshotSql(),
            "with ultimoresumo as ( select id, data from resumo where sensorid=:sensor and data < "
            ":dtInicial order by data desc limit 1 ), detalhes as ( select r.id, data, dadostag, "
            "tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, alterouestado from "
            "ultimoresumo r inner join resumodetalhes rd on (r.id = rd.resumoid) where  "
            "tagmtconnectid = :id  ) select id, data, dadostag, tagmtconnectid, valor, "
            "valoranterior, tempoantacumuladoseg, alterouestado from detalhes d ;");
  EXPECT_EQ(
      consolidadoHoraSql(),
      "select ch.hora as res1, ch.dia as res2, ch.mes as res3, data, cv.valor, sum(cv.tempo) as "
      "tempo from consolidadohora ch inner join consolidadohoratag ct  on ct.consolidadohoraid = "
      "ch.id inner join consolidadohoravalor cv on cv.consolidadohoratagid = ct.id where "
      "ch.sensorid = :SENSOR_ID and (ct.tag = :TAG or ct.tagmtconnectid = :TAG) and ch.data "
      "between :INICIO and :FIM group by data ,res1, cv.valor, res2, res3 order by data, res1; ");
  EXPECT_EQ(
      consolidadoDiaSql(),
      "select ch.dia as res1, ch.mes as res2, ch.ano as res3, cv.valor, ch.data,sum(cv.tempo) as "
      "tempo from consolidadodia ch inner join consolidadodiatag ct  on ct.consolidadodiaid = "
      "ch.id inner join consolidadodiavalor cv on cv.consolidadodiatagid = ct.id where ch.sensorid "
      "= :SENSOR_ID and (ct.tag = :TAG or ct.tagmtconnectid = :TAG) and ch.data between :INICIO "
      "and :FIM group by data, cv.valor, res1, res2, res3 order by data; ");
}

// One mode's expected request: its topic, payload, reply topic, and how many statements
// statementsFor returns for it.
struct TShapeCase {
  TRequestShape shape;
  std::string topic;
  std::string payload;
  std::string replyTopic;
  size_t statements;
};

class LoadRequestShapes : public ::testing::TestWithParam<TShapeCase> {};

// translateNamedParams lists the :name placeholders of each statement, and every one must appear
// as a key in that call's values. A name is checked once even if it appears several times, as :TAG
// does in the consolidation statements.
TEST_P(LoadRequestShapes, TopicsPayloadAndEveryParameterBound) {
  const TShapeCase& c = GetParam();
  // The period covers the whole of 2024-09-01. The payload writes its ends in ISO form with a 'T'.
  const TPeriod p{at(2024, 9, 1), at(2024, 9, 1, 23, 59, 59)};
  const TRequest r = makeRequest(c.shape, "MAQ0001", p, "bench/r/0/7");
  EXPECT_EQ(r.topic, c.topic);
  EXPECT_EQ(r.payload, c.payload);
  EXPECT_EQ(r.replyTopic, c.replyTopic);
  const auto calls = statementsFor(c.shape, r);
  ASSERT_EQ(calls.size(), c.statements);
  for (const auto& call : calls) {
    for (const std::string& name : translateNamedParams(call.sql).names) {
      const bool bound = std::any_of(call.values.begin(), call.values.end(),
                                     [&](const auto& v) { return v.first == name; });
      EXPECT_TRUE(bound) << name << " unbound in " << call.sql;
    }
  }
}

// LastValues has an empty payload, a reply topic fixed by the serial and one statement. ResumoDay
// sends replyTopic|tag|start|end. ConsolidadoWeek puts the chart type and the shape's fourth field
// in front of that. Both of the last two run two statements.
INSTANTIATE_TEST_SUITE_P(
    Modes, LoadRequestShapes,
    ::testing::Values(TShapeCase{{TLoadMode::LastValues},
                                 "/IoT/MAQ0001/LAST_VALUES/GET",
                                 "",
                                 "/IoT/MAQ0001/LAST_VALUES",
                                 1},
                      TShapeCase{{TLoadMode::ResumoDay, "99"},
                                 "/IoT/MAQ0001/GETRESUMO",
                                 "bench/r/0/7|99|2024-09-01T00:00:00|2024-09-01T23:59:59",
                                 "bench/r/0/7",
                                 2},
                      TShapeCase{{TLoadMode::ConsolidadoWeek, "99", "H", "B"},
                                 "/IoT/MAQ0001/GETCONSOLIDADO",
                                 "H|B|bench/r/0/7|99|2024-09-01T00:00:00|2024-09-01T23:59:59",
                                 "bench/r/0/7",
                                 2},
                      TShapeCase{{TLoadMode::ConsolidadoWeek, "99", "D", "P"},
                                 "/IoT/MAQ0001/GETCONSOLIDADO",
                                 "D|P|bench/r/0/7|99|2024-09-01T00:00:00|2024-09-01T23:59:59",
                                 "bench/r/0/7",
                                 2}));

TEST(LoadRequests, StatementValuesFollowTheRequest) {
  const TRequestShape resumo{TLoadMode::ResumoMonth, "42"};
  const TRequest r =
      makeRequest(resumo, "MAQ0002", {at(2024, 2, 28, 0, 0, 0), at(2024, 3, 28, 23, 59, 59)}, "x");
  const auto calls = statementsFor(resumo, r);
  using V = std::vector<std::pair<std::string, std::string>>;
  // The values are ordered pairs, and dates are bound with a space in place of the 'T'. The order
  // of the pairs is part of what is checked.
  EXPECT_EQ(calls[0].values, (V{{"tagID", "42"},
                                {"sensor", "MAQ0002"},
                                {"dtInicial", "2024-02-28 00:00:00"},
                                {"dtFinal", "2024-03-28 23:59:59"}}));
  // The snapshot statement binds the tag as "id" and has no end date, because it looks only before
  // dtInicial.
  EXPECT_EQ(calls[1].values,
            (V{{"sensor", "MAQ0002"}, {"dtInicial", "2024-02-28 00:00:00"}, {"id", "42"}}));

  // the daily chart asks for whole days
  const TRequestShape daily{TLoadMode::ConsolidadoWeek, "99", "D"};
  // For the daily chart, both ends are cut to midnight of their day: 15:30 on day 1 becomes
  // 2024-09-01 00:00:00, and 08:00 on day 3 becomes 2024-09-03 00:00:00. These are the third and
  // fourth bound values.
  const auto d = statementsFor(
      daily, makeRequest(daily, "MAQ0002", {at(2024, 9, 1, 15, 30), at(2024, 9, 3, 8)}, "x"));
  EXPECT_EQ(d[0].sql, consolidadoDiaSql());
  EXPECT_EQ(d[0].values[2].second, "2024-09-01 00:00:00");
  EXPECT_EQ(d[0].values[3].second, "2024-09-03 00:00:00");
}

// Runs 2000 draws from a fixed seed. Each period spans 7 days less one second, starts at midnight
// and stays between the first day's 00:00:00 and the last day's 23:59:59. Both extremes must turn
// up, which shows that every possible start can be drawn.
TEST(LoadRequests, RandomPeriodsStayInsideTheData) {
  const TDays first = year{2024} / 9 / 1;
  const TDays last = year{2024} / 9 / 30;
  std::mt19937_64 rng(5);
  bool sawFirst = false;
  bool sawLast = false;
  for (int i = 0; i < 2000; ++i) {
    const TPeriod p = randomPeriod(first, last, 7, rng);
    ASSERT_GE(p.start, TSeconds{first});
    ASSERT_LE(p.end, TSeconds{last + days{1}} - seconds{1});
    ASSERT_EQ(p.end - p.start, days{7} - seconds{1});
    ASSERT_EQ(floor<days>(p.start), p.start);  // starts at 00:00:00
    sawFirst = sawFirst || p.start == TSeconds{first};
    sawLast = sawLast || p.end == TSeconds{last + days{1}} - seconds{1};
  }
  EXPECT_TRUE(sawFirst);
  EXPECT_TRUE(sawLast);

  // data shorter than the period: the period starts on the first day
  const TPeriod p = randomPeriod(first, first + days{3}, 30, rng);
  EXPECT_EQ(p.start, TSeconds{first});
  EXPECT_EQ(isoText(p.end), "2024-09-30T23:59:59");
}

TEST(LoadRequests, ParsesDaysAndModes) {
  // A date-time is accepted and keeps its date part. February 29 must exist in that year, and
  // month and day need two digits.
  EXPECT_EQ(parseDay("2024-02-29"), TDays{year{2024} / 2 / 29});
  EXPECT_EQ(parseDay("2024-09-01 10:00:00"), TDays{year{2024} / 9 / 1});
  EXPECT_FALSE(parseDay("2023-02-29"));
  EXPECT_FALSE(parseDay("2024-9-1"));
  EXPECT_FALSE(parseDay(""));
  for (auto m : {TLoadMode::LastValues, TLoadMode::ResumoDay, TLoadMode::ResumoMonth,
                 TLoadMode::ConsolidadoWeek}) {
    // parseMode undoes modeName for every mode. "resumo" alone names no mode.
    EXPECT_EQ(parseMode(modeName(m)), m);
  }
  EXPECT_FALSE(parseMode("resumo"));
}

TEST(LoadRequests, IsAliveAsksTheServiceAloneAndRunsNoStatement) {
  ASSERT_EQ(parseMode("isalive"), TLoadMode::IsAlive);
  EXPECT_EQ(modeName(TLoadMode::IsAlive), "isalive");
  // Since isalive names no reply topic, the reply topic passed in is ignored and both topics are
  // fixed. The empty statement list leaves the SQL baseline nothing to run for this mode.
  EXPECT_FALSE(namesReplyTopic(TLoadMode::IsAlive));
  TRequestShape shape;
  shape.mode = TLoadMode::IsAlive;
  const TRequest r = makeRequest(shape, "CNC000001", {}, "ignored");
  EXPECT_EQ(r.topic, "/IoT/REQUISICOES/ISALIVE");
  EXPECT_EQ(r.replyTopic, "/IoT/REQUISICOES/RESPONSE");
  EXPECT_TRUE(statementsFor(shape, r).empty());
}

}  // namespace
}  // namespace dorv::bench
