#include "loop/uTask.h"

namespace dorv {

namespace {

// The owner of a spawned task: starts at once and frees its own frame at the end.
struct TDetached {
  struct promise_type {
    TDetached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

TDetached RunDetached(TTask<void> pTask, TTaskDone pDone) {
  std::exception_ptr error;
  try {
    co_await pTask;
  } catch (...) {
    error = std::current_exception();
  }
  if (pDone) pDone(error);
}

}  // namespace

void Spawn(TTask<void> pTask, TTaskDone pDone) { RunDetached(std::move(pTask), std::move(pDone)); }

TTaskSequence::TTaskSequence(size_t pMaxWaiting, std::function<void()> pDropped)
    : fMaxWaiting(pMaxWaiting),
      fDropped(std::move(pDropped)),
      fAlive(std::make_shared<bool>(true)) {}

TTaskSequence::~TTaskSequence() { *fAlive = false; }

bool TTaskSequence::Run(TTask<void> pTask, TTaskDone pDone) {
  if (fRunning && fWaiting.size() >= fMaxWaiting) {
    if (fDropped) fDropped();
    if (pDone) pDone(std::make_exception_ptr(ETaskDropped()));
    return false;
  }
  fWaiting.push_back(TEntry{std::move(pTask), std::move(pDone)});
  if (!fRunning) StartNext();
  return true;
}

void TTaskSequence::StartNext() {
  // A task that ends at once (no wait) lets the next one start from here: a
  // loop, not a recursion.
  while (!fRunning && !fWaiting.empty()) {
    TEntry entry = std::move(fWaiting.front());
    fWaiting.pop_front();
    fRunning = true;
    auto starting = std::make_shared<bool>(true);
    Spawn(std::move(entry.task), [this, alive = fAlive, starting,
                                  done = std::move(entry.done)](std::exception_ptr pError) {
      if (done) done(pError);
      if (!*alive) return;
      fRunning = false;
      if (!*starting) StartNext();
    });
    *starting = false;
  }
}

}  // namespace dorv
