#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace dorv {

// The one thread on which received publishes, timer ticks and connection
// notifications run, one at a time and in arrival order. Other threads hand
// work to it with post (fire and forget) or postAndWait (block until done).
class MainLoop {
 public:
  using Task = std::function<void()>;

  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  ~MainLoop();

  // The process-wide loop that the service runs on its main thread.
  static MainLoop& instance();

  // Queues a task. Tasks posted after quit() are discarded.
  void post(Task pTask);

  // Runs the task on the loop and waits for it; an exception thrown by the task
  // is re-thrown here. Called on the loop thread itself, it runs the task inline.
  // Returns false, without running the task, when the loop has quit.
  bool postAndWait(Task pTask);

  // Runs tasks on the calling thread until quit(). An exception escaping a task
  // is written to stderr and the loop goes on, so that one bad task cannot end it.
  void run();

  // Makes run() return after the task in progress; wakes any postAndWait callers.
  void quit();

  // Allows run() to be called again after quit().
  void reset();

  bool isLoopThread() const;
  bool running() const;

 private:
  mutable std::mutex fLock;
  std::condition_variable fWake;
  std::deque<Task> fTasks;
  bool fQuit = false;
  bool fRunning = false;
  std::thread::id fLoopThread;
};

// Runs a MainLoop on a thread of its own for the lifetime of this object
// (used by tests and by any host whose main thread is busy elsewhere).
class MainLoopThread {
 public:
  explicit MainLoopThread(MainLoop& pLoop = MainLoop::instance());
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;
  ~MainLoopThread();

  MainLoop& loop() { return fLoop; }

 private:
  MainLoop& fLoop;
  std::thread fThread;
};

}  // namespace dorv
