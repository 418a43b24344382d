/*
 * Builds the systemd unit text for the service from install options taken from the environment,
 * checks those options, and writes, enables, disables or removes the unit by running systemctl.
 * FromEnvironment fills the options. UnitOptionsError must return the empty text before
 * PrintServiceUnit or InstallService emit ServiceUnitText. Install writes the file, then runs
 * daemon-reload and enable. Uninstall runs disable --now, deletes the file, then runs
 * daemon-reload. Each path stops at the first failing step with exit code 1, and runStep reports
 * every systemctl command it runs on the two streams.
 */
#include "service/UService.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/uErrors.h"
#include "base/uProcess.h"

namespace dorv {

namespace {

// An unset variable and one set to the empty text both give pDefault, so DORV_SERVICE_USER=""
// means no User= line.
std::string envOr(const char* pName, const std::string& pDefault) {
  const char* value = std::getenv(pName);
  return (value && *value) ? value : pDefault;
}

std::string unitFileName() { return std::string(kServiceName) + ".service"; }

// systemd unit values: quote paths so that blanks survive, escape what systemd
// would otherwise interpret inside quotes.
std::string quoted(const std::string& pValue) {
  // Quotes and backslashes get a backslash in front and a percent sign is doubled, so systemd
  // reads no specifier; /opt/a "b"/x%y becomes "/opt/a \"b\"/x%%y".
  std::string out = "\"";
  for (char c : pValue) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

bool runStep(const TServiceInstallOptions& o, const std::vector<std::string>& pArgs,
             std::ostream& pOut, std::ostream& pErr) {
  // The systemctl program from the options heads the argument list. The shown text is that list
  // joined by blanks and is used only in messages, e.g. "systemctl enable
  // DorvRequisicoesSvc.service".
  std::vector<std::string> argv{o.systemctl};
  argv.insert(argv.end(), pArgs.begin(), pArgs.end());
  std::string shown;
  for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
  std::string output;
  int rc = -1;
  try {
    // Only EInOutError from RunAndWait is turned into a reported failure; any other exception type
    // passes on to the caller.
    rc = RunAndWait(argv, &output);
  } catch (const EInOutError& e) {
    pErr << "Cannot run " << shown << ": " << e.what() << "\n";
    return false;
  }
  if (rc != 0) {
    // A nonzero exit status fails the step, and the captured output follows a colon only when
    // there is any.
    pErr << shown << " failed with exit status " << rc << (output.empty() ? "" : ":\n") << output
         << "\n";
    return false;
  }
  pOut << "Ran: " << shown << "\n";
  return true;
}

}  // namespace

TServiceInstallOptions TServiceInstallOptions::FromEnvironment(
    const std::filesystem::path& pExecutable, const std::filesystem::path& pHome) {
  TServiceInstallOptions o;
  // The struct's member initialisers are the fallbacks, so without the variables the unit goes to
  // /etc/systemd/system and the plain name systemctl is run.
  o.unitDir = envOr("DORV_SYSTEMD_UNIT_DIR", o.unitDir.string());
  o.systemctl = envOr("DORV_SYSTEMCTL", o.systemctl);
  o.user = envOr("DORV_SERVICE_USER", "");
  o.executable = pExecutable;
  o.home = pHome;
  return o;
}

std::string ServiceUnitText(const TServiceInstallOptions& o) {
  std::string text;
  text += "[Unit]\n";
  text += std::string("Description=") + kServiceDisplayName + "\n";
  text += "Documentation=man:dorv-requisicoes(8)\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target postgresql.service mosquitto.service\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  // The service pings every half of this, and only when each of its request loops has turned
  // since the ping before: a loop held for 15 to 30 s, depending on when the hold began, gets the
  // service restarted. A healthy loop never waits that long: no request waits on the database or
  // the network on it.
  text += "WatchdogSec=30s\n";
  // ExecStart and Environment are quoted so a blank in a path survives; Environment quotes the
  // whole NAME=value pair as one assignment.
  text += "ExecStart=" + quoted(o.executable.string()) + "\n";
  text += "Environment=" + quoted("DORV_REQUISICOES_HOME=" + o.home.string()) + "\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  // Written unquoted; UnitOptionsError has already limited a non-empty user to the characters
  // validUserName accepts.
  if (!o.user.empty()) text += "User=" + o.user + "\n";
  // Sandboxing: the service needs the network (broker, database, web API), its home folder
  // and the right to ask systemd to restart the companion service; nothing else.
  text += "NoNewPrivileges=yes\n";
  text += "ProtectSystem=strict\n";
  // Under ProtectSystem=strict this is the only path the service can write outside its private
  // tmp.
  text += "ReadWritePaths=" + quoted(o.home.string()) + "\n";
  text += "PrivateTmp=yes\n";
  text += "UMask=0077\n";
  // Emitted in list order, one per line; the two empty capability assignments leave the service
  // with no capabilities.
  for (const char* directive : {"ProtectHome=yes",
                                "PrivateDevices=yes",
                                "PrivateMounts=yes",
                                "ProtectKernelTunables=yes",
                                "ProtectKernelModules=yes",
                                "ProtectKernelLogs=yes",
                                "ProtectControlGroups=yes",
                                "ProtectClock=yes",
                                "ProtectHostname=yes",
                                "ProtectProc=invisible",
                                "ProcSubset=pid",
                                "RestrictNamespaces=yes",
                                "RestrictRealtime=yes",
                                "RestrictSUIDSGID=yes",
                                "LockPersonality=yes",
                                "MemoryDenyWriteExecute=yes",
                                "RemoveIPC=yes",
                                "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                                "SystemCallArchitectures=native",
                                "SystemCallFilter=@system-service",
                                "CapabilityBoundingSet=",
                                "AmbientCapabilities=",
                                "DevicePolicy=closed",
                                "KeyringMode=private"})
    text += std::string(directive) + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

static bool validUserName(const std::string& pUser) {
  // Accepts 1 to 32 characters: the first is a lowercase letter or underscore, later ones may also
  // be digits, '-' or '.'. "dorv_svc1" passes; "1dorv" and "Dorv" fail.
  if (pUser.empty() || pUser.size() > 32) return false;
  for (size_t i = 0; i < pUser.size(); ++i) {
    const char c = pUser[i];
    const bool ok = (c >= 'a' && c <= 'z') || c == '_' ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

std::string UnitOptionsError(const TServiceInstallOptions& o) {
  // Only the first problem found is returned, in this order: relative program path, line break,
  // user name. The home path is checked only for line breaks.
  if (!o.executable.is_absolute()) {
    std::ostringstream text;
    text << "the program path " << o.executable << " is not absolute";
    return text.str();
  }
  // A line break in a value would add directives of its own to the unit.
  for (const auto& value : {o.executable.string(), o.home.string()})
    if (value.find_first_of("\r\n") != std::string::npos) return "a path holds a line break";
  if (!o.user.empty() && !validUserName(o.user)) return "'" + o.user + "' is not a valid user name";
  return "";
}

int PrintServiceUnit(const TServiceInstallOptions& o, std::ostream& pOut, std::ostream& pErr) {
  // The options are checked before anything is written, so pOut gets either the whole unit or
  // nothing.
  if (const auto error = UnitOptionsError(o); !error.empty()) {
    pErr << "Cannot make the unit: " << error << "\n";
    return 1;
  }
  pOut << ServiceUnitText(o);
  pOut.flush();
  // A stream that failed while writing, such as a closed stdout, turns into exit code 1.
  return pOut ? 0 : 1;
}

int InstallService(const TServiceInstallOptions& o, std::ostream& pOut, std::ostream& pErr) {
  if (const auto error = UnitOptionsError(o); !error.empty()) {
    pErr << "Cannot install: " << error << "\n";
    return 1;
  }
  const auto unit = o.unitDir / unitFileName();
  {
    std::error_code ec;
    // Any error making the home folder stays in ec and is not acted on, so the install goes on;
    // the unit folder itself is not created.
    std::filesystem::create_directories(o.home, ec);
    // trunc replaces an existing unit file of the same name.
    std::ofstream out(unit, std::ios::trunc);
    out << ServiceUnitText(o);
    out.close();
    // Checking after close catches a failed open, a failed write and a failed flush alike.
    if (!out) {
      pErr << "Cannot write the unit file " << unit.string() << "\n";
      return 1;
    }
  }
  pOut << "Wrote " << unit.string() << "\n";
  // daemon-reload runs before enable so that systemd has read the new file when it enables it.
  if (!runStep(o, {"daemon-reload"}, pOut, pErr)) return 1;
  if (!runStep(o, {"enable", unitFileName()}, pOut, pErr)) return 1;
  pOut << "Service " << kServiceName << " installed; start it with: " << o.systemctl << " start "
       << kServiceName << "\n";
  return 0;
}

int UninstallService(const TServiceInstallOptions& o, std::ostream& pOut, std::ostream& pErr) {
  const auto unit = o.unitDir / unitFileName();
  // Without the file no systemctl command runs at all.
  if (!std::filesystem::exists(unit)) {
    pErr << "Service " << kServiceName << " is not installed (no " << unit.string() << ")\n";
    return 1;
  }
  // --now also stops a running service before its unit file is deleted.
  if (!runStep(o, {"disable", "--now", unitFileName()}, pOut, pErr)) return 1;
  std::error_code ec;
  // remove returns false when nothing was deleted; that, or an error code, ends with exit 1 and
  // skips daemon-reload.
  if (!std::filesystem::remove(unit, ec) || ec) {
    pErr << "Cannot remove " << unit.string() << ": " << ec.message() << "\n";
    return 1;
  }
  pOut << "Removed " << unit.string() << "\n";
  if (!runStep(o, {"daemon-reload"}, pOut, pErr)) return 1;
  pOut << "Service " << kServiceName << " uninstalled\n";
  return 0;
}

}  // namespace dorv
