#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/uFormData.h"

namespace dorv {

// The "database" member of conf.json.
struct TDatabaseSettings {
  std::string server;
  std::string database;
  std::string username;
  std::string password;
  int32_t port = 0;
  bool preparedStatements = true;  // "prepared_statements": off behind an old PgBouncer
};

// The "mqtt" member. clientID, autoReconnect and autoReconnectInterval are read
// but not applied: the client makes up its id and the service retries every 5 s.
struct TMqttSettings {
  std::string brokerHostname;
  int32_t port = 0;
  std::string username;
  std::string password;
  std::string clientID;
  bool autoReconnect = false;
  int autoReconnectInterval = 0;
  bool useSSL = false;
  std::string caFile;  // "ca_file": empty trusts the system's CA store
};

// The "api" member: the web platform's HTTP API.
struct TApiSettings {
  std::string baseUrl;  // server + ":" + port + "/api/v1"
  TApiKeys keys;
  std::string caFile;  // "ca_file": empty trusts the system's CA store
};

// Everything the request service takes from conf.json. It is read once, at each
// start of the module, and handed to what needs it; nothing else reads the file
// while the service runs, so an edit takes effect at the next start. Settings
// added later go here too, each with its default.
struct TModuleSettings {
  TDatabaseSettings database;
  TMqttSettings mqtt;
  TApiSettings api;

  // The values used when conf.json says nothing.
  static TModuleSettings Defaults();
};

// Reads pFile once. The "database" and "mqtt" members follow the rules of their
// configuration sections (TDBCfgFormData, TMQTTCfgFormData): a section that is
// missing, not an object, or unreadable keeps the values of pPrevious, or the
// part its rules keep. "ca_file" of "mqtt" and of "api" is optional text. The API base URL is the
// default unless "api" has a non-empty "server" and "port"; each key keeps its
// default unless given as non-empty text. A file that cannot be read raises.
TModuleSettings LoadModuleSettings(const std::filesystem::path& pFile,
                                   const TModuleSettings& pPrevious = TModuleSettings::Defaults());

}  // namespace dorv
