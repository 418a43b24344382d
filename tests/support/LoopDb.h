#pragma once

// A unit's database on a loop that the test thread runs: the pool of a test
// database, the sequence of ordered requests, and ways to run the loop until
// the requests handed to it have ended.

#include <chrono>
#include <functional>
#include <memory>

#include "TestDatabase.h"
#include "dispatch/uRequestUnit.h"
#include "loop/uMainLoop.h"
#include "loop/uTask.h"
#include "package/uDbPool.h"

namespace dorv::test {

class LoopDb {
 public:
  explicit LoopDb(TestDatabase& pDb, TDbSettings pSettings = {}, TDbPool::TLog pLog = {})
      : LoopDb(pDb.conn().params(), pSettings, std::move(pLog)) {}
  // pLog receives the pool's lines (the service log when empty).
  explicit LoopDb(const TDBConnParams& pParams, TDbSettings pSettings = {}, TDbPool::TLog pLog = {})
      : fPool(std::make_unique<TDbPool>(fLoop, pParams, pSettings, std::move(pLog))) {}
  ~LoopDb() {
    // Whatever is still pending ends now, on this thread, while the loop exists.
    fOrdered.reset();
    fPool.reset();
  }

  MainLoop& loop() { return fLoop; }
  TDbPool& pool() { return *fPool; }
  TTaskSequence& ordered() { return *fOrdered; }

  // Runs the loop on this thread until pDone() holds (checked every 2 ms) or
  // pTimeout has passed; false on timeout.
  bool runUntil(const std::function<bool()>& pDone,
                std::chrono::milliseconds pTimeout = std::chrono::seconds(10)) {
    return RunUntil(fLoop, pDone, pTimeout);
  }
  static bool RunUntil(MainLoop& pLoop, const std::function<bool()>& pDone,
                       std::chrono::milliseconds pTimeout) {
    const auto end = std::chrono::steady_clock::now() + pTimeout;
    bool met = pDone();
    if (met) return true;
    const auto timer = pLoop.addTimer(
        std::chrono::milliseconds(2),
        [&] {
          met = pDone();
          if (met || std::chrono::steady_clock::now() >= end) pLoop.quit();
        },
        std::chrono::milliseconds(2));
    pLoop.run();
    pLoop.reset();
    pLoop.cancelTimer(timer);
    return met;
  }

  // Runs the loop until no statement is waiting or in flight and no ordered
  // request is pending.
  bool settle(std::chrono::milliseconds pTimeout = std::chrono::seconds(10)) {
    return runUntil([this] { return fPool->Idle() && fOrdered->Pending() == 0; }, pTimeout);
  }

  // Runs the loop for pFor, whatever happens.
  void runFor(std::chrono::milliseconds pFor) {
    runUntil([] { return false; }, pFor);
  }

 private:
  MainLoop fLoop;
  std::unique_ptr<TDbPool> fPool;
  // As a request unit bounds its ordered requests.
  std::unique_ptr<TTaskSequence> fOrdered =
      std::make_unique<TTaskSequence>(TRequestUnit::kMaxOrderedWaiting);
};

}  // namespace dorv::test
