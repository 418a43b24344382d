#pragma once

// Coroutines for work that waits on a loop without holding it: a request that
// runs a query, waits for its rows and then runs the next one is written as one
// function that co_awaits each step. The frame of the coroutine is the
// request's own state; the loop runs other work while it waits.
//
// Rules that keep a frame sound:
// - a coroutine takes its parameters by value (a reference parameter would
//   point into the caller's frame, which may be gone when it resumes), and a
//   member function is never a coroutine (its frame would hold `this`);
// - no lambda is a coroutine (its captures are not copied into the frame);
// - each co_await stands in a statement of its own: `auto r = co_await x;`.

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace dorv {

template <class T = void>
class TTask;

namespace task_detail {

struct TPromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct TFinal {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> pDone) noexcept {
      std::coroutine_handle<> next = pDone.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  TFinal final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TPromise : TPromiseBase {
  std::optional<T> value;
  TTask<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& pValue) {
    value.emplace(std::forward<U>(pValue));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TPromise<void> : TPromiseBase {
  TTask<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace task_detail

// A coroutine that starts when it is awaited and hands its result, or the
// exception that ended it, to the awaiting coroutine. The task owns its frame.
template <class T>
class [[nodiscard]] TTask {
 public:
  using promise_type = task_detail::TPromise<T>;
  using THandle = std::coroutine_handle<promise_type>;

  TTask() = default;
  explicit TTask(THandle pHandle) : fHandle(pHandle) {}
  TTask(TTask&& p) noexcept : fHandle(std::exchange(p.fHandle, {})) {}
  TTask& operator=(TTask&& p) noexcept {
    if (this != &p) {
      if (fHandle) fHandle.destroy();
      fHandle = std::exchange(p.fHandle, {});
    }
    return *this;
  }
  TTask(const TTask&) = delete;
  TTask& operator=(const TTask&) = delete;
  ~TTask() {
    if (fHandle) fHandle.destroy();
  }

  bool await_ready() const noexcept { return false; }
  // Symmetric transfer: the awaited task runs at once, on this thread.
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> pAwaiting) noexcept {
    fHandle.promise().continuation = pAwaiting;
    return fHandle;
  }
  T await_resume() { return fHandle.promise().take(); }

 private:
  THandle fHandle;
};

namespace task_detail {
template <class T>
TTask<T> TPromise<T>::get_return_object() noexcept {
  return TTask<T>(std::coroutine_handle<TPromise<T>>::from_promise(*this));
}
inline TTask<void> TPromise<void>::get_return_object() noexcept {
  return TTask<void>(std::coroutine_handle<TPromise<void>>::from_promise(*this));
}
}  // namespace task_detail

// What ends a spawned task: null when it returned, otherwise what it threw.
using TTaskDone = std::function<void(std::exception_ptr)>;

// Runs pTask at once on the calling thread, up to its first wait, and lets it
// own itself: it is freed when it ends, after pDone (which must not throw) has
// run. Whatever it waits for resumes it later on the thread that completes the
// wait, which for the database and the HTTP client is the loop that started it.
void Spawn(TTask<void> pTask, TTaskDone pDone);

// What ends a task that a full sequence turned away before it started.
struct ETaskDropped : std::runtime_error {
  ETaskDropped() : std::runtime_error("task dropped: the sequence is full") {}
};

// Tasks that must run one after another, in the order they were given (the
// reports of one publisher, whose order matters): each starts when the one
// before it has ended. At most pMaxWaiting wait their turn; beyond that the
// newest is dropped: pDropped is told, then its pDone runs at once with
// ETaskDropped.
// Used on one thread; a task still waiting when the sequence is destroyed is
// never started.
class TTaskSequence {
 public:
  explicit TTaskSequence(size_t pMaxWaiting, std::function<void()> pDropped = {});
  TTaskSequence(const TTaskSequence&) = delete;
  TTaskSequence& operator=(const TTaskSequence&) = delete;
  ~TTaskSequence();

  // False when the task was dropped.
  bool Run(TTask<void> pTask, TTaskDone pDone);
  // The tasks still waiting (never started), which destruction drops.
  size_t Waiting() const { return fWaiting.size(); }
  // The task running plus those waiting.
  size_t Pending() const { return fWaiting.size() + (fRunning ? 1 : 0); }

 private:
  struct TEntry {
    TTask<void> task;
    TTaskDone done;
  };
  void StartNext();

  size_t fMaxWaiting;
  std::function<void()> fDropped;
  std::deque<TEntry> fWaiting;
  bool fRunning = false;
  // Cleared on destruction, so that a task ending afterwards starts nothing.
  std::shared_ptr<bool> fAlive;
};

}  // namespace dorv
