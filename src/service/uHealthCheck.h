#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "settings/uFormData.h"

namespace dorv {

// Exit statuses of `dorv-requisicoes check`. The failures of the three parts
// are bits: when several fail, the status is their sum (a broker that cannot
// be reached leaves the service unasked, so 4 and 8 never come together).
// 1 and 2 are left out: 1 is a command line the check cannot read, and 2 is
// reserved by container health checks.
enum THealthCheckStatus : int {
  hcOk = 0,
  hcUsage = 1,                 // the command line cannot be read
  hcConfiguration = 3,         // conf.json is missing, cannot be read or cannot start the
                               // service (SettingsProblems): nothing else is tried
  hcBrokerUnreachable = 4,     // no connection to the broker, or the broker refused it
  hcServiceSilent = 8,         // connected, but no "ISALIVE|YES" came back in time
  hcDatabaseUnreachable = 16,  // no connection to the database, or the query failed
};

inline constexpr std::chrono::seconds kHealthCheckDefaultTimeout{5};

// How one part of the check went: hcOk, or its failure bit and one line that
// says why.
struct THealthCheckPart {
  int status = hcOk;
  std::string line;
};

// Connects to the broker with the service's settings (no last will), subscribes
// to the service's response topic, asks ISALIVE once the broker has acknowledged
// the subscription and waits for "ISALIVE|YES", all within pTimeout. Runs a
// MainLoop of its own on the calling thread.
THealthCheckPart CheckBroker(const TMQTTCfgFormData& pMqtt, std::chrono::milliseconds pTimeout);

// Opens a connection with the service's database settings and runs a trivial
// query, all within pTimeout.
THealthCheckPart CheckDatabase(const TDBCfgFormData& pDb, std::chrono::milliseconds pTimeout);

// pText on one line (line breaks and tabs become single spaces, ends trimmed),
// with every non-empty text of pSecrets replaced by "***".
std::string HealthCheckLine(const std::string& pText, const std::vector<std::string>& pSecrets);

// The whole check on pConfigFile, read as the service reads it: the broker and
// the database are checked at the same time. Prints one line per failed part on
// pOut and returns the status; prints nothing when all answer.
int RunHealthCheck(const std::filesystem::path& pConfigFile, std::chrono::milliseconds pTimeout,
                   std::ostream& pOut);

// The `check` verb: pArgs are the command-line parameters (without the program);
// "--timeout S" sets the wait in whole seconds (1 to 600).
int HealthCheckCommand(const std::vector<std::string>& pArgs, std::ostream& pOut,
                       std::ostream& pErr);

}  // namespace dorv
