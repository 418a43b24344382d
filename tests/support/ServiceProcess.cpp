/*
 * Starts the built service as a child with its home folder in the environment and its stderr in a
 * file, watches it through /proc, and writes the conf.json it reads. A process ends either through
 * stop, which waits for the exit and reports its status, or through the destructor, which kills
 * and reaps it; both then scan stderr for a sanitizer report, at most once. writeServiceConfig
 * fills each database member left unset from the shared PostgreSQL server, which it starts only on
 * demand.
 */
#include "ServiceProcess.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "PgServer.h"
#include "ProcessUtil.h"
#include "TestEnv.h"

namespace dorv::test {

namespace {

std::vector<std::string> serviceArgv(const std::filesystem::path& pHome,
                                     const std::vector<std::string>& pArgs) {
  // The variable is set in this test process's own environment and stays set after the call.
  setenv("DORV_REQUISICOES_HOME", pHome.c_str(), 1);
  std::vector<std::string> argv{DORV_EXECUTABLE};
  argv.insert(argv.end(), pArgs.begin(), pArgs.end());
  return argv;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& pHome,
                               const std::vector<std::string>& pArgs)
    : fStderr(pHome / "stderr.txt") {
  fPid = spawnDaemon(serviceArgv(pHome, pArgs), pHome, fStderr);
}

ServiceProcess::ServiceProcess(const std::filesystem::path& pHome, const NetNamespace& pNamespace,
                               const std::vector<std::string>& pArgs)
    : fStderr(pHome / "stderr.txt") {
  const auto argv = serviceArgv(pHome, pArgs);
  // Started from a thread that joined the namespace, the child starts there too: no `ip netns
  // exec` in between, so the pid is the service's.
  fPid = pNamespace.runInside([&] { return spawnDaemon(argv, pHome, fStderr); });
}

ServiceProcess::~ServiceProcess() {
  // fPid is -1 after a stop that saw the exit, so only a process not yet reaped is killed here.
  if (fPid > 0) {
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
  }
  expectNoSanitizerReport();
}

void ServiceProcess::expectNoSanitizerReport() {
  // In a sanitizer build the service is instrumented too; what it finds goes to its stderr,
  // which no one else reads. Reported once per process.
  if (fSanitizerChecked) return;
  fSanitizerChecked = true;
  const std::string text = stderrText();
  // The markers of AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer ("runtime error:")
  // and ThreadSanitizer; the first one found fails the test, with the whole stderr attached.
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer"}) {
    if (text.find(marker) != std::string::npos) {
      ADD_FAILURE() << "the service's stderr (" << fStderr << ") has a sanitizer report:\n" << text;
      return;
    }
  }
}

int ServiceProcess::stop(int pSignal, std::chrono::milliseconds pTimeout) {
  ::kill(fPid, pSignal);
  int status = 0;
  const bool ended = waitFor([&] { return ::waitpid(fPid, &status, WNOHANG) == fPid; }, pTimeout,
                             std::chrono::milliseconds(5));
  // On a timeout fPid is kept, so the process can be stopped again or is killed by the destructor.
  if (!ended) return -1;
  fPid = -1;
  expectNoSanitizerReport();
  // A process that exits with exit(0) on SIGTERM gives 0; one ended by SIGKILL gives 128 + 9 =
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ServiceProcess::running() const {
  if (fPid <= 0) return false;
  // A process that died but was not reaped yet is a zombie: not running.
  std::ifstream stat("/proc/" + std::to_string(fPid) + "/stat");
  std::string pid, name, state;
  // The third field of stat is the state letter; a missing file, once the process is reaped,
  // leaves the stream failed, so the result is false.
  stat >> pid >> name >> state;
  return stat && state != "Z";
}

std::string ServiceProcess::stderrText() const { return readFile(fStderr); }

// -1 when the process or the field is gone.
int ServiceProcess::threadCount() const { return static_cast<int>(statusField("Threads")); }

int ServiceProcess::descriptorCount() const {
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(fPid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

long ServiceProcess::residentKiB() const { return statusField("VmRSS"); }
long ServiceProcess::peakResidentKiB() const { return statusField("VmHWM"); }

long ServiceProcess::statusField(const char* pName) const {
  std::ifstream status("/proc/" + std::to_string(fPid) + "/status");
  const std::string prefix = std::string(pName) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

void writeServiceConfig(const std::filesystem::path& pHome, const ServiceConfig& pConfig) {
  // The shared server is asked, and so started, only for a member the test left unset: a test
  // that names every one needs no server.
  const auto pg = []() -> const PgServer& { return PgServer::shared(); };
  // auto_reconnect, its interval and use_ssl are fixed; empty user, password or client id strings
  // are written as they are.
  nlohmann::json conf = {{"mqtt",
                          {{"broker_hostname", pConfig.brokerHost},
                           {"port", pConfig.brokerPort},
                           {"username", pConfig.mqttUser},
                           {"password", pConfig.mqttPassword},
                           {"client_id", pConfig.clientId},
                           {"auto_reconnect", true},
                           {"auto_reconnect_interval", 10},
                           {"use_ssl", false}}},
                         {"database",
                          {{"server", pConfig.dbServer ? *pConfig.dbServer : pg().host()},
                           {"database", pConfig.database},
                           {"username", pConfig.dbUser ? *pConfig.dbUser : pg().user()},
                           {"password", pConfig.dbPassword ? *pConfig.dbPassword : pg().password()},
                           {"port", pConfig.dbPort ? *pConfig.dbPort : pg().port()}}}};
  if (pConfig.preparedStatements)
    conf["database"]["prepared_statements"] = *pConfig.preparedStatements;
  if (!pConfig.api.is_null()) conf["api"] = pConfig.api;
  if (pConfig.requestConnections) conf["mqtt"]["request_connections"] = *pConfig.requestConnections;
  if (pConfig.shareGroup) conf["mqtt"]["share_group"] = *pConfig.shareGroup;
  if (!pConfig.leader.is_null()) conf["leader"] = pConfig.leader;
  // These keys are merged last, so they replace a member written above: a "port" key here
  // overrides the port.
  if (pConfig.databaseExtra.is_object())
    for (const auto& [key, value] : pConfig.databaseExtra.items()) conf["database"][key] = value;
  if (!pConfig.metrics.is_null()) conf["metrics"] = pConfig.metrics;
  // The Config folder is created when missing.
  std::filesystem::create_directories(pHome / "Config");
  writeFile(pHome / "Config" / "conf.json", conf.dump() + "\n");
}

void writeServiceConfig(const std::filesystem::path& pHome, int pBrokerPort,
                        const std::string& pDb) {
  // The shorthand: every database member but the name comes from the shared server.
  writeServiceConfig(pHome, ServiceConfig(pBrokerPort, pDb));
}

nlohmann::json testApiMember(int pPort, const std::string& pCaFile) {
  return {{"server", "https://localhost"},
          {"port", pPort},
          {"key1", "k1"},
          {"key2", "k2"},
          {"ca_file", pCaFile}};
}

}  // namespace dorv::test
