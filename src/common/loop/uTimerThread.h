#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "loop/uMainLoop.h"

namespace dorv {

// A thread that runs a notification on the main loop after a fixed interval,
// repeatedly or once per restart, and can be paused, restarted and finished
// from any thread.
//
// Each wait restarts on every pause, restart or finish signal, so the first
// call after RestartThread comes one full interval later. The thread waits
// until the loop has run the notification before it starts the next interval.
// A pause or restart made while a call waits for its turn on the loop cancels
// that call (a stop made on the loop is never followed by a call queued before it).
//
// Lifetime: the object is a handle; the thread runs detached on a state of its
// own, which it keeps alive while it runs. FinishThreadExecution (also run by
// the destructor) ends the thread promptly without waiting for it, so it may be
// called from the loop thread, or from inside the notification, without
// deadlock. After it returns the notification is never run again; when called
// from another thread it first waits for a notification in progress to end.
// An exception escaping the notification is written to stderr; the timer goes on.
class TTimerThread {
 public:
  using TNotifyEvent = std::function<void(TTimerThread& Sender)>;

  // Starts the thread at once; pPaused makes it wait for RestartThread before
  // the first call. pOneExecution: pause again after each call.
  TTimerThread(bool pPaused, int pTimeMilliSec, TNotifyEvent pEvent, bool pOneExecution,
               MainLoop& pLoop);
  // Not paused; the interval is drawn once from pTimeMilliSecMin (included) to
  // pTimeMilliSecMax (excluded) after seeding the random generator.
  TTimerThread(int pTimeMilliSecMin, int pTimeMilliSecMax, TNotifyEvent pEvent, bool pOneExecution,
               MainLoop& pLoop);
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;
  ~TTimerThread();

  // If running: mark paused and wake the thread.
  void PauseThread();
  // If paused: clear the mark and wake the thread.
  void RestartThread();
  // Ends the thread; idempotent. Pause and restart do nothing afterwards.
  void FinishThreadExecution();

  bool Paused() const;
  std::chrono::milliseconds Interval() const;
  // Waits until the thread's loop has ended (after FinishThreadExecution).
  bool WaitForEnd(std::chrono::milliseconds pTimeout) const;

 private:
  struct TShared;
  static void Execute(std::shared_ptr<TShared> pShared);
  static void RunOnLoop(const std::shared_ptr<TShared>& pShared, uint64_t pGeneration);
  void Start(bool pPaused);

  std::shared_ptr<TShared> fShared;
};

}  // namespace dorv
