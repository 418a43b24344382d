#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace dorv::test {

class TempDir;
class ExitWatchdog;

// A fresh mosquitto 2.0 broker per instance, bound to 127.0.0.1 only, on three free ports:
// - port():     plain MQTT, anonymous clients allowed;
// - authPort(): plain MQTT, password file with user "dorv" / password "secret", anonymous refused;
// - tlsPort():  MQTT over TLS, anonymous allowed; the server certificate names "localhost" and
//               127.0.0.1 and is signed by a throwaway CA (caFile()).
// Logs everything (log_type all) to a file readable through logText().
class MosquittoServer {
 public:
  MosquittoServer();  // starts and waits until every port accepts connections
  // Also listens on each of pAlsoListenOn (addresses this host has already, such as a
  // NetNamespace's hostAddress()) with port() and authPort(), as on 127.0.0.1; the certificate
  // does not name them, so TLS stays on 127.0.0.1. pExtraConfig holds more lines of the broker's
  // configuration, written among its general settings before the listeners (e.g.
  // "queue_qos0_messages true\n"); a broker that refuses them fails the start.
  explicit MosquittoServer(std::vector<std::string> pAlsoListenOn, std::string pExtraConfig = "");
  ~MosquittoServer();  // kills the broker and removes its folder
  MosquittoServer(const MosquittoServer&) = delete;
  MosquittoServer& operator=(const MosquittoServer&) = delete;

  int port() const { return fPort; }
  int authPort() const { return fAuthPort; }
  int tlsPort() const { return fTlsPort; }
  std::string authUser() const { return "dorv"; }
  std::string authPassword() const { return "secret"; }
  std::string caFile() const;
  std::string logText() const;

  // Kills the broker (clients see the connection drop) / starts it again on the same ports.
  // Retained messages do not survive a stop (no persistence).
  void stop();
  void start();
  bool running() const { return fPid > 0; }

 private:
  void writeConfig();
  bool tryStart();  // false when a port turned out to be taken

  std::vector<std::string> fAlsoListenOn;
  std::string fExtraConfig;
  std::unique_ptr<TempDir> fDir;
  std::unique_ptr<ExitWatchdog> fWatchdog;
  int fPort = 0;
  int fAuthPort = 0;
  int fTlsPort = 0;
  pid_t fPid = -1;
};

}  // namespace dorv::test
