// The demo data generator (db/demo): loads into a fresh database and keeps the snapshot model
// consistent, so the queries of the service read sensible answers from it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>

#include "PgServer.h"
#include "TestEnv.h"

using namespace dorv::test;

namespace {

constexpr int kMachines = 7;
constexpr int kDays = 3;
const std::string kEndDate = "2024-09-12";  // snapshots from 2024-09-09 00:00 to 2024-09-11 23:55

class DemoDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fDb = new std::string(pg().createDatabase());
    std::string out;
    const int rc = load({}, &out);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() {
    pg().dropDatabase(*fDb);
    delete fDb;
    fDb = nullptr;
  }

  static PgServer& pg() { return PgServer::shared(); }

  static int load(const std::vector<std::string>& pExtra, std::string* pOut) {
    std::vector<std::string> argv{std::string(DORV_SOURCE_DIR) + "/db/demo/load",
                                  "--machines",
                                  std::to_string(kMachines),
                                  "--days",
                                  std::to_string(kDays),
                                  "--end",
                                  kEndDate};
    argv.insert(argv.end(), pExtra.begin(), pExtra.end());
    argv.insert(argv.end(), {"-d", pg().conninfo(*fDb)});
    return runCommand(argv, pOut);
  }

  static std::string q(const std::string& pSql) { return pg().querySql(*fDb, pSql); }

  static std::string* fDb;
};

std::string* DemoDataTest::fDb = nullptr;

}  // namespace

TEST_F(DemoDataTest, EveryMachineHasASnapshotEveryFiveMinutes) {
  EXPECT_EQ(q("select count(*) from tsensor"), std::to_string(kMachines));
  // 288 snapshots per machine and day, on the 5-minute grid, for every machine and every day.
  EXPECT_EQ(q("select count(*) || '|' || min(n) || '|' || max(n) from (select sensorid, "
              "data::date, count(*) as n from resumo group by 1, 2) d"),
            std::to_string(kMachines * kDays) + "|288|288");
  EXPECT_EQ(q("select min(data) || '|' || max(data) from resumo"),
            "2024-09-09 00:00:00|2024-09-11 23:55:00");
  EXPECT_EQ(q("select count(*) from resumo where extract(epoch from data)::bigint % 300 <> 0"),
            "0");
  // Four tags in every snapshot, each detail row carrying its snapshot's serial and time.
  EXPECT_EQ(q("select count(*) from resumo r where (select string_agg(tagmtconnectid, ',' order "
              "by tagmtconnectid) from resumodetalhes d where d.resumoid = r.id and d.sensor_id = "
              "r.sensorid and d.datahora = r.data) is distinct from '101,102,103,99'"),
            "0");
  // Snapshot ids grow with time for every machine: the latest snapshot has the highest id.
  EXPECT_EQ(q("select count(*) from (select id, lag(id) over (partition by sensorid order by "
              "data) as prev from resumo) r where id <= prev"),
            "0");
}

TEST_F(DemoDataTest, DetailRowsChainPreviousValuesChangesAndTimes) {
  // Per machine and tag in time order: valoranterior is the previous valor (the first row
  // repeats its own), alterouestado marks exactly the changes, and tempoantacumuladoseg counts
  // the seconds since the previous change (or since the first snapshot).
  EXPECT_EQ(q(R"SQL(
    with ordenado as (
      select d.*, lag(valor) over w as anterior,
             first_value(datahora) over w as inicio,
             max(case when alterouestado = 1 then datahora end)
               over (partition by sensor_id, tagmtconnectid order by datahora
                     rows between unbounded preceding and 1 preceding) as ultimamudanca
      from resumodetalhes d
      window w as (partition by sensor_id, tagmtconnectid order by datahora)
    )
    select count(*) from ordenado
    where valoranterior <> coalesce(anterior, valor)
       or alterouestado <> (case when anterior is not null and anterior <> valor then 1 else 0 end)
       or tempoantacumuladoseg <>
          extract(epoch from datahora - coalesce(ultimamudanca, inicio))::integer
  )SQL"),
            "0");
  // The state changes of tag 99 account for the whole period of every machine.
  EXPECT_EQ(q(R"SQL(
    select count(*) from (
      select sensor_id,
             coalesce(sum(tempoantacumuladoseg) filter (where alterouestado = 1), 0)
             + extract(epoch from timestamp '2024-09-12 00:00' -
                                  coalesce(max(datahora) filter (where alterouestado = 1),
                                           min(datahora)))::integer as total
      from resumodetalhes where tagmtconnectid = '99' group by sensor_id) t
    where total <> )SQL" +
              std::to_string(kDays * 86400)),
            "0");
}

TEST_F(DemoDataTest, MachineStateMovesBetweenTheThreeStates) {
  EXPECT_EQ(q("select string_agg(distinct valor, ',' order by valor) from resumodetalhes where "
              "tagmtconnectid = '99'"),
            "ACTIVE,POWER_OFF,STOP");
  EXPECT_EQ(q("select count(distinct sensor_id) from resumodetalhes where tagmtconnectid = '99' "
              "and alterouestado = 1"),
            std::to_string(kMachines));
  // The program tag reads -1 while the machine is powered off, and names a program otherwise.
  EXPECT_EQ(q("select count(*) from resumodetalhes p join resumodetalhes e on e.resumoid = "
              "p.resumoid and e.tagmtconnectid = '99' where p.tagmtconnectid = '101' and "
              "(p.valor = '-1') <> (e.valor = 'POWER_OFF')"),
            "0");
}

TEST_F(DemoDataTest, ConsolidationAddsUpTheSnapshotsOfTheMachineState) {
  EXPECT_EQ(q("select count(*) from consolidadohora"), std::to_string(kMachines * kDays * 24));
  EXPECT_EQ(q("select count(*) from consolidadodia"), std::to_string(kMachines * kDays));
  // Each hour's values are the 5-minute slots of each state in that hour, in seconds.
  EXPECT_EQ(q(R"SQL(
    with slots as (
      select r.sensorid, date_trunc('hour', r.data) as hora, d.valor, count(*) * 300 as tempo
      from resumo r join resumodetalhes d on d.resumoid = r.id and d.tagmtconnectid = '99'
      group by 1, 2, 3
    ), consolidado as (
      select ch.sensorid, ch.data as hora, cv.valor, cv.tempo
      from consolidadohora ch
      join consolidadohoratag ct on ct.consolidadohoraid = ch.id and ct.tagmtconnectid = '99'
      join consolidadohoravalor cv on cv.consolidadohoratagid = ct.id
    )
    select count(*) from slots s full join consolidado c using (sensorid, hora, valor)
    where s.tempo is distinct from c.tempo
  )SQL"),
            "0");
  // Days sum up their hours, and the date parts match the date.
  EXPECT_EQ(q(R"SQL(
    with horas as (
      select ch.sensorid, ch.data::date as dia, cv.valor, sum(cv.tempo) as tempo
      from consolidadohora ch join consolidadohoratag ct on ct.consolidadohoraid = ch.id
      join consolidadohoravalor cv on cv.consolidadohoratagid = ct.id group by 1, 2, 3
    ), dias as (
      select cd.sensorid, cd.data::date as dia, cv.valor, cv.tempo
      from consolidadodia cd join consolidadodiatag ct on ct.consolidadodiaid = cd.id
      join consolidadodiavalor cv on cv.consolidadodiatagid = ct.id
    )
    select count(*) from horas h full join dias d using (sensorid, dia, valor)
    where h.tempo is distinct from d.tempo
  )SQL"),
            "0");
  EXPECT_EQ(q("select count(*) from consolidadohora where make_timestamp(ano, mes, dia, hora, 0, "
              "0) <> data"),
            "0");
}

TEST_F(DemoDataTest, ReferenceDataCoversTheCasesThePublishersDistinguish) {
  auto serialForm = [](const std::string& pSerial) {
    if (pSerial.size() < 4 || pSerial.size() > 25) return false;
    for (unsigned char c : pSerial)
      if (!std::isalnum(c) && c != '_') return false;
    return true;
  };
  const std::string serials = q("select string_agg(tsensor_id, ' ') from tsensor");
  std::istringstream in(serials);
  int startingWithS = 0;
  for (std::string s; in >> s;) {
    EXPECT_TRUE(serialForm(s)) << s;
    if (s[0] == 'S') ++startingWithS;
  }
  EXPECT_GT(startingWithS, 0);
  // Configured models (flag 1) with rules and layouts, a listed-only model (flag 2), hidden ones.
  EXPECT_EQ(q("select count(*) filter (where tmodelo_configurado = 1) > 0, count(*) filter (where "
              "tmodelo_configurado = 2) > 0, count(*) filter (where coalesce(tmodelo_configurado, "
              "0) = 0) > 0 from tmodelo"),
            "t|t|t");
  EXPECT_EQ(q("select count(*) from tmodelo m where tmodelo_configurado = 1 and not exists (select "
              "1 from tmodeloregra r where r.tmodelo_id = m.tmodelo_id) or tmodelo_configurado = 1 "
              "and not exists (select 1 from tmodelogrupovar v where v.tmodelo_id = m.tmodelo_id)"),
            "0");
  // Photos are real PNG pictures, and some equipment has none.
  EXPECT_EQ(q("select count(*) from tmodelo where tmodelo_foto is not null and "
              "substring(tmodelo_foto from 1 for 4) <> '\\x89504e47'::bytea"),
            "0");
  EXPECT_EQ(q("select count(*) filter (where tequipamento_foto is null) > 0, count(*) filter "
              "(where tequipamento_foto is not null) > 0 from tequipamento"),
            "t|t");
  EXPECT_EQ(q("select count(*) > 0 from tprefixo"), "t");
  EXPECT_EQ(q("select count(*) > 0 from ttagmtconnect where ttagmtconnect_id = 99"), "t");
  // Integrations of users with a key list equipment; alarms and messages exist in the period.
  EXPECT_EQ(
      q("select count(*) > 0 from tapiintegraitem i join tapiintegra a using "
        "(tapiintegra_id) join tusuario u using (tusuario_id) where trim(tusuario_key) <> ''"),
      "t");
  EXPECT_EQ(q("select string_agg(distinct talarme_tipo, ',' order by talarme_tipo) from talarme "
              "where talarme_data >= '2024-09-09' and talarme_data < '2024-09-12'"),
            "ALARME,MENSAGEM");
}

TEST_F(DemoDataTest, RefusesALoadedDatabaseUnlessAskedToReplace) {
  const std::string before = q("select count(*) from resumodetalhes");
  std::string out;
  EXPECT_NE(load({}, &out), 0);
  EXPECT_NE(out.find("already holds"), std::string::npos) << out;
  EXPECT_EQ(q("select count(*) from resumodetalhes"), before);

  const std::string sample =
      "select string_agg(valor || valoranterior || tempoantacumuladoseg, ',' order by resumoid, "
      "tagmtconnectid) from resumodetalhes where sensor_id = 'S000001' and datahora < "
      "'2024-09-09 12:00'";
  const std::string first = q(sample);
  ASSERT_EQ(load({"--replace"}, &out), 0) << out;
  EXPECT_EQ(q("select count(*) from resumodetalhes"), before);
  EXPECT_EQ(q(sample), first) << "the generator is not deterministic";
  // Identity sequences continue after the loaded ids.
  pg().execSql(*fDb, "insert into resumo (sensorid, data) values ('S000001', now())");
  EXPECT_EQ(q("select count(*) from resumo"), std::to_string(kMachines * kDays * 288 + 1));
  pg().execSql(*fDb, "delete from resumo where data > '2024-09-12'");
}

TEST(DemoDataDefaultsTest, LoadsTheSameWeekWhateverTheDay) {
  // Without --end the demo is the week the examples of docs/protocol.md ask about, and nothing in
  // it comes from the clock: no date or time of any table reaches the day after that week.
  PgServer& pg = PgServer::shared();
  const std::string db = pg.createDatabase();
  std::string out;
  const int rc = runCommand(
      {std::string(DORV_SOURCE_DIR) + "/db/demo/load", "--machines", "2", "-d", pg.conninfo(db)},
      &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(pg.querySql(db, "select min(data) || '|' || max(data) from resumo"),
            "2026-11-30 00:00:00|2026-12-06 23:55:00");
  EXPECT_EQ(pg.querySql(db, R"SQL(
    with colunas as materialized (
      select table_name::text as t, column_name::text as c from information_schema.columns
      where table_schema = 'public' and table_name <> 'versao'  -- the schema's, not the demo's
        and (data_type like 'timestamp%' or data_type = 'date'))
    select coalesce(string_agg(t || '.' || c, ' ' order by t, c), '') from colunas
    where (xpath('/row/n/text()', query_to_xml(format(
             'select count(*) as n from %I where %I >= %L', t, c, '2026-12-07'),
             false, true, '')))[1]::text::integer > 0
  )SQL"),
            "");
  pg.dropDatabase(db);
}
