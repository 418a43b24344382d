/*
 * Reads and writes the sections of conf.json as nlohmann ordered_json. Small local readers
 * (requireKey, readInteger, readText and the like) turn one key into one field or throw
 * EConvertError, and each section's from_json calls them in order, so a throw leaves the fields
 * read before it already assigned. from_json(TSettings) loads "database", "mqtt" and "api" through
 * a TCompoundFormData, which swallows a section's error, and then reads the optional keys of each
 * member afresh. LoadWindowSettings takes its own lenient path for the control window, key by key.
 * SaveSettings writes the sections and then merges back, through keepOthers, every member and key
 * of the existing file that it did not write.
 */
#include "settings/uFormData.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <limits>

#include "base/uAtomicFile.h"
#include "base/uErrors.h"

namespace dorv {

namespace {

using json = TConfJson;

// An indent of -1 gives one line with no line breaks, and the replace handler writes invalid UTF-8
// as U+FFFD instead of throwing.
std::string compact(const json& pJson) {
  return pJson.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse(const std::string& pText) {
  // With exceptions off, malformed text yields a discarded value instead of a parse_error, so
  // callers only ever see none.
  json value = json::parse(pText, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

const json& requireObject(const json& pJson) {
  if (!pJson.is_object()) throw EConvertError("JSON object expected");
  return pJson;
}

const json& requireKey(const json& pObject, const char* pKey) {
  const auto it = pObject.find(pKey);
  if (it == pObject.end()) throw EConvertError(std::string("Value '") + pKey + "' not found");
  return *it;
}

// FieldTextToInt, or, when pPlus, a plus sign allowed too (how the keys of the
// file are read).
int32_t textToInt(const std::string& pText, bool pPlus) {
  // from_chars accepts a leading '-' but not '+', so the plus is stripped by hand. The emptiness
  // test runs after that, so "+" alone fails.
  const char* begin = pText.data();
  const char* end = begin + pText.size();
  if (pPlus && begin != end && *begin == '+') ++begin;
  int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // ptr != end rejects trailing text such as "12a", and a leading space fails too, because
  // from_chars skips no whitespace. Overflow arrives as result_out_of_range. Example: "+8883"
  // gives 8883 when pPlus is set and throws otherwise.
  if (begin == end || ec != std::errc() || ptr != end)
    throw EConvertError("'" + pText + "' is not a valid integer value");
  return value;
}

// A JSON integer within 32 bits, or a string holding one.
int32_t readInteger(const json& pObject, const char* pKey) {
  const json& v = requireKey(pObject, pKey);
  if (v.is_string()) return textToInt(v.get<std::string>(), true);
  if (v.is_number_integer()) {
    // An unsigned value is clamped to the int64 maximum before the range check, so a huge uint64
    // fails as out of range instead of wrapping negative. Example: 4294967296 throws. A float such
    // as 8883.0 is not number_integer and falls through to the last throw.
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

// The text of a string, a number or a boolean; none for anything else.
std::optional<std::string> scalarText(const json& pValue) {
  if (pValue.is_string()) return pValue.get<std::string>();
  // dump gives the JSON spelling: true becomes "true", 1.5 becomes "1.5".
  if (pValue.is_number() || pValue.is_boolean()) return pValue.dump();
  return std::nullopt;
}

// A JSON string, or a number read as its text.
std::string readText(const json& pObject, const char* pKey) {
  const json& v = requireKey(pObject, pKey);
  // Booleans are refused here, unlike readScalarText. For a string or a number, scalarText always
  // has a value.
  if (!v.is_string() && !v.is_number())
    throw EConvertError(std::string("Value '") + pKey + "' is not a text");
  return *scalarText(v);
}

// The text of any JSON scalar, null as empty text.
std::string readScalarText(const json& pObject, const char* pKey) {
  const json& v = requireKey(pObject, pKey);
  // Null is handled before scalarText, which would return none for it.
  if (v.is_null()) return {};
  if (auto text = scalarText(v)) return *text;
  throw EConvertError(std::string("Value '") + pKey + "' is not a scalar");
}

bool readBool(const json& pObject, const char* pKey) {
  const json& v = requireKey(pObject, pKey);
  if (!v.is_boolean()) throw EConvertError(std::string("Value '") + pKey + "' is not a boolean");
  return v.get<bool>();
}

// An optional key: its value when it has the type, pDefault otherwise.
bool optionalBool(const json& pObject, const char* pKey, bool pDefault) {
  const auto it = pObject.find(pKey);
  // A missing key or a wrong type falls back to pDefault and never throws.
  return (it != pObject.end() && it->is_boolean()) ? it->get<bool>() : pDefault;
}

std::string optionalText(const json& pObject, const char* pKey) {
  const auto it = pObject.find(pKey);
  return (it != pObject.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The control window's reading of one key: present and readable, or left alone.
void readPresent(const json& pObject, const char* pKey, std::string& pField) {
  const auto it = pObject.find(pKey);
  if (it == pObject.end()) return;
  // An array, an object or null leaves the field untouched.
  if (auto text = scalarText(*it)) pField = *text;
}

void readPresent(const json& pObject, const char* pKey, bool& pField) {
  // The field's current value is the default, so a non-boolean keeps it.
  pField = optionalBool(pObject, pKey, pField);
}

const json& member(const json& pRoot, const char* pName) {
  // A static empty object lets callers call find on a missing or non-object member without a
  // check, and the returned reference stays valid.
  static const json kEmpty = json::object();
  const auto it = pRoot.find(pName);
  return (it != pRoot.end() && it->is_object()) ? *it : kEmpty;
}

// The members and keys of pExisting that pWritten lacks, after those it has.
void keepOthers(json& pWritten, const json& pExisting) {
  // New keys go to the end of the ordered object, after the written ones, and objects present in
  // both are merged recursively. Example: existing {"mqtt":{"ca_file":"x","port":1},"leader":{}}
  // with written {"mqtt":{"port":2}} gives {"mqtt":{"port":2,"ca_file":"x"},"leader":{}}.
  for (const auto& [key, value] : pExisting.items()) {
    const auto it = pWritten.find(key);
    if (it == pWritten.end())
      pWritten[key] = value;
    else if (it->is_object() && value.is_object())
      keepOthers(*it, value);
  }
}

}  // namespace

int32_t FieldTextToInt(const std::string& pText) { return textToInt(pText, false); }

std::string AppTitle() {
  return "Dorv-Requisi\xC3\xA7\xC3\xB5"
         "es (v 3.0.17)";
}

// ---- TFormData

std::string TFormData::toJson() const { return compact(toJsonObj()); }

void TFormData::loadFromJson(const std::string& jsonStr) {
  const std::optional<json> parsed = parse(jsonStr);
  // Text that is not JSON reaches the section as a null pointer. TJsonFormData then reads a null
  // TConfJson, which the section readers reject through requireObject.
  loadFromJson(parsed ? &*parsed : nullptr);
}

void TFormData::loadFromFile(const std::string& filename) {
  std::error_code ec;
  // exists with an error_code never throws; an error counts as a missing file, so nothing is
  // loaded.
  if (!std::filesystem::exists(filename, ec)) return;
  loadFromJson(ReadWholeFile(filename));
}

void TFormData::saveToFile(const std::string& filename) const {
  WriteFileAtomically(filename, toJson() + "\n");
}

std::string TFormData::encrypt(const std::string& info) { return info; }

std::string TFormData::decrypt(const std::string& info) { return info; }

// ---- TMQTTCfgFormData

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

bool TMQTTCfgFormData::ShareGroupValid() const {
  // The length 4 makes the NUL part of the set; a plain literal would end at the NUL.
  return shareGroup.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

namespace {

// "ca_file", "cert_file", "key_file": optional, read whatever the other keys hold.
void readBrokerFiles(const json& j, TMQTTCfgFormData& s) {
  s.caFile = optionalText(j, "ca_file");
  s.certFile = optionalText(j, "cert_file");
  s.keyFile = optionalText(j, "key_file");
}

// The TLS keys of "database". An ssl_mode that is no text is kept as its JSON, which
// no mode spells, so that the start refuses it as written.
void readDbTls(const json& j, TDBCfgFormData& s) {
  // Reset on every call, so an ssl_mode removed from the file does not carry over. Example: a
  // value of 5 becomes the text "5", which no entry of kSslModes matches, so SettingsProblems
  // names it.
  s.sslMode = "prefer";
  if (const auto it = j.find("ssl_mode"); it != j.end()) {
    if (!it->is_string())
      s.sslMode = it->dump();
    else if (!it->get<std::string>().empty())
      s.sslMode = it->get<std::string>();
  }
  s.caFile = optionalText(j, "ca_file");
  s.certFile = optionalText(j, "cert_file");
  s.keyFile = optionalText(j, "key_file");
}

// "request_connections", "share_group": optional, read whatever the other keys hold.
void readScaleOut(const json& j, TMQTTCfgFormData& s) {
  // Both fields are reset first, because this runs again at every start on the same TSettings.
  s.requestConnections = 1;
  s.requestConnectionsUnread.clear();
  const auto it = j.find("request_connections");
  if (it != j.end()) {
    std::optional<int64_t> n;
    try {
      // A read failure is swallowed and leaves n empty, which takes the default 1 below.
      n = readInteger(j, "request_connections");
    } catch (const EConvertError&) {
    }
    if (n && *n >= 1)
      s.requestConnections =
          static_cast<int>(std::min<int64_t>(*n, TMQTTCfgFormData::kMaxRequestConnections));
    // dump keeps the JSON spelling for the log. Examples: 100 gives 64 with unread "100"; 0 gives
    // 1 with unread "0"; "3" gives 3 with nothing unread; "abc" gives 1 with unread "\"abc\"".
    if (!n || *n != s.requestConnections) s.requestConnectionsUnread = it->dump();
  }
  // A share_group that is not text is read as empty, which means no group, or the default group
  // when there are several connections.
  s.shareGroup = optionalText(j, "share_group");
}

// A whole number of "database" within [pMin, pMax]: above it pMax, anything
// else pDefault; what was not taken as written goes to pUnread.
template <class T>
T readBounded(const json& j, const char* pKey, T pMin, T pMax, T pDefault,
              std::vector<std::string>& pUnread) {
  const auto it = j.find(pKey);
  if (it == j.end()) return pDefault;
  std::optional<int64_t> n;
  // Unlike readInteger, a string here is read without a plus sign and a float is not read at all.
  if (it->is_number_integer()) {
    n = it->get<int64_t>();
  } else if (it->is_string()) {
    try {
      n = FieldTextToInt(it->get<std::string>());
    } catch (const EConvertError&) {
    }
  }
  T value = pDefault;
  if (n && *n >= pMin) value = static_cast<T>(std::min<int64_t>(*n, pMax));
  // Examples: pipeline_depth 1000 gives 256 and adds "pipeline_depth=1000: usando 256"; "0" is
  // below pMin and gives 16, and is reported the same way.
  if (!n || *n != value)
    pUnread.push_back(std::string(pKey) + "=" + it->dump() + ": usando " + std::to_string(value));
  return value;
}

TDbLoopCfg readDbLoop(const json& j) {
  TDbLoopCfg c;
  c.connections = readBounded(j, "connections", 1, TDbLoopCfg::kMaxConnections, 2, c.unread);
  c.pipelineDepth =
      readBounded(j, "pipeline_depth", 1, TDbLoopCfg::kMaxPipelineDepth, 16, c.unread);
  // The upper bound is one day in milliseconds, 24*3600*1000 = 86,400,000, computed in int64. 0 is
  // accepted and means no deadline.
  c.queryTimeoutMs =
      readBounded<int64_t>(j, "query_timeout_ms", 0, int64_t{24} * 3600 * 1000, 30000, c.unread);
  return c;
}

// The "leader" member: a text server and an integer port (number or numeric text).
TLeaderCfg readLeader(const json& pRoot) {
  TLeaderCfg leader;
  // A missing "leader" member gives an empty server and port 0, which means the database's own
  // address.
  const json& j = member(pRoot, "leader");
  leader.server = optionalText(j, "server");
  const auto it = j.find("port");
  if (it != j.end()) {
    try {
      const int32_t port = readInteger(j, "port");
      // A port out of range, like one that cannot be read, leaves 0.
      if (port > 0 && port <= 65535) leader.port = port;
    } catch (const EConvertError&) {
      // Not a port: the database's.
    }
  }
  return leader;
}

// A port from 1 to 65535 (number or numeric text); 0 otherwise.
int32_t optionalPort(const json& j, const char* pKey) {
  if (j.find(pKey) == j.end()) return 0;
  try {
    // readInteger allows a sign and numeric text: "+9100" gives 9100, while 70000 and "abc" give
    // 0.
    const int32_t port = readInteger(j, pKey);
    if (port > 0 && port <= 65535) return port;
  } catch (const EConvertError&) {
  }
  return 0;
}

// The "metrics" member: an integer port and a text address.
TMetricsCfg readMetrics(const json& pRoot) {
  TMetricsCfg metrics;
  const json& j = member(pRoot, "metrics");
  metrics.port = optionalPort(j, "port");
  // An empty or non-text address keeps 127.0.0.1.
  if (std::string address = optionalText(j, "address"); !address.empty())
    metrics.address = std::move(address);
  return metrics;
}

}  // namespace

void from_json(const TConfJson& j, TMQTTCfgFormData& s) {
  requireObject(j);
  // The optional keys come first, so they are set even when a required key further on throws.
  readBrokerFiles(j, s);
  readScaleOut(j, s);
  s.brokerHostname = readText(j, "broker_hostname");
  s.port = readInteger(j, "port");
  s.username = readText(j, "username");
  s.password = TFormData::decrypt(readText(j, "password"));
  s.clientID = readText(j, "client_id");
  s.autoReconnect = readBool(j, "auto_reconnect");
  s.autoReconnectInterval = readInteger(j, "auto_reconnect_interval");
  // Read last, so an earlier throw leaves useSSL as it was.
  s.useSSL = optionalBool(j, "use_ssl", true);
}

void to_json(TConfJson& j, const TMQTTCfgFormData& s) {
  // Only the keys the panel edits are written. SaveSettings keeps the rest (ca_file, share_group
  // and so on) through keepOthers.
  j = {{"broker_hostname", s.brokerHostname},
       {"port", s.port},
       {"username", s.username},
       {"password", TFormData::encrypt(s.password)},
       {"client_id", s.clientID},
       {"auto_reconnect", s.autoReconnect},
       {"auto_reconnect_interval", s.autoReconnectInterval},
       {"use_ssl", s.useSSL}};
}

// ---- TDBCfgFormData

void TDBCfgFormData::fill(const std::string& pServer, const std::string& pDatabase,
                          const std::string& pUsername, const std::string& pPassword,
                          int32_t pPort) {
  server = pServer;
  database = pDatabase;
  username = pUsername;
  password = encrypt(pPassword);
  port = pPort;
}

bool TDBCfgFormData::SslModeValid() const {
  return std::find(std::begin(kSslModes), std::end(kSslModes), sslMode) != std::end(kSslModes);
}

void from_json(const TConfJson& j, TDBCfgFormData& s) {
  // Unlike the mqtt reader, a failure leaves no half-read section: everything goes back to its
  // defaults before the rethrow.
  try {
    requireObject(j);
    readDbTls(j, s);
    s.server = readScalarText(j, "server");
    s.database = readScalarText(j, "database");
    s.username = readScalarText(j, "username");
    s.password = TFormData::decrypt(readScalarText(j, "password"));
    // The port goes through its scalar text. 5432 and "+5432" give 5432, while 5432.5 ("5432.5")
    // and null ("") throw.
    s.port = textToInt(readScalarText(j, "port"), true);
    s.preparedStatements = optionalBool(j, "prepared_statements", true);
  } catch (...) {
    s.reset();
    throw;
  }
}

void to_json(TConfJson& j, const TDBCfgFormData& s) {
  j = {{"server", s.server},
       {"database", s.database},
       {"username", s.username},
       {"password", TFormData::encrypt(s.password)},
       {"port", s.port}};
}

// ---- TApiCfgFormData

std::string TApiCfgFormData::ApiBaseUrl() const { return server + ":" + port + "/api/v1"; }

void from_json(const TConfJson& j, TApiCfgFormData& s) {
  // Outside the try, so a non-object still throws. A missing or non-scalar server or port inside
  // it is swallowed.
  requireObject(j);
  try {
    std::string server = readScalarText(j, "server");
    std::string port = readScalarText(j, "port");
    if (!server.empty() && !port.empty()) {
      s.server = std::move(server);
      s.port = std::move(port);
    }
  } catch (const EConvertError&) {
    // Missing or not a scalar: the address stays as it was.
  }
  // Each pair holds the key's name and a pointer to its field. An empty or non-text key keeps the
  // key already held.
  for (auto [key, field] : {std::pair{"key1", &s.keys.key1}, std::pair{"key2", &s.keys.key2}})
    if (std::string text = optionalText(j, key); !text.empty()) *field = std::move(text);
  // Reassigned on every read, so it is empty when absent.
  s.caFile = optionalText(j, "ca_file");
}

void to_json(TConfJson& j, const TApiCfgFormData& s) {
  // The port is written as a number. FieldTextToInt throws on "abc" and also on "+3030", which
  // takes no plus sign.
  j = {{"server", s.server}, {"port", FieldTextToInt(s.port)}};
}

// ---- TSettings

void from_json(const TConfJson& j, TSettings& s) {
  // Only api is reset, so a missing "api" member yields its defaults, while database and mqtt keep
  // what they held when their members are missing or fail.
  s.api.reset();
  TCompoundFormData conf;
  conf.Add("database", &s.database);
  conf.Add("mqtt", &s.mqtt);
  conf.Add("api", &s.api);
  conf.loadFromJson(j);
  // Read at every start whatever the rest of "mqtt" holds: without it, the system's CA store.
  readBrokerFiles(member(j, "mqtt"), s.mqtt);
  readDbTls(member(j, "database"), s.database);
  readScaleOut(member(j, "mqtt"), s.mqtt);
  s.databaseLoop = readDbLoop(member(j, "database"));
  s.leader = readLeader(j);
  s.metrics = readMetrics(j);
}

void to_json(TConfJson& j, const TSettings& s) {
  j = {{"mqtt", s.mqtt}, {"database", s.database}, {"api", s.api}};
}

namespace {

// A client certificate is nothing without its key, and the other way round.
void checkPair(const std::string& pMember, const std::string& pCert, const std::string& pKey,
               std::vector<std::string>& pProblems) {
  // Both empty or both set pass. Example: cert_file set and key_file empty adds "mqtt.cert_file
  // sem mqtt.key_file: ...".
  if (pCert.empty() == pKey.empty()) return;
  const char* set = pCert.empty() ? "key_file" : "cert_file";
  const char* missing = pCert.empty() ? "cert_file" : "key_file";
  pProblems.push_back(pMember + "." + set + " sem " + pMember + "." + missing +
                      ": o certificado do cliente precisa dos dois arquivos");
}

}  // namespace

std::vector<std::string> SettingsProblems(const TSettings& pSettings) {
  std::vector<std::string> problems;
  checkPair("mqtt", pSettings.mqtt.certFile, pSettings.mqtt.keyFile, problems);
  const TDBCfgFormData& db = pSettings.database;
  if (!db.SslModeValid()) {
    std::string modes;
    // The accepted modes are joined with ", " so the message lists all six.
    for (const char* mode : TDBCfgFormData::kSslModes)
      modes += std::string(modes.empty() ? "" : ", ") + mode;
    problems.push_back("database.ssl_mode inválido: \"" + db.sslMode +
                       "\" (valores aceitos: " + modes + ")");
  }
  checkPair("database", db.certFile, db.keyFile, problems);
  return problems;
}

void LoadSettings(const std::string& pFile, TSettings& pSettings) {
  const std::optional<json> root = TJsonFuncs::loadFromJson(TJsonFuncs::loadFromFile(pFile));
  // A missing or non-object file reaches from_json as an empty object, so the afresh readers still
  // reset their keys to defaults.
  from_json(root ? *root : json::object(), pSettings);
}

TSettings LoadWindowSettings(const std::string& pFile) {
  TSettings s;
  // The window's login defaults differ from those of TDBCfgFormData.
  s.database.username = "dorv";
  s.database.password = "vqx";
  const std::optional<json> root = TJsonFuncs::loadFromJson(TJsonFuncs::loadFromFile(pFile));
  // A missing, unparseable or non-object file returns these defaults untouched.
  if (!root) return s;
  // A numeric key that holds no whole number keeps its text for the window.
  const auto readNumber = [&s](const json& pMember, const char* pName, const char* pKey,
                               int32_t& pField) {
    const auto it = pMember.find(pKey);
    if (it == pMember.end()) return;
    try {
      // Numeric text is read without a plus sign, while a JSON number goes through the 32-bit
      // range check. Example: mqtt port "abc" keeps 8883 and records unreadNumbers["mqtt/port"] =
      // "abc". An array, an object or null records nothing.
      pField =
          it->is_string() ? FieldTextToInt(it->get<std::string>()) : readInteger(pMember, pKey);
    } catch (const EConvertError&) {
      if (auto text = scalarText(*it)) s.unreadNumbers[std::string(pName) + "/" + pKey] = *text;
    }
  };
  const json& mqtt = member(*root, "mqtt");
  readPresent(mqtt, "broker_hostname", s.mqtt.brokerHostname);
  readNumber(mqtt, "mqtt", "port", s.mqtt.port);
  readPresent(mqtt, "username", s.mqtt.username);
  readPresent(mqtt, "password", s.mqtt.password);
  readPresent(mqtt, "client_id", s.mqtt.clientID);
  readPresent(mqtt, "auto_reconnect", s.mqtt.autoReconnect);
  readNumber(mqtt, "mqtt", "auto_reconnect_interval", s.mqtt.autoReconnectInterval);
  readPresent(mqtt, "use_ssl", s.mqtt.useSSL);
  const json& db = member(*root, "database");
  readPresent(db, "server", s.database.server);
  readPresent(db, "database", s.database.database);
  readPresent(db, "username", s.database.username);
  readPresent(db, "password", s.database.password);
  readNumber(db, "database", "port", s.database.port);
  // Shown read-only; a save keeps what the file holds.
  readBrokerFiles(mqtt, s.mqtt);
  readDbTls(db, s.database);
  const json& api = member(*root, "api");
  readPresent(api, "server", s.api.server);
  // The port is kept as text, so a number 3030 becomes "3030".
  readPresent(api, "port", s.api.port);
  return s;
}

void SaveSettings(const TSettings& pSettings, const std::string& pFile) {
  // Building root runs every section's to_json, so an unreadable API port throws here, before any
  // file access.
  json root = pSettings;
  if (const std::optional<json> existing =
          TJsonFuncs::loadFromJson(TJsonFuncs::loadFromFile(pFile)))
    keepOthers(root, *existing);
  TJsonFuncs::saveToFile(pFile, root);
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
  // unique_ptr keeps each item at a fixed address, so the returned reference stays valid after
  // later Adds.
  fCollection.push_back(std::make_unique<TFormDataCollectionItem>(pJsonKey, pFormData));
  return *fCollection.back();
}

void TCompoundFormData::loadFromFile(const std::string& pFilename) {
  std::error_code ec;
  if (!std::filesystem::exists(pFilename, ec)) return;
  if (const std::optional<json> root = parse(ReadWholeFile(pFilename))) loadFromJson(*root);
}

void TCompoundFormData::loadFromJson(const TConfJson& pRoot) {
  if (!pRoot.is_object()) return;
  for (const auto& item : fCollection) {
    if (item->jsonKey.empty() || !item->formData) continue;
    const auto member = pRoot.find(item->jsonKey);
    // A member that is missing or not an object leaves that section as it was.
    if (member == pRoot.end() || !member->is_object()) continue;
    try {
      item->formData->loadFromJson(&*member);
    } catch (...) {
      // One bad section must not keep the others from loading.
    }
  }
}

void TCompoundFormData::saveToFile(const std::string& pFilename) const {
  // With no items the file is not touched at all.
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

TConfJson TJsonFuncs::bool_(bool b) { return json(b); }

TConfJson TJsonFuncs::number(int64_t n) { return json(n); }

TConfJson TJsonFuncs::string_(const std::string& s) { return json(s); }

std::string TJsonFuncs::encrypt(const std::string& info) { return info; }

std::string TJsonFuncs::decrypt(const std::string& info) { return info; }

std::string TJsonFuncs::loadFromFile(const std::string& filename) {
  std::error_code ec;
  if (!std::filesystem::exists(filename, ec)) return {};
  return ReadWholeFile(filename);
}

std::optional<TConfJson> TJsonFuncs::loadFromJson(const std::string& jsonStr) {
  std::optional<json> parsed = parse(jsonStr);
  // Valid JSON that is not an object, such as an array, also counts as none.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::string TJsonFuncs::toJson(const TConfJson& Json) { return compact(Json); }

void TJsonFuncs::saveToFile(const std::string& filename, const TConfJson& Json) {
  WriteFileAtomically(filename, compact(Json) + "\n");
}

}  // namespace dorv
