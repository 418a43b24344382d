#pragma once

#include <filesystem>
#include <string>

namespace dorv {

// The settings an operator edits: the fields of the control panel, as text
// exactly as typed (ports stay text until they are saved), with their defaults.
struct TControllerSettings {
  // "mqtt"
  std::string brokerHostname = "localhost";
  std::string port = "8883";
  std::string username = "dorv";
  std::string password = "vqx";
  std::string clientID;
  bool autoReconnect = true;
  std::string autoReconnectInterval = "10";
  bool useSSL = true;
  // "database"
  std::string dbServer = "localhost";
  std::string dbDataBase = "my_database";
  std::string dbUser = "dorv";
  std::string dbPassword = "vqx";
  std::string dbPort = "8080";
  // "api"
  std::string apiServer;  // defaults to DefaultApiServer()
  std::string apiPort = "3030";

  TControllerSettings();
};

// The web platform address shown when conf.json names none.
std::string DefaultApiServer();

// Reads conf.json into the fields. A missing file, a file that is not a JSON
// object, or a missing member or key leaves the defaults in place.
TControllerSettings LoadControllerSettings(const std::filesystem::path& pFile);

// Writes the fields to conf.json: members "mqtt", "database", "api" in that
// order with their keys in the file's order, ports as numbers. Members and
// keys of an existing file that the panel does not edit are kept. A port or
// interval that is not an integer raises EConvertError and leaves the file
// untouched.
void SaveControllerSettings(const TControllerSettings& pSettings,
                            const std::filesystem::path& pFile);

}  // namespace dorv
