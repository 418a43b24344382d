/*
 * A worker thread drains a queue of log messages filled by Log from any thread, posting each one
 * to the main loop through the current logProc and then pausing for fSpacing. fEvtTh wakes it when
 * a message arrives; fEvtStop, set only by Terminate, cuts the pause short. The process-wide
 * instance sits in a static shared pointer guarded by creationLock.
 */
#include "common/uThLog.h"

#include "common/uMainLoop.h"

namespace dorv {

namespace {

std::mutex& creationLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<TThLog>& processInstance() {
  static std::shared_ptr<TThLog> instance;
  return instance;
}

// Cuts bytes up to 32 from both ends, keeping those of 128 and above through the unsigned cast:
// "\t hi\n" gives "hi", and "  " gives "", which Log ignores.
std::string trimControls(const std::string& pText) {
  size_t first = 0;
  size_t last = pText.size();
  while (first < last && static_cast<unsigned char>(pText[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(pText[last - 1]) <= 32) --last;
  return pText.substr(first, last - first);
}

}  // namespace

std::shared_ptr<TThLog> TThLog::instancia() {
  std::lock_guard<std::mutex> guard(creationLock());
  std::shared_ptr<TThLog>& instance = processInstance();
  if (!instance) instance = std::make_shared<TThLog>(MainLoop::instance());
  return instance;
}

void TThLog::FreeInstance() {
  std::shared_ptr<TThLog> old;
  {
    std::lock_guard<std::mutex> guard(creationLock());
    // The instance leaves the static under the lock, but is stopped and joined outside it, so a
    // concurrent instancia() is not held up while the old thread ends.
    old.swap(processInstance());
  }
  if (!old) return;
  old->Terminate();
  old->WaitFor();
}

// fThread is the last member, so every other member is built before Execute starts on it.
TThLog::TThLog(MainLoop& pLoop, std::chrono::milliseconds pSpacing)
    : fLoop(pLoop), fSpacing(pSpacing), fThread([this] { Execute(); }) {}

TThLog::~TThLog() {
  Terminate();
  WaitFor();
}

void TThLog::Log(const std::string& pMsg) {
  std::string msg = trimControls(pMsg);
  if (msg.empty()) return;
  {
    std::lock_guard<std::mutex> guard(fLockQLog);
    fQLog.push_back(std::move(msg));
  }
  fEvtTh.SetEvent();
}

TProcRegLogLocal TThLog::logProc() const {
  std::lock_guard<std::mutex> guard(fProcLock);
  return fLogProc;
}

void TThLog::setLogProc(TProcRegLogLocal pProc) {
  std::lock_guard<std::mutex> guard(fProcLock);
  fLogProc = std::move(pProc);
}

void TThLog::Terminate() {
  fTerminated.store(true);
  fEvtStop.SetEvent();
  fEvtTh.SetEvent();
}

void TThLog::WaitFor() {
  // call_once lets both FreeInstance and the destructor call WaitFor with only one join.
  std::call_once(fJoined, [this] {
    if (fThread.joinable()) fThread.join();
  });
}

std::size_t TThLog::Pending() const {
  std::lock_guard<std::mutex> guard(fLockQLog);
  return fQLog.size();
}

std::string TThLog::TakeNextMessage() {
  std::lock_guard<std::mutex> guard(fLockQLog);
  if (fQLog.empty()) return {};
  std::string msg = std::move(fQLog.front());
  fQLog.pop_front();
  return msg;
}

void TThLog::Execute() {
  while (!fTerminated.load()) {
    std::string msg = TakeNextMessage();
    while (msg.empty() && !fTerminated.load()) {
      // Reset before looking again, so a message queued in between is not missed.
      fEvtTh.ResetEvent();
      msg = TakeNextMessage();
      if (!msg.empty() || fTerminated.load()) break;
      fEvtTh.WaitFor();
      msg = TakeNextMessage();
    }
    // A message taken just as termination arrives is dropped, not delivered.
    if (fTerminated.load()) break;
    if (TProcRegLogLocal proc = logProc()) {
      // The delivery carries its own copies: it may run after this thread is gone.
      fLoop.post([proc = std::move(proc), msg = std::move(msg)] { proc(msg); });
    }
    // Messages arriving during this pause wait for it to end, which spaces out the deliveries.
    fEvtStop.WaitFor(fSpacing);
  }
}

}  // namespace dorv
