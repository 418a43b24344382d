#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/uHandlerTable.h"
#include "dispatch/uLeaderElection.h"
#include "dispatch/uPlatformServices.h"
#include "dispatch/uRequestUnit.h"
#include "dispatch/uUnitHost.h"
#include "handler/uMQTTReqHandler.h"
#include "package/uBasePacoteMqtt.h"
#include "package/uDBConn.h"
#include "package/uMqttPublisher.h"
#include "settings/uFormData.h"

namespace dorv {

enum TStatusServico : int { ssIndefinido, ssServicoParado, ssConectando, ssConectado };

// The enumerator's name, e.g. "ssConectado".
const char* StatusServicoName(TStatusServico AStatus);

// The request service: reads the configuration, opens the database, connects
// to the broker and, on every connection, builds the handler chain, subscribes
// to its topics and routes every publish through it.
class TMekRequisicoes : public TBasePacoteMqtt {
 public:
  TMekRequisicoes();
  // A reconnect interval other than 5000 ms and the loop the module runs on.
  TMekRequisicoes(int pReconnectIntervalMs, MainLoop& pLoop);
  ~TMekRequisicoes() override;

  // Overridden operations, in their fixed order.
  void PreStartService(bool& continuar) override;
  // The base start; when the database could not be opened, the whole start is tried again
  // every reconnect interval until it passes or the service is stopped.
  void StartService() override;
  std::string Versao() override;
  bool Online() override;
  void ShowConfig() override;
  void StopService() override;
  std::string Descricao() override;

  void MqttClientConnectedStatusChanged(TMqttClient& ASender, bool AConnected,
                                        TTMSMQTTConnectionStatus AStatus) override;
  void MqttClientPublishReceived(TMqttClient& ASender, int APacketID, const std::string& ATopic,
                                 const std::string& APayload) override;
  void MqttClientPacketReceived(TMqttClient& ASender, const TMqttPacketInfo& APacketInfo) override;

  // Before a stop: in a shared process, every unit leaves its shared
  // subscriptions and answers what it already received; in a process alone the
  // unit lets the requests it already took end (TRequestUnit::Drain). pDone
  // then runs on the module's loop. Call on the module's loop.
  void DrainRequests(std::function<void()> pDone);

  TStatusServico StatusServico() const { return FStatusServico; }
  const std::string& ConfigFileName() const { return fConfigFile; }
  // What the last start read from conf.json (the defaults before any start).
  const TSettings& Settings() const { return fSettings; }
  const TApiKeys& ApiKeys() const { return fSettings.api.keys; }
  bool HasHandlerChain() const { return fUnit->HasHandlerChain(); }
  // Unit 0: the module's own client and Conn, its chain and reconnect timer.
  TRequestUnit& Unit() { return *fUnit; }
  // The units beside unit 0 (shared process), for reports and tests.
  size_t ExtraUnitCount() const { return fExtraUnits.size(); }
  // The led connection's loop while this process leads; on the module's loop.
  MainLoop* LedLoop() { return fLed ? &fLed->Loop() : nullptr; }
  TUnitHost& ExtraUnit(size_t pIndex) { return *fExtraUnits.at(pIndex); }
  // Whether this process holds the leadership (always, alone in its process).
  bool Leading() const;
  TPlatformServices& Platform() { return fPlatform; }
  // The running workers (null while stopped), for reports and tests.
  TThQ9Receiver* HeartBeatReceiver() const { return fPlatform.HeartBeatReceiver(); }
  THProcessarRegistrosErros* ErrorRecorder() const { return fPlatform.ErrorRecorder(); }
  // Check interval and timeout of the heartbeat receiver started next (tests
  // and demos; the service keeps 30 s and 180 s).
  void SetHeartBeatTiming(const TQ9ReceiverTiming& pTiming) {
    fPlatform.SetHeartBeatTiming(pTiming);
  }

  static constexpr const char* kStatusTopic = TRequestUnit::kStatusTopic;
  static constexpr const char* kIsAliveTopic = TRequestUnit::kIsAliveTopic;
  static constexpr const char* kResponseTopic = TRequestUnit::kResponseTopic;
  static constexpr const char* kLogSender = TRequestUnit::kLogSender;
  static constexpr int kMinDBVersion = 2;
  static constexpr int kMaxDBVersion = 10;
  // The check interval of the leader election (DORV_LEADER_CHECK_MS may change it).
  static constexpr int kLeaderCheckMs = 5000;
  // A shared process's stop ends within this, below systemd's TimeoutStopSec.
  static constexpr std::chrono::milliseconds kStopDeadline{20000};
  // A stopping leader serves the led duties until its successor takes over, this long at most.
  static constexpr std::chrono::milliseconds kHandoverTimeout{10000};

 private:
  // The settings' TLS refusals and warnings, logged; false when they refuse the start.
  bool TlsSettingsUsable() const;
  void DataModuleCreate(MainLoop& pLoop);
  void StartRequestHandling();
  void StartMQTTHandlers();
  void StopWorkers();
  // Serves the metrics page when the settings of this start ask for one.
  void StartMetrics();
  // A shared process: the recorder, the units beside unit 0 and the election.
  void StartScaleOut();
  void StopScaleOut();
  // On the election thread.
  void LeadershipChanged(bool pLeading);
  // On the loop: the led connection with the led duties, started when this
  // process leads, stopped when it no longer does.
  void StartLed();
  // The led duties stop at once; the led messages already received are still
  // handled (each reached this process only), then pRetired runs on this loop.
  void StopLed(std::function<void()> pRetired = nullptr);
  void LedRetired(TUnitHost* pHost);
  // On the loop: the led connection went (taken over by a successor, or lost).
  void LedLost();
  // A planned stop of a leader: frees the lock, then keeps the led connection
  // until a successor takes its session over (at most kHandoverTimeout, none
  // when nobody waits for the lock); pDone runs on the loop.
  void HandOver(std::function<void()> pDone);
  struct TLeaderNews;
  static TMekRequisicoes* ModuleOf(TLeaderNews& pNews);

  TDBConnection Conn;
  std::string fConfigFile;
  TSettings fSettings;
  // Declared after Conn, and the unit after the platform services, so that the
  // chain goes first and nothing it uses is gone before it.
  TPlatformServices fPlatform;
  std::unique_ptr<TRequestUnit> fUnit;
  MainLoop& fLoop;
  const int fReconnectIntervalMs;
  std::vector<std::unique_ptr<TUnitHost>> fExtraUnits;
  // Open while this process leads and its led connection is up: the receiver
  // judges silences and reports only then.
  std::shared_ptr<std::atomic<bool>> fReportGate = std::make_shared<std::atomic<bool>>(false);
  // Whether the first unit's connection, and the led connection, are up; and
  // whether the election says this process leads.
  std::atomic<bool> fUnitUp{false};
  std::atomic<bool> fLedUp{false};
  std::atomic<bool> fLeadingNow{false};
  // What the election's news reach on the loop: the module, until it stops the election.
  std::shared_ptr<TLeaderNews> fLeaderNews;
  std::unique_ptr<TLeaderElection> fElection;
  // The leader's led connection (loop only).
  std::unique_ptr<TUnitHost> fLed;
  // Led connections that lost the lead, finishing what they had received.
  struct TRetiring {
    std::unique_ptr<TUnitHost> host;
    std::function<void()> done;
  };
  std::vector<TRetiring> fRetiring;
  // A stop in progress (loop only): its deadline, and the handover waiting for a successor.
  MainLoop::TTimerId fStopDeadline = 0;
  MainLoop::TTimerId fHandoverTimer = 0;
  std::function<void()> fHandoverDone;
  std::atomic<TStatusServico> FStatusServico{ssIndefinido};
  // Set by a start whose database could not be reached (at the login, or at the version
  // check with the connection lost); its timer runs StartService again.
  bool fDatabaseFailedAtStart = false;
  std::unique_ptr<TTimerThread> fStartRetry;
};

}  // namespace dorv

// Creates a request service module; the caller owns it.
extern "C" dorv::TMekRequisicoes* Factory();
