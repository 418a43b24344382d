#include "dispatch/uRequestUnit.h"

#include <exception>
#include <utility>
#include <vector>

#include "common/uRegisterLog.h"
#include "dispatch/uPlatformServices.h"

namespace dorv {

TRequestUnit::TRequestUnit(MainLoop& pLoop, TMqttClient& pClient, TDBConnection& pConn,
                           TTimerThread& pReconnectTimer, TPlatformServices& pPlatform,
                           std::string pFilterPrefix, bool pFirst)
    : fLoop(pLoop),
      fClient(pClient),
      fConn(pConn),
      fReconnectTimer(pReconnectTimer),
      fPlatform(pPlatform),
      fFilterPrefix(std::move(pFilterPrefix)),
      fFirst(pFirst),
      fHttp(pLoop, THttpCallLimits{kMaxApiCallsInFlight, kMaxApiCallsWaiting},
            [](uint64_t pDropped) {
              TRegisterLog::Log(kLogSender,
                                "uGetPulsesHandler: [TOTALPULSES] Fila de consultas à API cheia: " +
                                    std::to_string(pDropped) + " pedido(s) descartado(s)",
                                true);
            }) {}

TRequestUnit::~TRequestUnit() {
  if (fDrainTimer != 0) fLoop.cancelTimer(fDrainTimer);
}

void TRequestUnit::ApplySettings(const TSettings& pSettings) { fApi = pSettings.api; }

THandlerContext TRequestUnit::Context() {
  THandlerContext context;
  context.conn = &fConn;
  context.publisher = &fClient;
  context.http = &fHttp;
  // Only the first unit's loop touches the receiver, which comes and goes with the leadership.
  if (fFirst) context.heartbeats = fPlatform.HeartBeatReceiver();
  context.errorRecorder = fPlatform.ErrorRecorder();
  context.apiBaseUrl = fApi.ApiBaseUrl();
  context.apiKeys = fApi.keys;
  context.apiCaFile = fApi.caFile;
  return context;
}

void TRequestUnit::BuildChain() {
  try {
    BuildRequestChain(Context(), fFirstMQTTHandler, fFilterPrefix, RequestHandlerTable(),
                      Shared() ? TChainPart::Shareable : TChainPart::All);
  } catch (const std::exception& e) {
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: [StartMQTTHandlers] ") + e.what(),
                      true);
  }
}

void TRequestUnit::Connected() {
  if (!Shared()) {
    // The workers first: the chain feeds them. A connection that returns after a
    // loss keeps the workers already running.
    fPlatform.StartWorkers(fConn, fClient, fLoop);
  } else if (fFirst) {
    fPlatform.StartRecorder(fConn, fLoop);
  }
  BuildChain();
  if (fFirstMQTTHandler) {
    const std::vector<std::string> filters = fFirstMQTTHandler->getTopicsArray();
    if (!filters.empty()) fClient.Subscribe(filters, std::vector<int>(filters.size(), 0));
  }
  fClient.Subscribe(fFilterPrefix + kIsAliveTopic, 0);
  if (Shared() && fFirst && fLeading) StartLedChain();
}

void TRequestUnit::Disconnected() {
  fFirstMQTTHandler.reset();
  fLedChain.reset();
  if (fFirst) fPlatform.ConnectionLost();
}

void TRequestUnit::SetLeading(bool pLeading) {
  if (!Shared() || !fFirst || pLeading == fLeading) return;
  fLeading = pLeading;
  if (!pLeading) {
    StopLedChain();
  } else if (fClient.IsConnected() && fFirstMQTTHandler) {
    try {
      StartLedChain();
    } catch (const std::exception& e) {
      // The connection broke meanwhile: its return builds the led chain again.
      TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: ") + e.what(), true);
      fLedChain.reset();
    }
  }
}

void TRequestUnit::StartLedChain() {
  // The receiver first: the heartbeat handler of the led chain feeds it.
  fPlatform.StartReceiver(fConn, fClient, fLoop);
  try {
    BuildRequestChain(Context(), fLedChain, "", RequestHandlerTable(), TChainPart::Led);
  } catch (const std::exception& e) {
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: [StartMQTTHandlers] ") + e.what(),
                      true);
  }
  if (fLedChain) {
    const std::vector<std::string> filters = fLedChain->getTopicsArray();
    if (!filters.empty()) fClient.Subscribe(filters, std::vector<int>(filters.size(), 0));
  }
}

void TRequestUnit::StopLedChain() {
  if (fLedChain) {
    const std::vector<std::string> filters = fLedChain->getTopicsArray();
    fLedChain.reset();
    if (!filters.empty() && fClient.IsConnected()) {
      try {
        fClient.Unsubscribe(filters);
      } catch (const std::exception&) {
        // The connection is gone, and the subscriptions with it.
      }
    }
  }
  fPlatform.StopReceiver();
}

std::vector<std::string> TRequestUnit::Filters() const {
  std::vector<std::string> filters;
  for (const auto* chain : {&fFirstMQTTHandler, &fLedChain}) {
    if (!*chain) continue;
    for (std::string& f : (*chain)->getTopicsArray()) filters.push_back(std::move(f));
  }
  filters.push_back(fFilterPrefix + kIsAliveTopic);
  return filters;
}

void TRequestUnit::Drain(std::function<void()> pDone) {
  fDrainDone = std::move(pDone);
  if (!Shared() || !fClient.IsConnected() || !fFirstMQTTHandler) {
    FinishDrain();
    return;
  }
  std::vector<std::string> filters = fFirstMQTTHandler->getTopicsArray();
  filters.push_back(fFilterPrefix + kIsAliveTopic);
  try {
    fDrainPacket = fClient.Unsubscribe(filters);
  } catch (const std::exception& e) {
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: [Drain] ") + e.what(), true);
    FinishDrain();
    return;
  }
  fDrainTimer = fLoop.addTimer(kDrainAckTimeout, [this] {
    fDrainTimer = 0;
    fDrainPacket = -1;
    TRegisterLog::Log(kLogSender,
                      "uMekRequisicoes: [Drain] sem resposta do broker ao UNSUBSCRIBE em " +
                          std::to_string(kDrainAckTimeout.count()) + " ms",
                      true);
    WaitForCalls(std::chrono::steady_clock::now() + kDrainCallsTimeout);
  });
}

void TRequestUnit::PacketReceived(const TMqttPacketInfo& pInfo) {
  if (pInfo.PacketType != TMqttPacketType::UnsubAck || pInfo.PacketID != fDrainPacket) return;
  fDrainPacket = -1;
  if (fDrainTimer != 0) fLoop.cancelTimer(fDrainTimer);
  fDrainTimer = 0;
  WaitForCalls(std::chrono::steady_clock::now() + kDrainCallsTimeout);
}

void TRequestUnit::WaitForCalls(std::chrono::steady_clock::time_point pDeadline) {
  if (fHttp.inFlight() + fHttp.waiting() == 0 || std::chrono::steady_clock::now() >= pDeadline) {
    FinishDrain();
    return;
  }
  fDrainTimer = fLoop.addTimer(std::chrono::milliseconds(20), [this, pDeadline] {
    fDrainTimer = 0;
    WaitForCalls(pDeadline);
  });
}

void TRequestUnit::FinishDrain() {
  if (auto done = std::exchange(fDrainDone, nullptr)) done();
}

void TRequestUnit::CancelApiCalls() { fHttp.cancelAll(); }

void TRequestUnit::PublishReceived(const std::string& ATopic, const std::string& APayload) {
  try {
    if (ATopic.empty() || ATopic == kStatusTopic) return;
    if (ATopic == kIsAliveTopic) {
      fClient.Publish(kResponseTopic, "ISALIVE|YES", 0, false);
      return;
    }
    if (fLedChain && fLedChain->handle(ATopic, APayload)) return;
    if (fFirstMQTTHandler) fFirstMQTTHandler->handle(ATopic, APayload);
  } catch (const std::exception& e) {
    LogRequestError(e.what(), ATopic, APayload);
  }
}

}  // namespace dorv
