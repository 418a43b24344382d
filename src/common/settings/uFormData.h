#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/uCommandLine.h"

namespace dorv {

// A conf.json value (nlohmann, members kept in file order); not the document
// model's TJsonObject.
using TConfJson = nlohmann::ordered_json;

// Caption of the control panel.
std::string AppTitle();

// The settings model: conf.json, one section per member ("mqtt", "database",
// "api"). The module reads it at each start (LoadSettings) and the control
// panel shows and writes it (LoadWindowSettings, SaveSettings); both hold the
// same TSettings.
//
// Each section is read by its from_json and written by its to_json. to_json
// writes the keys the panel edits, in the file's order; the service's own
// optional keys (such as "ca_file") are read by from_json and left as they
// stand in the file when the panel saves. A new setting is a field with its
// default and a line in its section's from_json; a new member is a section like
// these, a field of TSettings and its item in from_json(TSettings).

// The integer an edit field of the control window holds (a port, an interval):
// an optional minus sign and decimal digits, within 32 bits. Anything else
// raises EConvertError "'<text>' is not a valid integer value".
int32_t FieldTextToInt(const std::string& pText);

// A configuration section: one member of conf.json. A new section holds its
// defaults.
class TFormData {
 public:
  virtual ~TFormData() = default;

  // Virtual operations, in their fixed order.
  // A new JSON object built from the fields.
  virtual TConfJson toJsonObj() const = 0;
  // The compact text of toJsonObj.
  virtual std::string toJson() const;
  // Every field back to its default.
  virtual void reset() = 0;
  // Parses the text and reads it; text that is not JSON reaches the reader as
  // none (null pointer), which the section treats as a failed read.
  virtual void loadFromJson(const std::string& jsonStr);
  // Reads the fields from an object (null: none). Throws on a failed read; what
  // the section keeps then is the section's own rule.
  virtual void loadFromJson(const TConfJson* json) = 0;

  // Reads the file when it exists; does nothing when it does not.
  void loadFromFile(const std::string& filename);
  // Replaces the file with toJson and a line break (mode 0600).
  void saveToFile(const std::string& filename) const;

  // Passwords are stored as written: both return their argument.
  static std::string encrypt(const std::string& info);
  static std::string decrypt(const std::string& info);

 protected:
  TFormData() = default;
  TFormData(const TFormData&) = default;
  TFormData& operator=(const TFormData&) = default;
};

// A section read by its from_json and written by its to_json, whose fields'
// initialisers are its defaults.
template <class S>
class TJsonFormData : public TFormData {
 public:
  using TFormData::loadFromJson;
  TConfJson toJsonObj() const override { return self(); }
  void reset() override { self() = S(); }
  void loadFromJson(const TConfJson* json) override { (json ? *json : TConfJson()).get_to(self()); }

 private:
  S& self() { return static_cast<S&>(*this); }
  const S& self() const { return static_cast<const S&>(*this); }
};

// The "mqtt" member. clientID, autoReconnect and autoReconnectInterval are read
// but not applied: the client makes up its id and the service retries every 5 s.
class TMQTTCfgFormData : public TJsonFormData<TMQTTCfgFormData> {
 public:
  void fill(const std::string& pBrokerHostname, const std::string& pUsername,
            const std::string& pPassword, const std::string& pClientID, int32_t pPort,
            int pAutoReconnectInterval, bool pAutoReconnect, bool pUseSSL);

  std::string brokerHostname = "localhost";
  int32_t port = 8883;
  std::string username = "dorv";
  std::string password = "vqx";
  std::string clientID;
  bool autoReconnect = true;
  int autoReconnectInterval = 10;
  bool useSSL = true;
  std::string caFile;  // "ca_file": empty trusts the system's CA store
  // "cert_file", "key_file": the client certificate (PEM) and its key, for a
  // broker that asks for one; both or neither. The key may not be encrypted.
  std::string certFile;
  std::string keyFile;
  // "request_connections": request units (broker and database connections) in
  // this process: a whole number (or a text holding one) from 1 to
  // kMaxRequestConnections. More counts as kMaxRequestConnections, anything else
  // as 1; then requestConnectionsUnread holds the value as written, for the log.
  int requestConnections = 1;
  std::string requestConnectionsUnread;
  // "share_group": the group of the shared subscriptions; empty: none, or
  // kDefaultShareGroup when request_connections is above 1.
  std::string shareGroup;

  static constexpr int kMaxRequestConnections = 64;
  static constexpr const char* kDefaultShareGroup = "dorv-requisicoes";
  // Shared mode: the requests are subscribed as "$share/<group>/<filter>" and
  // only the leader runs the once-per-platform duties.
  bool Shared() const { return requestConnections > 1 || !shareGroup.empty(); }
  // The group in shared mode: share_group, or kDefaultShareGroup.
  std::string ShareGroup() const { return shareGroup.empty() ? kDefaultShareGroup : shareGroup; }
  // False when the group cannot name a shared subscription (empty is fine: the
  // default): it may not hold "/", "+", "#" or U+0000.
  bool ShareGroupValid() const;
};
// Reads "ca_file", "cert_file", "key_file", "request_connections" and "share_group" (optional),
// then the keys in order,
// assigning each field as soon as it is read; the first missing or ill-typed key throws
// EConvertError and ends the read. "use_ssl" is optional: missing or not a boolean means true.
void from_json(const TConfJson& j, TMQTTCfgFormData& s);
void to_json(TConfJson& j, const TMQTTCfgFormData& s);

// The "database" member.
class TDBCfgFormData : public TJsonFormData<TDBCfgFormData> {
 public:
  void fill(const std::string& pServer, const std::string& pDatabase, const std::string& pUsername,
            const std::string& pPassword, int32_t pPort);

  std::string server = "localhost";
  std::string database = "my_database";
  std::string username = "admin";
  std::string password;
  int32_t port = 8080;
  // "prepared_statements", optional: missing or not a boolean means true. Off
  // behind a pooler that does not keep named statements.
  bool preparedStatements = true;
  // TLS to the server, each handed to libpq as it stands, optional and read afresh
  // at every start; the panel neither shows nor writes them, and a save keeps them.
  // "ssl_mode": libpq's sslmode (kSslModes); a missing or empty one is "prefer",
  // libpq's own default. Anything else is kept as written, so that the start can
  // refuse it by name (SslModeValid).
  std::string sslMode = "prefer";
  std::string caFile;    // "ca_file": sslrootcert; empty: libpq's default
  std::string certFile;  // "cert_file": sslcert, both or neither with key_file
  std::string keyFile;   // "key_file": sslkey

  static constexpr const char* kSslModes[] = {"disable", "allow",     "prefer",
                                              "require", "verify-ca", "verify-full"};
  bool SslModeValid() const;
};
// Reads the four texts (any JSON scalar, null as empty), then the port (a number
// or a numeric string); any failure resets the whole section to its defaults
// and throws.
void from_json(const TConfJson& j, TDBCfgFormData& s);
void to_json(TConfJson& j, const TDBCfgFormData& s);

// The two access-key path segments of the web platform's pulse totals resource.
struct TApiKeys {
  std::string key1 = "8d3ac07e1f465ba2d9e";
  std::string key2 = "c7e20b9d5a84f13e6c0d2";
};

// The "api" member: the web platform's HTTP API.
class TApiCfgFormData : public TJsonFormData<TApiCfgFormData> {
 public:
  // server + ":" + port + "/api/v1".
  std::string ApiBaseUrl() const;

  std::string server = "https://web.dorv.com.br";
  // Text: the base URL is made of the text the file gives; written as a number.
  std::string port = "3030";
  TApiKeys keys;       // "key1", "key2", optional
  std::string caFile;  // "ca_file": empty trusts the system's CA store
};
// "server" and "port" are taken together, each as the text of any JSON scalar,
// when both are non-empty; otherwise both keep their values. "key1" and "key2"
// replace the keys when they are non-empty texts. "ca_file" is optional text.
void from_json(const TConfJson& j, TApiCfgFormData& s);
// Throws EConvertError when the port text is not an integer.
void to_json(TConfJson& j, const TApiCfgFormData& s);

// The "leader" member, optional: where the leader's lock session connects,
// when that is not the database's own address (a transaction pooler in front
// of the database, whose sessions cannot hold a lock). Empty server or port 0:
// the database's. Read afresh at every start; the panel neither shows nor
// writes it, and a save keeps it as it stands.
struct TLeaderCfg {
  std::string server;
  int32_t port = 0;
};

// The "metrics" member, optional: where the process serves its metrics page
// (http://<address>:<port>/metrics). Port 0, or one that is no port: no page.
// An empty address: 127.0.0.1. Read afresh at every start; the panel neither
// shows nor writes it, and a save keeps it as it stands.
struct TMetricsCfg {
  static constexpr const char* kDefaultAddress = "127.0.0.1";
  int32_t port = 0;
  std::string address = kDefaultAddress;
  bool Enabled() const { return port > 0; }
};

// The members of "database" that say how a request unit uses it, optional, read
// afresh at every start; the panel neither shows nor writes them, and a save
// keeps them as they stand. A value that is no whole number, or out of its
// range, is taken as its upper bound when above it, as its default otherwise,
// and told in unread as "key=<as written>: usando <value taken>", for the log.
struct TDbLoopCfg {
  static constexpr int kMaxConnections = 16;
  static constexpr int kMaxPipelineDepth = 256;
  // "connections": sessions of each request unit, 1 to kMaxConnections.
  int connections = 2;
  // "pipeline_depth": statements in flight on one session; 1: one at a time.
  int pipelineDepth = 16;
  // "query_timeout_ms": the deadline of each statement; 0: none.
  int64_t queryTimeoutMs = 30000;
  std::vector<std::string> unread;
};

// conf.json as a whole.
struct TSettings {
  TMQTTCfgFormData mqtt;
  TDBCfgFormData database;
  TDbLoopCfg databaseLoop;
  TApiCfgFormData api;
  TLeaderCfg leader;
  TMetricsCfg metrics;
  // The control window's read only: the numeric keys present in the file that
  // are no whole number, as written ("mqtt/port" -> "abc"). The window shows
  // them as they stand, and a save refuses them as it refuses such a typed text.
  std::map<std::string, std::string> unreadNumbers;
};
// Why these settings cannot start the service, one line each (an ssl_mode libpq
// does not know, a client certificate without its key or the other way round);
// empty when they can.
std::vector<std::string> SettingsProblems(const TSettings& pSettings);

// The module's read: "database" and "mqtt" by their sections' rules, where a
// member that is missing, not an object or unreadable keeps what it held (the
// compound load of TCompoundFormData); "api", "leader", "metrics", the "ca_file",
// "cert_file", "key_file", "request_connections" and "share_group" of "mqtt" and the
// TLS keys of "database" are read afresh: what they do not give is their default
// (for the files, none).
void from_json(const TConfJson& j, TSettings& s);
// The members "mqtt", "database", "api", in that order.
void to_json(TConfJson& j, const TSettings& s);

// Reads pFile into pSettings (from_json), parsing it once. A missing file, or
// one that is not a JSON object, counts as an empty object. Throws EInOutError
// when the file cannot be read.
void LoadSettings(const std::string& pFile, TSettings& pSettings);
// What the control window shows: its defaults (those of the sections, but for
// the database login, which the window shows as "dorv" and "vqx"), then every
// key of the three members that is present and readable: texts from any scalar
// but null, integers from a number or a numeric string, booleans from booleans.
// No key depends on another; a missing or broken file leaves the defaults.
TSettings LoadWindowSettings(const std::string& pFile);
// Writes pSettings (to_json) over pFile: the members and keys it does not write
// are kept as they stand, after the ones it writes. One compact line, mode 0600.
// Throws EConvertError (the API port) before anything is written.
void SaveSettings(const TSettings& pSettings, const std::string& pFile);

// One section of a compound file: the member name and the section, which the
// item refers to but does not own.
class TFormDataCollectionItem {
 public:
  TFormDataCollectionItem() = default;
  TFormDataCollectionItem(std::string pJsonKey, TFormData* pFormData)
      : jsonKey(std::move(pJsonKey)), formData(pFormData) {}

  // The key, or the class name when the key is empty.
  std::string DisplayName() const;
  // Copies the key and the reference.
  void Assign(const TFormDataCollectionItem& pSource);

  std::string jsonKey;
  TFormData* formData = nullptr;
};

// Several sections kept in one JSON file, one member per item.
class TCompoundFormData {
 public:
  TCompoundFormData() = default;
  TCompoundFormData(const TCompoundFormData&) = delete;
  TCompoundFormData& operator=(const TCompoundFormData&) = delete;

  TFormDataCollectionItem& Add(const std::string& pJsonKey, TFormData* pFormData);
  std::vector<std::unique_ptr<TFormDataCollectionItem>>& collection() { return fCollection; }
  const std::vector<std::unique_ptr<TFormDataCollectionItem>>& collection() const {
    return fCollection;
  }

  // Missing file: nothing changes. Otherwise as loadFromJson.
  void loadFromFile(const std::string& pFilename);
  // A root that is not an object changes nothing. Otherwise each item whose
  // member is an object is loaded; an error in one item is swallowed and the
  // next is loaded.
  void loadFromJson(const TConfJson& pRoot);
  // Writes one member per item, in item order; with no items the file is not touched.
  void saveToFile(const std::string& pFilename) const;
  // The same with the filename property; EArgumentError when it is empty.
  void loadFromFile();
  void saveToFile() const;

  std::string filename;

 private:
  std::vector<std::unique_ptr<TFormDataCollectionItem>> fCollection;
};

// JSON helpers used by the controller and the service module.
class TJsonFuncs {
 public:
  TJsonFuncs() = delete;

  static TConfJson bool_(bool b);
  static TConfJson number(int64_t n);
  static TConfJson string_(const std::string& s);
  static std::string encrypt(const std::string& info);
  static std::string decrypt(const std::string& info);
  // The whole text of the file; empty text when it does not exist.
  static std::string loadFromFile(const std::string& filename);
  // The parsed object; none when the text is not a JSON object.
  static std::optional<TConfJson> loadFromJson(const std::string& jsonStr);
  // Compact text.
  static std::string toJson(const TConfJson& Json);
  // Replaces the file with the compact text and a line break (mode 0600).
  static void saveToFile(const std::string& filename, const TConfJson& Json);
};

}  // namespace dorv
