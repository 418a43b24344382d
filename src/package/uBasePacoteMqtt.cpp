/*
 * Runs a package over one owned MQTT client. StartService and the reconnect timer call
 * ConectarComServico, and the client's status events come back into
 * MqttClientConnectedStatusChanged. On success that handler pauses the timer and signals
 * FEventConnected. On failure it logs, restarts the timer for another attempt, and restarts the
 * companion raw-data service when the server is unavailable or the connection is lost.
 * FForcarParada is set by a stop and cleared by a start or a connect, and while it is set the
 * timer is not restarted; restart-command failures are reported through a shared flag that the
 * destructor closes.
 */
#include "package/uBasePacoteMqtt.h"

#include <cstdlib>
#include <mutex>

#include "base/uErrors.h"
#include "base/uProcess.h"
#include "log/uLogSink.h"
#include "log/uRegisterLog.h"

namespace dorv {

namespace {

constexpr const char* kRawDataService = "DorvDadosBrutosSvc.service";

}  // namespace

// Shared between the package and the waiters of detached restart commands; open turns false, under
// the lock, when the destructor runs.
struct TBasePacoteMqtt::TRestartReports {
  std::mutex lock;
  bool open = true;
};

TBasePacoteMqtt::TBasePacoteMqtt() : TBasePacoteMqtt(kReconnectIntervalMs, MainLoop::instance()) {}

TBasePacoteMqtt::TBasePacoteMqtt(int pReconnectIntervalMs, MainLoop& pLoop)
    : TBasePacote(pReconnectIntervalMs, pLoop),
      fMqttClient(std::make_unique<TMqttClient>(pLoop)),
      fRestartReports(std::make_shared<TRestartReports>()) {
  // Events are bound from construction on; the destructor unbinds them.
  BindClientEvents();
}

TBasePacoteMqtt::~TBasePacoteMqtt() {
  {
    // Taking the lock waits for a report being logged, and once the flag is closed no waiter logs
    // again.
    std::lock_guard guard(fRestartReports->lock);
    fRestartReports->open = false;
  }
  // No timer tick and no client event may reach this object once it is going away.
  FinishTimer();
  DetachStatusHandler();
  fMqttClient->OnPublishReceived = nullptr;
  fMqttClient->OnPacketReceived = nullptr;
}

void TBasePacoteMqtt::BindClientEvents() {
  AttachStatusHandler();
  fMqttClient->OnPacketReceived = [this](TMqttClient& ASender, const TMqttPacketInfo& APacketInfo) {
    MqttClientPacketReceived(ASender, APacketInfo);
  };
  fMqttClient->OnPublishReceived = [this](TMqttClient& ASender, int APacketID,
                                          const std::string& ATopic, const std::string& APayload) {
    MqttClientPublishReceived(ASender, APacketID, ATopic, APayload);
  };
}

void TBasePacoteMqtt::AttachStatusHandler() {
  fMqttClient->OnConnectedStatusChanged = [this](TMqttClient& ASender, bool AConnected,
                                                 TTMSMQTTConnectionStatus AStatus) {
    MqttClientConnectedStatusChanged(ASender, AConnected, AStatus);
  };
}

void TBasePacoteMqtt::DetachStatusHandler() { fMqttClient->OnConnectedStatusChanged = nullptr; }

void TBasePacoteMqtt::RestartReconnectCycle() {
  // After an explicit stop the timer stays paused, so no further attempt follows.
  if (!FForcarParada) FTimer->RestartThread();
}

void TBasePacoteMqtt::StartService() {
  FForcarParada = false;
  // The timer is paused here; a failure status restarts it later.
  FTimer->PauseThread();
  // A stop detached the handler, and rebinding it lets the outcome of this connect be handled.
  AttachStatusHandler();
  // Already connected: neither PreStartService nor the connect runs.
  if (fMqttClient->IsConnected()) return;
  bool continuar = false;
  PreStartService(continuar);
  // A descendant's PreStartService can veto the connect by leaving continuar false.
  if (continuar) ConectarComServico();
}

void TBasePacoteMqtt::ConectarComServico() {
  FForcarParada = false;
  FTimer->PauseThread();
  try {
    if (!fMqttClient->IsConnected()) fMqttClient->Connect(true);
  } catch (const std::exception& e) {
    TRegisterLog::Log(ClassName(), std::string("[ConectarComServico] ") + e.what(), true);
    // No status follows a request that raised (an unreadable CA file, an invalid will
    // topic): handle it as the failed attempt it is, so that the retry cycle goes on until
    // the cause is fixed.
    // Raised through the client's event: a stopped package has detached from it.
    fMqttClient->OnConnectedStatusChanged(*fMqttClient, false, csNotConnected);
  }
}

void TBasePacoteMqtt::StopService() {
  // The stop is marked first, so neither RestartReconnectCycle nor the status handler restarts the
  // timer afterwards.
  FForcarParada = true;
  FTimer->PauseThread();
  DesconectarDoServico();
}

void TBasePacoteMqtt::DesconectarDoServico() {
  FForcarParada = true;
  FTimer->PauseThread();
  // A connection still being attempted is ended too, so that a stop leaves no
  // attempt behind whose outcome would arrive later.
  DetachStatusHandler();
  fMqttClient->Disconnect();
}

bool TBasePacoteMqtt::StartServiceWithTimeout() {
  // A live connection is ended first, so the wait below sees the signal of a fresh connection.
  if (fMqttClient->IsConnected()) DesconectarDoServico();
  StartService();
  // True when csConnected arrives within FAguardarConexao ms (3000 by default); this wait consumes
  // the auto-reset event.
  return FEventConnected.WaitFor(std::chrono::milliseconds(FAguardarConexao));
}

bool TBasePacoteMqtt::Online() { return fMqttClient->IsConnected(); }

std::string TBasePacoteMqtt::GetStatusMessage(TTMSMQTTConnectionStatus AStatus) {
  TRegisterLog::Log(ClassName(), "[GetStatusMessage] mudança de status:", false);
  switch (AStatus) {
    case csNotConnected:
      return "(MQTT) Não conectado.";
    case csConnectionRejected_InvalidProtocolVersion:
      return "(MQTT) Conexão rejeitada: Versão de protocolo inválida.";
    case csConnectionRejected_InvalidIdentifier:
      return "(MQTT) Conexão rejeitada: Identificação inválida.";
    case csConnectionRejected_ServerUnavailable: {
      TRegisterLog::Log(ClassName(),
                        "[GetStatusMessage] (MQTT) Conexão rejeitada: Servidor indisponível...",
                        true);
      // The client's last error gives the cause, and it is logged only when it is not empty.
      const std::string reason = fMqttClient->LastError();
      if (!reason.empty()) TRegisterLog::Log(ClassName(), "[GetStatusMessage] " + reason, true);
      ReiniciarServicoDadosBrutos();
      // The empty text reaches the caller's log line; the specific lines were already logged
      // above.
      return "";
    }
    case csConnectionRejected_InvalidCredentials:
      return "(MQTT) Conexão rejeitada: Credenciais inválidas.";
    case csConnectionRejected_ClientNotAuthorized:
      return "(MQTT) Conexão rejeitada: Cliente não autorizado.";
    case csConnectionLost:
      TRegisterLog::Log(ClassName(), "[GetStatusMessage] (MQTT) Conexão perdida, reniciando...",
                        true);
      ReiniciarServicoDadosBrutos();
      return "";
    case csConnecting:
      return "(MQTT) Conectando...";
    case csReconnecting:
      return "(MQTT) Reconectando...";
    case csConnected:
      return "(MQTT) Conectado.";
  }
  return "";
}

std::vector<std::vector<std::string>> TBasePacoteMqtt::RawDataRestartCommands() {
  const char* custom = std::getenv("DORV_RAWDATA_RESTART_CMD");
  // A non-empty variable replaces both default commands with a single command.
  if (custom && *custom) return {SplitCommandLine(custom)};
  return {{"systemctl", "kill", "--signal=SIGKILL", kRawDataService},
          {"systemctl", "start", kRawDataService}};
}

void TBasePacoteMqtt::ReiniciarServicoDadosBrutos() {
  // The commands run detached; their outcome is known only later, on the thread
  // that waits for them, which may outlive this package.
  auto onFailure = [reports = fRestartReports](const std::string& pError) {
    // The lambda holds the shared record rather than this, so the lock and the flag are still
    // there when the waiter runs after the package is gone.
    std::lock_guard guard(reports->lock);
    if (reports->open) TRegisterLog::Log("Erro executando bat: " + pError, clBlack);
  };
  try {
    RunDetachedSequence(RawDataRestartCommands(), onFailure);
  } catch (const std::exception& e) {
    TRegisterLog::Log(std::string("Erro executando bat: ") + e.what(), clBlack);
  }
}

void TBasePacoteMqtt::MqttClientConnectedStatusChanged(TMqttClient& /*ASender*/,
                                                       bool /*AConnected*/,
                                                       TTMSMQTTConnectionStatus AStatus) {
  // Any status other than connecting, reconnecting or connected is a refused or lost connection:
  // it is logged as an error, and unless the package was stopped, another attempt follows one
  // interval later.
  if (AStatus != csConnecting && AStatus != csReconnecting && AStatus != csConnected) {
    const std::string message = GetStatusMessage(AStatus);
    TRegisterLog::Log(ClassName(), message, true);
    if (!FForcarParada) FTimer->RestartThread();
    if (FOnStateChanged) FOnStateChanged(*this);
    if (FOnStateChangedInternal) FOnStateChangedInternal(*this);
    return;
  }
  // An attempt in progress or a live connection: no reconnect ticks while it lasts.
  FTimer->PauseThread();
  if (FOnStateChanged) FOnStateChanged(*this);
  if (FOnStateChangedInternal) FOnStateChangedInternal(*this);
  TRegisterLog::Log(ClassName(), GetStatusMessage(AStatus), false);
  if (AStatus == csConnected) {
    PosStartService();
    // Signalled after PosStartService, so a waiter on FEventConnected wakes only once that work is
    // done.
    FEventConnected.SetEvent();
  }
}

void TBasePacoteMqtt::MqttClientPacketReceived(TMqttClient& /*ASender*/,
                                               const TMqttPacketInfo& /*APacketInfo*/) {}

void TBasePacoteMqtt::MqttClientPublishReceived(TMqttClient& /*ASender*/, int /*APacketID*/,
                                                const std::string& /*ATopic*/,
                                                const std::string& /*APayload*/) {}

}  // namespace dorv
