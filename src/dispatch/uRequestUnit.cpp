#include "dispatch/uRequestUnit.h"

#include <exception>
#include <utility>
#include <vector>

#include "common/uRegisterLog.h"
#include "dispatch/uPlatformServices.h"

namespace dorv {

TRequestUnit::TRequestUnit(MainLoop& pLoop, TMqttClient& pClient, TDBConnection& pConn,
                           TTimerThread& pReconnectTimer, TPlatformServices& pPlatform,
                           std::string pFilterPrefix)
    : fLoop(pLoop),
      fClient(pClient),
      fConn(pConn),
      fReconnectTimer(pReconnectTimer),
      fPlatform(pPlatform),
      fFilterPrefix(std::move(pFilterPrefix)),
      fHttp(pLoop, THttpCallLimits{kMaxApiCallsInFlight, kMaxApiCallsWaiting},
            [](uint64_t pDropped) {
              TRegisterLog::Log(kLogSender,
                                "uGetPulsesHandler: [TOTALPULSES] Fila de consultas à API cheia: " +
                                    std::to_string(pDropped) + " pedido(s) descartado(s)",
                                true);
            }) {}

void TRequestUnit::ApplySettings(const TSettings& pSettings) { fApi = pSettings.api; }

THandlerContext TRequestUnit::Context() {
  THandlerContext context;
  context.conn = &fConn;
  context.publisher = &fClient;
  context.http = &fHttp;
  context.heartbeats = fPlatform.HeartBeatReceiver();
  context.errorRecorder = fPlatform.ErrorRecorder();
  context.apiBaseUrl = fApi.ApiBaseUrl();
  context.apiKeys = fApi.keys;
  context.apiCaFile = fApi.caFile;
  return context;
}

void TRequestUnit::BuildChain() {
  try {
    BuildRequestChain(Context(), fFirstMQTTHandler, fFilterPrefix);
  } catch (const std::exception& e) {
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: [StartMQTTHandlers] ") + e.what(),
                      true);
  }
}

void TRequestUnit::Connected() {
  // The workers first: the chain feeds them. A connection that returns after a
  // loss keeps the workers already running.
  fPlatform.StartWorkers(fConn, fClient, fLoop);
  BuildChain();
  if (fFirstMQTTHandler) {
    const std::vector<std::string> filters = fFirstMQTTHandler->getTopicsArray();
    if (!filters.empty()) fClient.Subscribe(filters, std::vector<int>(filters.size(), 0));
  }
  fClient.Subscribe(kIsAliveTopic, 0);
}

void TRequestUnit::Disconnected() {
  fFirstMQTTHandler.reset();
  fPlatform.ConnectionLost();
}

void TRequestUnit::CancelApiCalls() { fHttp.cancelAll(); }

void TRequestUnit::PublishReceived(const std::string& ATopic, const std::string& APayload) {
  try {
    if (ATopic.empty() || ATopic == kStatusTopic) return;
    if (ATopic == kIsAliveTopic) {
      fClient.Publish(kResponseTopic, "ISALIVE|YES", 0, false);
      return;
    }
    if (fFirstMQTTHandler) fFirstMQTTHandler->handle(ATopic, APayload);
  } catch (const std::exception& e) {
    LogRequestError(e.what(), ATopic, APayload);
  }
}

}  // namespace dorv
