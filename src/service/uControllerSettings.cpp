/*
 * Reads and writes the controller's conf.json through nlohmann's ordered_json, so members and keys
 * keep the order they are inserted in. Loading starts from the struct's defaults and overwrites
 * only the keys that are present with a usable type under the "mqtt", "database" and "api"
 * objects. Saving converts every numeric field first. It then rebuilds the three edited members,
 * appends the keys and members of the existing file that it does not edit, and writes the whole
 * file atomically with mode 0600.
 */
#include "service/uControllerSettings.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/uAtomicFile.h"
#include "common/uErrors.h"
#include "common/uFormData.h"

namespace dorv {

using json = nlohmann::ordered_json;

namespace {

json readObject(const std::filesystem::path& pFile) {
  auto root = TJsonFuncs::loadFromJson(TJsonFuncs::loadFromFile(pFile.string()));
  // When loading yields nothing, an empty object stands in, so every lookup below misses and the
  // defaults stay.
  return root ? std::move(*root) : json::object();
}

// Text members as their text, numbers as their decimal text.
void readText(const json& pSection, const char* pKey, std::string& pField) {
  const auto it = pSection.find(pKey);
  if (it == pSection.end()) return;
  // Other types (null, arrays, objects) leave the field as it was. For example, 8883 becomes
  // "8883", 1.5 becomes "1.5" and true becomes "true".
  if (it->is_string())
    pField = it->get<std::string>();
  else if (it->is_number_integer())
    pField = std::to_string(it->get<int64_t>());
  else if (it->is_number() || it->is_boolean())
    pField = it->dump();
}

void readBool(const json& pSection, const char* pKey, bool& pField) {
  const auto it = pSection.find(pKey);
  // A non-boolean value, such as the string "true" or the number 1, is ignored and the default
  // stays.
  if (it != pSection.end() && it->is_boolean()) pField = it->get<bool>();
}

const json& member(const json& pRoot, const char* pName) {
  static const json kEmpty = json::object();
  const auto it = pRoot.find(pName);
  // An absent or non-object member yields a function-static empty object rather than a temporary,
  // so the returned reference stays valid and lookups on it simply miss.
  return (it != pRoot.end() && it->is_object()) ? *it : kEmpty;
}

int toInteger(const std::string& pText) {
  int value = 0;
  const char* begin = pText.data();
  const char* end = begin + pText.size();
  // from_chars accepts a leading minus but rejects a leading space, a plus sign and values beyond
  // int. ptr != end rejects trailing text: "8883" gives 8883, while " 80", "80a" and "99999999999"
  // all throw.
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (pText.empty() || ec != std::errc() || ptr != end)
    throw EConvertError("'" + pText + "' is not a valid integer value");
  return value;
}

// The edited keys first, in the file's order, then whatever else the existing
// member held (settings that only other readers know, such as "ca_file").
json mergeSection(json pEdited, const json& pExisting) {
  // Edited values win on shared keys. Only keys missing from the edit are appended, after the
  // edited ones, in the existing member's order.
  for (const auto& [key, value] : pExisting.items())
    if (!pEdited.contains(key)) pEdited[key] = value;
  return pEdited;
}

}  // namespace

std::string DefaultApiServer() { return "https://web.dorv.com.br"; }

TControllerSettings::TControllerSettings() : apiServer(DefaultApiServer()) {}

TControllerSettings LoadControllerSettings(const std::filesystem::path& pFile) {
  TControllerSettings s;
  const json root = readObject(pFile);
  const json& mqtt = member(root, "mqtt");
  readText(mqtt, "broker_hostname", s.brokerHostname);
  readText(mqtt, "port", s.port);
  readText(mqtt, "username", s.username);
  readText(mqtt, "password", s.password);
  readText(mqtt, "client_id", s.clientID);
  readBool(mqtt, "auto_reconnect", s.autoReconnect);
  readText(mqtt, "auto_reconnect_interval", s.autoReconnectInterval);
  readBool(mqtt, "use_ssl", s.useSSL);
  const json& db = member(root, "database");
  readText(db, "server", s.dbServer);
  readText(db, "database", s.dbDataBase);
  readText(db, "username", s.dbUser);
  readText(db, "password", s.dbPassword);
  readText(db, "port", s.dbPort);
  const json& api = member(root, "api");
  readText(api, "server", s.apiServer);
  readText(api, "port", s.apiPort);
  return s;
}

void SaveControllerSettings(const TControllerSettings& s, const std::filesystem::path& pFile) {
  // Convert every number first, so a bad field leaves the file as it was.
  const int mqttPort = toInteger(s.port);
  const int interval = toInteger(s.autoReconnectInterval);
  const int dbPort = toInteger(s.dbPort);
  const int apiPort = toInteger(s.apiPort);

  // Read only after all conversions have passed; a value that was text in the old file is written
  // back as a number.
  const json existing = readObject(pFile);
  json mqtt = json::object();
  mqtt["broker_hostname"] = s.brokerHostname;
  mqtt["port"] = mqttPort;
  mqtt["username"] = s.username;
  mqtt["password"] = s.password;
  mqtt["client_id"] = s.clientID;
  mqtt["auto_reconnect"] = s.autoReconnect;
  mqtt["auto_reconnect_interval"] = interval;
  mqtt["use_ssl"] = s.useSSL;
  json db = json::object();
  db["server"] = s.dbServer;
  db["database"] = s.dbDataBase;
  db["username"] = s.dbUser;
  db["password"] = s.dbPassword;
  db["port"] = dbPort;
  json api = json::object();
  api["server"] = s.apiServer;
  api["port"] = apiPort;

  json root = json::object();
  root["mqtt"] = mergeSection(std::move(mqtt), member(existing, "mqtt"));
  root["database"] = mergeSection(std::move(db), member(existing, "database"));
  root["api"] = mergeSection(std::move(api), member(existing, "api"));
  // Top-level members other than the three edited ones follow them, in the existing file's order.
  for (const auto& [key, value] : existing.items())
    if (!root.contains(key)) root[key] = value;
  // The file holds both passwords; 0600 makes it readable and writable by its owner only.
  WriteFileAtomically(pFile, root.dump() + "\n", 0600);
}

}  // namespace dorv
