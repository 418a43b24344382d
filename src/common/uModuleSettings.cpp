/*
 * Builds the service's settings from conf.json by round-tripping through the configuration
 * sections: the previous values are poured into a database section and an MQTT section, those
 * sections read the file text over them, and the result is copied back. The CA files, API base URL
 * and API keys are read from the same text by separate helpers. Defaults runs the same copy-back
 * on untouched sections, so the defaults are whatever a freshly built section holds.
 */
#include "common/uModuleSettings.h"

namespace dorv {

namespace {

void fillSections(const TModuleSettings& pFrom, TDBCfgFormData& pDb, TMQTTCfgFormData& pMqtt) {
  const TDatabaseSettings& d = pFrom.database;
  pDb.fill(d.server, d.database, d.username, d.password, d.port);
  pDb.preparedStatements = d.preparedStatements;
  const TMqttSettings& m = pFrom.mqtt;
  pMqtt.fill(m.brokerHostname, m.username, m.password, m.clientID, m.port, m.autoReconnectInterval,
             m.autoReconnect, m.useSSL);
}

// The database password passes through TFormData::decrypt on the way back; the MQTT password is
// copied as it stands.
void takeSections(const TDBCfgFormData& pDb, const TMQTTCfgFormData& pMqtt, TModuleSettings& pTo) {
  pTo.database = {pDb.server, pDb.database,          pDb.username, TFormData::decrypt(pDb.password),
                  pDb.port,   pDb.preparedStatements};
  TMqttSettings& m = pTo.mqtt;
  m.brokerHostname = pMqtt.brokerHostname;
  m.port = pMqtt.port;
  m.username = pMqtt.username;
  m.password = pMqtt.password;
  m.clientID = pMqtt.clientID;
  m.autoReconnect = pMqtt.autoReconnect;
  m.autoReconnectInterval = pMqtt.autoReconnectInterval;
  m.useSSL = pMqtt.useSSL;
}

}  // namespace

TModuleSettings TModuleSettings::Defaults() {
  TModuleSettings s;
  TDBCfgFormData db;
  TMQTTCfgFormData mqtt;
  takeSections(db, mqtt, s);
  s.api.baseUrl = kDefaultApiBaseUrl;
  return s;
}

TModuleSettings LoadModuleSettings(const std::filesystem::path& pFile,
                                   const TModuleSettings& pPrevious) {
  const std::string text = TJsonFuncs::loadFromFile(pFile.string());
  TModuleSettings s = pPrevious;
  TDBCfgFormData db;
  TMQTTCfgFormData mqtt;
  // Seeding the sections before loadFromText is what lets a missing or unreadable section keep
  // pPrevious's values instead of falling to the section's own defaults.
  fillSections(pPrevious, db, mqtt);
  TCompoundFormData conf;
  conf.Add("database", &db);
  conf.Add("mqtt", &mqtt);
  conf.loadFromText(text);
  takeSections(db, mqtt, s);
  // Unlike the sections, these four are taken from the text alone each time, not kept from
  // pPrevious.
  s.mqtt.caFile = CaFileFromConfig(text, "mqtt");
  s.api.baseUrl = ApiBaseUrlFromConfig(text).value_or(kDefaultApiBaseUrl);
  s.api.keys = ApiKeysFromConfig(text);
  s.api.caFile = ApiCaFileFromConfig(text);
  return s;
}

}  // namespace dorv
