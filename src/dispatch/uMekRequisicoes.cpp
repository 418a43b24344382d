#include "dispatch/uMekRequisicoes.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>

#include "base/uErrors.h"
#include "base/uHomeDir.h"
#include "log/uRegisterLog.h"
#include "metrics/uMetrics.h"
#include "package/uDBVersionControl.h"

namespace dorv {

const char* StatusServicoName(TStatusServico AStatus) {
  switch (AStatus) {
    case ssIndefinido:
      return "ssIndefinido";
    case ssServicoParado:
      return "ssServicoParado";
    case ssConectando:
      return "ssConectando";
    case ssConectado:
      return "ssConectado";
  }
  return "";
}

TMekRequisicoes::TMekRequisicoes() : TMekRequisicoes(kReconnectIntervalMs, MainLoop::instance()) {}

TMekRequisicoes::TMekRequisicoes(int pReconnectIntervalMs, MainLoop& pLoop)
    : TBasePacoteMqtt(pReconnectIntervalMs, pLoop),
      fLoop(pLoop),
      fReconnectIntervalMs(pReconnectIntervalMs) {
  DataModuleCreate(pLoop);
  // A database still booting, or remote and restarting, must not leave the service dead.
  fStartRetry = std::make_unique<TTimerThread>(
      true, pReconnectIntervalMs, [this](TTimerThread&) { StartService(); }, true, pLoop);
}

// conf.json is not read here: every start reads it once (PreStartService).
void TMekRequisicoes::DataModuleCreate(MainLoop& pLoop) {
  MqttClient().LastWillTopic = kStatusTopic;
  fConfigFile = ConfigFilePath().string();
  fUnit = std::make_unique<TRequestUnit>(pLoop, MqttClient(), Conn, *FTimer, fPlatform);
}

TMekRequisicoes::~TMekRequisicoes() {
  fStartRetry->FinishThreadExecution();
  FinishTimer();
  try {
    StopService();
  } catch (...) {
  }
  fUnit->Disconnected();
}

struct TMekRequisicoes::TLeaderNews {
  std::mutex lock;
  TMekRequisicoes* module = nullptr;  // null once the election is stopped
};

TMekRequisicoes* TMekRequisicoes::ModuleOf(TLeaderNews& pNews) {
  std::lock_guard<std::mutex> guard(pNews.lock);
  return pNews.module;
}

namespace {

// Eight hex digits drawn once per process: two processes with the same host
// name and pid (containers, where every service runs as pid 1) still get
// different client ids.
const std::string& ProcessToken() {
  static const std::string token = [] {
    std::random_device random;
    char text[9] = {};
    std::snprintf(text, sizeof text, "%08x", random());
    return std::string(text);
  }();
  return token;
}

// The client id of unit pIndex in a shared process: derived from the configured
// one, with the host and the process, so that two processes with the same
// settings never take each other's connections; empty (made up for every
// connection) when none is configured.
std::string UnitClientId(const std::string& pConfigured, size_t pIndex) {
  if (pConfigured.empty()) return {};
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return pConfigured + "-" + host + "-" + std::to_string(::getpid()) + "-" + ProcessToken() + "-" +
         std::to_string(pIndex + 1);
}

// The led connection's id: one for the whole platform, so that the broker
// hands the session to whichever process leads and closes the connection of
// the one before.
std::string LedClientId(const TMQTTCfgFormData& pMqtt) {
  return (pMqtt.clientID.empty() ? pMqtt.ShareGroup() : pMqtt.clientID) + "-leader";
}

int LeaderCheckMs() {
  const char* text = std::getenv("DORV_LEADER_CHECK_MS");
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : TMekRequisicoes::kLeaderCheckMs;
}

}  // namespace

void TMekRequisicoes::StartService() {
  fStartRetry->PauseThread();
  fDatabaseFailedAtStart = false;
  TBasePacoteMqtt::StartService();
  if (fDatabaseFailedAtStart) fStartRetry->RestartThread();
}

void TMekRequisicoes::StartScaleOut() {
  const TMQTTCfgFormData& mqtt = fSettings.mqtt;
  for (int i = 1; i < mqtt.requestConnections; ++i) {
    fExtraUnits.push_back(std::make_unique<TUnitHost>(
        i, Conn, fSettings, fPlatform, fUnit->FilterPrefix(),
        UnitClientId(mqtt.clientID, static_cast<size_t>(i)), fReconnectIntervalMs));
  }
  for (auto& unit : fExtraUnits) unit->Start();

  TLeaderElectionSettings election;
  election.db = Conn.params();
  if (!fSettings.leader.server.empty()) election.db.server = fSettings.leader.server;
  if (fSettings.leader.port > 0) election.db.port = fSettings.leader.port;
  election.checkInterval = std::chrono::milliseconds(LeaderCheckMs());
  election.checkTimeout = std::min(election.checkInterval, std::chrono::milliseconds(2000));
  election.idleSessionTimeout =
      std::max(std::chrono::milliseconds(15000), election.checkInterval * 3);
  election.retryInterval = election.checkInterval;
  fLeaderNews = std::make_shared<TLeaderNews>();
  fLeaderNews->module = this;
  fLeadingNow = false;
  fLedUp = false;
  metrics::SetLeading(false);
  // The first round runs on the election's own thread: the units subscribe the
  // shared filters meanwhile, and the led duties wait for the lock.
  fElection = std::make_unique<TLeaderElection>(
      election,
      [this] {
        // A follower may lead while its first connection is up; a leader while
        // its led connection is.
        return fLeadingNow ? fLedUp.load() : fUnitUp.load();
      },
      [this](bool pLeading) { LeadershipChanged(pLeading); },
      [](const std::string& pLine) { TRegisterLog::Log(kLogSender, pLine, false); });
}

void TMekRequisicoes::LeadershipChanged(bool pLeading) {
  // A loss closes the gate at once, so that no report leaves from here on,
  // before the led duties are stopped on the loop. A gain opens it only when
  // the led connection is up, fenced from any predecessor by the broker.
  if (!pLeading) fReportGate->store(false);
  fLeadingNow = pLeading;
  metrics::SetLeading(pLeading);
  fLoop.post([news = fLeaderNews, pLeading] {
    // The module changes news->module on this loop only: no lock is needed here,
    // and none may be held while the led connection is waited for.
    TMekRequisicoes* module = ModuleOf(*news);
    if (!module) return;
    if (pLeading)
      module->StartLed();
    else
      module->StopLed();
  });
}

void TMekRequisicoes::StartLed() {
  if (fLed) return;
  // The led chain feeds the recorder: it runs before the connection does.
  fPlatform.StartRecorder(Conn, fLoop);
  fLed = std::make_unique<TUnitHost>(
      0, Conn, fSettings, fPlatform, std::string(), LedClientId(fSettings.mqtt),
      fReconnectIntervalMs, TRequestUnit::TRole::Led, [this, news = fLeaderNews](bool pUp) {
        // On the led connection's loop.
        fLedUp = pUp;
        if (!pUp) {
          // Taken over by a new leader, or lost: the duties stop now, and the
          // election looks at once whether this process still holds the lock.
          fReportGate->store(false);
          std::lock_guard<std::mutex> guard(news->lock);
          if (!news->module) return;
          if (fElection) fElection->CheckNow();
          fLoop.post([news] {
            if (TMekRequisicoes* module = ModuleOf(*news)) module->LedLost();
          });
          return;
        }
        fReportGate->store(fLeadingNow.load());
      });
  fPlatform.AttachReports(fLed->Loop(), fLed->Client());
  fLed->Start();
}

void TMekRequisicoes::StopLed(std::function<void()> pRetired) {
  fReportGate->store(false);
  fLedUp = false;
  if (!fLed) {
    if (pRetired) pRetired();
    return;
  }
  fPlatform.DetachReports();
  // The broker handed every message the connection received to this process
  // alone, a successor has none of them: they are handled to their end first.
  // A clean end then: the broker keeps the session for the next leader.
  TUnitHost* host = fLed.get();
  fRetiring.push_back({std::move(fLed), std::move(pRetired)});
  host->Retire([news = fLeaderNews, host, &loop = fLoop] {
    // On the retiring connection's loop.
    loop.post([news, host] {
      if (TMekRequisicoes* module = ModuleOf(*news)) module->LedRetired(host);
    });
  });
}

void TMekRequisicoes::LedRetired(TUnitHost* pHost) {
  const auto it = std::find_if(fRetiring.begin(), fRetiring.end(),
                               [pHost](const TRetiring& r) { return r.host.get() == pHost; });
  if (it == fRetiring.end()) return;
  TRetiring retired = std::move(*it);
  fRetiring.erase(it);
  retired.host->Stop();
  retired.host.reset();
  if (!fLed && fRetiring.empty()) fPlatform.StopRecorder();
  if (retired.done) retired.done();
}

void TMekRequisicoes::LedLost() {
  // A planned handover waits for exactly this: the successor took the session.
  if (auto done = std::exchange(fHandoverDone, nullptr)) done();
}

bool TMekRequisicoes::Leading() const {
  if (!fSettings.mqtt.Shared()) return FStatusServico == ssConectado;
  return fElection && fElection->Leading();
}

void TMekRequisicoes::StopScaleOut() {
  // No news reaches the module any more; then the election goes: its session
  // closes, which frees the lock for another process.
  if (fLeaderNews) {
    std::lock_guard<std::mutex> guard(fLeaderNews->lock);
    fLeaderNews->module = nullptr;
  }
  fElection.reset();
  fLeaderNews.reset();
  if (fStopDeadline != 0) fLoop.cancelTimer(fStopDeadline);
  fStopDeadline = 0;
  if (fHandoverTimer != 0) fLoop.cancelTimer(fHandoverTimer);
  fHandoverTimer = 0;
  fHandoverDone = nullptr;
  fReportGate->store(false);
  fLedUp = false;
  if (fLed) fPlatform.DetachReports();
  // The stop's own deadline has passed, or nothing is left to finish: what a
  // led connection still holds is dropped, with its line.
  for (auto& retiring : fRetiring) retiring.host->Stop();
  fRetiring.clear();
  if (fLed) fLed->Stop();
  fLed.reset();
  fPlatform.StopRecorder();
  fLeadingNow = false;
  for (auto& unit : fExtraUnits) unit->Stop();
  fExtraUnits.clear();
}

void TMekRequisicoes::DrainRequests(std::function<void()> pDone) {
  // Alone in its process the unit keeps its subscriptions and only lets the
  // requests already taken end.
  if (!fUnit->Shared()) {
    fUnit->Drain(std::move(pDone));
    return;
  }
  struct TCount {
    size_t left;
    std::function<void()> done;
  };
  auto count = std::make_shared<TCount>();
  count->left = 2 + fExtraUnits.size();
  count->done = [this, done = std::move(pDone)] {
    if (fStopDeadline != 0) fLoop.cancelTimer(fStopDeadline);
    fStopDeadline = 0;
    done();
  };
  // Every step reports on this loop; the stop's own deadline ends whatever is left.
  auto oneDone = [count] {
    if (count->left == 0) return;
    if (--count->left == 0) std::exchange(count->done, nullptr)();
  };
  fStopDeadline = fLoop.addTimer(kStopDeadline, [this, count] {
    fStopDeadline = 0;
    TRegisterLog::Log(kLogSender,
                      "uMekRequisicoes: [Parada] prazo de " +
                          std::to_string(kStopDeadline.count() / 1000) +
                          " s esgotado; o serviço para assim mesmo",
                      true);
    count->left = 0;
    if (auto done = std::exchange(count->done, nullptr)) done();
  });
  auto unitDrained = [oneDone, &loop = fLoop] { loop.post(oneDone); };
  fUnit->Drain(unitDrained);
  for (auto& unit : fExtraUnits) unit->Drain(unitDrained);
  HandOver(oneDone);
}

void TMekRequisicoes::HandOver(std::function<void()> pDone) {
  if (!fElection) {
    pDone();
    return;
  }
  // The lock goes first, the led connection last: a successor waiting for the
  // lock takes it at once and connects, the broker hands it the session, and
  // this process goes on handling the led messages until that moment, so that
  // none is lost or handled twice. No report leaves from here on.
  fReportGate->store(false);
  fElection->Release([news = fLeaderNews, pDone, &loop = fLoop](int pWaiters) {
    // On the election thread.
    if (!ModuleOf(*news)) return;
    loop.post([news, pWaiters, pDone] {
      TMekRequisicoes* module = ModuleOf(*news);
      if (!module) return;
      if (!module->fLed || !module->fLedUp || pWaiters == 0) {
        module->StopLed(pDone);
        return;
      }
      module->fHandoverDone = [module, pDone] {
        if (module->fHandoverTimer != 0) module->fLoop.cancelTimer(module->fHandoverTimer);
        module->fHandoverTimer = 0;
        module->StopLed(pDone);
      };
      module->fHandoverTimer = module->fLoop.addTimer(kHandoverTimeout, [module] {
        module->fHandoverTimer = 0;
        TRegisterLog::Log(kLogSender,
                          "uMekRequisicoes: [Liderança] nenhum sucessor assumiu a sessão em " +
                              std::to_string(kHandoverTimeout.count() / 1000) + " s",
                          true);
        if (auto done = std::exchange(module->fHandoverDone, nullptr)) done();
      });
    });
  });
}

bool TMekRequisicoes::TlsSettingsUsable() const {
  const auto log = [](const std::string& pText) {
    TRegisterLog::Log(kLogSender, "uMekRequisicoes: [PreStartService] " + pText, true);
  };
  const std::vector<std::string> problems = SettingsProblems(fSettings);
  for (const std::string& problem : problems) log(problem);
  if (!problems.empty()) return false;
  const TMQTTCfgFormData& mqtt = fSettings.mqtt;
  // Only the file's name and mode are told, never what it holds.
  if (const auto encrypted = EncryptedBrokerKeyProblem(mqtt)) {
    log(*encrypted);
    return false;
  }
  if (!mqtt.useSSL || mqtt.keyFile.empty()) return true;
  if (const std::optional<unsigned> mode = LooseKeyFileMode(mqtt.keyFile)) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", *mode);
    log("AVISO: mqtt.key_file \"" + mqtt.keyFile + "\" tem o modo " + octal +
        ": o grupo ou outros podem lê-lo; deixe-o 0600");
  }
  return true;
}

void TMekRequisicoes::PreStartService(bool& continuar) {
  continuar = false;
  if (!std::filesystem::exists(fConfigFile)) {
    TRegisterLog::Log(kLogSender,
                      "uMekRequisicoes: [PreStartService] Nenhum arquivo de configuração "
                      "encontrado. Gere um pelo TorniqRC.",
                      false);
    return;
  }
  LoadSettings(fConfigFile, fSettings);
  StartMetrics();
  if (!fSettings.mqtt.requestConnectionsUnread.empty()) {
    TRegisterLog::Log(kLogSender,
                      "uMekRequisicoes: [PreStartService] request_connections inválido (" +
                          fSettings.mqtt.requestConnectionsUnread + "): usando " +
                          std::to_string(fSettings.mqtt.requestConnections),
                      true);
  }
  if (!fSettings.mqtt.ShareGroupValid()) {
    TRegisterLog::Log(kLogSender,
                      "uMekRequisicoes: [PreStartService] share_group inválido (não pode conter "
                      "'/', '+' ou '#'): \"" +
                          fSettings.mqtt.shareGroup + "\"",
                      true);
    return;
  }
  if (!TlsSettingsUsable()) return;
  // The unit's prefix follows the settings of this start; no chain exists while stopped.
  const std::string prefix =
      fSettings.mqtt.Shared() ? "$share/" + fSettings.mqtt.ShareGroup() + "/" : std::string();
  if (prefix != fUnit->FilterPrefix())
    fUnit = std::make_unique<TRequestUnit>(fLoop, MqttClient(), Conn, *FTimer, fPlatform, prefix);
  fPlatform.SetReportGate(fSettings.mqtt.Shared() ? fReportGate : nullptr);
  fUnit->ApplySettings(fSettings);
  for (const std::string& unread : fSettings.databaseLoop.unread)
    TRegisterLog::Log(kLogSender, "uMekRequisicoes: [PreStartService] database." + unread, true);
  try {
    const TDBCfgFormData& db = fSettings.database;
    Conn.clearParams();
    Conn.addParam("DriverName=PG");
    Conn.addParam("DriverID=PG");
    Conn.addParam("Server=" + db.server);
    Conn.addParam("Port=" + std::to_string(db.port));
    Conn.addParam("User_Name=" + db.username);
    Conn.addParam("Password=" + db.password);
    Conn.addParam("Database=" + db.database);
    Conn.addParam(std::string("PreparedStatements=") + (db.preparedStatements ? "true" : "false"));
    Conn.addParam("SSLMode=" + db.sslMode);
    Conn.addParam("SSLRootCert=" + db.caFile);
    Conn.addParam("SSLCert=" + db.certFile);
    Conn.addParam("SSLKey=" + db.keyFile);
    if (Conn.connected()) Conn.close();
    // The start runs on the main loop, which the watchdog watches: its login and
    // version check wait 5 s at most each, a database that takes longer is tried
    // again 5 s later.
    Conn.setBounds(5, std::chrono::milliseconds(5000));
    Conn.open();

    TDBVersion version;
    if (VerificarVersaoBanco(Conn, kMinDBVersion, kMaxDBVersion, version)) {
      const TMQTTCfgFormData& mqtt = fSettings.mqtt;
      TMqttClient& client = MqttClient();
      ApplyBrokerSettings(client, mqtt);
      client.ClientID = mqtt.Shared() ? UnitClientId(mqtt.clientID, 0) : std::string();
      TRegisterLog::Log(kLogSender,
                        "uMekRequisicoes: Mqtt configured to " + client.BrokerHostName + ":" +
                            std::to_string(client.BrokerPort) +
                            (client.UseSSL ? " (using SSL)" : ""),
                        false);
      FStatusServico = ssConectado;
      continuar = true;
      // Alone in its process, the process runs every duty; shared, the election says.
      if (!mqtt.Shared()) metrics::SetLeading(true);
      // The units beside this one and the election, before this unit connects,
      // so that it subscribes knowing whether its process leads.
      if (mqtt.Shared() && !fElection) StartScaleOut();
    } else {
      TRegisterLog::Log(kLogSender, version.err, false);
      // Behind a pooler a database that is down still takes the login, and the start fails
      // here, at its first query, with the connection gone: retried like a refused login. A
      // version out of range, on a connection that stays up, is not retried.
      if (!Conn.connected()) fDatabaseFailedAtStart = true;
      Conn.close();
    }
  } catch (const std::exception& e) {
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: [PreStartService] ") + e.what(),
                      true);
    FStatusServico = ssServicoParado;
    continuar = false;
    fDatabaseFailedAtStart = true;
  }
}

// The version the build was made with (the project version in CMakeLists.txt).
std::string TMekRequisicoes::Versao() { return DORV_VERSION; }

bool TMekRequisicoes::Online() { return MqttClient().IsConnected(); }

// The settings are edited in the control panel; there is no dialog to show here.
void TMekRequisicoes::ShowConfig() {}

std::string TMekRequisicoes::Descricao() {
  static const char* const kTopics[] = {
      "/IoT/+/Q9DATAHORA",  "/IoT/+/GETCONSOLIDADO",      "/IoT/+/GETRESUMO",
      "/IoT/+/GETPROGRAMA", "/IoT/+/GETALARME",           "/IoT/+/ERRO",
      "/IoT/SRV/UPDATE",    "/IoT/+/VERSAOEQUIP",         "/IoT/+/MODELO",
      "/IoT/TOKEN",         "/IoT/SRV/RESUMOCONSOLIDADO", "/IoT/SRV/DADOSBRUTOS",
      "/IoT/+/INFOv2",      "/IoT/+/LAST_VALUES/GET"};
  std::string text =
      "Serviço para fazer a ponte em tempo real entre o Web Torniq e o Torniq App,\r\n"
      "tambem é responsavel por responder as requisições feitas pelo app\r\n"
      "Os Tópicos que serão monitorados são:";
  for (const char* topic : kTopics) text += std::string("\r\n    ") + topic;
  return text;
}

void TMekRequisicoes::MqttClientConnectedStatusChanged(TMqttClient& ASender, bool AConnected,
                                                       TTMSMQTTConnectionStatus AStatus) {
  // A process whose first connection is down may not lead: the led duties need it.
  fUnitUp = AConnected;
  TBasePacoteMqtt::MqttClientConnectedStatusChanged(ASender, AConnected, AStatus);
  if (AConnected)
    StartRequestHandling();
  else
    fUnit->Disconnected();
}

void TMekRequisicoes::StartRequestHandling() {
  try {
    // The unit starts the platform's workers before it builds the chain that
    // feeds them; a connection that returns after a loss keeps the workers
    // already running.
    fUnit->Connected();
  } catch (const std::exception& e) {
    // Not a stop: the connection is dropped (a SUBSCRIBE refused because it broke right after
    // CONNACK, say) and the reconnect cycle brings it back with a fresh chain.
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: ") + e.what(), true);
    fUnit->Disconnected();
    MqttClient().Disconnect();
    RestartReconnectCycle();
  }
}

void TMekRequisicoes::StartMQTTHandlers() { fUnit->BuildChain(); }

void TMekRequisicoes::MqttClientPacketReceived(TMqttClient& ASender,
                                               const TMqttPacketInfo& APacketInfo) {
  TBasePacoteMqtt::MqttClientPacketReceived(ASender, APacketInfo);
  fUnit->PacketReceived(APacketInfo);
}

void TMekRequisicoes::MqttClientPublishReceived(TMqttClient& ASender, int APacketID,
                                                const std::string& ATopic,
                                                const std::string& APayload) {
  TBasePacoteMqtt::MqttClientPublishReceived(ASender, APacketID, ATopic, APayload);
  fUnit->PublishReceived(ATopic, APayload);
}

void TMekRequisicoes::StopWorkers() {
  // The chain feeds the workers and keeps pointers to them: it goes first, and
  // the API calls it made end unanswered. Then each worker is terminated and waited for before it
  // is freed, and the module stops listening to connection statuses until its next start.
  fUnit->Disconnected();
  fUnit->CancelApiCalls();
  fUnit->CloseDatabase();
  fPlatform.StopWorkers();
  DetachStatusHandler();
}

void TMekRequisicoes::StopService() {
  fStartRetry->PauseThread();
  StopScaleOut();
  StopWorkers();
  if (Conn.connected()) Conn.close();
  FStatusServico = ssServicoParado;
  metrics::SetLeading(false);
  TBasePacoteMqtt::StopService();
  metrics::Stop();
}

void TMekRequisicoes::StartMetrics() {
  const TMetricsCfg& cfg = fSettings.metrics;
  if (!cfg.Enabled()) {
    metrics::Stop();
    return;
  }
  try {
    if (!metrics::Start(cfg.address, cfg.port, Versao())) return;
    const std::string host =
        cfg.address.find(':') == std::string::npos ? cfg.address : "[" + cfg.address + "]";
    TRegisterLog::Log(
        kLogSender,
        "uMekRequisicoes: Métricas em http://" + host + ":" + std::to_string(cfg.port) + "/metrics",
        false);
  } catch (const std::exception& e) {
    // The service runs on without its page.
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: [Metrics] ") + e.what(), true);
  }
}

}  // namespace dorv

// Ownership passes to the caller across the C boundary.
dorv::TMekRequisicoes* Factory() { return std::make_unique<dorv::TMekRequisicoes>().release(); }
