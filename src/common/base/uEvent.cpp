/*
 * Implements the event with a mutex-guarded flag and a condition variable. SetEvent raises the
 * flag and wakes one waiter or all of them, depending on the reset mode. In auto-reset mode each
 * successful wait clears the flag again.
 */
#include "base/uEvent.h"

namespace dorv {

TEvent::TEvent(bool pManualReset, bool pInitialState)
    : fManualReset(pManualReset), fSignalled(pInitialState) {}

void TEvent::SetEvent() {
  // Notifying under the lock lets a woken waiter destroy the event at once.
  std::lock_guard<std::mutex> guard(fLock);
  fSignalled = true;
  if (fManualReset)
    fChanged.notify_all();
  else
    fChanged.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> guard(fLock);
  fSignalled = false;
}

bool TEvent::WaitFor(std::chrono::milliseconds pTimeout) {
  std::unique_lock<std::mutex> guard(fLock);
  // The predicate form rechecks the flag after spurious wake-ups; false means the timeout passed
  // with the flag still clear.
  if (!fChanged.wait_for(guard, pTimeout, [this] { return fSignalled; })) return false;
  // Clearing the flag under the same lock lets only one auto-reset waiter consume a single signal.
  if (!fManualReset) fSignalled = false;
  return true;
}

void TEvent::WaitFor() {
  std::unique_lock<std::mutex> guard(fLock);
  fChanged.wait(guard, [this] { return fSignalled; });
  if (!fManualReset) fSignalled = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fSignalled;
}

}  // namespace dorv
