/*
 * Counts dropped items under a mutex and releases the accumulated count through TakeDue at most
 * once per interval, reading an injected clock when one is given.
 */
#include "base/uDropCounter.h"

namespace dorv {

TDropCounter::TDropCounter(std::chrono::milliseconds pInterval, TClock pClock)
    : fInterval(pInterval), fClock(std::move(pClock)) {}

std::chrono::steady_clock::time_point TDropCounter::now() const {
  return fClock ? fClock() : std::chrono::steady_clock::now();
}

void TDropCounter::Dropped() {
  std::lock_guard<std::mutex> guard(fLock);
  ++fCount;
}

std::uint64_t TDropCounter::TakeDue() {
  std::lock_guard<std::mutex> guard(fLock);
  // An empty count returns before the clock is read, so the last-take time moves only when a count
  // is actually handed over.
  if (fCount == 0) return 0;
  const auto at = now();
  if (fLastTake && at - *fLastTake < fInterval) return 0;
  fLastTake = at;
  const std::uint64_t count = fCount;
  fCount = 0;
  return count;
}

std::uint64_t TDropCounter::Pending() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fCount;
}

}  // namespace dorv
