#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "package/uDBConn.h"

namespace dorv::test {

class NetNamespace;

// The built service executable running as a process with its own home folder; killed at
// destruction if it is still running. Its stderr goes to <home>/stderr.txt; a sanitizer report
// there (sanitizer builds) fails the test when the process ends or is destroyed.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::filesystem::path& pHome,
                          const std::vector<std::string>& pArgs = {});
  // Runs inside pNamespace (which must outlive it): its servers are then at the namespace's
  // hostAddress(), and pid() is still the service's own.
  ServiceProcess(const std::filesystem::path& pHome, const NetNamespace& pNamespace,
                 const std::vector<std::string>& pArgs = {});
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess();

  // Sends the signal and waits up to pTimeout for the exit; returns the exit status (128 + the
  // signal for a killed process) or -1 when it did not end in time.
  int stop(int pSignal, std::chrono::milliseconds pTimeout);
  bool running() const;
  pid_t pid() const { return fPid; }
  std::string stderrText() const;

  // Read from /proc: threads, open descriptors, resident and peak resident memory (KiB).
  int threadCount() const;
  int descriptorCount() const;
  long residentKiB() const;
  long peakResidentKiB() const;

 private:
  long statusField(const char* pName) const;
  void expectNoSanitizerReport();

  pid_t fPid = -1;
  bool fSanitizerChecked = false;
  std::filesystem::path fStderr;
};

// What a test's conf.json says: a plain broker on 127.0.0.1 (brokerHost) and a database of the
// shared throwaway PostgreSQL unless told otherwise.
struct ServiceConfig {
  ServiceConfig(int pBrokerPort, std::string pDatabase)
      : brokerPort(pBrokerPort), database(std::move(pDatabase)) {}
  // Every database member from pDb (a pooler in front of the shared server, say).
  ServiceConfig(int pBrokerPort, const TDBConnParams& pDb)
      : brokerPort(pBrokerPort),
        database(pDb.database),
        dbPort(pDb.port),
        dbPassword(pDb.password),
        dbServer(pDb.server),
        dbUser(pDb.userName) {}

  int brokerPort;
  std::string database;
  std::string brokerHost = "127.0.0.1";
  std::string mqttUser;
  std::string mqttPassword;
  std::optional<int> dbPort;               // the shared server's when unset
  std::optional<std::string> dbPassword;   // the shared server's when unset
  std::optional<std::string> dbServer;     // the shared server's when unset
  std::optional<std::string> dbUser;       // the shared server's when unset
  std::optional<bool> preparedStatements;  // left out when unset
  nlohmann::json api;                      // the "api" member; none when null
  std::string clientId;                    // "client_id" of "mqtt"
  std::optional<int> requestConnections;   // "request_connections": left out when unset
  std::optional<std::string> shareGroup;   // "share_group": left out when unset
  nlohmann::json leader;                   // the "leader" member; none when null
  nlohmann::json databaseExtra;            // more keys of "database" ("connections", ...)
  nlohmann::json metrics;                  // the "metrics" member; none when null
};

// Writes <pHome>/Config/conf.json.
void writeServiceConfig(const std::filesystem::path& pHome, const ServiceConfig& pConfig);
void writeServiceConfig(const std::filesystem::path& pHome, int pBrokerPort,
                        const std::string& pDb);

// The "api" member for a test API server on localhost: its port and CA, keys "k1" and "k2".
nlohmann::json testApiMember(int pPort, const std::string& pCaFile);

}  // namespace dorv::test
