#include "service/uServiceWatchdog.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <string>
#include <utility>

#include "dispatch/uMekRequisicoes.h"
#include "log/uRegisterLog.h"

namespace dorv {

namespace {

// Sets its flag when the task holding it is gone: run by its loop, or dropped
// because that loop quit (a unit that stopped is not a hung one).
class TTurnMark {
 public:
  explicit TTurnMark(std::shared_ptr<std::atomic<bool>> pTurned) : fTurned(std::move(pTurned)) {}
  TTurnMark(const TTurnMark&) = delete;
  TTurnMark& operator=(const TTurnMark&) = delete;
  ~TTurnMark() { fTurned->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> fTurned;
};

}  // namespace

std::optional<std::chrono::microseconds> TServiceWatchdog::SystemdInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

void TServiceWatchdog::NotifySystemd() { sd_notify(0, "WATCHDOG=1"); }

TServiceWatchdog::TServiceWatchdog(MainLoop& pLoop, std::chrono::microseconds pInterval,
                                   TLoops pOtherLoops, TPing pPing, TLedLoop pLedLoop)
    : fLoop(pLoop),
      fOtherLoops(std::move(pOtherLoops)),
      fPing(std::move(pPing)),
      fLedLoop(std::move(pLedLoop)) {
  const auto period =
      std::max(std::chrono::milliseconds(1),
               std::chrono::duration_cast<std::chrono::milliseconds>(pInterval / 2));
  Round();
  fTimer = fLoop.addTimer(
      period, [this] { Round(); }, period);
}

TServiceWatchdog::~TServiceWatchdog() { fLoop.cancelTimer(fTimer); }

void TServiceWatchdog::Round() {
  std::vector<TMark> marks;
  // True when pLoop has not turned since the last round; a new mark is posted otherwise.
  const auto stuck = [&](MainLoop* pLoop) {
    const auto previous =
        std::find_if(fMarks.begin(), fMarks.end(), [&](const TMark& m) { return m.loop == pLoop; });
    if (previous != fMarks.end() && !previous->turned->load(std::memory_order_acquire)) {
      // Still queued there: the loop has not turned for a whole round.
      marks.push_back(*previous);
      return true;
    }
    auto turned = std::make_shared<std::atomic<bool>>(false);
    pLoop->post([mark = std::make_shared<TTurnMark>(turned)] {});
    marks.push_back({pLoop, std::move(turned)});
    return false;
  };
  std::string stalled;
  const auto loops = fOtherLoops();
  for (size_t i = 0; i < loops.size(); ++i)
    if (stuck(loops[i])) stalled += (stalled.empty() ? "" : ", ") + std::to_string(i + 2);
  // A led loop that hangs keeps the lock through the election's own thread: only
  // systemd's restart frees it.
  MainLoop* led = fLedLoop ? fLedLoop() : nullptr;
  const bool ledStalled = led != nullptr && stuck(led);
  fMarks = std::move(marks);
  if (ledStalled)
    stalled = stalled.empty() ? "conexão do líder" : "unidade " + stalled + " e conexão do líder";
  else if (!stalled.empty())
    stalled = "unidade " + stalled;

  if (stalled.empty()) {
    if (fStalled)
      TRegisterLog::Log(TMekRequisicoes::kLogSender,
                        "uMekRequisicoes: [Watchdog] todas as unidades respondem; WATCHDOG=1 "
                        "retomado",
                        false);
    fStalled = false;
    fPing();
    return;
  }
  if (!fStalled)
    TRegisterLog::Log(
        TMekRequisicoes::kLogSender,
        "uMekRequisicoes: [Watchdog] " + stalled + " sem responder; WATCHDOG=1 suspenso", true);
  fStalled = true;
}

}  // namespace dorv
