#include "MosquittoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "ProcessUtil.h"
#include "TestEnv.h"

namespace dorv::test {

namespace {

// Certificates and the password file do not change between brokers: made once per process.
class BrokerMaterial {
 public:
  static const BrokerMaterial& get() {
    static BrokerMaterial material;
    return material;
  }
  std::filesystem::path ca() const { return fDir.path() / "ca.pem"; }
  std::filesystem::path cert() const { return fDir.path() / "server.pem"; }
  std::filesystem::path key() const { return fDir.path() / "server.key"; }
  std::filesystem::path passwords() const { return fDir.path() / "passwd"; }

 private:
  BrokerMaterial() : fDir("dorv-mqcerts"), fWatchdog("rm -rf '" + fDir.path().string() + "'") {
    ::chmod(fDir.path().c_str(), 0755);
    writeFile(fDir.path() / "server.ext",
              "basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650", "-subj",
         "/CN=dorv throwaway test CA"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
    run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "3650", "-extfile", "server.ext"});
    run({"mosquitto_passwd", "-b", "-c", "passwd", "dorv", "secret"});
    // Readable whatever user the broker ends up running as.
    for (const char* f : {"ca.pem", "server.pem", "server.key", "passwd"})
      ::chmod((fDir.path() / f).c_str(), 0644);
  }

  void run(const std::vector<std::string>& pArgv) {
    std::string out;
    if (runCommandIn(pArgv, fDir.path(), &out) != 0)
      throw std::runtime_error(pArgv[0] + " failed: " + out);
  }

  TempDir fDir;
  ExitWatchdog fWatchdog;

 public:
  ~BrokerMaterial() { fWatchdog.disarm(); }
};

bool portAccepts(int pPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(pPort));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// True when the child has ended (and reaps it).
bool hasEnded(pid_t pPid) {
  int status = 0;
  return ::waitpid(pPid, &status, WNOHANG) == pPid;
}

}  // namespace

MosquittoServer::MosquittoServer() : MosquittoServer(std::vector<std::string>{}) {}

MosquittoServer::MosquittoServer(std::vector<std::string> pAlsoListenOn, std::string pExtraConfig)
    : fAlsoListenOn(std::move(pAlsoListenOn)),
      fExtraConfig(std::move(pExtraConfig)),
      fDir(std::make_unique<TempDir>("dorv-mq")) {
  ::chmod(fDir->path().c_str(), 0755);
  BrokerMaterial::get();
  const std::string dir = fDir->path().string();
  fWatchdog = std::make_unique<ExitWatchdog>(
      "d='" + dir +
      "'; pid=$(cat \"$d/broker.pid\" 2>/dev/null); "
      "[ -n \"$pid\" ] && kill -KILL \"$pid\" 2>/dev/null; rm -rf \"$d\"");
  for (int attempt = 0;; ++attempt) {
    fPort = freeLoopbackPort();
    fAuthPort = freeLoopbackPort();
    fTlsPort = freeLoopbackPort();
    if (fPort == fAuthPort || fPort == fTlsPort || fAuthPort == fTlsPort) continue;
    std::error_code ec;
    std::filesystem::remove(fDir->path() / "mosquitto.log", ec);
    std::filesystem::remove(fDir->path() / "console.log", ec);
    writeConfig();
    if (tryStart()) break;
    if (attempt >= 4) throw std::runtime_error("mosquitto cannot bind its ports:\n" + logText());
  }
}

MosquittoServer::~MosquittoServer() {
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
  conf += "per_listener_settings true\n";
  // As root mosquitto would switch to the user "mosquitto"; staying root keeps every file readable.
  if (runningAsRoot()) conf += "user root\n";
  conf += "persistence false\n";
  conf += "log_dest file " + (fDir->path() / "mosquitto.log").string() + "\n";
  conf += "log_type all\n";
  conf += "log_timestamp true\n";
  conf += "connection_messages true\n";
  conf += "set_tcp_nodelay true\n";
  conf += fExtraConfig;
  if (!fExtraConfig.empty() && fExtraConfig.back() != '\n') conf += "\n";
  std::vector<std::string> addresses{"127.0.0.1"};
  addresses.insert(addresses.end(), fAlsoListenOn.begin(), fAlsoListenOn.end());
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
  writeFile(fDir->path() / "mosquitto.conf", conf);
}

bool MosquittoServer::tryStart() {
  fPid = spawnDaemon({"mosquitto", "-c", (fDir->path() / "mosquitto.conf").string()}, fDir->path(),
                     fDir->path() / "console.log");
  writeFile(fDir->path() / "broker.pid", std::to_string(fPid) + "\n");
  bool ended = false;
  const bool ready = waitFor(
      [&] {
        if (hasEnded(fPid)) {
          ended = true;
          return true;
        }
        return portAccepts(fPort) && portAccepts(fAuthPort) && portAccepts(fTlsPort);
      },
      std::chrono::seconds(20), std::chrono::milliseconds(10));
  if (ready && !ended) return true;
  if (!ended) {
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
  }
  fPid = -1;
  const std::string log = logText();
  if (log.find("Address already in use") != std::string::npos) return false;
  throw std::runtime_error("mosquitto did not start:\n" + log);
}

void MosquittoServer::start() {
  if (fPid > 0) return;
  if (!tryStart()) throw std::runtime_error("mosquitto cannot bind its ports again:\n" + logText());
}

void MosquittoServer::stop() {
  if (fPid <= 0) return;
  ::kill(fPid, SIGTERM);
  if (!waitFor([&] { return hasEnded(fPid); }, std::chrono::seconds(5))) {
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
  }
  fPid = -1;
  std::error_code ec;
  std::filesystem::remove(fDir->path() / "broker.pid", ec);
}

}  // namespace dorv::test
