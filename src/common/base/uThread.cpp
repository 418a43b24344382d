#include "base/uThread.h"

#include <condition_variable>
#include <cstdlib>
#include <stdexcept>

#include "base/uStderr.h"

namespace dorv {

TThread::TThread(std::string pName) : fName(std::move(pName)) {}

TThread::~TThread() {
  if (!fThread.joinable()) return;
  // The worker's members are already destroyed and its thread may still use
  // them: nothing safe is left to do.
  WriteStderrLine("[" + fName +
                  "] destroyed while its thread runs: its destructor must call Stop()");
  std::abort();
}

void TThread::Start() {
  // A jthread that ever ran keeps its stop state, even once joined.
  if (fThread.get_stop_source().stop_possible())
    throw std::logic_error("[" + fName + "] Start: already started");
  fThread = std::jthread([this] { Run(); });
  fStored.count_down();
}

void TThread::Run() {
  fStored.wait();
  try {
    Execute();
  } catch (...) {
    ReportCaughtException(fName + ".Execute");
    std::abort();
  }
}

void TThread::Terminate() {
  fThread.request_stop();
  TerminatedSet();
}

void TThread::WaitFor() {
  std::call_once(fJoined, [this] {
    if (fThread.joinable()) fThread.join();
  });
}

void TThread::Stop() {
  Terminate();
  WaitFor();
}

bool TThread::SleepUnlessTerminated(std::chrono::milliseconds pTime) const {
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> guard(lock);
  // Nothing but a stop request notifies: the wait ends on it or on the timeout.
  wake.wait_for(guard, fThread.get_stop_token(), pTime, [] { return false; });
  return Terminated();
}

}  // namespace dorv
