#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dorv::test {

class TempDir;
class ExitWatchdog;

// A fresh mosquitto 2.0 broker per instance, bound to 127.0.0.1 only, on three free ports:
// - port():     plain MQTT, anonymous clients allowed;
// - authPort(): plain MQTT, password file with user "dorv" / password "secret", anonymous refused;
// - tlsPort():  MQTT over TLS, anonymous allowed; the server certificate names "localhost" and
//               127.0.0.1 and is signed by a throwaway CA (caFile()).
// - aclPort():      on request (Options::aclFile), as authPort() with an acl_file;
// - dynsecPort():   on request (Options::dynamicSecurity), guarded by the dynamic security plugin.
// Logs everything (log_type all) to a file readable through logText().
//
// The two ways mosquitto 2.0 controls access differ where subscriptions are concerned: an
// acl_file is applied to what a client publishes and to what the broker delivers, never to a
// SUBSCRIBE (a filter it denies is granted in the SUBACK, and nothing matching it arrives); the
// dynamic security plugin checks subscriptions too, and answers 0x80 for a filter its roles deny.
// A SIGHUP makes the broker read the acl_file again, not the plugin's state, which changes only
// through its commands (dynsec()).
class MosquittoServer {
 public:
  struct Options {
    // Addresses this host has already, such as a NetNamespace's hostAddress(), listened on with
    // port() and authPort() as 127.0.0.1 is; the certificate does not name them, so TLS stays on
    // 127.0.0.1.
    std::vector<std::string> alsoListenOn;
    // The text of the acl_file of aclPort() (mosquitto.conf(5)); empty: no such listener.
    std::string aclFile;
    // dynsecPort(), where authUser() is a client of the plugin with no role, and every access is
    // allowed until a role denies it.
    bool dynamicSecurity = false;
    // More lines of the broker's configuration, written among its general settings before the
    // listeners (e.g. "queue_qos0_messages true\n"); a broker that refuses them fails the start.
    std::string extraConfig;
    // certPort(): MQTT over TLS with the server certificate of tlsPort(), where a client must
    // show a certificate signed by this CA file (require_certificate); empty: no such listener.
    std::string clientCaFile;
  };

  MosquittoServer();  // starts and waits until every port accepts connections
  // Also listens on each of pAlsoListenOn; pExtraConfig as Options::extraConfig.
  explicit MosquittoServer(std::vector<std::string> pAlsoListenOn, std::string pExtraConfig = "");
  explicit MosquittoServer(Options pOptions);
  ~MosquittoServer();  // kills the broker and removes its folder
  MosquittoServer(const MosquittoServer&) = delete;
  MosquittoServer& operator=(const MosquittoServer&) = delete;

  int port() const { return fPort; }
  int authPort() const { return fAuthPort; }
  int tlsPort() const { return fTlsPort; }
  int aclPort() const { return fAclPort; }        // 0 when not asked for
  int dynsecPort() const { return fDynsecPort; }  // 0 when not asked for
  int certPort() const { return fCertPort; }      // 0 when not asked for
  std::string authUser() const { return "dorv"; }
  std::string authPassword() const { return "secret"; }
  std::string caFile() const;
  std::string logText() const;

  // Kills the broker (clients see the connection drop) / starts it again on the same ports.
  // Retained messages do not survive a stop (no persistence).
  void stop();
  void start();
  bool running() const { return fPid > 0; }

  // Replaces the text of aclPort()'s acl_file; the broker reads it at reload().
  void setAclFile(const std::string& pText);
  // SIGHUP: the broker reads its configuration, password and acl files again. Returns once it has
  // (the next client it serves is checked against them).
  void reload();
  // Runs one command of the dynamic security plugin, such as {"command": "addRoleACL", ...}, as
  // its administrator; throws with the plugin's answer when it fails.
  void dynsec(const nlohmann::json& pCommand);

 private:
  void writeConfig();
  bool tryStart();  // false when a port turned out to be taken
  void initDynamicSecurity();
  std::vector<int*> ports();

  Options fOptions;
  std::unique_ptr<TempDir> fDir;
  std::unique_ptr<ExitWatchdog> fWatchdog;
  int fPort = 0;
  int fAuthPort = 0;
  int fTlsPort = 0;
  int fAclPort = 0;
  int fDynsecPort = 0;
  int fCertPort = 0;
  pid_t fPid = -1;
};

}  // namespace dorv::test
