#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace dorv {

// Registration of the service with systemd. The unit folder and the systemctl
// program are settings so that a test can point them at a temporary folder and
// a recording script:
//   DORV_SYSTEMD_UNIT_DIR   unit folder (default /etc/systemd/system)
//   DORV_SYSTEMCTL          systemctl program (default systemctl)
//   DORV_SERVICE_USER       account the service runs as (default: none, root)
struct TServiceInstallOptions {
  std::filesystem::path unitDir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  std::string user;
  std::filesystem::path executable;  // absolute path of this program
  std::filesystem::path home;        // DORV_REQUISICOES_HOME of the service

  static TServiceInstallOptions FromEnvironment(const std::filesystem::path& pExecutable,
                                                const std::filesystem::path& pHome);
};

inline constexpr const char* kServiceName = "DorvRequisicoesSvc";
inline constexpr const char* kServiceDisplayName = "Dorv Requisicoes Svc";

// The unit file's text.
std::string ServiceUnitText(const TServiceInstallOptions& pOptions);

// Why no unit can be made of pOptions (a relative program path, a line break in
// a path, an invalid user name), or the empty text when one can.
std::string UnitOptionsError(const TServiceInstallOptions& pOptions);

// Writes the unit's text, as /install would write it, on pOut (packaging makes
// its unit file this way). Errors go to pErr; returns the process exit code.
int PrintServiceUnit(const TServiceInstallOptions& pOptions, std::ostream& pOut,
                     std::ostream& pErr);

// Writes and enables the unit. Reports each step on pOut, errors on pErr;
// returns the process exit code (0 on success).
int InstallService(const TServiceInstallOptions& pOptions, std::ostream& pOut, std::ostream& pErr);
// Disables and stops the service, removes the unit and reloads systemd.
int UninstallService(const TServiceInstallOptions& pOptions, std::ostream& pOut,
                     std::ostream& pErr);

}  // namespace dorv
