#include "events/ThQ9Receiver.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/uRegisterLog.h"
#include "common/uStderr.h"
#include "package/uDBConn.h"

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

TThQ9Receiver::TThQ9Receiver(std::unique_ptr<TDBConnection> pDbConn, TPublishProc pPublish,
                             TQ9ReceiverTiming pTiming, TServerClock pClock, TWorkerLogProc pLog)
    : fDBConn(std::move(pDbConn)),
      fMqttClient(std::move(pPublish)),
      fTiming(pTiming),
      fClock(pClock ? std::move(pClock) : TServerClock(&ServerNowSeconds)),
      fLog(pLog ? std::move(pLog) : TWorkerLogProc([](const std::string& pMessage) {
        TRegisterLog::Log(kLogSender, pMessage, true);
      })),
      fThread([this] { Execute(); }) {}

TThQ9Receiver::~TThQ9Receiver() {
  Terminate();
  WaitFor();
}

void TThQ9Receiver::update(const std::string& pSerial, const std::string& pValue,
                           int64_t pRemoteTS) {
  std::lock_guard<std::mutex> guard(fCacheLock);
  fCache.update(pSerial, pValue, pRemoteTS, fClock());
}

void TThQ9Receiver::Terminate() {
  fTerminated.store(true);
  fThreadRunEvt.SetEvent();
}

void TThQ9Receiver::WaitFor() {
  std::call_once(fJoined, [this] {
    if (fThread.joinable()) fThread.join();
  });
}

std::optional<TQ9Cache> TThQ9Receiver::Entry(const std::string& pSerial) const {
  std::lock_guard<std::mutex> guard(fCacheLock);
  return fCache.find(pSerial);
}

void TThQ9Receiver::Execute() {
  while (!fTerminated.load()) {
    fThreadRunEvt.WaitFor(fTiming.HeartBeatCheckInterval);
    if (fTerminated.load()) break;
    fTSRef = fClock();
    try {
      CheckHeartBeat();
    } catch (const std::exception& e) {
      // Power-off detection must outlive a lost database or broker: log and go on.
      try {
        fLog(std::string("ThQ9Receiver: [CheckHeartBeat] ") + e.what());
      } catch (...) {
      }
    }
    ++fPasses;
  }
}

void TThQ9Receiver::CheckHeartBeat() {
  std::lock_guard<std::mutex> guard(fCacheLock);
  const auto start = std::chrono::steady_clock::now();
  const auto noteLockTime = [&] {
    fLastPassNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
  };
  try {
    fCache.forEach(
        [this](const std::string& pSerial, TQ9Cache& pEntry) { CheckEntry(pSerial, pEntry); });
  } catch (...) {
    noteLockTime();
    throw;
  }
  noteLockTime();
}

void TThQ9Receiver::CheckEntry(const std::string& pSerial, TQ9Cache& pEntry) {
  if (pEntry.value == "-1") return;
  if (pEntry.srvTS == 0) return;
  if (fTSRef - pEntry.srvTS < fTiming.HeartBeatTimeout) return;
  const TResumoReg reg = PowerOffRecord(pSerial, pEntry);
  const std::string base = "/IoT/" + pSerial;
  fMqttClient(base + "/RESUMO", ResumoRegToText(reg), 0, false);
  fMqttClient(base + "/Q9", "-1", 0, false);
  fMqttClient(base + "/DADOSPLUS", "99|-1", 0, false);
  // Only once all three are out: a device whose report failed is tried again.
  pEntry.value = "-1";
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
  reg.alterouEstado = reg.valor == reg.valorAnterior ? "0" : "1";
  // With no earlier change there is no duration to give.
  reg.tempoAcumulado =
      found ? WholeSecondsBetween(query.fieldByName("datahora").asDateTime(), reg.dataHora) : 0;
  return reg;
}

}  // namespace dorv
