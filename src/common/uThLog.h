#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/uEvent.h"

namespace dorv {

class MainLoop;

// Receives one queued message on the main loop.
using TProcRegLogLocal = std::function<void(const std::string& aMsg)>;

// The log queue thread: worker threads hand it messages without blocking, and it
// delivers them, oldest first and at most one per second, to logProc on the main
// loop (posted, not waited for). Without a logProc the messages are taken off
// the queue and dropped.
class TThLog {
 public:
  // The process-wide thread, created and started on first call.
  static std::shared_ptr<TThLog> instancia();
  // Terminates the process-wide thread, waits for it and forgets it, so that a
  // later instancia() starts a fresh one. Holders of the old instance keep a
  // valid, stopped object.
  static void FreeInstance();

  // A stand-alone thread, for tests or a second queue. pLoop receives the
  // deliveries; pSpacing is the pause after each delivery.
  explicit TThLog(MainLoop& pLoop,
                  std::chrono::milliseconds pSpacing = std::chrono::milliseconds(1000));
  TThLog(const TThLog&) = delete;
  TThLog& operator=(const TThLog&) = delete;
  // Terminates and waits for the thread; queued messages are discarded.
  ~TThLog();

  // Queues pMsg without the characters up to code 32 at both ends; a message
  // that is blank is ignored.
  void Log(const std::string& pMsg);

  TProcRegLogLocal logProc() const;
  void setLogProc(TProcRegLogLocal pProc);

  // Asks the thread to stop after its current step; does not wait.
  void Terminate();
  bool Terminated() const { return fTerminated.load(); }
  // Waits for the thread to end (not callable from the thread itself).
  void WaitFor();
  // Messages still queued (for tests and reports).
  std::size_t Pending() const;

 private:
  void Execute();
  std::string TakeNextMessage();

  MainLoop& fLoop;
  const std::chrono::milliseconds fSpacing;
  std::deque<std::string> fQLog;
  mutable std::mutex fLockQLog;
  TEvent fEvtTh{true, false};    // a message arrived, or termination
  TEvent fEvtStop{true, false};  // termination only: cuts the pause short
  mutable std::mutex fProcLock;
  TProcRegLogLocal fLogProc;
  std::atomic<bool> fTerminated{false};
  std::once_flag fJoined;
  std::thread fThread;
};

}  // namespace dorv
