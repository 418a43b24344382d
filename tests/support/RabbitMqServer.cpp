#include "RabbitMqServer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "ProcessUtil.h"
#include "TestEnv.h"
#include "TestMqttClient.h"

namespace dorv::test {

namespace {

// The start script itself: the packaged /usr/sbin/rabbitmq-server switches to the rabbitmq user
// with su when run as root, and then could not read a folder of ours.
const char* const kStartScript = "/usr/lib/rabbitmq/bin/rabbitmq-server";

// Booting the Erlang VM, the database and the plugins: about 15 s on an idle two-core machine,
// much more while a build runs beside it.
constexpr std::chrono::seconds kBootTimeout{180};
constexpr std::chrono::seconds kStopTimeout{30};

bool hasEnded(pid_t pPid) {
  int status = 0;
  return ::waitpid(pPid, &status, WNOHANG) == pPid;
}

void killAndReap(pid_t pPid) {
  if (pPid <= 0) return;
  ::kill(pPid, SIGKILL);
  ::waitpid(pPid, nullptr, 0);
}

}  // namespace

RabbitMqServer::RabbitMqServer() : fDir(std::make_unique<TempDir>("dorv-rmq")) {
  // The Erlang cookie lives here: the folder stays private.
  ::chmod(fDir->path().c_str(), 0700);
  const std::string dir = fDir->path().string();
  fWatchdog = std::make_unique<ExitWatchdog>(
      "d='" + dir +
      "'; for f in node.pid script.pid epmd.pid; do pid=$(cat \"$d/$f\" 2>/dev/null); "
      "[ -n \"$pid\" ] && kill -KILL \"$pid\" 2>/dev/null; done; rm -rf \"$d\"");
  for (int attempt = 0;; ++attempt) {
    fMqttPort = freeLoopbackPort();
    fDistPort = freeLoopbackPort();
    fEpmdPort = freeLoopbackPort();
    if (fMqttPort == fDistPort || fMqttPort == fEpmdPort || fDistPort == fEpmdPort) continue;
    writeFiles();
    if (tryStart()) break;
    if (attempt >= 3) {
      const std::string log = logText();
      fWatchdog.reset();  // kills what is left and removes the folder
      throw std::runtime_error("RabbitMQ did not start:\n" + log);
    }
  }
}

RabbitMqServer::~RabbitMqServer() {
  stop();
  fDir.reset();
  fWatchdog->disarm();
}

std::string RabbitMqServer::nodeName() const {
  // Unique on this machine as the folder is: the suffix mkdtemp chose.
  return "dorv-" + fDir->path().filename().string().substr(sizeof("dorv-rmq-") - 1) + "@localhost";
}

const std::filesystem::path& RabbitMqServer::folder() const { return fDir->path(); }

pid_t RabbitMqServer::nodePid() const {
  std::ifstream in(fDir->path() / "node.pid");
  pid_t pid = -1;
  in >> pid;
  return in ? pid : -1;
}

std::string RabbitMqServer::logText() const {
  std::string text = readFile(fDir->path() / "console.log");
  text += readFile(fDir->path() / "log" / (nodeName() + ".log"));
  text += readFile(fDir->path() / "epmd.log");
  return text;
}

void RabbitMqServer::writeFiles() {
  const auto& dir = fDir->path();
  std::error_code ec;
  // What an attempt that failed left behind: a fresh node each time.
  for (const char* name : {"mnesia", "log", "console.log", "epmd.log", "node.pid"})
    std::filesystem::remove_all(dir / name, ec);
  writeFile(dir / "rabbitmq.conf",
            "listeners.tcp = none\n"
            "mqtt.listeners.tcp.default = 127.0.0.1:" +
                std::to_string(fMqttPort) +
                "\n"
                "mqtt.allow_anonymous = true\n"
                "log.console = false\n"
                "log.file.level = debug\n");
  writeFile(dir / "enabled_plugins", "[rabbitmq_mqtt].\n");
  // An empty environment file, so that /etc/rabbitmq/rabbitmq-env.conf is not read.
  writeFile(dir / "rabbitmq-env.conf", "");
}

bool RabbitMqServer::tryStart() {
  const auto& dir = fDir->path();
  fEpmdPid = spawnDaemon({"epmd", "-port", std::to_string(fEpmdPort), "-address", "127.0.0.1"}, dir,
                         dir / "epmd.log");
  writeFile(dir / "epmd.pid", std::to_string(fEpmdPid) + "\n");
  bool epmdEnded = false;
  waitFor(
      [&] {
        epmdEnded = hasEnded(fEpmdPid);
        return epmdEnded || loopbackPortAccepts(fEpmdPort);
      },
      std::chrono::seconds(10));
  if (epmdEnded || !loopbackPortAccepts(fEpmdPort)) {
    if (!epmdEnded) killAndReap(fEpmdPid);
    fEpmdPid = -1;
    return false;
  }

  const char* path = std::getenv("PATH");
  const std::string d = dir.string();
  // A clean environment: nothing of the test process's (RABBITMQ_*, NOTIFY_SOCKET, HOME) reaches
  // the node. Without RABBITMQ_ALLOW_INPUT or NOTIFY_SOCKET the script stays the VM's parent and
  // stops it gracefully on SIGTERM.
  fNodeScriptPid = spawnDaemon(
      {"env", "-i", std::string("PATH=") + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
       "HOME=" + d, "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "RABBITMQ_NODENAME=" + nodeName(),
       "RABBITMQ_CONF_ENV_FILE=" + d + "/rabbitmq-env.conf",
       "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
       "RABBITMQ_ADVANCED_CONFIG_FILE=" + d + "/advanced.config",
       "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
       "RABBITMQ_MNESIA_BASE=" + d + "/mnesia", "RABBITMQ_LOG_BASE=" + d + "/log",
       "RABBITMQ_PID_FILE=" + d + "/node.pid", "RABBITMQ_DIST_PORT=" + std::to_string(fDistPort),
       "ERL_EPMD_PORT=" + std::to_string(fEpmdPort),
       "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
       kStartScript},
      dir, dir / "console.log");
  writeFile(dir / "script.pid", std::to_string(fNodeScriptPid) + "\n");

  bool ended = false;
  const bool ready = waitFor(
      [&] {
        if (hasEnded(fNodeScriptPid)) {
          ended = true;
          return true;
        }
        if (!loopbackPortAccepts(fMqttPort)) return false;
        try {
          TestMqttClient probe(fMqttPort);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      kBootTimeout, std::chrono::milliseconds(200));
  if (ready && !ended) return true;
  if (ended) {
    fNodeScriptPid = -1;
    // The VM may outlive a script that failed.
    if (const pid_t node = nodePid(); node > 0) ::kill(node, SIGKILL);
  } else {
    stop();
    throw std::runtime_error("RabbitMQ did not serve MQTT within " +
                             std::to_string(kBootTimeout.count()) + " s:\n" + logText());
  }
  killAndReap(fEpmdPid);
  fEpmdPid = -1;
  return false;
}

void RabbitMqServer::stop() {
  if (fNodeScriptPid > 0) {
    // The script stops the VM (and with it its port programs) and then ends.
    ::kill(fNodeScriptPid, SIGTERM);
    if (!waitFor([&] { return hasEnded(fNodeScriptPid); }, kStopTimeout)) {
      if (const pid_t node = nodePid(); node > 0) ::kill(node, SIGKILL);
      killAndReap(fNodeScriptPid);
    }
    fNodeScriptPid = -1;
  }
  if (fEpmdPid > 0) {
    ::kill(fEpmdPid, SIGTERM);
    if (!waitFor([&] { return hasEnded(fEpmdPid); }, std::chrono::seconds(5)))
      killAndReap(fEpmdPid);
    fEpmdPid = -1;
  }
  std::error_code ec;
  for (const char* name : {"node.pid", "script.pid", "epmd.pid"})
    std::filesystem::remove(fDir->path() / name, ec);
}

}  // namespace dorv::test
