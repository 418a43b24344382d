#include "events/ThQ9Receiver.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "base/uErrors.h"
#include "base/uStderr.h"
#include "log/uRegisterLog.h"
#include "loop/uMainLoop.h"
#include "metrics/uMetrics.h"
#include "package/uDBConn.h"
#include "package/uMqttPublisher.h"

namespace dorv {

namespace {

// Device times beyond this many seconds either side of 1970 are no real
// moment; they are held at the limit so that the date-time stays computable.
constexpr int64_t kDeviceTimeLimit = 100'000'000'000;

int32_t WholeSecondsBetween(TDateTime pA, TDateTime pB) {
  const int64_t seconds = std::llabs(pA.ms() - pB.ms()) / 1000;
  return static_cast<int32_t>(std::min<int64_t>(seconds, std::numeric_limits<int32_t>::max()));
}

}  // namespace

namespace {

// A whole number from 1 to pMax, the whole text; nothing otherwise.
std::optional<int64_t> PositiveUpTo(const char* pText, int64_t pMax) {
  if (!pText || !*pText) return std::nullopt;
  const char* end = pText + std::strlen(pText);
  int64_t value = 0;
  const auto [next, error] = std::from_chars(pText, end, value);
  if (error != std::errc() || next != end || value < 1 || value > pMax) return std::nullopt;
  return value;
}

}  // namespace

TQ9ReceiverTiming HeartBeatTimingFrom(const char* pCheckMs, const char* pTimeoutS) {
  TQ9ReceiverTiming timing;
  if (auto ms = PositiveUpTo(pCheckMs, 86'400'000))
    timing.HeartBeatCheckInterval = std::chrono::milliseconds(*ms);
  if (auto seconds = PositiveUpTo(pTimeoutS, 86'400)) timing.HeartBeatTimeout = *seconds;
  return timing;
}

TQ9ReceiverTiming HeartBeatTimingFromEnvironment() {
  const char* checkMs = std::getenv("DORV_HEARTBEAT_CHECK_MS");
  const char* timeoutS = std::getenv("DORV_HEARTBEAT_TIMEOUT_S");
  // A value that is set but refused keeps the default, and the journal says so.
  if (checkMs && *checkMs && !PositiveUpTo(checkMs, 86'400'000))
    WriteStderrLine(std::string("DORV_HEARTBEAT_CHECK_MS ignored (not a whole number from 1 to "
                                "86400000): ") +
                    checkMs);
  if (timeoutS && *timeoutS && !PositiveUpTo(timeoutS, 86'400))
    WriteStderrLine(
        std::string("DORV_HEARTBEAT_TIMEOUT_S ignored (not a whole number from 1 to 86400): ") +
        timeoutS);
  return HeartBeatTimingFrom(checkMs, timeoutS);
}

int64_t ServerNowSeconds() { return TDateTime::now().toUnixAsLocal(); }

namespace {

// The gate between a sender and the reports it queued on the loop: closed when
// the sender goes, so that a report still queued then finds nothing to send
// through. A report being sent holds the gate, so closing waits for it.
struct TSenderGate {
  std::mutex lock;
  bool open = true;
};

// Calls pDone once: with the outcome given to finish, or with nothing sent
// when the task that holds it is dropped unrun (a loop that quits drops its queue).
class TDoneOnce {
 public:
  explicit TDoneOnce(IPowerOffSender::TDone pDone) : fDone(std::move(pDone)) {}
  TDoneOnce(const TDoneOnce&) = delete;
  TDoneOnce& operator=(const TDoneOnce&) = delete;
  ~TDoneOnce() { finish(0, "Publish: not connected"); }
  void finish(size_t pAccepted, const std::string& pError) {
    if (auto done = std::exchange(fDone, nullptr)) done(pAccepted, pError);
  }

 private:
  IPowerOffSender::TDone fDone;
};

class TLoopPowerOffSender : public IPowerOffSender {
 public:
  TLoopPowerOffSender(MainLoop& pLoop, IMqttPublisher& pPublisher)
      : fLoop(pLoop), fPublisher(pPublisher), fGate(std::make_shared<TSenderGate>()) {}
  ~TLoopPowerOffSender() override {
    std::lock_guard<std::mutex> guard(fGate->lock);
    fGate->open = false;
  }

  void Send(std::vector<TOutMessage> pMessages, std::function<bool()> pStillDue,
            TDone pDone) override {
    auto done = std::make_shared<TDoneOnce>(std::move(pDone));
    fLoop.post([gate = fGate, publisher = &fPublisher, messages = std::move(pMessages),
                stillDue = std::move(pStillDue), done] {
      std::lock_guard<std::mutex> guard(gate->lock);
      if (!gate->open || !stillDue()) {
        done->finish(0, "");
        return;
      }
      // On the loop thread a publish is written at once or raises: the first
      // refusal means the connection is gone, and the rest would go nowhere.
      size_t accepted = 0;
      try {
        for (const TOutMessage& message : messages) {
          publisher->Publish(message.topic, message.payload, 0, false);
          ++accepted;
        }
      } catch (const std::exception& e) {
        done->finish(accepted, e.what());
        return;
      }
      done->finish(accepted, "");
    });
  }

 private:
  MainLoop& fLoop;
  IMqttPublisher& fPublisher;
  std::shared_ptr<TSenderGate> fGate;
};

}  // namespace

std::unique_ptr<IPowerOffSender> SendThroughLoop(MainLoop& pLoop, IMqttPublisher& pPublisher) {
  return std::make_unique<TLoopPowerOffSender>(pLoop, pPublisher);
}

// What became of one report: set once by the sender, or given up on when the
// receiver terminates.
struct TThQ9Receiver::TOutcome {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::pair<size_t, std::string>> result;  // accepted, error
  bool abandoned = false;

  void set(size_t pAccepted, const std::string& pError) {
    std::lock_guard<std::mutex> guard(lock);
    result.emplace(pAccepted, pError);
    changed.notify_all();
  }
  void abandon() {
    std::lock_guard<std::mutex> guard(lock);
    abandoned = true;
    changed.notify_all();
  }
  // The outcome, or nothing when abandoned first.
  std::optional<std::pair<size_t, std::string>> wait() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return result.has_value() || abandoned; });
    return result;
  }
};

TThQ9Receiver::TThQ9Receiver(std::unique_ptr<TDBConnection> pDbConn,
                             std::unique_ptr<IPowerOffSender> pSender, TQ9ReceiverTiming pTiming,
                             TServerClock pClock, TWorkerLogProc pLog,
                             std::shared_ptr<const std::atomic<bool>> pJudge)
    : TThread("TThQ9Receiver"),
      fDBConn(std::move(pDbConn)),
      fTiming(pTiming),
      fClock(pClock ? std::move(pClock) : TServerClock(&ServerNowSeconds)),
      fLog(pLog ? std::move(pLog) : TWorkerLogProc([](const std::string& pMessage) {
        TRegisterLog::Log(kLogSender, pMessage, true);
      })),
      fJudge(std::move(pJudge)),
      fMqttClient(std::move(pSender)) {
  Start();
}

TThQ9Receiver::~TThQ9Receiver() {
  Stop();
  metrics::DevicesWatched(0);
}

void TThQ9Receiver::update(const std::string& pSerial, const std::string& pValue,
                           int64_t pRemoteTS) {
  std::lock_guard<std::mutex> guard(fCacheLock);
  fCache.update(pSerial, pValue, pRemoteTS, fClock());
}

void TThQ9Receiver::ReportedElsewhere(const std::string& pSerial) {
  std::lock_guard<std::mutex> guard(fCacheLock);
  fCache.markReported(pSerial);
}

void TThQ9Receiver::ConnectionLost() {
  std::lock_guard<std::mutex> guard(fCacheLock);
  fConnected = false;
}

void TThQ9Receiver::ConnectionRestored() {
  std::lock_guard<std::mutex> guard(fCacheLock);
  const int64_t now = fClock();
  fCache.forEach([now](const std::string&, TQ9Cache& pEntry) {
    if (pEntry.srvTS != 0) pEntry.srvTS = now;
  });
  fConnected = true;
}

void TThQ9Receiver::TerminatedSet() {
  fThreadRunEvt.SetEvent();
  // Report checks the request under this lock before it waits: either it sees
  // the request, or its outcome is abandoned here.
  std::lock_guard<std::mutex> guard(fOutcomeLock);
  if (fPendingOutcome) fPendingOutcome->abandon();
}

std::optional<TQ9Cache> TThQ9Receiver::Entry(const std::string& pSerial) const {
  std::lock_guard<std::mutex> guard(fCacheLock);
  return fCache.find(pSerial);
}

void TThQ9Receiver::Execute() {
  while (!Terminated()) {
    fThreadRunEvt.WaitFor(fTiming.HeartBeatCheckInterval);
    if (Terminated()) break;
    fTSRef = fClock();
    const auto passStart = std::chrono::steady_clock::now();
    try {
      CheckHeartBeat();
    } catch (const std::exception& e) {
      // Power-off detection must outlive a lost database or broker: log and go on.
      try {
        fLog(std::string("ThQ9Receiver: [CheckHeartBeat] ") + e.what());
      } catch (...) {
      }
    }
    metrics::HeartBeatPass(std::chrono::steady_clock::now() - passStart);
    ++fPasses;
  }
}

std::vector<TThQ9Receiver::TSilent> TThQ9Receiver::SilentDevices() {
  std::vector<TSilent> silent;
  std::lock_guard<std::mutex> guard(fCacheLock);
  const auto start = std::chrono::steady_clock::now();
  if (fConnected) {
    fCache.forEach([&](const std::string& pSerial, TQ9Cache& pEntry) {
      if (pEntry.value == "-1") return;
      if (pEntry.srvTS == 0) return;
      if (fTSRef - pEntry.srvTS < fTiming.HeartBeatTimeout) return;
      silent.push_back({pSerial, pEntry});
    });
  }
  metrics::DevicesWatched(fCache.size());
  fLastPassNs.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  return silent;
}

void TThQ9Receiver::CheckHeartBeat() {
  if (fJudge && !fJudge->load()) return;
  for (auto it = fUnsent.begin(); it != fUnsent.end();) {
    if (Terminated() || !SendRest(it->first, it->second)) return;
    it = it->second.empty() ? fUnsent.erase(it) : std::next(it);
  }
  for (const TSilent& device : SilentDevices()) {
    if (Terminated()) return;
    if (!Report(device)) return;
  }
}

bool TThQ9Receiver::StillDue(const TSilent& pDevice) const {
  std::lock_guard<std::mutex> guard(fCacheLock);
  const std::optional<TQ9Cache> now = fCache.find(pDevice.serial);
  return fConnected && now && now->srvTS == pDevice.entry.srvTS && now->value != "-1";
}

bool TThQ9Receiver::StillOff(const std::string& pSerial) const {
  std::lock_guard<std::mutex> guard(fCacheLock);
  const std::optional<TQ9Cache> now = fCache.find(pSerial);
  return fConnected && now && now->value == "-1";
}

std::optional<std::pair<size_t, std::string>> TThQ9Receiver::Send(
    std::vector<TOutMessage> pMessages, std::function<bool()> pStillDue) {
  auto outcome = std::make_shared<TOutcome>();
  {
    std::lock_guard<std::mutex> guard(fOutcomeLock);
    if (Terminated()) return std::nullopt;
    fPendingOutcome = outcome;
  }
  fMqttClient->Send(
      std::move(pMessages), std::move(pStillDue),
      [outcome](size_t pAccepted, const std::string& pError) { outcome->set(pAccepted, pError); });
  auto result = outcome->wait();
  std::lock_guard<std::mutex> guard(fOutcomeLock);
  fPendingOutcome.reset();
  return result;
}

bool TThQ9Receiver::Report(const TSilent& pDevice) {
  if (!StillDue(pDevice)) return true;  // heard again meanwhile: nothing to report
  const TResumoReg reg = PowerOffRecord(pDevice.serial, pDevice.entry);
  const std::string base = "/IoT/" + pDevice.serial;
  std::vector<TOutMessage> report = {{base + "/RESUMO", ResumoRegToText(reg)},
                                     {base + "/Q9", "-1"},
                                     {base + "/DADOSPLUS", "99|-1"}};
  const auto outcome = Send(report, [this, pDevice] { return StillDue(pDevice); });
  if (!outcome) return false;  // terminating
  const auto& [accepted, error] = *outcome;
  if (accepted == 0) {
    // The connection went, or the device was heard again on the way out.
    if (!StillDue(pDevice)) return true;
    throw EMqttError(error.empty() ? "Publish: not connected" : error, 0);
  }
  {
    std::lock_guard<std::mutex> guard(fCacheLock);
    fCache.markPoweredOff(pDevice.serial, pDevice.entry.srvTS);
  }
  metrics::PowerOffReport();
  if (accepted == report.size()) return true;
  // The summary is out and must not go again: the rest waits for the next pass.
  report.erase(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(accepted));
  fUnsent[pDevice.serial] = std::move(report);
  throw EMqttError(error.empty() ? "Publish: not connected" : error, 0);
}

bool TThQ9Receiver::SendRest(const std::string& pSerial, std::vector<TOutMessage>& pRest) {
  if (!StillOff(pSerial)) {
    // Heard again since (the rest would be wrong now), or no connection to send it on.
    bool connected = false;
    {
      std::lock_guard<std::mutex> guard(fCacheLock);
      connected = fConnected;
    }
    if (connected) pRest.clear();
    return connected;
  }
  const auto outcome = Send(pRest, [this, pSerial] { return StillOff(pSerial); });
  if (!outcome) return false;
  const auto& [accepted, error] = *outcome;
  pRest.erase(pRest.begin(), pRest.begin() + static_cast<std::ptrdiff_t>(accepted));
  if (pRest.empty()) return true;
  if (accepted == 0 && !StillOff(pSerial)) return true;  // settled at the next pass
  throw EMqttError(error.empty() ? "Publish: not connected" : error, 0);
}

TResumoReg TThQ9Receiver::PowerOffRecord(const std::string& pSerial, const TQ9Cache& pEntry) {
  TResumoReg reg;
  reg.sensorId = pSerial;
  reg.dataHora = TDateTime::fromUnixAsLocal(
      std::clamp<int64_t>(pEntry.remoteTS, -kDeviceTimeLimit, kDeviceTimeLimit));
  reg.tag = "Q9";
  reg.tagId = "99";
  reg.valor = StateFromCode(-1);

  TQuery query(*fDBConn);
  query.setSql(kPreviousStateSql);
  query.setParam("sensor", pSerial);
  query.open();
  const bool found = !query.isEmpty();
  reg.valorAnterior = StateFromValue(found ? query.fieldByName("valor").asString() : "");
  // One character, not a one-character literal: GCC 12 at -O3 takes the literal's copy into the
  // string for an overlapping one (-Wrestrict), though it is not.
  reg.alterouEstado = reg.valor == reg.valorAnterior ? '0' : '1';
  // With no earlier change there is no duration to give.
  reg.tempoAcumulado =
      found ? WholeSecondsBetween(query.fieldByName("datahora").asDateTime(), reg.dataHora) : 0;
  return reg;
}

}  // namespace dorv
