#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dorv {

// A wake-up event in the manner of an operating-system event object.
// Auto-reset: a successful wait consumes the signal (one waiter is released).
// Manual reset: stays signalled, releasing every waiter, until ResetEvent.
class TEvent {
 public:
  TEvent(bool pManualReset, bool pInitialState);
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits until signalled or pTimeout has passed; true when signalled.
  bool WaitFor(std::chrono::milliseconds pTimeout);
  // Waits without time limit.
  void WaitFor();
  // Current state without waiting or consuming the signal.
  bool IsSet() const;

 private:
  mutable std::mutex fLock;
  std::condition_variable fChanged;
  const bool fManualReset;
  bool fSignalled;
};

}  // namespace dorv
