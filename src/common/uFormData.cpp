/*
 * Reads and writes the configuration sections of conf.json with nlohmann ordered_json, so keys
 * keep their insertion order. Free functions pull the API base URL, access keys and CA file out of
 * raw config text, falling back to none or defaults on any mismatch. Each section turns its fields
 * into an object and back. TCompoundFormData holds the sections under member names, loads each
 * member on its own and writes them all to one file. Parsing never throws: a failed parse becomes
 * none, and the readers below raise EConvertError for missing or ill-typed keys.
 */
#include "common/uFormData.h"

#include <charconv>
#include <filesystem>
#include <limits>

#include "common/uAtomicFile.h"
#include "common/uErrors.h"

namespace dorv {

namespace {

using json = TJsonObject;

std::string compact(const json& pJson) {
  // Indent -1 gives the one-line form; invalid UTF-8 in a string is written as U+FFFD instead of
  // throwing.
  return pJson.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse(const std::string& pText) {
  // With exceptions off, a parse failure yields a discarded value rather than throwing.
  json value = json::parse(pText, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Accepts only a non-null object, so a failed parse passed on as null surfaces here as
// EConvertError.
const json& requireObject(const json* pJson) {
  if (!pJson || !pJson->is_object()) throw EConvertError("JSON object expected");
  return *pJson;
}

const json& requireKey(const json& pObject, const char* pKey) {
  const auto it = pObject.find(pKey);
  if (it == pObject.end()) throw EConvertError(std::string("Value '") + pKey + "' not found");
  return *it;
}

// A whole decimal integer text that fits 32 bits: optional sign, digits only.
int32_t textToInt(const std::string& pText) {
  // std::from_chars rejects a leading "+", so it is skipped first; "+" alone leaves an empty range
  // and throws.
  const char* begin = pText.data();
  const char* end = begin + pText.size();
  if (begin != end && *begin == '+') ++begin;
  int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (pText.empty() || begin == end || ec != std::errc() || ptr != end)
    throw EConvertError("'" + pText + "' is not a valid integer value");
  return value;
}

// A JSON integer within 32 bits, or a string holding one.
int32_t readInteger(const json& pObject, const char* pKey) {
  const json& v = requireKey(pObject, pKey);
  if (v.is_string()) return textToInt(v.get<std::string>());
  if (v.is_number_integer()) {
    // An unsigned value is clamped to the int64 maximum, so even one beyond that range fails the
    // 32-bit test below; 3000000000 fails with "'3000000000' is not a valid integer value".
    const int64_t n = v.is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(
                                v.get<uint64_t>(), std::numeric_limits<int64_t>::max()))
                          : v.get<int64_t>();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
      throw EConvertError("'" + v.dump() + "' is not a valid integer value");
    return static_cast<int32_t>(n);
  }
  throw EConvertError(std::string("Value '") + pKey + "' is not an integer");
}

// A JSON string, or a number read as its text.
std::string readText(const json& pObject, const char* pKey) {
  const json& v = requireKey(pObject, pKey);
  if (v.is_string()) return v.get<std::string>();
  // A number comes back as its JSON text, so 8883 reads as "8883".
  if (v.is_number()) return v.dump();
  throw EConvertError(std::string("Value '") + pKey + "' is not a text");
}

// The text of any JSON scalar.
std::string readScalarText(const json& pObject, const char* pKey) {
  const json& v = requireKey(pObject, pKey);
  if (v.is_string()) return v.get<std::string>();
  // null reads as empty text, which ApiBaseUrlFromConfig treats as a missing value.
  if (v.is_null()) return {};
  if (v.is_number() || v.is_boolean()) return v.dump();
  throw EConvertError(std::string("Value '") + pKey + "' is not a scalar");
}

bool readBool(const json& pObject, const char* pKey) {
  const json& v = requireKey(pObject, pKey);
  if (!v.is_boolean()) throw EConvertError(std::string("Value '") + pKey + "' is not a boolean");
  return v.get<bool>();
}

}  // namespace

// The literal is split after the last escape because a hex escape would otherwise take in the
// following letters, which are hex digits.
std::string AppTitle() {
  return "Dorv-Requisi\xC3\xA7\xC3\xB5"
         "es (v 3.0.17)";
}

std::optional<std::string> ApiBaseUrlFromConfig(const std::string& pConfText) {
  const std::optional<json> root = parse(pConfText);
  if (!root || !root->is_object()) return std::nullopt;
  const auto api = root->find("api");
  if (api == root->end() || !api->is_object()) return std::nullopt;
  std::string server;
  std::string port;
  // A missing key, or an array or object value, throws EConvertError, which here just means no
  // URL.
  try {
    server = readScalarText(*api, "server");
    port = readScalarText(*api, "port");
  } catch (const EConvertError&) {
    return std::nullopt;
  }
  if (server.empty() || port.empty()) return std::nullopt;
  return server + ":" + port + "/api/v1";
}

TApiKeys ApiKeysFromConfig(const std::string& pConfText) {
  TApiKeys keys;
  const std::optional<json> root = parse(pConfText);
  if (!root || !root->is_object()) return keys;
  const auto api = root->find("api");
  if (api == root->end() || !api->is_object()) return keys;
  // Each key name is paired with the field it fills; a non-string or empty value keeps the
  // default.
  for (auto [name, field] : {std::pair{"key1", &keys.key1}, std::pair{"key2", &keys.key2}}) {
    const auto it = api->find(name);
    if (it != api->end() && it->is_string() && !it->get<std::string>().empty())
      *field = it->get<std::string>();
  }
  return keys;
}

std::string CaFileFromConfig(const std::string& pConfText, const char* pMember) {
  const std::optional<json> root = parse(pConfText);
  if (!root || !root->is_object()) return {};
  const auto member = root->find(pMember);
  if (member == root->end() || !member->is_object()) return {};
  const auto it = member->find("ca_file");
  return (it != member->end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::string ApiCaFileFromConfig(const std::string& pConfText) {
  return CaFileFromConfig(pConfText, "api");
}

// ---- TFormData

std::string TFormData::toJson() const { return compact(toJsonObj()); }

void TFormData::loadFromJson(const std::string& jsonStr) {
  const std::optional<json> parsed = parse(jsonStr);
  loadFromJson(parsed ? &*parsed : nullptr);
}

void TFormData::loadFromFile(const std::string& filename) {
  std::error_code ec;
  // The error_code form makes a filesystem error count as a missing file instead of throwing.
  if (!std::filesystem::exists(filename, ec)) return;
  loadFromJson(ReadWholeFile(filename));
}

void TFormData::saveToFile(const std::string& filename) const {
  WriteFileAtomically(filename, toJson() + "\n");
}

std::string TFormData::encrypt(const std::string& info) { return info; }

std::string TFormData::decrypt(const std::string& info) { return info; }

// ---- TMQTTCfgFormData

TMQTTCfgFormData::TMQTTCfgFormData() { reset(); }

// ordered_json keeps these keys in the order they are written here.
TJsonObject TMQTTCfgFormData::toJsonObj() const {
  json obj = json::object();
  obj["broker_hostname"] = brokerHostname;
  obj["port"] = port;
  obj["username"] = username;
  obj["password"] = encrypt(password);
  obj["client_id"] = clientID;
  obj["auto_reconnect"] = autoReconnect;
  obj["auto_reconnect_interval"] = autoReconnectInterval;
  obj["use_ssl"] = useSSL;
  return obj;
}

void TMQTTCfgFormData::reset() {
  brokerHostname = "localhost";
  port = 8883;
  username = "dorv";
  password = "vqx";
  clientID.clear();
  autoReconnect = true;
  autoReconnectInterval = 10;
  useSSL = true;
}

// There is no reset on failure: a bad "client_id", for example, leaves host, port, user and
// password already replaced and the rest as they were.
void TMQTTCfgFormData::loadFromJson(const TJsonObject* json) {
  const TJsonObject& obj = requireObject(json);
  brokerHostname = readText(obj, "broker_hostname");
  port = readInteger(obj, "port");
  username = readText(obj, "username");
  password = decrypt(readText(obj, "password"));
  clientID = readText(obj, "client_id");
  autoReconnect = readBool(obj, "auto_reconnect");
  autoReconnectInterval = readInteger(obj, "auto_reconnect_interval");
  const auto ssl = obj.find("use_ssl");
  useSSL = (ssl != obj.end() && ssl->is_boolean()) ? ssl->get<bool>() : true;
}

void TMQTTCfgFormData::fill(const std::string& pBrokerHostname, const std::string& pUsername,
                            const std::string& pPassword, const std::string& pClientID,
                            int32_t pPort, int pAutoReconnectInterval, bool pAutoReconnect,
                            bool pUseSSL) {
  brokerHostname = pBrokerHostname;
  username = pUsername;
  password = pPassword;
  clientID = pClientID;
  port = pPort;
  autoReconnectInterval = pAutoReconnectInterval;
  autoReconnect = pAutoReconnect;
  useSSL = pUseSSL;
}

// ---- TDBCfgFormData

TDBCfgFormData::TDBCfgFormData() { reset(); }

TJsonObject TDBCfgFormData::toJsonObj() const {
  json obj = json::object();
  obj["server"] = server;
  obj["database"] = database;
  obj["username"] = username;
  obj["password"] = encrypt(password);
  obj["port"] = port;
  return obj;
}

void TDBCfgFormData::reset() {
  server = "localhost";
  database = "my_database";
  username = "admin";
  password.clear();
  port = 8080;
  preparedStatements = true;
}

void TDBCfgFormData::loadFromJson(const TJsonObject* json) {
  // Any exception, including one from a null or non-object argument, resets every field before it
  // is rethrown, so a failed read never leaves a mix of old and new values.
  try {
    const TJsonObject& obj = requireObject(json);
    server = readScalarText(obj, "server");
    database = readScalarText(obj, "database");
    username = readScalarText(obj, "username");
    password = decrypt(readScalarText(obj, "password"));
    // The port goes through its text: 8080 and "8080" both read as 8080, while true, null or "80a"
    // throw.
    const int32_t newPort = textToInt(readScalarText(obj, "port"));
    port = newPort;
    const auto prepared = obj.find("prepared_statements");
    preparedStatements =
        (prepared != obj.end() && prepared->is_boolean()) ? prepared->get<bool>() : true;
  } catch (...) {
    reset();
    throw;
  }
}

void TDBCfgFormData::fill(const std::string& pServer, const std::string& pDatabase,
                          const std::string& pUsername, const std::string& pPassword,
                          int32_t pPort) {
  server = pServer;
  database = pDatabase;
  username = pUsername;
  password = encrypt(pPassword);
  port = pPort;
}

// ---- TFormDataCollectionItem

std::string TFormDataCollectionItem::DisplayName() const {
  return jsonKey.empty() ? "TFormDataCollectionItem" : jsonKey;
}

void TFormDataCollectionItem::Assign(const TFormDataCollectionItem& pSource) {
  jsonKey = pSource.jsonKey;
  formData = pSource.formData;
}

// ---- TCompoundFormData

TFormDataCollectionItem& TCompoundFormData::Add(const std::string& pJsonKey, TFormData* pFormData) {
  // Items are held by unique_ptr, so the returned reference stays valid when later Adds grow the
  // vector.
  fCollection.push_back(std::make_unique<TFormDataCollectionItem>(pJsonKey, pFormData));
  return *fCollection.back();
}

void TCompoundFormData::loadFromFile(const std::string& pFilename) {
  std::error_code ec;
  if (!std::filesystem::exists(pFilename, ec)) return;
  loadFromText(ReadWholeFile(pFilename));
}

void TCompoundFormData::loadFromText(const std::string& pText) {
  const std::optional<json> root = parse(pText);
  // Anything but a JSON object at the root leaves every section as it was.
  if (!root || !root->is_object()) return;
  for (const auto& item : fCollection) {
    if (item->jsonKey.empty() || !item->formData) continue;
    const auto member = root->find(item->jsonKey);
    // A missing member, or one that is not an object, leaves that section untouched.
    if (member == root->end() || !member->is_object()) continue;
    try {
      // On failure the database section has already reset itself, while the MQTT section keeps
      // whatever fields it read first.
      item->formData->loadFromJson(&*member);
    } catch (...) {
      // One bad section must not keep the others from loading.
    }
  }
}

void TCompoundFormData::saveToFile(const std::string& pFilename) const {
  if (fCollection.empty()) return;
  json root = json::object();
  for (const auto& item : fCollection)
    if (!item->jsonKey.empty() && item->formData) root[item->jsonKey] = item->formData->toJsonObj();
  const std::string text = compact(root);
  if (text.empty()) return;
  WriteFileAtomically(pFilename, text + "\n");
}

void TCompoundFormData::loadFromFile() {
  if (filename.empty())
    throw EArgumentError(
        "[TCompoundFormData::loadFromFile()]A propriedade \"filename\" precisa ser preenchida.");
  loadFromFile(filename);
}

void TCompoundFormData::saveToFile() const {
  if (filename.empty())
    throw EArgumentError(
        "[TCompoundFormData::saveToFile()]A propriedade \"filename\" precisa ser preenchida.");
  saveToFile(filename);
}

// ---- TJsonFuncs

TJsonObject TJsonFuncs::bool_(bool b) { return json(b); }

TJsonObject TJsonFuncs::number(int64_t n) { return json(n); }

TJsonObject TJsonFuncs::string_(const std::string& s) { return json(s); }

std::string TJsonFuncs::encrypt(const std::string& info) { return info; }

std::string TJsonFuncs::decrypt(const std::string& info) { return info; }

std::string TJsonFuncs::loadFromFile(const std::string& filename) {
  std::error_code ec;
  // Unlike the section loaders, the caller gets empty text here and cannot tell a missing file
  // from an empty one.
  if (!std::filesystem::exists(filename, ec)) return {};
  return ReadWholeFile(filename);
}

std::optional<TJsonObject> TJsonFuncs::loadFromJson(const std::string& jsonStr) {
  std::optional<json> parsed = parse(jsonStr);
  // Arrays and scalars parse fine but are refused here, so callers only ever get an object.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::string TJsonFuncs::toJson(const TJsonObject& Json) { return compact(Json); }

void TJsonFuncs::saveToFile(const std::string& filename, const TJsonObject& Json) {
  WriteFileAtomically(filename, compact(Json) + "\n");
}

}  // namespace dorv
