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
                                   TLoops pOtherLoops, TPing pPing)
    : fLoop(pLoop), fOtherLoops(std::move(pOtherLoops)), fPing(std::move(pPing)) {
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
  std::string stalled;
  const auto loops = fOtherLoops();
  for (size_t i = 0; i < loops.size(); ++i) {
    const auto previous = std::find_if(fMarks.begin(), fMarks.end(),
                                       [&](const TMark& m) { return m.loop == loops[i]; });
    if (previous != fMarks.end() && !previous->turned->load(std::memory_order_acquire)) {
      // Still queued there: the loop has not turned for a whole round.
      stalled += (stalled.empty() ? "" : ", ") + std::to_string(i + 2);
      marks.push_back(*previous);
      continue;
    }
    auto turned = std::make_shared<std::atomic<bool>>(false);
    loops[i]->post([mark = std::make_shared<TTurnMark>(turned)] {});
    marks.push_back({loops[i], std::move(turned)});
  }
  fMarks = std::move(marks);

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
        "uMekRequisicoes: [Watchdog] unidade " + stalled + " sem responder; WATCHDOG=1 suspenso",
        true);
  fStalled = true;
}

}  // namespace dorv
