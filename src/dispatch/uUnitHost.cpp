/*
 * Hosts one extra request unit on a loop of its own. The constructor wires the broker client's
 * status, packet and publish events to the unit and has the reconnect timer call Connect, then
 * starts the loop's thread. Start, Drain, Retire and Stop post their work to that loop. When a
 * connection comes up, the timer is paused and the unit's chain is built; a failure or loss
 * restarts the timer. Stop waits for its work, and the destructor calls it before the thread and
 * the unit go.
 */
#include "dispatch/uUnitHost.h"

#include <exception>
#include <utility>

#include "dispatch/uPlatformServices.h"
#include "log/uRegisterLog.h"

namespace dorv {

TUnitHost::TUnitHost(int pIndex, const TDBConnection& pConn, const TSettings& pSettings,
                     TPlatformServices& pPlatform, std::string pFilterPrefix, std::string pClientId,
                     int pReconnectIntervalMs, TRequestUnit::TRole pRole,
                     std::function<void(bool pUp)> pOnStatus)
    : fIndex(pIndex),
      fReconnectIntervalMs(pReconnectIntervalMs),
      fRole(pRole),
      fOnStatus(std::move(pOnStatus)),
      fConn(pConn.params()) {
  ApplyBrokerSettings(fClient, pSettings.mqtt);
  fClient.ClientID = std::move(pClientId);
  if (fRole == TRequestUnit::TRole::Led) fClient.KeepAliveSeconds = kLedKeepAliveS;
  fReconnect = std::make_unique<TTimerThread>(
      true, pReconnectIntervalMs, [this](TTimerThread&) { Connect(); }, true, fLoop);
  // The unit borrows fClient, fConn, fLoop and *fReconnect, which are all members of this host;
  // the destructor resets the unit before any of them go.
  fUnit = std::make_unique<TRequestUnit>(fLoop, fClient, fConn, *fReconnect, pPlatform, fRole,
                                         std::move(pFilterPrefix));
  fUnit->ApplySettings(pSettings);
  fClient.OnConnectedStatusChanged = [this](TMqttClient&, bool pConnected,
                                            TTMSMQTTConnectionStatus pStatus) {
    StatusChanged(pConnected, pStatus);
  };
  fClient.OnPacketReceived = [this](TMqttClient&, const TMqttPacketInfo& pInfo) {
    fUnit->PacketReceived(pInfo);
  };
  fClient.OnPublishReceived = [this](TMqttClient&, int, const std::string& pTopic,
                                     const std::string& pPayload) {
    fUnit->PublishReceived(pTopic, pPayload);
  };
  fThread = std::make_unique<MainLoopThread>(fLoop);
}

TUnitHost::~TUnitHost() {
  Stop();
  // The loop's thread ends before the unit, so no posted work or timer tick reaches a destroyed
  // unit.
  fThread.reset();
  fUnit.reset();
}

void TUnitHost::Log(const std::string& pText, bool pError) const {
  const std::string who = fRole == TRequestUnit::TRole::Led
                              ? std::string("[conexão do líder] ")
                              : "[unidade " + std::to_string(fIndex + 1) + "] ";
  TRegisterLog::Log(TRequestUnit::kLogSender, "uMekRequisicoes: " + who + pText, pError);
}

void TUnitHost::Start() {
  fLoop.post([this] {
    fStopping = false;
    Connect();
  });
}

void TUnitHost::Connect() {
  // After Retire or Stop, a reconnect tick connects nothing; Start clears the flag on the loop
  // before it connects.
  if (fStopping) return;
  try {
    // The led connection keeps its session on the broker: its subscriptions,
    // and what a broker that queues keeps for it while it is away.
    fClient.Connect(fRole != TRequestUnit::TRole::Led);
  } catch (const std::exception& e) {
    Log(std::string("[Connect] ") + e.what(), true);
    fReconnect->RestartThread();
  }
}

void TUnitHost::StatusChanged(bool pConnected, TTMSMQTTConnectionStatus pStatus) {
  // Intermediate statuses change nothing; only an established connection or a final failure or
  // loss goes further.
  if (pStatus == csConnecting || pStatus == csReconnecting) return;
  if (pConnected && pStatus == csConnected) {
    fReconnect->PauseThread();
    Log("(MQTT) Conectado.", false);
    try {
      fUnit->Connected();
    } catch (const std::exception& e) {
      // The connection is dropped and the reconnect cycle brings it back with a fresh chain.
      Log(e.what(), true);
      fUnit->Disconnected();
      fClient.Disconnect();
      return;
    }
    if (fOnStatus) fOnStatus(true);
    return;
  }
  // Read before Disconnected releases the chain, so pOnStatus(false) is heard only when a chain
  // had been serving.
  const bool wasUp = fUnit->HasHandlerChain();
  fUnit->Disconnected();
  if (fOnStatus && wasUp) fOnStatus(false);
  // A stopping host neither logs the loss nor restarts the timer.
  if (fStopping) return;
  const std::string reason = fClient.LastError();
  Log(std::string("(MQTT) ") + ConnectionStatusName(pStatus) +
          (reason.empty() ? "" : ": " + reason) + "; nova tentativa em " +
          std::to_string(fReconnectIntervalMs) + " ms",
      true);
  fReconnect->RestartThread();
}

void TUnitHost::Drain(std::function<void()> pDone) {
  fLoop.post([this, done = std::move(pDone)]() mutable { fUnit->Drain(std::move(done)); });
}

void TUnitHost::Retire(std::function<void()> pDone) {
  fLoop.post([this, done = std::move(pDone)]() mutable {
    // A second Retire, or one after Stop, only runs pDone.
    if (fStopping) {
      done();
      return;
    }
    fStopping = true;
    fReconnect->FinishThreadExecution();
    // Cleared so that the Disconnect below does not come back through StatusChanged.
    fClient.OnConnectedStatusChanged = nullptr;
    // What the broker has sent already reached this connection only: a frozen
    // process that thaws finds the messages of its freeze in the socket.
    fClient.ReadWaiting();
    fUnit->Disconnected();
    fClient.Disconnect();
    fUnit->Drain(std::move(done));
  });
}

void TUnitHost::Stop() {
  // The fStopped check makes the destructor's call after an explicit Stop do nothing.
  fLoop.postAndWait([this] {
    if (fStopped) return;
    fStopped = true;
    fStopping = true;
    fReconnect->FinishThreadExecution();
    fUnit->Disconnected();
    fUnit->CancelApiCalls();
    fUnit->CloseDatabase();
    fClient.OnConnectedStatusChanged = nullptr;
    fClient.Disconnect();
  });
}

}  // namespace dorv
