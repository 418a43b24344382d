#pragma once

#include <memory>
#include <string>
#include <vector>

#include "package/uBasePacote.h"
#include "package/uMqttClient.h"

namespace dorv {

// The package base for packages that live on an MQTT broker connection: it owns
// the client, connects, turns every connection status into a log line and a
// reconnect attempt 5 s later, and restarts the companion raw-data service when
// the broker is unreachable or the connection is lost.
//
// Threads: the client raises the outcome of a connection (connected, refused,
// unavailable, lost) and every publish on the main loop; Connect and Disconnect
// raise their own status on the calling thread. Hosts call StartService and
// StopService on the main loop, so that no status handling overlaps the handling
// of a publish.
class TBasePacoteMqtt : public TBasePacote {
 public:
  TBasePacoteMqtt();
  ~TBasePacoteMqtt() override;

  // Overridden operations, in their fixed order.
  void ConectarComServico() override;
  void DesconectarDoServico() override;
  bool StartServiceWithTimeout() override;
  bool Online() override;
  void StartService() override;
  void StopService() override;

  // Logs the change, returns the status text and performs the status's extra action.
  std::string GetStatusMessage(TTMSMQTTConnectionStatus AStatus);
  // Force-kills the companion raw-data service and starts it again, detached. A
  // command that cannot start or ends with a non-zero status is logged
  // ("Erro executando bat: ...") from the thread that waits for it, as long as
  // this package lives.
  virtual void ReiniciarServicoDadosBrutos();

  // The client's events; descendants extend them and call these first.
  virtual void MqttClientConnectedStatusChanged(TMqttClient& ASender, bool AConnected,
                                                TTMSMQTTConnectionStatus AStatus);
  virtual void MqttClientPacketReceived(TMqttClient& ASender, const TMqttPacketInfo& APacketInfo);
  virtual void MqttClientPublishReceived(TMqttClient& ASender, int APacketID,
                                         const std::string& ATopic, const std::string& APayload);

  TMqttClient& MqttClient() { return *fMqttClient; }

  // The commands that restart the companion raw-data service: the environment
  // variable DORV_RAWDATA_RESTART_CMD (one command, split on blanks, no shell)
  // when set, otherwise a systemctl kill with SIGKILL followed by a systemctl start.
  static std::vector<std::vector<std::string>> RawDataRestartCommands();

 protected:
  // A reconnect interval other than 5000 ms and the loop the package runs on.
  TBasePacoteMqtt(int pReconnectIntervalMs, MainLoop& pLoop);

  // Binds the client's connection-status event to this package (again).
  void AttachStatusHandler();
  // Unbinds it: a disconnection that follows causes no status handling.
  void DetachStatusHandler();
  // Unless the package was stopped, the next connect attempt follows one interval later.
  void RestartReconnectCycle();

 private:
  void BindClientEvents();

  // Lets the waiters of restart commands log only while the package lives. A
  // report being logged holds it, and the destructor waits for that line (the log
  // writer never waits for the loop, so this cannot deadlock on it).
  struct TRestartReports;

  std::unique_ptr<TMqttClient> fMqttClient;
  std::shared_ptr<TRestartReports> fRestartReports;
};

}  // namespace dorv
