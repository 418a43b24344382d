#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace dorv::test {

class TempDir;
class ExitWatchdog;

// A throwaway RabbitMQ 3.10 node (Debian's rabbitmq-server) with its MQTT plugin, for the broker
// most often met beside mosquitto: its MQTT 3.1.1 listener takes anonymous clients (as the
// node's default user) on a free port of 127.0.0.1; the AMQP listener is off.
//
// Everything the node writes stays in a temporary folder of its own: configuration, database,
// logs, Erlang cookie (HOME points there), pid file. It runs its own epmd on a free loopback
// port, and its distribution port is another free one, so it neither meets nor needs the
// system's rabbitmq service or epmd. The node runs as the test's user, root included: the
// packaged wrapper that switches to the rabbitmq user is not used.
//
// The constructor returns once a test client has connected (the node takes 10 to 30 s to boot
// on a busy two-core machine); the destructor stops the node and epmd and removes the folder,
// and a watchdog does the same when the test process dies first.
class RabbitMqServer {
 public:
  RabbitMqServer();
  ~RabbitMqServer();
  RabbitMqServer(const RabbitMqServer&) = delete;
  RabbitMqServer& operator=(const RabbitMqServer&) = delete;

  int mqttPort() const { return fMqttPort; }
  // The node's console output and its log file.
  std::string logText() const;
  // The node's folder and its Erlang VM, for tests of the harness itself.
  const std::filesystem::path& folder() const;
  pid_t nodePid() const;

 private:
  bool tryStart();  // false when the node or epmd ended before serving (a port taken, say)
  void writeFiles();
  void stop();
  std::string nodeName() const;

  std::unique_ptr<TempDir> fDir;
  std::unique_ptr<ExitWatchdog> fWatchdog;
  int fMqttPort = 0;
  int fDistPort = 0;
  int fEpmdPort = 0;
  pid_t fEpmdPid = -1;
  pid_t fNodeScriptPid = -1;  // the packaged start script, parent of the Erlang VM
};

}  // namespace dorv::test
