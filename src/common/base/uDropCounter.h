#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace dorv {

// Counts what a full queue turned away and hands the count over at most once
// per interval, so that a flood costs one log line a second instead of one per
// item. Callable from any thread.
class TDropCounter {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // pClock replaces the steady clock (tests); empty means the real one.
  explicit TDropCounter(std::chrono::milliseconds pInterval = std::chrono::seconds(1),
                        TClock pClock = {});

  void Dropped();
  // The number dropped since the count was last taken, when that is not zero
  // and the last take is at least an interval old (the first take is never
  // held back); 0 otherwise, and the count keeps growing.
  std::uint64_t TakeDue();
  // Dropped and not yet taken.
  std::uint64_t Pending() const;

 private:
  std::chrono::steady_clock::time_point now() const;

  const std::chrono::milliseconds fInterval;
  const TClock fClock;
  mutable std::mutex fLock;
  std::uint64_t fCount = 0;
  std::optional<std::chrono::steady_clock::time_point> fLastTake;
};

}  // namespace dorv
