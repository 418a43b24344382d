#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace dorv {

// The one thread on which received publishes, timer ticks and connection
// notifications run, one at a time. It is an event loop (epoll): besides the
// tasks other threads hand to it, it watches file descriptors (the broker
// connection's socket) and runs timers, so that a request can be read, handled
// and answered on this thread without any hand-off.
//
// Tasks run in arrival order. Other threads reach the loop with post (fire and
// forget) or postAndWait (block until done). Descriptors and timers belong to
// the loop thread: watch, setInterest, unwatch, addTimer and cancelTimer are
// called from a task or callback of this loop, or while no thread runs it.
class MainLoop {
 public:
  using Task = std::function<void()>;
  using TWatchId = uint64_t;
  using TTimerId = uint64_t;

  // Interest in, and readiness of, a descriptor.
  static constexpr uint32_t kReadable = 1;
  static constexpr uint32_t kWritable = 2;
  // Reported only: an error or hang-up on the descriptor (always watched).
  static constexpr uint32_t kFailed = 4;

  // Receives the readiness bits (kReadable, kWritable, kFailed).
  using TWatchCallback = std::function<void(uint32_t pReady)>;

  // Throws std::system_error when the kernel refuses the epoll or eventfd descriptor.
  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  // Quits; tasks still queued are dropped (waiting postAndWait callers get false).
  // Threads that may still post must have stopped before the loop goes.
  ~MainLoop();

  // The process-wide loop that the service runs on its main thread.
  static MainLoop& instance();

  // Queues a task. Tasks posted after quit() are discarded.
  void post(Task pTask);

  // Runs the task on the loop and waits for it; an exception thrown by the task
  // is re-thrown here. Called on the loop thread itself, it runs the task inline.
  // Returns false, without running the task, when the loop has quit.
  bool postAndWait(Task pTask);

  // Runs tasks, descriptor callbacks and timers on the calling thread until
  // quit(). An exception escaping one of them is written to stderr and the loop
  // goes on, so that one bad task cannot end it.
  void run();

  // Makes run() return after the task or callback in progress; wakes any
  // postAndWait callers.
  void quit();

  // Allows run() to be called again after quit().
  void reset();

  bool isLoopThread() const;
  bool running() const;

  // Calls pCallback on the loop whenever pFd is ready for what pInterest asks
  // (level-triggered), and on an error or hang-up. The descriptor stays the
  // caller's: it must stay open until unwatch. Returns the watch's id (never 0).
  TWatchId watch(int pFd, uint32_t pInterest, TWatchCallback pCallback);
  void setInterest(TWatchId pWatch, uint32_t pInterest);
  // After this, the callback is never called again, even when the removal is
  // made inside the callback itself or events for it are already collected.
  void unwatch(TWatchId pWatch);

  // Runs pTask on the loop once pDelay has passed, then every pRepeat when it
  // is not zero. Timers due at the same time run in the order they were added.
  TTimerId addTimer(std::chrono::milliseconds pDelay, Task pTask,
                    std::chrono::milliseconds pRepeat = std::chrono::milliseconds(0));
  // The timer's task never runs after this (also from inside that task).
  void cancelTimer(TTimerId pTimer);

 private:
  using TClock = std::chrono::steady_clock;
  struct TWatch {
    int fd;
    uint32_t interest;
    TWatchCallback callback;
  };
  struct TTimer {
    Task task;
    std::chrono::milliseconds repeat;
  };
  using TTimerKey = std::pair<TClock::time_point, TTimerId>;

  void runTasks();
  void waitForEvents();
  void runDueTimers();
  int nextTimeoutMs();
  bool quitRequested() const { return fQuitFlag.load(std::memory_order_acquire); }
  void wakeLocked();

  int fEpoll = -1;
  int fWakeFd = -1;

  mutable std::mutex fLock;
  std::deque<Task> fTasks;
  bool fQuit = false;
  bool fRunning = false;
  bool fWakePending = false;  // an eventfd write is waiting to be read
  std::atomic<bool> fQuitFlag{false};
  std::atomic<std::thread::id> fLoopThread{};

  // Loop thread only (or while no thread runs the loop).
  TWatchId fNextWatch = 1;
  std::unordered_map<TWatchId, std::shared_ptr<TWatch>> fWatches;
  TTimerId fNextTimer = 1;
  std::map<TTimerKey, TTimer> fTimers;
  std::unordered_map<TTimerId, TClock::time_point> fTimerDue;
};

// Runs a MainLoop on a thread of its own for the lifetime of this object
// (used by tests and by any host whose main thread is busy elsewhere).
class MainLoopThread {
 public:
  explicit MainLoopThread(MainLoop& pLoop);
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;
  ~MainLoopThread();

  MainLoop& loop() { return fLoop; }

 private:
  MainLoop& fLoop;
  std::thread fThread;
};

}  // namespace dorv
