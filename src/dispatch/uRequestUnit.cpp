#include "dispatch/uRequestUnit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <random>
#include <utility>
#include <vector>

#include "dispatch/uPlatformServices.h"
#include "log/uRegisterLog.h"
#include "metrics/uMetrics.h"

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
  if (fRetryTimer != 0) fLoop.cancelTimer(fRetryTimer);
  if (fProbeTimer != 0) fLoop.cancelTimer(fProbeTimer);
  if (fOrderedDropTimer != 0) fLoop.cancelTimer(fOrderedDropTimer);
  CountDown();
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
  // The recorder comes and goes with the lead on the main loop; only the chains
  // that record errors (alone, or led) read it, once it has started.
  if (fRole == TRole::Alone || fRole == TRole::Led)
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
  fSubscribing.clear();
  if (fDrained) return;  // a stop is under way: this unit stays out
  if (fRole == TRole::Alone) {
    // The workers first: the chain feeds them. A connection that returns after a
    // loss keeps the workers already running.
    fPlatform.StartWorkers(fConn, fClient, fLoop);
  } else if (fRole == TRole::First) {
    fPlatform.StartSharedReceiver(fConn, fLoop);
  }
  Subscribe();
  StartProbe();
}

void TRequestUnit::Subscribe() {
  BuildChain();
  const std::vector<std::string> filters = ChainFilters();
  // The broker kept the led connection's subscriptions with its session.
  const bool keep = fRole == TRole::Led && fSessionPresent;
  if (!filters.empty() && !keep)
    fSubscribing[fClient.Subscribe(filters, std::vector<int>(filters.size(), 0))] = filters;
  if (fRole != TRole::Led) {
    const std::string isAlive = fFilterPrefix + kIsAliveTopic;
    fSubscribing[fClient.Subscribe(isAlive, 0)] = {isAlive};
  }
  fSubscribed = true;
  // A unit that probes, or is out after a refusal, counts once the broker has shown it serves.
  if (!fOut && !Shared()) CountUp();
}

void TRequestUnit::Disconnected() {
  CountDown();
  fSubscribed = false;
  fSubscribing.clear();
  fFirstMQTTHandler.reset();
  if (fRetryTimer != 0) fLoop.cancelTimer(fRetryTimer);
  fRetryTimer = 0;
  if (fProbeTimer != 0) fLoop.cancelTimer(fProbeTimer);
  fProbeTimer = 0;
  fProbe.clear();
  fProbePacket = -1;
  if (First()) fPlatform.ConnectionLost();
}

void TRequestUnit::SubAckReceived(const TMqttPacketInfo& pInfo) {
  // Alone, or on the led connection, the SUBACK's codes are not looked at, as
  // before shared subscriptions: a unit in a group is what a refusal takes out.
  if (!Shared()) return;
  const auto it = fSubscribing.find(pInfo.PacketID);
  if (it == fSubscribing.end()) {
    if (pInfo.PacketID != fProbePacket || fProbe.empty()) return;
    if (!pInfo.GrantedQos.empty() && pInfo.GrantedQos[0] == 0x80) {
      TakeOut("a assinatura compartilhada de teste " + fFilterPrefix + fProbe);
      return;
    }
    // Granted: the probe goes out; it must come back through the shared filter.
    try {
      fClient.Publish(fProbe, "", 0, false);
    } catch (const std::exception&) {
      return;  // the connection is going: its next one probes again
    }
    fProbeTimer = fLoop.addTimer(kProbeTimeout, [this] {
      fProbeTimer = 0;
      TakeOut("a entrega pela assinatura compartilhada " + fFilterPrefix + fProbe +
              " (aceita, mas nada chegou em " + std::to_string(kProbeTimeout.count()) + " ms)");
    });
    return;
  }
  const std::vector<std::string> filters = std::move(it->second);
  fSubscribing.erase(it);
  std::string refused;
  for (size_t k = 0; k < filters.size() && k < pInfo.GrantedQos.size(); ++k)
    if (pInfo.GrantedQos[k] == 0x80) refused += (refused.empty() ? "" : ", ") + filters[k];
  if (!refused.empty()) {
    TakeOut(refused);
    return;
  }
  MaybeServing();
}

void TRequestUnit::MaybeServing() {
  if (!fSubscribed || !fSubscribing.empty() || !fProbe.empty()) return;
  CountUp();
  if (fOut) {
    fOut = false;
    fRetryAfter = kRefusedRetryFirst;
    TRegisterLog::Log(kLogSender, "uMekRequisicoes: o broker aceitou as assinaturas", false);
  }
}

void TRequestUnit::CountUp() {
  // The led connection serves no request.
  if (fCountedUp || fRole == TRole::Led) return;
  fCountedUp = true;
  metrics::UnitUp();
}

void TRequestUnit::CountDown() {
  if (!fCountedUp) return;
  fCountedUp = false;
  metrics::UnitDown();
}

void TRequestUnit::TakeOut(const std::string& pWhat) {
  if (!fSubscribed && fOut) return;
  if (fProbeTimer != 0) fLoop.cancelTimer(fProbeTimer);
  fProbeTimer = 0;
  fProbe.clear();
  // The shared filters granted are left: the broker must hand those messages to a unit that
  // can serve. The others (the heartbeats that keep this process's cache warm) stay, and so does
  // the chain that handles them.
  std::vector<std::string> granted;
  for (std::string& f : Filters())
    if (f.starts_with(fFilterPrefix)) granted.push_back(std::move(f));
  fSubscribing.clear();
  CountDown();
  fSubscribed = false;
  try {
    if (!granted.empty()) fClient.Unsubscribe(granted);
  } catch (const std::exception&) {
    // The connection is gone, and its subscriptions with it.
  }
  if (!fOut)
    TRegisterLog::Log(kLogSender,
                      "uMekRequisicoes: o broker recusou " + pWhat +
                          " (SUBACK 0x80, ou sem entrega): sem assinaturas compartilhadas "
                          "($share) esta unidade não atende; nova tentativa em " +
                          std::to_string(fRetryAfter.count() / 1000) + " s",
                      true);
  fOut = true;
  if (fRetryTimer != 0) fLoop.cancelTimer(fRetryTimer);
  fRetryTimer = fLoop.addTimer(fRetryAfter, [this] {
    fRetryTimer = 0;
    if (!fClient.IsConnected() || fDrained) return;
    try {
      Subscribe();
      StartProbe();
    } catch (const std::exception& e) {
      TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: ") + e.what(), true);
    }
  });
  fRetryAfter = std::min(fRetryAfter * 2, kRefusedRetryMax);
}

void TRequestUnit::StartProbe() {
  if (!Shared()) return;
  static const std::string token = [] {
    std::random_device random;
    return std::to_string(random()) + "-" + std::to_string(::getpid());
  }();
  // A topic of its own for each unit: the broker hands a shared message to one subscriber of the
  // group, and only this unit's filter names this topic.
  static std::atomic<unsigned> units{0};
  if (fProbeId == 0) fProbeId = ++units;
  fProbe = kProbeTopic + token + "-" + std::to_string(fProbeId);
  fProbePacket = fClient.Subscribe(fFilterPrefix + fProbe, 0);
}

void TRequestUnit::ProbeAnswered() {
  if (fProbeTimer != 0) fLoop.cancelTimer(fProbeTimer);
  fProbeTimer = 0;
  const std::string filter = fFilterPrefix + fProbe;
  fProbe.clear();
  fProbePacket = -1;
  try {
    fClient.Unsubscribe({filter});
  } catch (const std::exception&) {
  }
  MaybeServing();
}

std::vector<std::string> TRequestUnit::Filters() const {
  std::vector<std::string> filters = ChainFilters();
  if (fRole != TRole::Led) filters.push_back(fFilterPrefix + kIsAliveTopic);
  return filters;
}

void TRequestUnit::Drain(std::function<void()> pDone) {
  fDrainDone = std::move(pDone);
  fDrained = true;
  // A probe still on its way would take the unit out in the middle of the drain.
  if (fProbeTimer != 0) fLoop.cancelTimer(fProbeTimer);
  fProbeTimer = 0;
  fProbe.clear();
  if (fRetryTimer != 0) fLoop.cancelTimer(fRetryTimer);
  fRetryTimer = 0;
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
  if (pInfo.PacketType == TMqttPacketType::SubAck) SubAckReceived(pInfo);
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
  if (ATopic.starts_with(kProbeTopic)) {
    // Its own probe came back through the shared filter; anyone else's is no request.
    if (!fProbe.empty() && ATopic == fProbe) ProbeAnswered();
    return;
  }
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
