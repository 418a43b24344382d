#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uEvent.h"
#include "base/uThread.h"
#include "events/Q9HeartBeatList.h"
#include "events/Q9Interpreter.h"

namespace dorv {

class TDBConnection;
class MainLoop;
class IMqttPublisher;

// How often the receiver looks for silent devices, and how long a silence
// makes a device powered off.
struct TQ9ReceiverTiming {
  std::chrono::milliseconds HeartBeatCheckInterval{30000};
  int64_t HeartBeatTimeout = 180;  // seconds
};

// The timing the service runs with: the defaults, with the check interval
// taken from pCheckMs (milliseconds, 1 to 86400000) and the timeout from
// pTimeoutS (seconds, 1 to 86400) when given as such a whole number. A missing
// or other value keeps the default. Tests and demos shorten both through the
// environment (DORV_HEARTBEAT_CHECK_MS, DORV_HEARTBEAT_TIMEOUT_S).
TQ9ReceiverTiming HeartBeatTimingFrom(const char* pCheckMs, const char* pTimeoutS);
TQ9ReceiverTiming HeartBeatTimingFromEnvironment();

// Where the receiver's messages go (errors of a pass).
using TWorkerLogProc = std::function<void(const std::string& pMessage)>;

// The server's local wall clock as Unix seconds (the unit of TQ9Cache::srvTS).
using TServerClock = std::function<int64_t()>;
int64_t ServerNowSeconds();

// One message of a power-off report.
struct TOutMessage {
  std::string topic;
  std::string payload;
};

// How the receiver's power-off reports reach the broker. A report is sent as
// one unit: right before its first message, pStillDue is asked whether the
// report is still wanted, and then its messages are handed to a live
// connection one after the other. pDone receives how many were accepted for
// sending, and why the rest were not: 0 when nothing went out (no connection,
// no longer due, the sender gone), all of them unless the connection broke
// between two of them. pDone is called exactly once, from any thread.
class IPowerOffSender {
 public:
  using TDone = std::function<void(size_t pAccepted, const std::string& pError)>;
  virtual ~IPowerOffSender() = default;
  virtual void Send(std::vector<TOutMessage> pMessages, std::function<bool()> pStillDue,
                    TDone pDone) = 0;
};

// Sends on pLoop through pPublisher, whose Publish on the loop thread writes at
// once or raises. pLoop and pPublisher must outlive the sender; a report still
// queued on the loop when the sender goes sends nothing.
std::unique_ptr<IPowerOffSender> SendThroughLoop(MainLoop& pLoop, IMqttPublisher& pPublisher);

// The heartbeat receiver: owns the cache of last heartbeats and, on a thread
// of its own, passes over it every check interval. A device silent for the
// timeout or longer is declared powered off once per silence: a synthetic
// state change on "/IoT/<serial>/RESUMO", then "-1" on ".../Q9" and "99|-1" on
// ".../DADOSPLUS" (QoS 0, not retained), sent as one unit.
//
// Silence is measured only while the broker connection is up, since no
// heartbeat can be heard without it: ConnectionLost stops the reports, and
// ConnectionRestored starts every device's silence clock again from that
// moment. A device is marked reported once its summary was accepted on a live
// connection; a report of which nothing went out is tried again at a later
// pass. The summary is never sent twice: when the connection breaks after it,
// the messages that did not go out are sent at the next passes, while the
// device stays silent.
//
// A pass holds the cache lock only to pick the silent devices and, later, to
// mark one reported; the queries and publishes run outside it, so a heartbeat
// handled on the request loop never waits for the database. A query that fails
// is logged and ends the pass; the device it failed on stays unreported.
//
// The receiver queries on a database connection of its own, used only by its
// thread.
//
// Terminate (from TThread) wakes a waiting loop at once and gives up waiting
// for the outcome of a report in flight; it does not wait for the thread.
class TThQ9Receiver final : public TThread {
 public:
  static constexpr const char* kLogSender = "TMekRequisicoes";
  static constexpr const char* kPreviousStateSql =
      "select valor, datahora from resumodetalhes where sensor_id = :sensor and tagmtconnectid "
      "= '99' and alterouestado = 1 order by datahora desc limit 1";

  // Starts the thread at once, with the connection taken as up. pClock
  // defaults to ServerNowSeconds; pLog to a direct write to the service's log
  // file (an owner that waits for the receiver on the main loop passes one
  // that does not wait for that loop).
  // pJudge, when given, says whether this process judges silences now: while
  // it is false the passes look at nothing (a follower of a shared platform
  // keeps the cache warm and leaves the reports to the leader).
  TThQ9Receiver(std::unique_ptr<TDBConnection> pDbConn, std::unique_ptr<IPowerOffSender> pSender,
                TQ9ReceiverTiming pTiming = {}, TServerClock pClock = {}, TWorkerLogProc pLog = {},
                std::shared_ptr<const std::atomic<bool>> pJudge = {});
  TThQ9Receiver(const TThQ9Receiver&) = delete;
  TThQ9Receiver& operator=(const TThQ9Receiver&) = delete;
  // Terminates and waits for the thread.
  ~TThQ9Receiver() override;

  // Records a heartbeat (called by the heartbeat handler).
  void update(const std::string& pSerial, const std::string& pValue, int64_t pRemoteTS);

  // Another process (the leader) reported the device powered off: it counts
  // as reported here too, until it is heard again.
  void ReportedElsewhere(const std::string& pSerial);

  // The broker connection the reports go through was lost: no pass reports
  // anything until it is restored.
  void ConnectionLost();
  // The connection is back: every device heard before is taken as heard now.
  void ConnectionRestored();

  // For reports and tests: a copy of one entry, the passes finished so far and
  // how long the last pass held the cache lock to pick the silent devices.
  std::optional<TQ9Cache> Entry(const std::string& pSerial) const;
  uint64_t PassCount() const { return fPasses.load(); }
  std::chrono::nanoseconds LastPassLockTime() const {
    return std::chrono::nanoseconds(fLastPassNs.load());
  }

 private:
  struct TSilent {
    std::string serial;
    TQ9Cache entry;
  };
  struct TOutcome;

  void Execute() override;
  // Wakes the waiting loop and abandons the outcome being waited for.
  void TerminatedSet() override;
  void CheckHeartBeat();
  std::vector<TSilent> SilentDevices();
  // Sends one device's report; false when the pass cannot go on.
  bool Report(const TSilent& pDevice);
  // Sends what an earlier report left unsent; false when the pass cannot go on.
  bool SendRest(const std::string& pSerial, std::vector<TOutMessage>& pRest);
  // Hands pMessages to the sender and waits for the outcome; none when the
  // receiver terminates meanwhile.
  std::optional<std::pair<size_t, std::string>> Send(std::vector<TOutMessage> pMessages,
                                                     std::function<bool()> pStillDue);
  // Still silent since the pass picked it: no heartbeat and no new connection since.
  bool StillDue(const TSilent& pDevice) const;
  // Still reported powered off by this receiver, on a live connection.
  bool StillOff(const std::string& pSerial) const;
  TResumoReg PowerOffRecord(const std::string& pSerial, const TQ9Cache& pEntry);

  std::unique_ptr<TDBConnection> fDBConn;
  const TQ9ReceiverTiming fTiming;
  const TServerClock fClock;
  const TWorkerLogProc fLog;
  const std::shared_ptr<const std::atomic<bool>> fJudge;
  mutable std::mutex fCacheLock;
  TQ9HeartBeatList fCache;
  bool fConnected = true;  // guarded by fCacheLock
  // The module's MQTT client, reached through its loop. Declared after the
  // cache, so that it goes first: a report it still holds never reaches a freed cache.
  std::unique_ptr<IPowerOffSender> fMqttClient;
  TEvent fThreadRunEvt{false, false};
  std::mutex fOutcomeLock;
  std::shared_ptr<TOutcome> fPendingOutcome;  // the report being waited for
  // The messages of reports whose summary went out and the rest did not, by
  // serial (receiver thread only).
  std::map<std::string, std::vector<TOutMessage>> fUnsent;
  int64_t fTSRef = 0;  // receiver thread only
  std::atomic<uint64_t> fPasses{0};
  std::atomic<int64_t> fLastPassNs{0};
};

}  // namespace dorv
