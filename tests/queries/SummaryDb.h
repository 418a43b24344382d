#pragma once

// A throwaway database with the platform's schema, and helpers to load small
// fixtures of snapshots and devices.

#include <memory>
#include <string>
#include <vector>

#include "TestDatabase.h"

namespace dorv::test {

// SQL text literal for fixture statements written by the tests themselves.
inline std::string lit(const std::string& pText) {
  std::string out = "'";
  for (char c : pText) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The platform's schema, with helpers to load snapshots and devices.
class SummaryDb : public TestDatabase {
 public:
  SummaryDb() : TestDatabase(true) {}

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
};

}  // namespace dorv::test
