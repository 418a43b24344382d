#pragma once

// A throwaway database holding the snapshot, consolidation, alarm and device
// tables the data requests read, with helpers to load small fixtures.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PgServer.h"
#include "package/uDBConn.h"

namespace dorv::test {

// Tables as the platform declares them, for when db/schema.sql is not there.
inline const char* kSummaryTablesSql = R"SQL(
create table if not exists tsensor (tsensor_id varchar(25) primary key);
create table if not exists resumo (id bigint primary key, sensorid varchar(25), data timestamp);
create table if not exists resumodetalhes (id bigserial primary key, resumoid bigint, sensor_id varchar(25),
  datahora timestamp, dadostag varchar(100), tagmtconnectid varchar(100), valor varchar(255),
  valoranterior varchar(255), tempoantacumuladoseg integer, alterouestado integer);
create table if not exists talarme (talarme_id bigserial primary key, tsensor_id varchar(25),
  talarme_data timestamp, talarme_desc varchar(255), talarme_tipo varchar(20));
create table if not exists consolidadohora (id bigserial primary key, sensorid varchar(25), data timestamp,
  hora integer, dia integer, mes integer, ano integer);
create table if not exists consolidadohoratag (id bigserial primary key, consolidadohoraid bigint,
  tag varchar(100), tagmtconnectid varchar(100));
create table if not exists consolidadohoravalor (id bigserial primary key, consolidadohoratagid bigint,
  valor varchar(255), tempo integer);
create table if not exists consolidadodia (id bigserial primary key, sensorid varchar(25), data timestamp,
  dia integer, mes integer, ano integer);
create table if not exists consolidadodiatag (id bigserial primary key, consolidadodiaid bigint,
  tag varchar(100), tagmtconnectid varchar(100));
create table if not exists consolidadodiavalor (id bigserial primary key, consolidadodiatagid bigint,
  valor varchar(255), tempo integer);
)SQL";

// SQL text literal for fixture statements written by the tests themselves.
inline std::string lit(const std::string& pText) {
  std::string out = "'";
  for (char c : pText) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

class SummaryDb {
 public:
  SummaryDb() {
    auto& pg = PgServer::shared();
    const bool haveSchema =
        std::filesystem::exists(std::filesystem::path(DORV_SOURCE_DIR) / "db" / "schema.sql");
    fName = pg.createDatabase(haveSchema);
    if (!haveSchema) pg.execSql(fName, kSummaryTablesSql);
    TDBConnParams p;
    p.server = pg.host();
    p.port = pg.port();
    p.userName = pg.user();
    p.password = pg.password();
    p.database = fName;
    fConn = std::make_unique<TDBConnection>(p);
    fConn->open();
  }
  ~SummaryDb() {
    fConn.reset();
    PgServer::shared().dropDatabase(fName);
  }

  TDBConnection& conn() { return *fConn; }
  void exec(const std::string& pSql) { PgServer::shared().execSql(fName, pSql); }
  std::string query(const std::string& pSql) { return PgServer::shared().querySql(fName, pSql); }

  struct Detail {
    std::string tag;  // tagmtconnectid
    std::string valorAnterior, valor;
    int seconds = 0;
    int alterou = 0;
  };
  // One snapshot of a device at pData ("yyyy-mm-dd hh:nn:ss") with one detail row per tag.
  void snapshot(long pId, const std::string& pSensor, const std::string& pData,
                const std::vector<Detail>& pDetails) {
    std::string sql = "insert into resumo (id, sensorid, data) values (" + std::to_string(pId) +
                      ", " + lit(pSensor) + ", " + lit(pData) + ");";
    for (const auto& d : pDetails)
      sql +=
          "insert into resumodetalhes (resumoid, sensor_id, datahora, dadostag, tagmtconnectid, "
          "valor, valoranterior, tempoantacumuladoseg, alterouestado) values (" +
          std::to_string(pId) + ", " + lit(pSensor) + ", " + lit(pData) + ", " +
          lit("Tag " + d.tag) + ", " + lit(d.tag) + ", " + lit(d.valor) + ", " +
          lit(d.valorAnterior) + ", " + std::to_string(d.seconds) + ", " +
          std::to_string(d.alterou) + ");";
    exec(sql);
  }
  void sensor(const std::string& pSensor) {
    exec("insert into tsensor (tsensor_id) values (" + lit(pSensor) + ");");
  }

 private:
  std::string fName;
  std::unique_ptr<TDBConnection> fConn;
};

}  // namespace dorv::test
