#include "loop/uMainLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/uStderr.h"

namespace dorv {

namespace {

// Epoll data of the eventfd; watch ids start at 1.
constexpr uint64_t kWakeId = 0;
// Events taken from the kernel per wait.
constexpr int kMaxEvents = 64;

uint32_t epollEvents(uint32_t pInterest) {
  uint32_t events = 0;
  if (pInterest & MainLoop::kReadable) events |= EPOLLIN | EPOLLRDHUP;
  if (pInterest & MainLoop::kWritable) events |= EPOLLOUT;
  return events;
}

uint32_t readiness(uint32_t pEvents) {
  uint32_t ready = 0;
  if (pEvents & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) ready |= MainLoop::kReadable;
  if (pEvents & EPOLLOUT) ready |= MainLoop::kWritable;
  if (pEvents & (EPOLLERR | EPOLLHUP)) ready |= MainLoop::kFailed;
  return ready;
}

// An exception that escapes a task or callback must not end the loop, and must
// not vanish either: the journal gets its text.
template <class F>
void runGuarded(F&& pWork) {
  try {
    pWork();
  } catch (...) {
    ReportCaughtException("MainLoop");
  }
}

}  // namespace

MainLoop::MainLoop() {
  fEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (fEpoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  fWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fWakeFd < 0) {
    const int error = errno;
    ::close(fEpoll);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  if (::epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWakeFd, &event) != 0) {
    const int error = errno;
    ::close(fWakeFd);
    ::close(fEpoll);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
}

MainLoop::~MainLoop() {
  quit();
  std::deque<Task> dropped;
  {
    // Taken once more so that a poster still inside post() has left it before
    // the descriptors close.
    std::lock_guard<std::mutex> guard(fLock);
    dropped.swap(fTasks);
  }
  dropped.clear();  // breaks the promises of waiting postAndWait callers
  fWatches.clear();
  fTimers.clear();
  ::close(fWakeFd);
  ::close(fEpoll);
}

MainLoop& MainLoop::instance() {
  static MainLoop loop;
  return loop;
}

void MainLoop::wakeLocked() {
  // Only the move from an empty queue needs a wake-up: the loop looks at the
  // queue under the lock before every wait.
  if (fWakePending || !fRunning) return;
  if (fLoopThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
  fWakePending = true;
  const uint64_t one = 1;
  // Written under the lock, so that a loop being destroyed cannot close the
  // descriptor under a poster. EAGAIN (counter full) still leaves it readable.
  [[maybe_unused]] ssize_t n = ::write(fWakeFd, &one, sizeof one);
}

void MainLoop::post(Task pTask) {
  std::lock_guard<std::mutex> guard(fLock);
  if (fQuit) return;
  fTasks.push_back(std::move(pTask));
  wakeLocked();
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
    wakeLocked();
  }
  try {
    result.get();
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

void MainLoop::run() {
  {
    std::lock_guard<std::mutex> guard(fLock);
    fRunning = true;
    fWakePending = false;
    fLoopThread.store(std::this_thread::get_id());
  }
  while (!quitRequested()) {
    runTasks();
    if (quitRequested()) break;
    waitForEvents();
    if (quitRequested()) break;
    runDueTimers();
  }
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> guard(fLock);
    dropped.swap(fTasks);
    fRunning = false;
    fLoopThread.store(std::thread::id());
  }
  dropped.clear();  // breaks the promises of waiting postAndWait callers
}

void MainLoop::runTasks() {
  // The tasks queued by now; those they post run in the next round, after the
  // descriptors have had their turn.
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> guard(fLock);
    batch.swap(fTasks);
  }
  while (!batch.empty()) {
    if (quitRequested()) return;  // the rest is dropped with batch
    Task task = std::move(batch.front());
    batch.pop_front();
    runGuarded(task);
  }
}

int MainLoop::nextTimeoutMs() {
  {
    std::lock_guard<std::mutex> guard(fLock);
    if (!fTasks.empty()) return 0;
  }
  if (fTimers.empty()) return -1;
  const auto left = fTimers.begin()->first.first - TClock::now();
  if (left <= TClock::duration::zero()) return 0;
  // Rounded up, so that a timer never wakes the loop just before it is due.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void MainLoop::waitForEvents() {
  epoll_event events[kMaxEvents];
  const int count = ::epoll_wait(fEpoll, events, kMaxEvents, nextTimeoutMs());
  if (count < 0) return;  // EINTR: the next round waits again
  for (int i = 0; i < count; ++i) {
    const uint64_t id = events[i].data.u64;
    if (id == kWakeId) {
      uint64_t value = 0;
      [[maybe_unused]] ssize_t n = ::read(fWakeFd, &value, sizeof value);
      std::lock_guard<std::mutex> guard(fLock);
      fWakePending = false;
      continue;
    }
    auto found = fWatches.find(id);
    if (found == fWatches.end()) continue;  // removed by an earlier callback
    // Held here so that the callback may remove its own watch.
    std::shared_ptr<TWatch> watch = found->second;
    const uint32_t ready = readiness(events[i].events);
    runGuarded([&] { watch->callback(ready); });
    if (quitRequested()) return;
  }
}

void MainLoop::runDueTimers() {
  const auto now = TClock::now();
  while (!fTimers.empty() && fTimers.begin()->first.first <= now) {
    auto first = fTimers.begin();
    const TTimerId id = first->first.second;
    TTimer timer = std::move(first->second);
    fTimers.erase(first);
    fTimerDue.erase(id);
    if (timer.repeat.count() > 0) {
      // Re-armed before it runs, so that the task may cancel it.
      const auto due = now + timer.repeat;
      fTimers.emplace(TTimerKey{due, id}, TTimer{timer.task, timer.repeat});
      fTimerDue[id] = due;
    }
    runGuarded(timer.task);
    if (quitRequested()) return;
  }
}

void MainLoop::quit() {
  std::deque<Task> dropped;
  std::lock_guard<std::mutex> guard(fLock);
  fQuit = true;
  fQuitFlag.store(true, std::memory_order_release);
  if (!fRunning) {
    dropped.swap(fTasks);
  } else if (fLoopThread.load() != std::this_thread::get_id()) {
    fWakePending = false;
    wakeLocked();
  }
}

void MainLoop::reset() {
  std::lock_guard<std::mutex> guard(fLock);
  fQuit = false;
  fQuitFlag.store(false, std::memory_order_release);
}

bool MainLoop::isLoopThread() const {
  return fLoopThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool MainLoop::running() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fRunning;
}

MainLoop::TWatchId MainLoop::watch(int pFd, uint32_t pInterest, TWatchCallback pCallback) {
  const TWatchId id = fNextWatch++;
  epoll_event event{};
  event.events = epollEvents(pInterest);
  event.data.u64 = id;
  if (::epoll_ctl(fEpoll, EPOLL_CTL_ADD, pFd, &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl(ADD)");
  }
  fWatches.emplace(id, std::make_shared<TWatch>(TWatch{pFd, pInterest, std::move(pCallback)}));
  return id;
}

void MainLoop::setInterest(TWatchId pWatch, uint32_t pInterest) {
  auto found = fWatches.find(pWatch);
  if (found == fWatches.end() || found->second->interest == pInterest) return;
  epoll_event event{};
  event.events = epollEvents(pInterest);
  event.data.u64 = pWatch;
  if (::epoll_ctl(fEpoll, EPOLL_CTL_MOD, found->second->fd, &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl(MOD)");
  }
  found->second->interest = pInterest;
}

void MainLoop::unwatch(TWatchId pWatch) {
  auto found = fWatches.find(pWatch);
  if (found == fWatches.end()) return;
  // Fails only when the descriptor is closed already, which removed it too.
  ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, found->second->fd, nullptr);
  fWatches.erase(found);
}

MainLoop::TTimerId MainLoop::addTimer(std::chrono::milliseconds pDelay, Task pTask,
                                      std::chrono::milliseconds pRepeat) {
  const TTimerId id = fNextTimer++;
  const auto due = TClock::now() + pDelay;
  fTimers.emplace(TTimerKey{due, id}, TTimer{std::move(pTask), pRepeat});
  fTimerDue[id] = due;
  return id;
}

void MainLoop::cancelTimer(TTimerId pTimer) {
  auto found = fTimerDue.find(pTimer);
  if (found == fTimerDue.end()) return;
  fTimers.erase(TTimerKey{found->second, pTimer});
  fTimerDue.erase(found);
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
