#include "common/uMainLoop.h"

#include <exception>
#include <future>

#include "common/uStderr.h"

namespace dorv {

MainLoop::~MainLoop() { quit(); }

MainLoop& MainLoop::instance() {
  static MainLoop loop;
  return loop;
}

void MainLoop::post(Task pTask) {
  // Notified under the lock, so that a loop being destroyed right after this
  // task is taken cannot free the condition variable under a poster.
  std::lock_guard<std::mutex> guard(fLock);
  if (fQuit) return;
  fTasks.push_back(std::move(pTask));
  fWake.notify_one();
}

bool MainLoop::postAndWait(Task pTask) {
  if (isLoopThread()) {
    pTask();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  {
    std::lock_guard<std::mutex> guard(fLock);
    if (fQuit) return false;
    // Only the queued task holds the promise, so dropping the task breaks it.
    fTasks.push_back([task = std::move(pTask), done = std::move(done)]() {
      try {
        task();
        done->set_value();
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    fWake.notify_one();
  }
  // A loop that quits with the task still queued drops it, which breaks the promise.
  try {
    result.get();
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

void MainLoop::run() {
  std::unique_lock<std::mutex> guard(fLock);
  fRunning = true;
  fLoopThread = std::this_thread::get_id();
  while (!fQuit) {
    if (fTasks.empty()) {
      fWake.wait(guard, [this] { return fQuit || !fTasks.empty(); });
      continue;
    }
    Task task = std::move(fTasks.front());
    fTasks.pop_front();
    guard.unlock();
    try {
      task();
    } catch (...) {
      ReportCaughtException("MainLoop");  // the loop goes on, but the failure is seen
    }
    task = nullptr;  // release captures outside the lock's protection but before relocking
    guard.lock();
  }
  std::deque<Task> dropped;
  dropped.swap(fTasks);
  fRunning = false;
  fLoopThread = std::thread::id();
  guard.unlock();
  dropped.clear();  // breaks the promises of waiting postAndWait callers
}

void MainLoop::quit() {
  std::deque<Task> dropped;
  std::lock_guard<std::mutex> guard(fLock);
  fQuit = true;
  if (!fRunning) dropped.swap(fTasks);
  fWake.notify_all();
}

void MainLoop::reset() {
  std::lock_guard<std::mutex> guard(fLock);
  fQuit = false;
}

bool MainLoop::isLoopThread() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fRunning && fLoopThread == std::this_thread::get_id();
}

bool MainLoop::running() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fRunning;
}

MainLoopThread::MainLoopThread(MainLoop& pLoop) : fLoop(pLoop) {
  fLoop.reset();
  fThread = std::thread([this] { fLoop.run(); });
  while (!fLoop.running()) std::this_thread::yield();
}

MainLoopThread::~MainLoopThread() {
  fLoop.quit();
  fThread.join();
}

}  // namespace dorv
