#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/uEvent.h"
#include "events/Q9HeartBeatList.h"
#include "events/Q9Interpreter.h"
#include "events/uEventTexts.h"

namespace dorv {

class TDBConnection;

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

// The heartbeat receiver: owns the cache of last heartbeats and, on a thread
// of its own, passes over it every check interval. A device silent for the
// timeout or longer is declared powered off once per silence: a synthetic
// state change on "/IoT/<serial>/RESUMO", then "-1" on ".../Q9" and "99|-1" on
// ".../DADOSPLUS" (QoS 0, not retained).
//
// A pass holds the cache lock throughout, so a heartbeat arriving meanwhile
// waits for it. A pass that fails (query or publish) is logged and ends; the
// device it failed on stays unreported, so the next pass tries it again.
//
// The receiver queries on a database connection of its own, used only by its
// thread; pPublish is called from that thread.
class TThQ9Receiver {
 public:
  static constexpr const char* kLogSender = "TMekRequisicoes";
  static constexpr const char* kPreviousStateSql =
      "select valor, datahora from resumodetalhes where sensor_id = :sensor and tagmtconnectid "
      "= '99' and alterouestado = 1 order by datahora desc limit 1";

  // Starts the thread at once. pClock defaults to ServerNowSeconds; pLog to a
  // direct write to the service's log file (an owner that waits for the
  // receiver on the main loop passes one that does not wait for that loop).
  TThQ9Receiver(std::unique_ptr<TDBConnection> pDbConn, TPublishProc pPublish,
                TQ9ReceiverTiming pTiming = {}, TServerClock pClock = {}, TWorkerLogProc pLog = {});
  TThQ9Receiver(const TThQ9Receiver&) = delete;
  TThQ9Receiver& operator=(const TThQ9Receiver&) = delete;
  // Terminates and waits for the thread.
  ~TThQ9Receiver();

  // Records a heartbeat (called by the heartbeat handler).
  void update(const std::string& pSerial, const std::string& pValue, int64_t pRemoteTS);

  // Wakes the thread and makes it leave its loop; does not wait.
  void Terminate();
  bool Terminated() const { return fTerminated.load(); }
  // Waits for the thread to end (not callable from the thread itself).
  void WaitFor();

  // For reports and tests: a copy of one entry, the passes finished so far and
  // how long the last pass held the cache lock.
  std::optional<TQ9Cache> Entry(const std::string& pSerial) const;
  uint64_t PassCount() const { return fPasses.load(); }
  std::chrono::nanoseconds LastPassLockTime() const {
    return std::chrono::nanoseconds(fLastPassNs.load());
  }

 private:
  void Execute();
  void CheckHeartBeat();
  void CheckEntry(const std::string& pSerial, TQ9Cache& pEntry);
  TResumoReg PowerOffRecord(const std::string& pSerial, const TQ9Cache& pEntry);

  std::unique_ptr<TDBConnection> fDBConn;
  TPublishProc fMqttClient;
  const TQ9ReceiverTiming fTiming;
  const TServerClock fClock;
  const TWorkerLogProc fLog;
  mutable std::mutex fCacheLock;
  TQ9HeartBeatList fCache;
  TEvent fThreadRunEvt{false, false};
  int64_t fTSRef = 0;  // receiver thread only
  std::atomic<bool> fTerminated{false};
  std::atomic<uint64_t> fPasses{0};
  std::atomic<int64_t> fLastPassNs{0};
  std::once_flag fJoined;
  std::thread fThread;  // last: starts once everything above exists
};

}  // namespace dorv
