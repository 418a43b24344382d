#include "dispatch/uRequestUnit.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "common/uMetrics.h"
#include "common/uRegisterLog.h"
#include "dispatch/uPlatformServices.h"

namespace dorv {

namespace {

TRequestUnit::TRole RoleOf(const std::string& pFilterPrefix, bool pFirst) {
  if (pFilterPrefix.empty()) return TRequestUnit::TRole::Alone;
  return pFirst ? TRequestUnit::TRole::First : TRequestUnit::TRole::Other;
}

}  // namespace

TRequestUnit::TRequestUnit(MainLoop& pLoop, TMqttClient& pClient, TDBConnection& pConn,
                           TTimerThread& pReconnectTimer, TPlatformServices& pPlatform,
                           std::string pFilterPrefix, bool pFirst)
    : TRequestUnit(pLoop, pClient, pConn, pReconnectTimer, pPlatform, RoleOf(pFilterPrefix, pFirst),
                   pFilterPrefix) {}

TRequestUnit::TRequestUnit(MainLoop& pLoop, TMqttClient& pClient, TDBConnection& pConn,
                           TTimerThread& pReconnectTimer, TPlatformServices& pPlatform, TRole pRole,
                           std::string pFilterPrefix)
    : fLoop(pLoop),
      fClient(pClient),
      fConn(pConn),
      fReconnectTimer(pReconnectTimer),
      fPlatform(pPlatform),
      fFilterPrefix(std::move(pFilterPrefix)),
      fRole(pRole),
      fHttp(pLoop, THttpCallLimits{kMaxApiCallsInFlight, kMaxApiCallsWaiting},
            [](uint64_t pDropped) {
              TRegisterLog::Log(kLogSender,
                                "uGetPulsesHandler: [TOTALPULSES] Fila de consultas à API cheia: " +
                                    std::to_string(pDropped) + " pedido(s) descartado(s)",
                                true);
            }) {}

TRequestUnit::~TRequestUnit() {
  if (fDrainTimer != 0) fLoop.cancelTimer(fDrainTimer);
  if (fOrderedDropTimer != 0) fLoop.cancelTimer(fOrderedDropTimer);
  if (fSubscribed) metrics::UnitDown();
  fFirstMQTTHandler.reset();
  // The sessions belong to the loop: closed there while it runs, here once it has quit.
  if (fDb && !fLoop.postAndWait([this] { CloseDatabase(); })) CloseDatabase();
}

void TRequestUnit::ApplySettings(const TSettings& pSettings) {
  fApi = pSettings.api;
  fDbCfg = pSettings.databaseLoop;
  CloseDatabase();
}

void TRequestUnit::OpenDatabase() {
  if (fDb) return;
  TDbSettings settings;
  settings.connections = fDbCfg.connections;
  settings.pipelineDepth = fDbCfg.pipelineDepth;
  settings.queryTimeout = std::chrono::milliseconds(fDbCfg.queryTimeoutMs);
  fDb = std::make_unique<TDbPool>(fLoop, fConn.params(), settings);
  fOrdered = std::make_unique<TTaskSequence>(kMaxOrderedWaiting, [this] { OrderedDropped(); });
  fDb->Start();
}

void TRequestUnit::OrderedDropped() {
  fOrderedDrops.Dropped();
  if (const uint64_t n = fOrderedDrops.TakeDue()) {
    TRegisterLog::Log(kLogSender,
                      "uMekRequisicoes: Fila de mensagens ordenadas cheia: " + std::to_string(n) +
                          " mensagem(ns) descartada(s)",
                      true);
  }
  // What the line held back is told a second later, even when nothing more is dropped.
  if (fOrderedDropTimer == 0 && fOrderedDrops.Pending() > 0) {
    fOrderedDropTimer = fLoop.addTimer(std::chrono::milliseconds(1100), [this] {
      fOrderedDropTimer = 0;
      if (const uint64_t n = fOrderedDrops.TakeDue())
        TRegisterLog::Log(kLogSender,
                          "uMekRequisicoes: Fila de mensagens ordenadas cheia: " +
                              std::to_string(n) + " mensagem(ns) descartada(s)",
                          true);
    });
  }
}

void TRequestUnit::CloseDatabase() {
  // The requests still waiting their turn never start; those in flight end now.
  if (fOrdered && fOrdered->Waiting() > 0)
    TRegisterLog::Log(kLogSender,
                      "uMekRequisicoes: " + std::to_string(fOrdered->Waiting()) +
                          " mensagem(ns) ordenada(s) não tratada(s): o serviço parou antes",
                      true);
  fOrdered.reset();
  fDb.reset();
}

std::chrono::milliseconds TRequestUnit::DrainCallsTimeout() const {
  return std::max(kDrainCallsTimeout, std::chrono::milliseconds(fDbCfg.queryTimeoutMs));
}

bool TRequestUnit::Busy() const {
  return fHttp.inFlight() + fHttp.waiting() > 0 || (fDb && !fDb->Idle()) ||
         (fOrdered && fOrdered->Pending() > 0);
}

THandlerContext TRequestUnit::Context() {
  OpenDatabase();
  THandlerContext context;
  context.conn = &fConn;
  context.db = fDb.get();
  context.ordered = fOrdered.get();
  context.publisher = &fClient;
  context.http = &fHttp;
  // Only the first unit's loop touches the receiver.
  if (First()) context.heartbeats = fPlatform.HeartBeatReceiver();
  context.errorRecorder = fPlatform.ErrorRecorder();
  context.apiBaseUrl = fApi.ApiBaseUrl();
  context.apiKeys = fApi.keys;
  context.apiCaFile = fApi.caFile;
  return context;
}

TChainPart TRequestUnit::ChainPart() const {
  switch (fRole) {
    case TRole::Alone:
      return TChainPart::All;
    case TRole::First:
      return TChainPart::First;
    case TRole::Other:
      return TChainPart::Shareable;
    case TRole::Led:
      return TChainPart::Led;
  }
  return TChainPart::Shareable;
}

void TRequestUnit::BuildChain() {
  try {
    BuildRequestChain(Context(), fFirstMQTTHandler, fFilterPrefix, RequestHandlerTable(),
                      ChainPart());
  } catch (const std::exception& e) {
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: [StartMQTTHandlers] ") + e.what(),
                      true);
  }
}

std::vector<std::string> TRequestUnit::ChainFilters() const {
  return fFirstMQTTHandler ? fFirstMQTTHandler->getTopicsArray() : std::vector<std::string>();
}

void TRequestUnit::Connected() {
  fSubscribed = false;
  if (fDrained) return;  // a stop is under way: this unit stays out
  if (fRole == TRole::Alone) {
    // The workers first: the chain feeds them. A connection that returns after a
    // loss keeps the workers already running.
    fPlatform.StartWorkers(fConn, fClient, fLoop);
  } else if (fRole == TRole::First) {
    fPlatform.StartSharedReceiver(fConn, fLoop);
  }
  BuildChain();
  const std::vector<std::string> filters = ChainFilters();
  // The broker kept the led connection's subscriptions with its session.
  const bool keep = fRole == TRole::Led && fSessionPresent;
  if (!filters.empty() && !keep) fClient.Subscribe(filters, std::vector<int>(filters.size(), 0));
  if (fRole != TRole::Led) fClient.Subscribe(fFilterPrefix + kIsAliveTopic, 0);
  fSubscribed = true;
  metrics::UnitUp();
}

void TRequestUnit::Disconnected() {
  if (fSubscribed) metrics::UnitDown();
  fSubscribed = false;
  fFirstMQTTHandler.reset();
  if (First()) fPlatform.ConnectionLost();
}

std::vector<std::string> TRequestUnit::Filters() const {
  std::vector<std::string> filters = ChainFilters();
  if (fRole != TRole::Led) filters.push_back(fFilterPrefix + kIsAliveTopic);
  return filters;
}

void TRequestUnit::Drain(std::function<void()> pDone) {
  fDrainDone = std::move(pDone);
  fDrained = true;
  if (!fClient.IsConnected() || !fSubscribed) {
    // Not connected now: no reconnection brings it back before the stop.
    fReconnectTimer.PauseThread();
  }
  if (!Shared() || !fClient.IsConnected() || !fSubscribed) {
    WaitForCalls(std::chrono::steady_clock::now() + DrainCallsTimeout());
    return;
  }
  // The shared filters only: the led ones stay until the connection ends.
  std::vector<std::string> filters;
  for (std::string& f : Filters())
    if (f.starts_with(fFilterPrefix)) filters.push_back(std::move(f));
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
    WaitForCalls(std::chrono::steady_clock::now() + DrainCallsTimeout());
  });
}

void TRequestUnit::PacketReceived(const TMqttPacketInfo& pInfo) {
  if (pInfo.PacketType == TMqttPacketType::ConnAck) fSessionPresent = pInfo.SessionPresent;
  if (pInfo.PacketType != TMqttPacketType::UnsubAck || pInfo.PacketID != fDrainPacket) return;
  fDrainPacket = -1;
  if (fDrainTimer != 0) fLoop.cancelTimer(fDrainTimer);
  fDrainTimer = 0;
  WaitForCalls(std::chrono::steady_clock::now() + DrainCallsTimeout());
}

void TRequestUnit::WaitForCalls(std::chrono::steady_clock::time_point pDeadline) {
  if (!Busy() || std::chrono::steady_clock::now() >= pDeadline) {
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
  if (ATopic.empty() || ATopic == kStatusTopic) return;
  // Counted by kind and outcome: answered when the handling published something
  // on this loop, unless a handler answers later (the pulse totals).
  metrics::RequestReceived(metrics::RequestKindOfTopic(ATopic));
  try {
    if (ATopic == kIsAliveTopic) {
      fClient.Publish(kResponseTopic, "ISALIVE|YES", 0, false);
    } else if (fFirstMQTTHandler) {
      fFirstMQTTHandler->handle(ATopic, APayload);
    }
  } catch (const std::exception& e) {
    metrics::RequestHandled(true);
    LogRequestError(e.what(), ATopic, APayload);
    return;
  }
  metrics::RequestHandled(false);
}

}  // namespace dorv
