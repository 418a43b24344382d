#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "loop/uMainLoop.h"

namespace dorv {

// The systemd watchdog of the service process. A timer on the process's main
// loop (unit 0's loop) pings every half interval, so a hung main loop stops the
// pings by itself. The other request units' loops are watched without any loop
// waiting on another: each round posts a task to every other loop that marks it
// turned, and the ping goes out only when every mark of the round before is
// set. A loop whose mark is still queued gets no second one, so a hung loop's
// queue does not grow; the first round after a stall began logs which units
// have not turned.
//
// Threads: construction, destruction and every round run on the main loop (or
// while no thread runs it); the loops pOtherLoops names must exist while the
// round that asks for them runs, which holds when they are created and
// destroyed on the main loop, as the module does.
class TServiceWatchdog {
 public:
  // The request loops beside the main one, in unit order (the second unit's first).
  using TLoops = std::function<std::vector<MainLoop*>()>;
  using TPing = std::function<void()>;
  // The leader's led connection loop while this process leads; none otherwise.
  using TLedLoop = std::function<MainLoop*()>;

  // The interval systemd expects pings in (WATCHDOG_USEC), when it watches this
  // process (WATCHDOG_PID, when set, names it); none otherwise.
  static std::optional<std::chrono::microseconds> SystemdInterval();
  // Sends "WATCHDOG=1" to systemd (nothing without NOTIFY_SOCKET).
  static void NotifySystemd();

  // Runs a first round at once, then one every pInterval / 2.
  TServiceWatchdog(MainLoop& pLoop, std::chrono::microseconds pInterval, TLoops pOtherLoops,
                   TPing pPing = NotifySystemd, TLedLoop pLedLoop = {});
  ~TServiceWatchdog();
  TServiceWatchdog(const TServiceWatchdog&) = delete;
  TServiceWatchdog& operator=(const TServiceWatchdog&) = delete;

 private:
  struct TMark {
    MainLoop* loop;
    std::shared_ptr<std::atomic<bool>> turned;
  };
  void Round();

  MainLoop& fLoop;
  TLoops fOtherLoops;
  TPing fPing;
  TLedLoop fLedLoop;
  std::vector<TMark> fMarks;  // the marks posted so far, one per other loop
  bool fStalled = false;      // the last round withheld the ping
  MainLoop::TTimerId fTimer = 0;
};

}  // namespace dorv
