#include "loop/uTimerThread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/uEvent.h"
#include "base/uRandom.h"
#include "base/uStderr.h"

namespace dorv {

struct TTimerThread::TShared {
  TShared(MainLoop& pLoop, int pTimeMilliSec, TNotifyEvent pEvent, bool pOneExecution,
          TTimerThread* pOwner)
      : loop(pLoop),
        interval(pTimeMilliSec < 0 ? 0 : pTimeMilliSec),
        event(std::move(pEvent)),
        oneExecution(pOneExecution),
        owner(pOwner) {}

  MainLoop& loop;
  TEvent tick{false, false};  // FTickEvent: auto-reset
  const std::chrono::milliseconds interval;
  const TNotifyEvent event;
  const bool oneExecution;
  std::atomic<bool> paused{false};
  std::atomic<bool> terminated{false};
  // Counts pauses and the restarts of a paused timer: a call handed to the loop before one
  // of them is dropped when its turn comes, so that a stop made on the loop while the call
  // waits in the loop's queue is not followed by the call.
  std::atomic<uint64_t> generation{0};

  // Held on the loop while the notification runs; finishing from another thread
  // takes it to wait for that run to end. Recursive so that the notification
  // itself may finish (or destroy) its timer.
  std::recursive_mutex runLock;
  TTimerThread* owner;  // the handle; null once finished

  // The call handed to the loop: pending until the loop ran or dropped it.
  std::mutex callLock;
  std::mutex postLock;  // held while the thread hands a call to the loop
  std::condition_variable callChanged;
  bool callPending = false;

  TEvent ended{true, false};

  void markCallDone() {
    {
      std::lock_guard<std::mutex> guard(callLock);
      callPending = false;
    }
    callChanged.notify_all();
  }
};

namespace {

// Travels with the task posted to the loop. Its destruction, after the run or
// when the loop drops the task unrun, releases the waiting timer thread.
struct TCallToken {
  explicit TCallToken(std::shared_ptr<void> pDone, std::function<void()> pOnDone)
      : done(std::move(pDone)), onDone(std::move(pOnDone)) {}
  TCallToken(const TCallToken&) = delete;
  TCallToken& operator=(const TCallToken&) = delete;
  ~TCallToken() { onDone(); }
  std::shared_ptr<void> done;
  std::function<void()> onDone;
};

}  // namespace

TTimerThread::TTimerThread(bool pPaused, int pTimeMilliSec, TNotifyEvent pEvent, bool pOneExecution,
                           MainLoop& pLoop)
    : fShared(
          std::make_shared<TShared>(pLoop, pTimeMilliSec, std::move(pEvent), pOneExecution, this)) {
  Start(pPaused);
}

TTimerThread::TTimerThread(int pTimeMilliSecMin, int pTimeMilliSecMax, TNotifyEvent pEvent,
                           bool pOneExecution, MainLoop& pLoop)
    : fShared(std::make_shared<TShared>(
          pLoop, (Randomize(), RandomRange(pTimeMilliSecMin, pTimeMilliSecMax)), std::move(pEvent),
          pOneExecution, this)) {
  Start(false);
}

TTimerThread::~TTimerThread() { FinishThreadExecution(); }

void TTimerThread::Start(bool pPaused) {
  fShared->paused = pPaused;
  std::thread(&TTimerThread::Execute, fShared).detach();
}

void TTimerThread::PauseThread() {
  if (fShared->terminated) return;
  // The mark first: the thread reads the count before it tests the mark.
  const bool wasPaused = fShared->paused.exchange(true);
  ++fShared->generation;
  if (!wasPaused) fShared->tick.SetEvent();
}

void TTimerThread::RestartThread() {
  if (fShared->terminated) return;
  // On a running timer this changes nothing, as before; on a paused one (a one-execution
  // timer is paused while its call waits) it begins a full interval again.
  if (fShared->paused.exchange(false)) {
    ++fShared->generation;
    fShared->tick.SetEvent();
  }
}

void TTimerThread::FinishThreadExecution() {
  TShared& s = *fShared;
  {
    std::lock_guard<std::recursive_mutex> guard(s.runLock);
    if (s.terminated.exchange(true)) return;
    s.owner = nullptr;
  }
  s.tick.SetEvent();
  { std::lock_guard<std::mutex> guard(s.postLock); }
  { std::lock_guard<std::mutex> guard(s.callLock); }
  s.callChanged.notify_all();
}

bool TTimerThread::Paused() const { return fShared->paused; }

std::chrono::milliseconds TTimerThread::Interval() const { return fShared->interval; }

bool TTimerThread::WaitForEnd(std::chrono::milliseconds pTimeout) const {
  return fShared->ended.WaitFor(pTimeout);
}

void TTimerThread::RunOnLoop(const std::shared_ptr<TShared>& pShared, uint64_t pGeneration) {
  {
    std::lock_guard<std::mutex> guard(pShared->callLock);
    pShared->callPending = true;
  }
  auto token =
      std::make_shared<TCallToken>(pShared, [raw = pShared.get()] { raw->markCallDone(); });
  {
    // FinishThreadExecution takes this lock after setting the flag, so once it
    // returns this thread never touches the loop again: the loop may then go.
    std::lock_guard<std::mutex> postGuard(pShared->postLock);
    if (pShared->terminated) return;
    pShared->loop.post([token, pGeneration] {
      TShared& s = *std::static_pointer_cast<TShared>(token->done);
      std::lock_guard<std::recursive_mutex> guard(s.runLock);
      if (s.terminated || !s.owner || s.generation != pGeneration) return;
      try {
        s.event(*s.owner);
      } catch (...) {
        // A failing notification must not end the timer, nor go unseen.
        ReportCaughtException("TTimerThread");
      }
    });
  }
  token.reset();  // from here only the posted task holds it
  std::unique_lock<std::mutex> guard(pShared->callLock);
  pShared->callChanged.wait(guard,
                            [&] { return !pShared->callPending || pShared->terminated.load(); });
}

void TTimerThread::Execute(std::shared_ptr<TShared> pShared) {
  TShared& s = *pShared;
  while (!s.terminated) {
    if (s.tick.WaitFor(s.interval)) continue;  // every signal restarts the full interval
    // Read before the pause test: a pause made after it cancels the call.
    const uint64_t generation = s.generation;
    if (s.paused) {
      s.tick.WaitFor();
      continue;
    }
    if (s.terminated) break;
    // Pausing before the call (not after) keeps a RestartThread made by the
    // notification itself: the reconnect cycle restarts the timer from there.
    if (s.oneExecution) s.paused = true;
    RunOnLoop(pShared, generation);
  }
  s.ended.SetEvent();
}

}  // namespace dorv
