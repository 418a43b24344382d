/*
 * Runs a worker thread that collects messages from any thread in a bounded queue and posts them to
 * the main loop, where the procedure set by setLogProc writes them. Log trims each message and
 * queues it, then wakes the thread. Execute waits for a message, puts a drop notice in front when
 * one is due, posts the pair as one delivery, then sleeps fSpacing. A shared flag stays set while
 * a delivery waits on the loop, and the thread holds back until it clears, so the backlog stays in
 * the bounded queue. instancia creates one process instance on first use, and FreeInstance stops
 * it.
 */
#include "log/uThLog.h"

#include "loop/uMainLoop.h"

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

// Clears the waiting mark when the delivery that carries it is gone: run, or
// discarded by a loop that quit.
struct TDeliveryMark {
  explicit TDeliveryMark(std::shared_ptr<std::atomic<bool>> pWaiting)
      : waiting(std::move(pWaiting)) {
    waiting->store(true);
  }
  TDeliveryMark(const TDeliveryMark&) = delete;
  TDeliveryMark& operator=(const TDeliveryMark&) = delete;
  ~TDeliveryMark() { waiting->store(false); }
  std::shared_ptr<std::atomic<bool>> waiting;
};

// Bytes up to 32 (space and control characters) go from both ends, so "\t hi\r\n" becomes "hi"; a
// message made only of such bytes ends up empty, and Log ignores it.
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
    // The instance is taken out under the lock but stopped outside it, so a concurrent instancia
    // does not wait on the join and makes a fresh instance.
    old.swap(processInstance());
  }
  if (!old) return;
  old->Terminate();
  old->WaitFor();
}

TThLog::TThLog(MainLoop& pLoop, std::chrono::milliseconds pSpacing, std::size_t pCapacity)
    : TThread("TThLog"), fLoop(pLoop), fSpacing(pSpacing), fCapacity(pCapacity) {
  Start();
}

TThLog::~TThLog() { Stop(); }

void TThLog::Log(const std::string& pMsg) {
  std::string msg = trimControls(pMsg);
  if (msg.empty()) return;
  {
    std::lock_guard<std::mutex> guard(fLockQLog);
    // A full queue counts the message as dropped rather than block the caller.
    if (fQLog.size() >= fCapacity) {
      fDropped.Dropped();
      return;
    }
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

void TThLog::TerminatedSet() { fEvtTh.SetEvent(); }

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

std::string TThLog::DroppedLine() {
  const std::uint64_t dropped = fDropped.TakeDue();
  if (dropped == 0) return {};
  return "[TThLog.Log] Fila cheia com " + std::to_string(fCapacity) +
         " mensagens: " + std::to_string(dropped) + " descartadas";
}

std::string TThLog::WaitForMessage() {
  std::string msg = TakeNextMessage();
  while (msg.empty() && !Terminated()) {
    // Reset before looking again, so a message queued in between is not missed.
    fEvtTh.ResetEvent();
    msg = TakeNextMessage();
    if (!msg.empty() || Terminated()) break;
    // Drops are counted but not yet due: a bounded wait lets Execute still write the notice when
    // no further message arrives.
    if (fDropped.Pending() > 0) {
      fEvtTh.WaitFor(fSpacing);
      return TakeNextMessage();
    }
    fEvtTh.WaitFor();
    msg = TakeNextMessage();
  }
  return msg;
}

void TThLog::Deliver(std::vector<std::string> pMessages) {
  TProcRegLogLocal proc = logProc();
  // Without a log procedure the messages are discarded and no mark is set, so Execute does not
  // hold back.
  if (!proc) return;
  // The delivery carries its own copies: it may run after this thread is gone.
  fLoop.post([proc = std::move(proc), messages = std::move(pMessages),
              mark = std::make_shared<TDeliveryMark>(fDeliveryWaiting)] {
    for (const std::string& msg : messages) proc(msg);
  });
}

void TThLog::Execute() {
  while (!Terminated()) {
    if (fDeliveryWaiting->load()) {
      // The loop has not taken the last delivery yet: the messages wait here,
      // in the bounded queue, rather than pile up on the loop.
      SleepUnlessTerminated(fSpacing);
      continue;
    }
    std::string msg = WaitForMessage();
    if (Terminated()) break;
    std::vector<std::string> messages;
    if (std::string dropped = DroppedLine(); !dropped.empty())
      messages.push_back(std::move(dropped));
    if (!msg.empty()) messages.push_back(std::move(msg));
    if (messages.empty()) continue;
    Deliver(std::move(messages));
    SleepUnlessTerminated(fSpacing);
  }
}

}  // namespace dorv
