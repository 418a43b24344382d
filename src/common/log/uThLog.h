#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/uDropCounter.h"
#include "base/uEvent.h"
#include "base/uThread.h"

namespace dorv {

class MainLoop;

// Receives one queued message on the main loop.
using TProcRegLogLocal = std::function<void(const std::string& aMsg)>;

// The log queue thread: worker threads hand it messages without blocking, and it
// delivers them, oldest first and at most one per second, to logProc on the main
// loop (posted, not waited for). Without a logProc the messages are taken off
// the queue and dropped.
//
// Both queues are bounded: the thread's own holds at most a capacity of
// messages (1000 by default), and at most one delivery waits on the loop (while
// it waits, messages stay in the thread's queue). A message that finds the
// queue full is dropped; the next delivery is preceded by a line saying how
// many were dropped, at most once a second.
//
// Terminate (from TThread) makes the thread stop after its current step, cutting
// short a wait or a pause; it does not wait for the thread.
class TThLog final : public TThread {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;

  // The process-wide thread, created and started on first call.
  static std::shared_ptr<TThLog> instancia();
  // Terminates the process-wide thread, waits for it and forgets it, so that a
  // later instancia() starts a fresh one. Holders of the old instance keep a
  // valid, stopped object.
  static void FreeInstance();

  // A stand-alone thread, for tests or a second queue. pLoop receives the
  // deliveries; pSpacing is the pause after each delivery; pCapacity bounds the queue.
  explicit TThLog(MainLoop& pLoop,
                  std::chrono::milliseconds pSpacing = std::chrono::milliseconds(1000),
                  std::size_t pCapacity = kDefaultCapacity);
  TThLog(const TThLog&) = delete;
  TThLog& operator=(const TThLog&) = delete;
  // Terminates and waits for the thread; queued messages are discarded.
  ~TThLog() override;

  // Queues pMsg without the characters up to code 32 at both ends; a message
  // that is blank is ignored, one that finds the queue full is dropped.
  void Log(const std::string& pMsg);

  TProcRegLogLocal logProc() const;
  void setLogProc(TProcRegLogLocal pProc);

  // Messages still queued (for tests and reports).
  std::size_t Pending() const;

 private:
  void Execute() override;
  // Wakes a wait for a message.
  void TerminatedSet() override;
  // The next message, waiting for one; empty when terminated, or when messages
  // were dropped and a spacing passed without a new one, so that the drop is
  // told without waiting for further messages.
  std::string WaitForMessage();
  std::string TakeNextMessage();
  // The line that tells how many messages were dropped, when one is due.
  std::string DroppedLine();
  void Deliver(std::vector<std::string> pMessages);

  MainLoop& fLoop;
  const std::chrono::milliseconds fSpacing;
  const std::size_t fCapacity;
  std::deque<std::string> fQLog;
  TDropCounter fDropped;
  // Set while a delivery posted to the loop has not run (or been discarded) yet.
  std::shared_ptr<std::atomic<bool>> fDeliveryWaiting = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex fLockQLog;
  TEvent fEvtTh{true, false};  // a message arrived, or termination
  mutable std::mutex fProcLock;
  TProcRegLogLocal fLogProc;
};

}  // namespace dorv
