#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/uDropCounter.h"

namespace dorv {

class MainLoop;

// Log lines that a worker thread hands to a loop to be written there, so that
// the worker never waits for the loop (which may be waiting for it to stop).
// At most a capacity of lines wait on the loop; a line beyond that is dropped,
// and the next line written is preceded by one that says how many were dropped
// (at most once a second); drops that no later line follows are told by a loop
// timer a second later.
class TLoopLogLines {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;
  // Writes one line; runs on the loop.
  using TWriteProc = std::function<void(const std::string& pLine)>;

  // pOrigin starts the line about drops, e.g. "ThQ9Receiver: [Log] ".
  TLoopLogLines(MainLoop& pLoop, TWriteProc pWrite, std::string pOrigin,
                std::size_t pCapacity = kDefaultCapacity);

  // Callable from any thread. The lines already handed over are written even
  // after this object is gone, as long as the loop runs.
  void Log(const std::string& pLine);
  // Lines handed to the loop and not written yet.
  std::size_t Waiting() const;

 private:
  struct TShared {
    TWriteProc write;
    std::string origin;
    std::size_t capacity;
    std::atomic<std::size_t> waiting{0};
    TDropCounter dropped;
    bool timerArmed = false;  // loop thread only
  };

  static constexpr std::chrono::seconds kDropReportDelay{1};
  // Both run on the loop.
  static void WriteDropped(TShared& pShared);
  static void ArmDropTimer(MainLoop& pLoop, const std::shared_ptr<TShared>& pShared);

  MainLoop& fLoop;
  std::shared_ptr<TShared> fShared;
};

}  // namespace dorv
