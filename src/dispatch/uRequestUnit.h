#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/uDropCounter.h"
#include "dispatch/uHandlerTable.h"
#include "handler/uMQTTReqHandler.h"
#include "log/uLogText.h"
#include "loop/uLoopHttpClient.h"
#include "loop/uMainLoop.h"
#include "loop/uTask.h"
#include "loop/uTimerThread.h"
#include "package/uDBConn.h"
#include "package/uDbPool.h"
#include "package/uMqttClient.h"
#include "settings/uFormData.h"

namespace dorv {

class TPlatformServices;

// One request unit: a loop, a broker connection, a database connection and the
// chain of handlers built on them, with the timer that brings the connection
// back and the prefix its shareable filters are subscribed with. Requests are
// read, handled and answered on the unit's loop, one at a time; that unit is
// what scales.
//
// The unit borrows its client, connection, loop and timer: the module drives
// unit 0 with its own client and Conn and its package's reconnect timer (the
// package base restarts it after each failure status and pauses it on a stop).
// Everything borrowed, and the platform services, must outlive the unit.
//
// The unit owns its loop's HTTP client, which outlives every chain: a call made
// by one chain may end after a reconnection and is still served then. At most
// kMaxApiCallsInFlight calls run at once and kMaxApiCallsWaiting wait their
// turn; beyond that the newest is dropped and one line a second at most says
// how many were.
//
// A unit alone in its process (no filter prefix) runs every duty: one chain of
// the whole table, subscribed as the filters stand. In a shared process (the
// prefix "$share/<group>/") every unit subscribes the shareable entries and the
// liveness topic with the prefix, so that the broker hands each such message to
// one unit of one process; the process's first unit also subscribes, as they
// stand, the heartbeats (which keep the process's heartbeat cache warm) and the
// leader's power-off reports. The led duties run on the leader's led
// connection, a unit of its own role: the led entries, subscribed on every
// connection unless the broker kept the session, no liveness topic.
//
// Threads: Connected, Drain, PacketReceived and PublishReceived run on the
// unit's loop (the client reports the connection and every packet there).
// Disconnected may come from the thread that ended the connection; the client
// never has it overlap the handling of a publish. CancelApiCalls and
// destruction run on the loop, or once no thread runs it.
class TRequestUnit {
 public:
  static constexpr const char* kStatusTopic = "/IoT/SRV/REQUISICOES";
  static constexpr const char* kIsAliveTopic = "/IoT/REQUISICOES/ISALIVE";
  static constexpr const char* kResponseTopic = "/IoT/REQUISICOES/RESPONSE";
  static constexpr const char* kLogSender = "TMekRequisicoes";
  static constexpr size_t kMaxApiCallsInFlight = 16;
  static constexpr size_t kMaxApiCallsWaiting = 1000;
  // Requests whose order matters (TTaskSequence) that may wait their turn: a
  // burst of app tokens or reports fits, each holding only its payload.
  static constexpr size_t kMaxOrderedWaiting = 10000;

  // How long a draining unit waits for the broker's UNSUBACK, then for the
  // API calls and database statements in flight to end (or the statements'
  // deadline, when that is longer).
  static constexpr std::chrono::milliseconds kDrainAckTimeout{5000};
  static constexpr std::chrono::milliseconds kDrainCallsTimeout{15000};

  // What a unit is in its process.
  enum class TRole {
    Alone,  // alone in its process: every duty
    First,  // the first unit of a shared process
    Other,  // another unit of a shared process
    Led,    // the leader's led connection
  };

  // pFilterPrefix: empty for a unit alone in its process, "$share/<group>/" in
  // a shared process. pFirst: the process's first unit.
  TRequestUnit(MainLoop& pLoop, TMqttClient& pClient, TDBConnection& pConn,
               TTimerThread& pReconnectTimer, TPlatformServices& pPlatform,
               std::string pFilterPrefix = "", bool pFirst = true);
  // A unit of the given role; pFilterPrefix as above (empty for Alone and Led).
  TRequestUnit(MainLoop& pLoop, TMqttClient& pClient, TDBConnection& pConn,
               TTimerThread& pReconnectTimer, TPlatformServices& pPlatform, TRole pRole,
               std::string pFilterPrefix);
  ~TRequestUnit();
  TRequestUnit(const TRequestUnit&) = delete;
  TRequestUnit& operator=(const TRequestUnit&) = delete;

  // Takes what the handlers are given from the settings of this start. The
  // database sessions of an earlier start are closed.
  void ApplySettings(const TSettings& pSettings);
  // Closes the unit's database sessions: what is still waiting or in flight
  // ends with an error line. The next connection opens them again.
  void CloseDatabase();

  // The broker connection is up. Alone in its process the unit starts the
  // platform's workers unless they run (each with a database connection of its
  // own, from this unit's settings; the receiver publishes through this unit's
  // client); the first unit of a shared process starts the receiver that keeps
  // the heartbeat cache. Then it builds the chain and subscribes in one
  // request, at QoS 0, to every filter of the chain (the last handler's first),
  // then to the liveness topic alone; the led connection subscribes its filters
  // only when the broker did not keep its session. A handler that cannot be
  // created is logged ("uMekRequisicoes: [StartMQTTHandlers] ") and the chain
  // built so far serves; a subscription that fails raises.
  void Connected();
  // Builds the chain only (the handlers of the table, linked in order).
  void BuildChain();
  // Any other status: releases the chain and (alone or first) tells the
  // platform's receiver, which measures no silence while it hears nothing.
  void Disconnected();
  // Before a stop: in a shared process (not the led connection) unsubscribes the
  // shared filters and waits for the broker's UNSUBACK (after which it sends
  // nothing more for them; at most kDrainAckTimeout). Then, in every mode, waits
  // for the API calls and the database statements in flight to end (at most
  // DrainCallsTimeout(); a statement ends by its deadline at the latest), then
  // calls pDone on the loop. Every request received before the UNSUBACK has been
  // handled by then. A unit not connected now stays out: its reconnect timer
  // stops, and a connection made anyway subscribes nothing.
  void Drain(std::function<void()> pDone);
  // The client's packet event: the CONNACK's session flag, the SUBACKs (a
  // refused filter takes the unit out) and the UNSUBACK a drain waits for.
  //
  // A broker that refuses a filter (0x80 in its SUBACK: mosquitto with an ACL
  // that denies it, or a broker without shared subscriptions) leaves the unit
  // unable to serve: the unit leaves the filters it was granted, releases its
  // chain, says so in one line naming the refusal, counts as down, and tries
  // the subscriptions again on the same connection after kRefusedRetryFirst,
  // twice as long after each refusal, up to kRefusedRetryMax. In a shared
  // process the first unit also checks, at every connection, that the broker
  // delivers through a shared filter (mosquitto 1.5 and older accept
  // "$share/..." as a plain filter that matches nothing): it publishes to a
  // probe topic of its own and takes itself out the same way when nothing comes
  // back within kProbeTimeout.
  void PacketReceived(const TMqttPacketInfo& pInfo);
  static constexpr std::chrono::milliseconds kRefusedRetryFirst{5000};
  static constexpr std::chrono::milliseconds kRefusedRetryMax{300000};
  static constexpr std::chrono::milliseconds kProbeTimeout{5000};
  static constexpr const char* kProbeTopic = "/IoT/REQUISICOES/PROBE/";
  // The service stops: the API calls in flight or waiting end unanswered.
  void CancelApiCalls();

  // A publish on the unit's connection: its own status topic and an empty topic
  // are ignored, the liveness request is answered with "ISALIVE|YES", anything
  // else goes through the chain. An error is logged with topic and payload
  // ("[MqttClientPublishReceived] ") and goes no further: the request gets no reply.
  void PublishReceived(const std::string& ATopic, const std::string& APayload);

  bool HasHandlerChain() const { return fFirstMQTTHandler != nullptr; }
  // What this unit's handlers are given.
  THandlerContext Context();

  MainLoop& Loop() { return fLoop; }
  TMqttClient& Client() { return fClient; }
  TDBConnection& Conn() { return fConn; }
  // The unit's database sessions on its loop (opened at the first connection).
  TDbPool* Db() { return fDb.get(); }
  TTimerThread& ReconnectTimer() { return fReconnectTimer; }
  const std::string& FilterPrefix() const { return fFilterPrefix; }
  bool Shared() const { return !fFilterPrefix.empty(); }
  bool First() const { return fRole == TRole::First || fRole == TRole::Alone; }
  TRole Role() const { return fRole; }
  // The filters the unit subscribes now (chains and liveness), for tests.
  std::vector<std::string> Filters() const;

 private:
  TChainPart ChainPart() const;
  std::vector<std::string> ChainFilters() const;
  void WaitForCalls(std::chrono::steady_clock::time_point pDeadline);
  void FinishDrain();
  // Opens the database sessions when they are not open.
  void OpenDatabase();
  bool Busy() const;
  std::chrono::milliseconds DrainCallsTimeout() const;
  void OrderedDropped();
  // Builds the chain and subscribes its filters and the liveness topic.
  void Subscribe();
  void SubAckReceived(const TMqttPacketInfo& pInfo);
  // The broker refused (pWhat): out until a retry is granted.
  void TakeOut(const std::string& pWhat);
  void StartProbe();
  void ProbeAnswered();
  // Counts the unit up once nothing it asked of the broker is pending and its probe, if it
  // sent one, came back; says so when that ends a refusal.
  void MaybeServing();
  void CountUp();
  void CountDown();

  MainLoop& fLoop;
  TMqttClient& fClient;
  TDBConnection& fConn;
  TTimerThread& fReconnectTimer;
  TPlatformServices& fPlatform;
  const std::string fFilterPrefix;
  const TRole fRole;
  TApiCfgFormData fApi;
  TDbLoopCfg fDbCfg;
  bool fSubscribed = false;      // Connected has subscribed the chain and liveness topic
  bool fCountedUp = false;       // counted in the units up: a request unit that serves
  bool fSessionPresent = false;  // the last CONNACK said the broker kept the session
  bool fDrained = false;         // drained for a stop: stays out
  // The filters of each SUBSCRIBE sent on this connection, by packet id.
  std::map<int, std::vector<std::string>> fSubscribing;
  bool fOut = false;  // taken out after a refusal, until a retry is granted
  std::chrono::milliseconds fRetryAfter = kRefusedRetryFirst;
  MainLoop::TTimerId fRetryTimer = 0;
  std::string fProbe;  // the probe topic while the probe is on its way
  int fProbePacket = -1;
  unsigned fProbeId = 0;  // this unit's part of its probe topic
  MainLoop::TTimerId fProbeTimer = 0;
  // A drain in progress: the UNSUBACK it waits for, its timer and what follows.
  int fDrainPacket = -1;
  MainLoop::TTimerId fDrainTimer = 0;
  std::function<void()> fDrainDone;
  // Declared before the chain, whose handlers use them, so that the chain goes
  // first; the ordered requests go before the sessions, so that closing the
  // sessions starts none of those still waiting.
  TLoopHttpClient fHttp;
  std::unique_ptr<TDbPool> fDb;
  std::unique_ptr<TTaskSequence> fOrdered;
  TDropCounter fOrderedDrops;
  MainLoop::TTimerId fOrderedDropTimer = 0;
  IMQTTReqHandlerPtr fFirstMQTTHandler;
};

}  // namespace dorv
