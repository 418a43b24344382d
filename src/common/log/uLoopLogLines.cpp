#include "log/uLoopLogLines.h"

#include "loop/uMainLoop.h"

namespace dorv {

namespace {

// A place among the lines waiting on the loop, given back when the line's task
// is gone: written, or discarded by a loop that quit.
template <typename TShared>
struct TPlace {
  explicit TPlace(std::shared_ptr<TShared> pShared) : shared(std::move(pShared)) {}
  TPlace(const TPlace&) = delete;
  TPlace& operator=(const TPlace&) = delete;
  ~TPlace() { shared->waiting.fetch_sub(1); }
  std::shared_ptr<TShared> shared;
};

}  // namespace

TLoopLogLines::TLoopLogLines(MainLoop& pLoop, TWriteProc pWrite, std::string pOrigin,
                             std::size_t pCapacity)
    : fLoop(pLoop), fShared(std::make_shared<TShared>()) {
  fShared->write = std::move(pWrite);
  fShared->origin = std::move(pOrigin);
  fShared->capacity = pCapacity;
}

void TLoopLogLines::Log(const std::string& pLine) {
  // Taking a place before posting keeps racing callers within the capacity.
  if (fShared->waiting.fetch_add(1) >= fShared->capacity) {
    fShared->waiting.fetch_sub(1);
    fShared->dropped.Dropped();
    return;
  }
  auto place = std::make_shared<TPlace<TShared>>(fShared);
  fLoop.post([loop = &fLoop, place = std::move(place), pLine] {
    const std::shared_ptr<TShared>& shared = place->shared;
    WriteDropped(*shared);
    shared->write(pLine);
    // Drops that are not due yet, with no line after them, are told by a timer.
    if (shared->dropped.Pending() > 0 && !shared->timerArmed) ArmDropTimer(*loop, shared);
  });
}

void TLoopLogLines::WriteDropped(TShared& pShared) {
  if (const std::uint64_t dropped = pShared.dropped.TakeDue())
    pShared.write(pShared.origin + "Fila cheia com " + std::to_string(pShared.capacity) +
                  " linhas: " + std::to_string(dropped) + " descartadas");
}

void TLoopLogLines::ArmDropTimer(MainLoop& pLoop, const std::shared_ptr<TShared>& pShared) {
  pShared->timerArmed = true;
  pLoop.addTimer(kDropReportDelay, [&pLoop, shared = pShared] {
    shared->timerArmed = false;
    WriteDropped(*shared);
    if (shared->dropped.Pending() > 0) ArmDropTimer(pLoop, shared);
  });
}

std::size_t TLoopLogLines::Waiting() const { return fShared->waiting.load(); }

}  // namespace dorv
