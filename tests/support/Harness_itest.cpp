// The throwaway servers every integration test relies on, and the schema they load.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "TestEnv.h"
#include "TestMqttClient.h"

#include <nlohmann/json.hpp>

using namespace dorv::test;
using namespace std::chrono_literals;

namespace {

// Deleter that ends a libpq connection with PQfinish when the owning Conn goes out of scope.
struct ConnCloser {
  void operator()(PGconn* p) const { PQfinish(p); }
};
// Deleter that frees a libpq result with PQclear, so a Result is released even when a throw or a
// failed assertion leaves the scope early.
struct ResultCloser {
  void operator()(PGresult* p) const { PQclear(p); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Result = std::unique_ptr<PGresult, ResultCloser>;

// PQconnectdb returns a connection object even when it fails, so the status check decides success.
// On the throw, the Conn still frees the failed connection as it unwinds.
Conn connect(PgServer& pPg, const std::string& pDb) {
  Conn conn(PQconnectdb(pPg.conninfo(pDb).c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn.get()));
  return conn;
}

// Runs pSql the way the service does: ":name" parameters become $n and every value goes to the
// server as untyped text, so the server casts it to whatever the column needs. Quoted literals,
// $$ strings and :: casts are left alone. Returns the result or throws with the server's message.
Result runBound(PGconn* pConn, const std::string& pSql,
                const std::map<std::string, std::string>& pParams) {
  // sql collects the rewritten text. order holds each distinct parameter name in the order it
  // first appears, so a name's index plus one is its $n.
  std::string sql;
  std::vector<std::string> order;
  for (size_t i = 0; i < pSql.size();) {
    const char c = pSql[i];
    // A quoted literal is copied whole, closing quote included. A colon inside it, as in '10:30',
    // is therefore never read as a parameter.
    if (c == '\'') {
      const size_t end = pSql.find('\'', i + 1);
      sql += pSql.substr(i, end + 1 - i);
      i = end + 1;
    } else if (c == '$' && pSql.compare(i, 2, "$$") == 0) {
      const size_t end = pSql.find("$$", i + 2);
      sql += pSql.substr(i, end + 2 - i);
      i = end + 2;
    } else if (c == ':' && i + 1 < pSql.size() && pSql[i + 1] == ':') {
      sql += "::";
      i += 2;
    } else if (c == ':' && i + 1 < pSql.size() &&
               (std::isalpha(pSql[i + 1]) || pSql[i + 1] == '_')) {
      // A parameter name runs over letters, digits and underscores, and names are case-sensitive,
      // so ":TModelo_Id" looks up the key "TModelo_Id".
      size_t j = i + 1;
      while (j < pSql.size() && (std::isalnum(pSql[j]) || pSql[j] == '_')) ++j;
      const std::string name = pSql.substr(i + 1, j - i - 1);
      // A repeated name reuses its number. In periodDetails, :tagID becomes $1, :sensor $2,
      // :dtInicial $3 and :dtFinal $4. In the long update, all five :TModelo_Id become $1 and
      // :TSensor_Id becomes $2.
      auto it = std::find(order.begin(), order.end(), name);
      if (it == order.end()) it = order.insert(order.end(), name);
      sql += "$" + std::to_string(it - order.begin() + 1);
      i = j;
    } else {
      sql += c;
      ++i;
    }
  }
  // Values follow the same order as the $n numbers. The pointers refer into pParams, which
  // outlives the call.
  std::vector<const char*> values;
  for (const auto& name : order) {
    const auto found = pParams.find(name);
    // A name missing from the map throws before anything is sent to the server.
    if (found == pParams.end()) throw std::runtime_error("no value for :" + name);
    values.push_back(found->second.c_str());
  }
  // Null types let the server infer each parameter's type from its context. Null lengths and
  // formats send every value as text, and the final 0 asks for text results.
  Result res(PQexecParams(pConn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0));
  const auto status = PQresultStatus(res.get());
  // Only a query with rows or a completed command counts as success. Every other status throws
  // with the server's message.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    throw std::runtime_error(PQresultErrorMessage(res.get()));
  return res;
}

// Each test gets a fresh database on the process-wide server, created in SetUp and dropped in
// TearDown, so rows from one test never show in another.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { fDb = fPg.createDatabase(); }
  void TearDown() override { fPg.dropDatabase(fDb); }
  // Every test in this file talks to the same PgServer instance.
  PgServer& fPg = PgServer::shared();
  std::string fDb;
};

}  // namespace

// The expected list must stay in sorted order, because the query aggregates the names ordered by
// table_name and the check compares the joined strings.
TEST_F(SchemaTest, HoldsEveryTableOfThePlatform) {
  const std::vector<std::string> expected{"app_token",
                                          "consolidadodia",
                                          "consolidadodiatag",
                                          "consolidadodiavalor",
                                          "consolidadohora",
                                          "consolidadohoratag",
                                          "consolidadohoravalor",
                                          "resumo",
                                          "resumodetalhes",
                                          "talarme",
                                          "tapiintegra",
                                          "tapiintegraitem",
                                          "tequipamento",
                                          "terro",
                                          "tfabricante",
                                          "tlinha",
                                          "tmodelo",
                                          "tmodelogrupo",
                                          "tmodelogrupovar",
                                          "tmodeloregra",
                                          "token_serial",
                                          "tprefixo",
                                          "tsensor",
                                          "ttagmtconnect",
                                          "tusuario",
                                          "versao"};
  // The names are joined with commas and no leading comma, "app_token,consolidadodia,...", which
  // is the shape string_agg produces.
  std::string want;
  for (const auto& t : expected) want += (want.empty() ? "" : ",") + t;
  EXPECT_EQ(fPg.querySql(fDb,
                         "select string_agg(table_name, ',' order by table_name) from "
                         "information_schema.tables where table_schema = 'public'"),
            want);
}

TEST_F(SchemaTest, VersionIsOneTheServiceAccepts) {
  // max(id) is read back as text and converted, then must fall within 2 to 10 inclusive.
  const int version = std::stoi(fPg.querySql(fDb, "select max(id) from versao;"));
  EXPECT_GE(version, 2);
  EXPECT_LE(version, 10);
}

TEST_F(SchemaTest, DatabasesAreIsolatedAndDroppable) {
  const std::string other = fPg.createDatabase();
  // The row goes into fDb only, so the count on the other database must stay 0.
  fPg.execSql(fDb, "insert into tfabricante (tfabricante_id, tfabricante_nome) values (1, 'Acme')");
  EXPECT_EQ(fPg.querySql(fDb, "select count(*) from tfabricante"), "1");
  EXPECT_EQ(fPg.querySql(other, "select count(*) from tfabricante"), "0");
  auto open = connect(fPg, other);  // dropping must not be blocked by an open session
  fPg.dropDatabase(other);
  // The check runs against the postgres database because "other" no longer exists to connect to.
  EXPECT_EQ(
      fPg.querySql("postgres", "select count(*) from pg_database where datname = '" + other + "'"),
      "0");
  // A server error from execSql surfaces as std::runtime_error.
  EXPECT_THROW(fPg.execSql(fDb, "select * from no_such_table"), std::runtime_error);
}

// Every statement the service sends, with its parameters bound as untyped text, must run
// against the schema: this catches a missing column, a wrong type or an ambiguous name.
TEST_F(SchemaTest, AcceptsTheStatementsOfTheService) {
  // Seeds one chain of related rows: sensor AB12 on model 7, tag 99, a summary at 10:30, three
  // hourly values, one daily value and one alarm. The expected row counts below follow from
  // exactly these rows.
  fPg.execSql(fDb, R"SQL(
    insert into tfabricante values (1, 'Acme');
    insert into tlinha values (10, 1, 'Tornos');
    insert into tmodelo (tmodelo_id, tfabricante_id, tlinha_id, tmodelo_nome, tmodelo_configurado,
                         tmodelo_foto) values (7, 1, 10, 'T-100', 1, '\x0102');
    insert into tsensor (tsensor_id, tmodelo_id, tsensor_descr) values ('AB12', 7, 'Torno 1');
    insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome, tmodelo_id)
      values (3, 'AB12', 'Torno 1', 7);
    insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_codigo, ttagmtconnect_nome,
                               ttagmtconnect_gerarnovoregistro) values (99, 99, 'Estado', 1);
    insert into tmodeloregra (tmodelo_id, tmodeloregra_nome, ttagmtconnect_id) values (7, 'Q9', 99);
    insert into tmodelogrupo values (5, 7, 'Estado', 1);
    insert into tmodelogrupovar (tmodelogrupo_id, tmodelo_id, tmodelogrupovar_nome)
      values (5, 7, 'Q9');
    insert into tusuario values (2, 'Ana', 'ana@example.com', 'K1');
    insert into tapiintegra values (4, 2, 'INT1', 'ERP');
    insert into tapiintegraitem (tapiintegra_id, tequipamento_id, tcomando_nome)
      values (4, 3, 'ligar');
    insert into resumo (id, sensorid, data) values (1, 'AB12', '2024-09-05 10:30:00');
    insert into resumodetalhes values (1, 'AB12', '2024-09-05 10:30:00', 'Q9', '99', 'STOP',
                                       'ACTIVE', 5400, 1);
    insert into consolidadohora values (1, 'AB12', '2024-09-05 08:00:00', 2024, 9, 5, 8);
    insert into consolidadohoratag values (1, 1, 'Q9', '99');
    insert into consolidadohoravalor (consolidadohoratagid, valor, tempo)
      values (1, 'ACTIVE', 1800), (1, 'STOP', 1200), (1, 'POWER_OFF', 600);
    insert into consolidadodia values (1, 'AB12', '2024-09-05', 2024, 9, 5);
    insert into consolidadodiatag values (1, 1, 'Q9', '99');
    insert into consolidadodiavalor (consolidadodiatagid, valor, tempo) values (1, 'ACTIVE', 3600);
    insert into talarme (tsensor_id, talarme_data, talarme_desc, talarme_tipo)
      values ('AB12', '2024-09-05 09:00:00', 'Porta aberta', 'ALARME');
  )SQL");

  // The only detail row lies at 10:30, inside the 10:00–11:00 window, so this returns 1 row.
  const std::string periodDetails =
      "with detalhes as ( select resumoid as id, datahora as data, dadostag, tagmtconnectid, "
      "valor, valoranterior, tempoantacumuladoseg, alterouestado  from resumodetalhes where "
      "tagmtconnectid = :tagID  and sensor_id=:sensor and datahora between :dtInicial and "
      ":dtFinal ) select id, data, dadostag, tagmtconnectid, valor, valoranterior, "
      "tempoantacumuladoseg, alterouestado from detalhes d  order by id;";
  // It looks for a summary strictly before dtInicial (10:00). The only one is at 10:30, so this
  // returns 0 rows.
  const std::string lastSnapshot =
      "with ultimoresumo as ( select id, data from resumo where sensorid=:sensor and data < "
      ":dtInicial order by data desc limit 1 ), detalhes as ( select r.id, data, dadostag, "
      "tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, alterouestado from "
      "ultimoresumo r inner join resumodetalhes rd on (r.id = rd.resumoid) where  tagmtconnectid "
      "= :id  ) select id, data, dadostag, tagmtconnectid, valor, valoranterior, "
      "tempoantacumuladoseg, alterouestado from detalhes d ;";
  // One map serves every case. runBound looks up only the names that appear in a statement, so
  // unused entries do no harm. TErroStr carries its quotes as data, and the check near the end
  // reads them back.
  const std::map<std::string, std::string> p{
      {"sensor", "AB12"},
      {"tagID", "99"},
      {"id", "99"},
      {"dtInicial", "2024-09-05 10:00:00"},
      {"dtFinal", "2024-09-05 11:00:00"},
      {"SENSOR_ID", "AB12"},
      {"SENSOR", "AB12"},
      {"TAG", "99"},
      {"HR_INICIAL", "2024-09-05 00:00:00"},
      {"HR_FINAL", "2024-09-06 00:00:00"},
      {"INICIAL", "2024-09-05 00:00:00"},
      {"FINAL", "2024-09-06 00:00:00"},
      {"INICIO", "2024-09-05 00:00:00"},
      {"FIM", "2024-09-06 00:00:00"},
      {"sensor_id", "AB12"},
      {"TSensor_Id", "AB12"},
      {"TModelo_Id", "7"},
      {"MODELO_ID", "7"},
      {"INTEGRA_ID", "4"},
      {"USER_KEY", "K1"},
      {"INTEGRA", "INT1"},
      {"Tdata_hora", "2024-09-05 12:00:00"},
      {"TSerial", "AB12"},
      {"TErroStr", "'falha'"},
      {"APP_ID", "app1"},
      {"SERIAL", "AB12"},
      {"SERIAL_ID", "AB12"},
      {"ID", "app1"},
      {"TOKEN", "tok"},
      {"DATA", "2024-07-05 12:00:00"},
  };
  struct Case {
    std::string sql;
    // rows is the number of rows the query must return, or -1 for a statement whose row count is
    // not checked.
    int rows;  // expected rows of a query, -1 for a statement without rows
    // These entries replace values of p for a single case only. The case that compares
    // tapiintegra_id with :INTEGRA gets "4" instead of "INT1".
    std::map<std::string, std::string> overrides = {};
  };
  // Counts traced from the seed: the union query gives 2 rows (the STOP previous value and the
  // ACTIVE value, both at 10:30). The hourly query gives 3, one per value grouped within hour 8.
  // The alarm query gives 1, with no MENSAGEM rows. tprefixo is empty, so 0. The token_serial
  // select gives 0 because it runs before the insert.
  const std::vector<Case> cases{
      {periodDetails, 1},
      {lastSnapshot, 0},
      {"select tsensor_id from tsensor where tsensor_id = :SENSOR_ID", 1},
      {"with _resumos_ as (select id, data from resumo where sensorid = :SENSOR and data between "
       ":HR_INICIAL and :HR_FINAL), uniao as (select valoranterior as valor, data from "
       "resumodetalhes rd inner join _resumos_ r on (rd.resumoid = r.id) where tagmtconnectid = "
       ":TAG and alterouestado = 1 union select valor, data from resumodetalhes rd inner join "
       "_resumos_ r on (rd.resumoid = r.id) where tagmtconnectid = :TAG and resumoid = (select "
       "max(id) from _resumos_))select * from uniao where valor != $$-1$$ and valor != $$$$ order "
       "by data;",
       2},
      {"(select talarme_data, talarme_desc, talarme_tipo from talarme where tsensor_id = :SENSOR "
       "and talarme_tipo = $$ALARME$$ and talarme_data between :INICIAL and :FINAL order by "
       "talarme_data desc limit 15) union (select talarme_data, talarme_desc, talarme_tipo from "
       "talarme where tsensor_id = :SENSOR and talarme_tipo = $$MENSAGEM$$ and talarme_data "
       "between :INICIAL and :FINAL order by talarme_data desc limit 15 ) order by talarme_data "
       "desc;",
       1},
      {"select ch.hora as res1, ch.dia as res2, ch.mes as res3, data, cv.valor, sum(cv.tempo) as "
       "tempo from consolidadohora ch inner join consolidadohoratag ct  on ct.consolidadohoraid = "
       "ch.id inner join consolidadohoravalor cv on cv.consolidadohoratagid = ct.id where "
       "ch.sensorid = :SENSOR_ID and (ct.tag = :TAG or ct.tagmtconnectid = :TAG) and ch.data "
       "between :INICIO and :FIM group by data ,res1, cv.valor, res2, res3 order by data, res1; ",
       3},
      {"select ch.dia as res1, ch.mes as res2, ch.ano as res3, cv.valor, ch.data,sum(cv.tempo) as "
       "tempo from consolidadodia ch inner join consolidadodiatag ct  on ct.consolidadodiaid = "
       "ch.id inner join consolidadodiavalor cv on cv.consolidadodiatagid = ct.id where "
       "ch.sensorid = :SENSOR_ID and (ct.tag = :TAG or ct.tagmtconnectid = :TAG) and ch.data "
       "between :INICIO and :FIM group by data, cv.valor, res1, res2, res3 order by data; ",
       1},
      {"select to_json(array_agg(t))::varchar from ( select dadostag as regra, valor, datahora "
       "from resumodetalhes where resumoid = (select id from resumo where sensorid = :sensor_id "
       "order by data desc limit 1) ) t",
       1},
      {"select TFabricante.TFabricante_Id, TFabricante.TFabricante_Nome from TFabricante", 1},
      {"select TLinha.TFabricante_Id, TLinha.TLinha_Id, TLinha.TLinha_Nome from TLinha", 1},
      {"select TModelo.TFabricante_Id, TModelo.TLinha_Id, TModelo.TModelo_Id, "
       "TModelo.TModelo_Nome from TModelo where (coalesce(TModelo.TModelo_Configurado, 0) <> 0)",
       1},
      {"select tprefixo_descricao, tmodelo_id from tprefixo", 0},
      {"select TEquipamento.TEquipamento_Nome, TModelo.TModelo_Id, TModelo.TModelo_Nome from "
       "TEquipamento left join TModelo on (TEquipamento.TModelo_Id = TModelo.TModelo_Id) where "
       "(TEquipamento.TSensor_Id = :TSensor_Id)",
       1},
      {"select distinct T1.* from ( select TEquipamento.TSensor_Id from TEquipamento where "
       "(TEquipamento.TModelo_Id = :TModelo_Id) union select TSensor.TSensor_Id from TSensor "
       "where (TSensor.TModelo_Id = :TModelo_Id) ) T1",
       1},
      {"select TEquipamento.TEquipamento_Foto from TEquipamento where (TEquipamento.TSensor_Id = "
       ":TSensor_Id)",
       1},
      {"select mr.*, coalesce(t.ttagmtconnect_gerarnovoregistro, 0) as "
       "ttagmtconnect_gerarnovoregistro from TModeloRegra mr left outer join ttagmtconnect t on "
       "(t.ttagmtconnect_id = mr.ttagmtconnect_id) where (mr.TModelo_Id = :TModelo_Id);",
       1},
      {"select TModeloGrupo.TModeloGrupo_Titulo, TModeloGrupoVar.TModeloGrupoVar_Nome, "
       "TModeloGrupoVar.TModeloGrupoVar_Descricao, TModeloGrupoVar.TModeloGrupoVar_Sufixo, "
       "TModeloGrupoVar.TModeloGrupoVar_MostrarLegenda, "
       "TModeloGrupoVar.TModeloGrupoVar_ValorMinimo, "
       "TModeloGrupoVar.TModeloGrupoVar_ValorMaximo, TModeloGrupoVar.TModeloGrupoVar_Intervalo, "
       "TModeloGrupoVar.TModeloGrupoVar_TipoGrafico, TModeloGrupoVar.TTipoControle_Id from "
       "TModeloGrupoVar inner join TModeloGrupo on (TModeloGrupoVar.TModeloGrupo_Id = "
       "TModeloGrupo.TModeloGrupo_Id) inner join TModelo on (TModeloGrupoVar.TModelo_Id = "
       "TModelo.TModelo_Id) where (TModelo.TModelo_Id = :TModelo_Id) order by "
       "TModeloGrupo.TModeloGrupo_Seq, TModeloGrupoVar.TModeloGrupoVar_Seq",
       1},
      {"select TModelo.TModelo_Foto from TModelo where (TModelo.TModelo_Id = :TModelo_Id)", 1},
      {"select tmodelo_id from tmodelo where tmodelo_configurado = 1;", 1},
      {"select tapiintegra_id, tapiintegra_codigo, tusuario_key from tapiintegra a inner join "
       "tusuario u on a.tusuario_id = u.tusuario_id where TRIM(tusuario_key) <> $$$$",
       1},
      {"SELECT ttagmtconnect_id, ttagmtconnect_codigo, ttagmtconnect_nome, "
       "ttagmtconnect_descricao, ttagmtconnect_unidade, ttagmtconnect_tipodado FROM ttagmtconnect",
       1},
      {"select ss.tsensor_id, ss.tsensor_descr, md.tmodelo_nome, ss.tmodelo_id from tsensor ss "
       "inner join tmodelo md on md.tmodelo_id = ss.tmodelo_id where ss.tsensor_id = :SENSOR_ID",
       1},
      {"select ss.tsensor_id, ss.tsensor_descr, md.tmodelo_nome from tsensor ss inner join "
       "tmodelo md on md.tmodelo_id = ss.tmodelo_id where ss.tmodelo_id = :MODELO_ID",
       1},
      {"select tapiintegraitem_id, tsensor_id, tequipamento_nome, tequipamento_setor, "
       "tequipamento_area, tfabricante_nome,tlinha_nome, tmodelo_nome, tcomando_nome from "
       "tapiintegraitem ap inner join tequipamento eq on eq.tequipamento_id = ap.tequipamento_id "
       "where tapiintegra_id = :INTEGRA_ID",
       1},
      {"select ap.tapiintegra_id, ap.tapiintegra_codigo, us.tusuario_key from tapiintegra ap "
       "inner join tusuario us on us.tusuario_id = ap.tusuario_id where us.tusuario_key = "
       ":USER_KEY",
       1},
      {"select us.tusuario_key, ap.tapiintegra_id from tusuario us inner join tapiintegra ap on "
       "ap.tusuario_id = us.tusuario_id where ap.tapiintegra_codigo = :INTEGRA",
       1},
      {"select us.tusuario_key, ap.tapiintegra_codigo from tusuario us inner join tapiintegra ap "
       "on ap.tusuario_id = us.tusuario_id where ap.tapiintegra_id = :INTEGRA",
       1,
       {{"INTEGRA", "4"}}},
      {"select max(id) from versao;", 1},
      {"update TSensor set TModelo_Id = :TModelo_Id where (TSensor_Id = :TSensor_Id)", -1},
      {"update TEquipamento set TModelo_Id = :TModelo_Id, TModelo_Nome = ( select "
       "TModelo.TModelo_Nome from TModelo where (TModelo.TModelo_Id = :TModelo_Id) ), TLinha_Nome "
       "= ( select TLinha.TLinha_Nome from TLinha inner join TModelo on (TLinha.TLinha_Id = "
       "TModelo.TLinha_Id) where (TModelo.TModelo_Id = :TModelo_Id) ), TFabricante_Nome = ( "
       "select TFabricante.TFabricante_Nome from TFabricante inner join TModelo on "
       "(TFabricante.TFabricante_Id = TModelo.TFabricante_Id) where (TModelo.TModelo_Id = "
       ":TModelo_Id) ), TEquipamento_Foto = ( select TModelo.TModelo_Foto from TModelo where "
       "(TModelo.TModelo_Id = :TModelo_Id) ) where (TEquipamento.TSensor_Id = :TSensor_Id)",
       -1},
      {"update tsensor set tsensor_descr = 'Prensa 3', tsensor_info='linha A', tzBias=-180 where "
       "tsensor_id = 'AB12';",
       -1},
      {"select valor, datahora from resumodetalhes where sensor_id = :sensor and tagmtconnectid = "
       "'99' and alterouestado = 1 order by datahora desc limit 1",
       1},
      {"INSERT INTO TErro (TErro_Data, TErro_Serial, TErro_Detalhes) VALUES (:Tdata_hora, "
       ":TSerial, :TErroStr )",
       -1},
      {"insert into \napp_token(id,token) \nvalues (:APP_ID,:TOKEN) \non conflict (id) do "
       "\nupdate set token=:TOKEN, \ndata = current_timestamp ",
       -1},
      {"select * from token_serial where app_id = :APP_ID and serial_id = :SERIAL", 0},
      {"insert into token_serial values (:APP_ID,:SERIAL)", -1},
      {"update app_token set data = current_timestamp where id = :ID", -1},
      {"delete from token_serial \nwhere app_id=:APP_ID and serial_id=:SERIAL_ID ", -1},
      {"delete from token_serial \nwhere app_id=:APP_ID ", -1},
      {"delete from token_serial ts using app_token at where at.id = ts.app_id and at.data < "
       ":DATA ",
       -1},
      {"delete from app_token where data < :DATA", -1},
  };
  // All cases share one session and run in list order, so each case sees the writes of the cases
  // before it.
  auto conn = connect(fPg, fDb);
  for (const auto& c : cases) {
    // On failure, the trace shows the SQL of the case that failed.
    SCOPED_TRACE(c.sql);
    // p is copied for each case so an override never leaks into later cases.
    auto params = p;
    for (const auto& [name, value] : c.overrides) params[name] = value;
    Result res;
    // ASSERT stops the test at the first statement the server rejects.
    ASSERT_NO_THROW(res = runBound(conn.get(), c.sql, params));
    if (c.rows >= 0) {
      EXPECT_EQ(PQntuples(res.get()), c.rows);
    }
  }
  // The model report copied the model's names and photo onto the equipment.
  EXPECT_EQ(fPg.querySql(fDb,
                         "select tmodelo_nome, tlinha_nome, tfabricante_nome, tequipamento_foto "
                         "from tequipamento where tequipamento_id = 3"),
            "T-100|Tornos|Acme|\\x0102");
  // The unquoted tzBias in the update folds to the column tzbias, which now holds -180.
  EXPECT_EQ(fPg.querySql(fDb, "select tzbias from tsensor where tsensor_id = 'AB12'"), "-180");
  EXPECT_EQ(fPg.querySql(fDb, "select terro_detalhes from terro"), "'falha'");
  // A new installation gets its timestamp from the column default.
  EXPECT_EQ(fPg.querySql(fDb, "select token, data is not null from app_token"), "tok|t");
}

TEST_F(SchemaTest, ServerRestartCutsSessionsAndKeepsData) {
  fPg.execSql(fDb, "insert into tsensor (tsensor_id) values ('AB12')");
  auto before = connect(fPg, fDb);
  // Restarting the server cuts the open session held by before.
  fPg.restart();
  Result res(PQexec(before.get(), "select 1"));
  // A query on the dead session cannot return PGRES_TUPLES_OK. A null result also reports
  // PGRES_FATAL_ERROR.
  EXPECT_NE(PQresultStatus(res.get()), PGRES_TUPLES_OK) << "old session survived the restart";
  auto after = connect(fPg, fDb);
  Result again(PQexec(after.get(), "select tsensor_id from tsensor"));
  ASSERT_EQ(PQresultStatus(again.get()), PGRES_TUPLES_OK);
  // The row inserted before the restart is still there afterwards.
  EXPECT_STREQ(PQgetvalue(again.get(), 0, 0), "AB12");
}

TEST(PgServerTest, RefusesAWrongPassword) {
  auto& pg = PgServer::shared();
  // The conninfo uses the right host, port and user with the wrong password, so only the password
  // can cause the refusal.
  const std::string info = "host=127.0.0.1 port=" + std::to_string(pg.port()) +
                           " user=" + pg.user() + " password=wrong dbname=postgres";
  Conn conn(PQconnectdb(info.c_str()));
  EXPECT_NE(PQstatus(conn.get()), CONNECTION_OK);
}

// Each test gets its own broker, so stopping it or publishing retained messages cannot affect
// other tests.
class BrokerTest : public ::testing::Test {
 protected:
  MosquittoServer fBroker;
};

TEST_F(BrokerTest, DeliversAPublishToASubscriber) {
  TestMqttClient sub(fBroker.port());
  // "+" matches exactly one level, so /IoT/AB12/GETRESUMO matches and /IoT/AB12/OTHER does not.
  sub.subscribe("/IoT/+/GETRESUMO");
  TestMqttClient pub(fBroker.port());
  pub.publish("/IoT/AB12/GETRESUMO", "t1|99|a|b");
  pub.publish("/IoT/AB12/OTHER", "not for sub");
  // Only the first publish matches, so exactly one message is expected.
  const auto got = sub.waitMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "/IoT/AB12/GETRESUMO");
  EXPECT_EQ(got[0].payload, "t1|99|a|b");
  EXPECT_FALSE(got[0].retained);
  // The broker's log confirms the subscription reached it.
  EXPECT_NE(fBroker.logText().find("Received SUBSCRIBE"), std::string::npos);
}

TEST_F(BrokerTest, KeepsRetainedMessagesForLateSubscribers) {
  {
    // The publisher disconnects at the end of this block, before the late subscriber exists, so
    // only what the broker keeps can reach that subscriber.
    TestMqttClient pub(fBroker.port());
    pub.publish("/IoT/FABRICANTES", "1;Acme|2;Beta", true);
    pub.publish("/IoT/LINHAS", "transient");
  }
  TestMqttClient late(fBroker.port());
  late.subscribe("/IoT/#");
  // "/IoT/#" covers both topics. Only the retained FABRICANTES message is replayed, with its
  // retained flag set.
  const auto got = late.waitTopic("/IoT/FABRICANTES");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "1;Acme|2;Beta");
  EXPECT_TRUE(got[0].retained);
  // LINHAS was not retained and had no subscriber when it was sent, so nothing arrives within 300
  // ms.
  EXPECT_TRUE(late.waitTopic("/IoT/LINHAS", 1, 300ms).empty());
}

TEST_F(BrokerTest, PasswordListenerRefusesBadOrMissingCredentials) {
  TestMqttClient::Options bad;
  bad.username = fBroker.authUser();
  bad.password = "wrong";
  // A wrong password and no credentials at all both make the constructor throw.
  EXPECT_THROW(TestMqttClient(fBroker.authPort(), "127.0.0.1", bad), std::runtime_error);
  EXPECT_THROW(TestMqttClient{fBroker.authPort()}, std::runtime_error);

  TestMqttClient::Options good;
  good.username = fBroker.authUser();
  good.password = fBroker.authPassword();
  TestMqttClient client(fBroker.authPort(), "127.0.0.1", good);
  client.subscribe("/x");
  client.publish("/x", "y");
  EXPECT_EQ(client.waitMessages(1).size(), 1u);
}

TEST_F(BrokerTest, TlsListenerServesClientsThatTrustTheTestCa) {
  TestMqttClient::Options tls;
  tls.caFile = fBroker.caFile();
  // The server certificate must verify under both the host name and the IP address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TestMqttClient client(fBroker.tlsPort(), host, tls);
    client.subscribe("/secure");
    client.publish("/secure", "ok");
    EXPECT_EQ(client.waitMessages(1).size(), 1u);
  }
  // A client that trusts other authorities only must reject the certificate.
  TestMqttClient::Options otherCa;
  // The system CA bundle does not contain the test CA, so verification fails in the constructor.
  otherCa.caFile = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_THROW(TestMqttClient(fBroker.tlsPort(), "localhost", otherCa), std::runtime_error);
  // And plain MQTT on the TLS port gets nowhere.
  EXPECT_THROW(TestMqttClient{fBroker.tlsPort()}, std::runtime_error);
}

TEST_F(BrokerTest, RestartsOnTheSamePorts) {
  const int port = fBroker.port();
  auto client = std::make_unique<TestMqttClient>(port);
  fBroker.stop();
  EXPECT_FALSE(fBroker.running());
  EXPECT_THROW(TestMqttClient{port}, std::runtime_error);
  // The old client is released only after the broker has stopped.
  client.reset();  // its connection died with the broker
  fBroker.start();
  // The broker listens on the same port after start(), so clients can keep the port they were
  // given.
  EXPECT_EQ(fBroker.port(), port);
  TestMqttClient again(port);
  again.subscribe("/after");
  again.publish("/after", "restart");
  EXPECT_EQ(again.waitMessages(1).size(), 1u);
}

// mosquitto 2.0's two ways of controlling access, as the tests of a refused subscription use them.
namespace {

// Options carrying the broker's credentials, used by both access tests below.
TestMqttClient::Options userOf(const MosquittoServer& pBroker) {
  TestMqttClient::Options user;
  user.username = pBroker.authUser();
  user.password = pBroker.authPassword();
  return user;
}

}  // namespace

TEST(BrokerAccessTest, AnAclFileFiltersDeliveriesNotSubscriptionsAndIsReadAgainOnReload) {
  MosquittoServer::Options options;
  // The file grants user dorv read and write on every topic, but denies shared subscriptions and
  // everything under /IoT/denied.
  options.aclFile = "user dorv\ntopic deny $share/#\ntopic deny /IoT/denied/#\ntopic readwrite #\n";
  MosquittoServer broker(options);
  TestMqttClient client(broker.aclPort(), "127.0.0.1", userOf(broker));
  // Granted, though the file denies them.
  EXPECT_EQ(client.subscribe("$share/g//IoT/open/x"), 0);
  EXPECT_EQ(client.subscribe("/IoT/denied/x"), 0);
  // The publisher connects on the plain listener without credentials.
  TestMqttClient publisher(broker.port());
  publisher.publish("/IoT/denied/x", "1");
  publisher.publish("/IoT/open/x", "2");
  // /IoT/open/x arrives through the shared subscription, while the denied topic is held back at
  // delivery. On failure, the broker log is printed.
  ASSERT_EQ(client.waitTopic("/IoT/open/x").size(), 1u) << broker.logText();
  EXPECT_TRUE(client.waitTopic("/IoT/denied/x", 1, 500ms).empty());

  // After the ACL file is rewritten and reloaded, the existing subscription to /IoT/denied/x
  // delivers without subscribing again.
  broker.setAclFile("user dorv\ntopic readwrite #\n");
  broker.reload();
  publisher.publish("/IoT/denied/x", "3");
  const auto got = client.waitTopic("/IoT/denied/x");
  ASSERT_EQ(got.size(), 1u) << broker.logText();
  EXPECT_EQ(got[0].payload, "3");
}

TEST(BrokerAccessTest, TheDynamicSecurityPluginRefusesADeniedFilterInTheSuback) {
  MosquittoServer::Options options;
  options.dynamicSecurity = true;
  MosquittoServer broker(options);
  // Filters of topics that start with "/" only, which "$share/..." filters are not.
  const nlohmann::json plain = {
      {"rolename", "plain"}, {"acltype", "subscribePattern"}, {"topic", "/#"}};
  // Creates a role that allows only subscribePattern "/#" and gives it to user dorv. It then
  // denies subscriptions by default, so only filters that match "/#" are granted.
  broker.dynsec({{"command", "createRole"}, {"rolename", "plain"}});
  auto add = plain;
  add["command"] = "addRoleACL";
  add["allow"] = true;
  broker.dynsec(add);
  broker.dynsec({{"command", "addClientRole"}, {"username", "dorv"}, {"rolename", "plain"}});
  broker.dynsec({{"command", "setDefaultACLAccess"},
                 {"acls", {{{"acltype", "subscribe"}, {"allow", false}}}}});

  TestMqttClient client(broker.dynsecPort(), "127.0.0.1", userOf(broker));
  // 0x80 is the MQTT SUBACK failure code: the $share filter does not match "/#" and falls to the
  // default deny.
  EXPECT_EQ(client.subscribe("$share/g//IoT/x"), 0x80);
  EXPECT_EQ(client.subscribe("/IoT/x"), 0);

  // A change of the default access applies at once, to the clients connected too.
  broker.dynsec({{"command", "setDefaultACLAccess"},
                 {"acls", {{{"acltype", "subscribe"}, {"allow", true}}}}});
  // After the default changes to allow, the same connection is granted the $share filter.
  EXPECT_EQ(client.subscribe("$share/g//IoT/x"), 0);

  // A change of a role ends the connections of its clients, without a line in the broker's log.
  auto remove = plain;
  remove["command"] = "removeRoleACL";
  broker.dynsec(remove);
  // The client waits up to 5 s to see its connection closed.
  EXPECT_TRUE(waitFor([&] { return !client.connected(); }, 5s));
  // A command the plugin refuses is an error, not a silent no-op.
  EXPECT_THROW(broker.dynsec(remove), std::runtime_error);
}
