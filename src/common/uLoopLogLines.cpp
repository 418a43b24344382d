#include "common/uLoopLogLines.h"

#include "common/uMainLoop.h"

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
  fLoop.post([place = std::move(place), pLine] {
    TShared* shared = place->shared.get();
    if (const std::uint64_t dropped = shared->dropped.TakeDue())
      shared->write(shared->origin + "Fila cheia com " + std::to_string(shared->capacity) +
                    " linhas: " + std::to_string(dropped) + " descartadas");
    shared->write(pLine);
  });
}

std::size_t TLoopLogLines::Waiting() const { return fShared->waiting.load(); }

}  // namespace dorv
