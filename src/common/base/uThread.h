#pragma once

#include <chrono>
#include <exception>
#include <latch>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace dorv {

// The platform's thread class, from which the service's workers derive (the
// heartbeat receiver, the error recorder, the log queue thread). One thread runs
// Execute; Terminate asks it to stop and runs the TerminatedSet hook, through
// which a worker that waits on an event of its own wakes at once; WaitFor waits
// for the thread to end.
//
// The rule for a worker (make the worker final, so that its constructor and
// destructor are the outermost ones):
//   - Start() is the last statement of its constructor: Execute never sees a
//     half-built object;
//   - Stop() is the first statement of its destructor: the thread has ended
//     before any member that Execute or TerminatedSet uses is destroyed.
// The base destructor runs after the worker's members are gone; finding the
// thread still unjoined there, it writes a line to stderr and aborts the
// process rather than let Execute run on freed members.
//
// An exception that escapes Execute ends the process after its text is written
// to stderr as "[<name>.Execute] " and the text: a worker that died quietly
// would leave its duty undone (reports queued that nobody writes), while a
// service that ends is restarted by its service manager.
class TThread {
 public:
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  // Requests termination, then runs TerminatedSet on the calling thread (on
  // every call). Does not wait. Before Start it does nothing.
  void Terminate();
  // True once termination has been requested.
  bool Terminated() const { return fThread.get_stop_token().stop_requested(); }
  // Waits for the thread to end. Any number of owners may call it, at once or
  // one after the other; all return once the thread has ended. Not callable
  // from the thread itself.
  void WaitFor();

 protected:
  // pName names the worker in the line written when Execute fails.
  explicit TThread(std::string pName);

  // Starts the thread that runs Execute; once only.
  void Start();
  // Terminate and WaitFor: what a worker's destructor runs first.
  void Stop();

  // The thread's work; returns when Terminated() or when the work is done.
  virtual void Execute() = 0;
  // Runs on the thread that called Terminate, right after the request: wake
  // whatever Execute waits on. Must not block for long, and may run more than
  // once.
  virtual void TerminatedSet() {}

  // For Execute: sleeps pTime, cut short by Terminate; true when terminated.
  bool SleepUnlessTerminated(std::chrono::milliseconds pTime) const;

 private:
  void Run();

  const std::string fName;
  std::once_flag fJoined;
  // Opened once Start has stored the thread: only then may the thread itself
  // read fThread (Terminated, SleepUnlessTerminated).
  std::latch fStored{1};
  std::jthread fThread;
};

}  // namespace dorv
