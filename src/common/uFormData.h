#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/uCommandLine.h"

namespace dorv {

using TJsonObject = nlohmann::ordered_json;

// Caption of the control panel.
std::string AppTitle();

// Base of the web platform's HTTP API when conf.json names none.
inline constexpr const char* kDefaultApiBaseUrl = "https://web.dorv.com.br:3030/api/v1";
// The base URL named by the "api" member of a conf.json text: its "server"
// text, ":", its "port" text and "/api/v1", when both are non-empty. None when
// the text, the member or either key is missing or empty.
std::optional<std::string> ApiBaseUrlFromConfig(const std::string& pConfText);

// The two access-key path segments of the web platform's pulse totals resource:
// the "key1" and "key2" texts of the "api" member, each defaulting to the key the
// platform was installed with when missing or empty.
struct TApiKeys {
  std::string key1 = "8d3ac07e1f465ba2d9e";
  std::string key2 = "c7e20b9d5a84f13e6c0d2";
};
TApiKeys ApiKeysFromConfig(const std::string& pConfText);
// The optional "ca_file" text of member pMember of conf.json; empty when absent.
std::string CaFileFromConfig(const std::string& pConfText, const char* pMember);
// The "ca_file" text of the "api" member: a PEM file of the CA certificates that
// the web platform's certificate is checked against. Empty when missing: the
// system's CA store.
std::string ApiCaFileFromConfig(const std::string& pConfText);

// A configuration section: one member of conf.json.
class TFormData {
 public:
  TFormData(const TFormData&) = delete;
  TFormData& operator=(const TFormData&) = delete;
  virtual ~TFormData() = default;

  // Virtual operations, in their fixed order.
  // A new JSON object built from the fields.
  virtual TJsonObject toJsonObj() const = 0;
  // The compact text of toJsonObj.
  virtual std::string toJson() const;
  // Every field back to its default.
  virtual void reset() = 0;
  // Parses the text and reads it; text that is not JSON reaches the reader as
  // none (null pointer), which the section treats as a failed read.
  virtual void loadFromJson(const std::string& jsonStr);
  // Reads the fields from an object (null: none). Throws on a failed read; what
  // the section keeps then is the section's own rule.
  virtual void loadFromJson(const TJsonObject* json) = 0;

  // Reads the file when it exists; does nothing when it does not.
  void loadFromFile(const std::string& filename);
  // Replaces the file with toJson and a line break (mode 0600).
  void saveToFile(const std::string& filename) const;

  // Passwords are stored as written: both return their argument.
  static std::string encrypt(const std::string& info);
  static std::string decrypt(const std::string& info);

 protected:
  TFormData() = default;  // descendants call reset() in their constructors
};

// The "mqtt" member.
class TMQTTCfgFormData : public TFormData {
 public:
  TMQTTCfgFormData();
  using TFormData::loadFromJson;

  TJsonObject toJsonObj() const override;
  void reset() override;
  // Reads the keys in order, assigning each field as soon as it is read; the
  // first missing or ill-typed key throws EConvertError and ends the read.
  // "use_ssl" is optional: missing or not a boolean means true.
  void loadFromJson(const TJsonObject* json) override;

  void fill(const std::string& pBrokerHostname, const std::string& pUsername,
            const std::string& pPassword, const std::string& pClientID, int32_t pPort,
            int pAutoReconnectInterval, bool pAutoReconnect, bool pUseSSL);

  std::string brokerHostname;
  int32_t port = 0;
  std::string username;
  std::string password;
  std::string clientID;
  bool autoReconnect = false;
  int autoReconnectInterval = 0;
  bool useSSL = false;
};

// The "database" member.
class TDBCfgFormData : public TFormData {
 public:
  TDBCfgFormData();
  using TFormData::loadFromJson;

  TJsonObject toJsonObj() const override;
  void reset() override;
  // Reads the four texts and then the port; any failure resets the whole
  // section to its defaults and throws.
  void loadFromJson(const TJsonObject* json) override;

  void fill(const std::string& pServer, const std::string& pDatabase, const std::string& pUsername,
            const std::string& pPassword, int32_t pPort);

  std::string server;
  std::string database;
  std::string username;
  std::string password;
  int32_t port = 0;
  // "prepared_statements", optional: missing or not a boolean means true.
  // Read only; the control panel keeps the key as it stands.
  bool preparedStatements = true;
};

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

  // Missing file: nothing changes. Text that is not a JSON object: nothing
  // changes. Otherwise each item whose member is an object is loaded; an error
  // in one item is swallowed and the next is loaded.
  void loadFromFile(const std::string& pFilename);
  // The same for the file's text, already read.
  void loadFromText(const std::string& pText);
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

  static TJsonObject bool_(bool b);
  static TJsonObject number(int64_t n);
  static TJsonObject string_(const std::string& s);
  static std::string encrypt(const std::string& info);
  static std::string decrypt(const std::string& info);
  // The whole text of the file; empty text when it does not exist.
  static std::string loadFromFile(const std::string& filename);
  // The parsed object; none when the text is not a JSON object.
  static std::optional<TJsonObject> loadFromJson(const std::string& jsonStr);
  // Compact text.
  static std::string toJson(const TJsonObject& Json);
  // Replaces the file with the compact text and a line break (mode 0600).
  static void saveToFile(const std::string& filename, const TJsonObject& Json);
};

}  // namespace dorv
