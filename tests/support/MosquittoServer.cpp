/*
 * Runs a private mosquitto broker as a child process for each instance. Certificates and a
 * password file are made once per process and shared by every broker. The constructor picks free
 * loopback ports, writes mosquitto.conf into its own folder and spawns the broker. If a port turns
 * out to be taken, it retries with new ports. Each folder is paired with an ExitWatchdog that
 * holds a cleanup shell command, and the owner disarms it only after its own cleanup is done.
 * stop() and start() reuse the same ports and configuration.
 */
#include "MosquittoServer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <stdexcept>

#include "ProcessUtil.h"
#include "TestEnv.h"
#include "TestMqttClient.h"

namespace dorv::test {

namespace {

// Certificates and the password file do not change between brokers: made once per process.
class BrokerMaterial {
 public:
  static const BrokerMaterial& get() {
    // A function-local static, so it is built on the first call. If the constructor throws, it is
    // not kept, and the next call tries again.
    static BrokerMaterial material;
    return material;
  }
  std::filesystem::path ca() const { return fDir.path() / "ca.pem"; }
  std::filesystem::path cert() const { return fDir.path() / "server.pem"; }
  std::filesystem::path key() const { return fDir.path() / "server.key"; }
  std::filesystem::path passwords() const { return fDir.path() / "passwd"; }

 private:
  // fDir is declared before fWatchdog, so the folder path already exists when the watchdog command
  // is built.
  BrokerMaterial() : fDir("dorv-mqcerts"), fWatchdog("rm -rf '" + fDir.path().string() + "'") {
    ::chmod(fDir.path().c_str(), 0755);
    writeFile(fDir.path() / "server.ext",
              "basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // All commands run inside fDir, so the relative file names land there. The keys are P-256 and
    // unencrypted (-nodes).
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650", "-subj",
         "/CN=dorv throwaway test CA"});
    // The subject alternative names are added only at signing, from server.ext.
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
    run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "3650", "-extfile", "server.ext"});
    // -c creates the file and -b takes the password from the command line. The user and password
    // match authUser() and authPassword().
    run({"mosquitto_passwd", "-b", "-c", "passwd", "dorv", "secret"});
    // Readable whatever user the broker ends up running as.
    for (const char* f : {"ca.pem", "server.pem", "server.key", "passwd"})
      ::chmod((fDir.path() / f).c_str(), 0644);
  }

  void run(const std::vector<std::string>& pArgv) {
    std::string out;
    // Output is captured so that the exception shows why the tool failed.
    if (runCommandIn(pArgv, fDir.path(), &out) != 0)
      throw std::runtime_error(pArgv[0] + " failed: " + out);
  }

  TempDir fDir;
  ExitWatchdog fWatchdog;

 public:
  ~BrokerMaterial() { fWatchdog.disarm(); }
};

// True when the child has ended (and reaps it).
const char* const kDynsecAdmin = "admin";
const char* const kDynsecAdminPassword = "admin-secret";

// Debian installs the plugin beside libmosquitto, under the multiarch folder.
std::string dynamicSecurityPlugin() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/usr/lib", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto candidate = it->path() / "mosquitto_dynamic_security.so";
    if (std::filesystem::exists(candidate)) return candidate.string();
  }
  throw std::runtime_error("no mosquitto_dynamic_security.so under /usr/lib/*/");
}

bool hasEnded(pid_t pPid) {
  int status = 0;
  return ::waitpid(pPid, &status, WNOHANG) == pPid;
}

}  // namespace

MosquittoServer::MosquittoServer() : MosquittoServer(std::vector<std::string>{}) {}

MosquittoServer::MosquittoServer(std::vector<std::string> pAlsoListenOn, std::string pExtraConfig)
    : MosquittoServer(Options{std::move(pAlsoListenOn), "", false, std::move(pExtraConfig), ""}) {}

MosquittoServer::MosquittoServer(Options pOptions)
    : fOptions(std::move(pOptions)), fDir(std::make_unique<TempDir>("dorv-mq")) {
  ::chmod(fDir->path().c_str(), 0755);
  // Forces the shared material to be built before any configuration names its paths.
  BrokerMaterial::get();
  const std::string dir = fDir->path().string();
  fWatchdog = std::make_unique<ExitWatchdog>(
      "d='" + dir +
      "'; pid=$(cat \"$d/broker.pid\" 2>/dev/null); "
      "[ -n \"$pid\" ] && kill -KILL \"$pid\" 2>/dev/null; rm -rf \"$d\"");
  if (!fOptions.aclFile.empty()) setAclFile(fOptions.aclFile);
  // The plugin reads dynsec.json when the broker starts, so the file must exist before tryStart.
  if (fOptions.dynamicSecurity) initDynamicSecurity();
  for (int attempt = 0;; ++attempt) {
    std::set<int> distinct;
    // Each port is drawn on its own, so two can coincide. For example, with four ports and a set
    // of three, two ports got the same number, and the draw is repeated.
    for (int* port : ports()) distinct.insert(*port = freeLoopbackPort());
    if (distinct.size() != ports().size()) continue;
    std::error_code ec;
    // Earlier logs are removed so that logText, and the "Address already in use" check, see only
    // this attempt.
    std::filesystem::remove(fDir->path() / "mosquitto.log", ec);
    std::filesystem::remove(fDir->path() / "console.log", ec);
    writeConfig();
    if (tryStart()) break;
    // Attempts 0 to 4 are allowed, so the fifth start refused for a taken port throws.
    if (attempt >= 4) throw std::runtime_error("mosquitto cannot bind its ports:\n" + logText());
  }
  // These commands travel over MQTT to the running plugin, so they can only be sent after the
  // start. They allow every access by default, then add the dorv client with no role.
  if (fOptions.dynamicSecurity) {
    dynsec({{"command", "setDefaultACLAccess"},
            {"acls",
             {{{"acltype", "publishClientSend"}, {"allow", true}},
              {{"acltype", "publishClientReceive"}, {"allow", true}},
              {{"acltype", "subscribe"}, {"allow", true}},
              {{"acltype", "unsubscribe"}, {"allow", true}}}}});
    dynsec({{"command", "createClient"}, {"username", authUser()}, {"password", authPassword()}});
  }
}

std::vector<int*> MosquittoServer::ports() {
  // Pointers let the constructor assign the ports in place. An optional port left out stays 0, and
  // writeConfig skips its listener.
  std::vector<int*> ports{&fPort, &fAuthPort, &fTlsPort};
  if (!fOptions.aclFile.empty()) ports.push_back(&fAclPort);
  if (fOptions.dynamicSecurity) ports.push_back(&fDynsecPort);
  if (!fOptions.clientCaFile.empty()) ports.push_back(&fCertPort);
  return ports;
}

void MosquittoServer::initDynamicSecurity() {
  // An administrator only; the plugin keeps its state in this file from then on.
  std::string out;
  // Both the exit status and the file's presence are checked before treating init as done.
  if (runCommandIn({"mosquitto_ctrl", "dynsec", "init", (fDir->path() / "dynsec.json").string(),
                    kDynsecAdmin, kDynsecAdminPassword},
                   fDir->path(), &out) != 0 ||
      !std::filesystem::exists(fDir->path() / "dynsec.json"))
    throw std::runtime_error("mosquitto_ctrl dynsec init failed: " + out);
}

void MosquittoServer::setAclFile(const std::string& pText) {
  writeFile(fDir->path() / "acl", pText);
  ::chmod((fDir->path() / "acl").c_str(), 0644);
}

void MosquittoServer::reload() {
  static const std::string kReloaded = "Reloading config.";
  // Lines from earlier reloads are counted first, so only a new "Reloading config." line ends the
  // wait.
  const size_t before = countOf(logText(), kReloaded);
  ::kill(fPid, SIGHUP);
  if (!waitFor([&] { return countOf(logText(), kReloaded) > before; }))
    throw std::runtime_error("mosquitto did not reload:\n" + logText());
  // The broker reads the files in the same turn of its loop as it logs that line: once it has
  // served a connection, it is done.
  TestMqttClient after(fPort);
}

void MosquittoServer::dynsec(const nlohmann::json& pCommand) {
  static const std::string kTopic = "$CONTROL/dynamic-security/v1";
  TestMqttClient::Options admin;
  admin.username = kDynsecAdmin;
  admin.password = kDynsecAdminPassword;
  TestMqttClient client(fDynsecPort, "127.0.0.1", admin);
  // The client subscribes before publishing so that the answer cannot arrive unheard.
  client.subscribe(kTopic + "/response");
  client.publish(kTopic, nlohmann::json{{"commands", {pCommand}}}.dump());
  const auto answers = client.waitTopic(kTopic + "/response", 1, std::chrono::seconds(10));
  if (answers.empty())
    throw std::runtime_error("no answer from the dynamic security plugin to " + pCommand.dump());
  // Parsing without exceptions turns invalid JSON into a discarded value. That value is not an
  // object, so it falls into the throw below.
  const auto answer = nlohmann::json::parse(answers[0].payload, nullptr, false);
  // Success needs exactly one response, the one for this single command, and no "error" key in it.
  const bool done = answer.is_object() && answer["responses"].is_array() &&
                    answer["responses"].size() == 1 && !answer["responses"][0].contains("error");
  if (!done)
    throw std::runtime_error("dynamic security: " + pCommand.dump() + " -> " + answers[0].payload);
}

MosquittoServer::~MosquittoServer() {
  // Stop first, then remove the folder, and disarm last, so the cleanup command stays armed until
  // every step is done.
  stop();
  fDir.reset();
  fWatchdog->disarm();
}

std::string MosquittoServer::caFile() const { return BrokerMaterial::get().ca().string(); }

std::string MosquittoServer::logText() const {
  return readFile(fDir->path() / "mosquitto.log") + readFile(fDir->path() / "console.log");
}

void MosquittoServer::writeConfig() {
  const auto& m = BrokerMaterial::get();
  std::string conf;
  // Each listener then keeps its own allow_anonymous, password_file, acl_file and plugin.
  conf += "per_listener_settings true\n";
  // As root mosquitto would switch to the user "mosquitto"; staying root keeps every file readable.
  if (runningAsRoot()) conf += "user root\n";
  conf += "persistence false\n";
  conf += "log_dest file " + (fDir->path() / "mosquitto.log").string() + "\n";
  conf += "log_type all\n";
  conf += "log_timestamp true\n";
  conf += "connection_messages true\n";
  conf += "set_tcp_nodelay true\n";
  conf += fOptions.extraConfig;
  // A newline is added so the first listener line is not joined to the last extra line.
  if (!fOptions.extraConfig.empty() && fOptions.extraConfig.back() != '\n') conf += "\n";
  std::vector<std::string> addresses{"127.0.0.1"};
  addresses.insert(addresses.end(), fOptions.alsoListenOn.begin(), fOptions.alsoListenOn.end());
  for (const auto& address : addresses) {
    conf += "\nlistener " + std::to_string(fPort) + " " + address + "\n";
    conf += "allow_anonymous true\n";
    conf += "\nlistener " + std::to_string(fAuthPort) + " " + address + "\n";
    conf += "allow_anonymous false\n";
    conf += "password_file " + m.passwords().string() + "\n";
  }
  conf += "\nlistener " + std::to_string(fTlsPort) + " 127.0.0.1\n";
  conf += "allow_anonymous true\n";
  conf += "cafile " + m.ca().string() + "\n";
  conf += "certfile " + m.cert().string() + "\n";
  conf += "keyfile " + m.key().string() + "\n";
  if (fAclPort != 0) {
    conf += "\nlistener " + std::to_string(fAclPort) + " 127.0.0.1\n";
    conf += "allow_anonymous false\n";
    conf += "password_file " + m.passwords().string() + "\n";
    conf += "acl_file " + (fDir->path() / "acl").string() + "\n";
  }
  if (fCertPort != 0) {
    conf += "\nlistener " + std::to_string(fCertPort) + " 127.0.0.1\n";
    conf += "allow_anonymous true\n";
    // Client certificates are checked against the given CA, while the server presents the shared
    // server certificate.
    conf += "cafile " + fOptions.clientCaFile + "\n";
    conf += "certfile " + m.cert().string() + "\n";
    conf += "keyfile " + m.key().string() + "\n";
    conf += "require_certificate true\n";
  }
  if (fDynsecPort != 0) {
    conf += "\nlistener " + std::to_string(fDynsecPort) + " 127.0.0.1\n";
    conf += "allow_anonymous false\n";
    conf += "plugin " + dynamicSecurityPlugin() + "\n";
    conf += "plugin_opt_config_file " + (fDir->path() / "dynsec.json").string() + "\n";
  }
  writeFile(fDir->path() / "mosquitto.conf", conf);
}

bool MosquittoServer::tryStart() {
  // The pid goes to broker.pid so that the watchdog command can find the broker.
  fPid = spawnDaemon({"mosquitto", "-c", (fDir->path() / "mosquitto.conf").string()}, fDir->path(),
                     fDir->path() / "console.log");
  writeFile(fDir->path() / "broker.pid", std::to_string(fPid) + "\n");
  bool ended = false;
  // Polls every 10 ms for up to 20 s. A child that has exited ends the wait at once, with ended
  // set.
  const bool ready = waitFor(
      [&] {
        if (hasEnded(fPid)) {
          ended = true;
          return true;
        }
        for (const int* port : ports())
          if (!loopbackPortAccepts(*port)) return false;
        return true;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(10));
  if (ready && !ended) return true;
  // The wait timed out while the broker was still alive, so it is killed and reaped before the log
  // is read.
  if (!ended) {
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
  }
  fPid = -1;
  const std::string log = logText();
  // Only a bind clash returns false, so the constructor draws new ports. Any other failure throws
  // with the log.
  if (log.find("Address already in use") != std::string::npos) return false;
  throw std::runtime_error("mosquitto did not start:\n" + log);
}

void MosquittoServer::start() {
  if (fPid > 0) return;
  // The old ports are reused, so a port taken in the meantime makes this throw instead of moving
  // to a new one.
  if (!tryStart()) throw std::runtime_error("mosquitto cannot bind its ports again:\n" + logText());
}

void MosquittoServer::stop() {
  if (fPid <= 0) return;
  ::kill(fPid, SIGTERM);
  // SIGTERM gets 5 s to work, then SIGKILL follows and the broker is reaped.
  if (!waitFor([&] { return hasEnded(fPid); }, std::chrono::seconds(5))) {
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
  }
  fPid = -1;
  std::error_code ec;
  // With the pid file gone, the watchdog command finds no pid to kill.
  std::filesystem::remove(fDir->path() / "broker.pid", ec);
}

}  // namespace dorv::test
