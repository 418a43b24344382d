#include "log/uThLog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "base/uEvent.h"
#include "loop/uMainLoop.h"

using namespace dorv;
using dorv::test::waitFor;
using namespace std::chrono_literals;

namespace {

// Collects deliveries and notes whether each arrived on the loop thread.
struct TDeliveries {
  std::mutex lock;
  std::vector<std::string> messages;
  bool allOnLoop = true;
  MainLoop* loop = nullptr;

  TProcRegLogLocal proc() {
    return [this](const std::string& aMsg) {
      std::lock_guard<std::mutex> guard(lock);
      messages.push_back(aMsg);
      if (!loop->isLoopThread()) allOnLoop = false;
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return messages;
  }
};

TEST(ThLog, DeliversTrimmedMessagesInOrderOnTheLoopAndIgnoresBlankOnes) {
  MainLoop loop;
  MainLoopThread loopThread(loop);
  TDeliveries got;
  got.loop = &loop;
  TThLog log(loop, std::chrono::milliseconds(5));
  log.setLogProc(got.proc());

  log.Log("   \t\r\n ");
  log.Log("");
  log.Log("  primeira\r\n");
  log.Log("segunda");
  log.Log("\tterceira com  espacos internos ");

  ASSERT_TRUE(waitFor([&] { return got.snapshot().size() >= 3; }));
  loop.postAndWait([] {});  // anything posted by now has run
  EXPECT_EQ(got.snapshot(),
            (std::vector<std::string>{"primeira", "segunda", "terceira com  espacos internos"}));
  std::lock_guard<std::mutex> guard(got.lock);
  EXPECT_TRUE(got.allOnLoop);
}

TEST(ThLog, MessageQueuedAfterTheThreadWentIdleIsStillDelivered) {
  MainLoop loop;
  MainLoopThread loopThread(loop);
  TDeliveries got;
  got.loop = &loop;
  TThLog log(loop, std::chrono::milliseconds(1));
  log.setLogProc(got.proc());
  for (int k = 0; k < 200; ++k) {
    log.Log("m" + std::to_string(k));
    // Let the thread drain and go idle now and then, so messages also arrive
    // around the moment it decides to wait.
    if (k % 20 == 0) {
      ASSERT_TRUE(waitFor([&] { return log.Pending() == 0; }));
    }
  }
  ASSERT_TRUE(waitFor([&] { return got.snapshot().size() == 200; }));
  std::vector<std::string> messages = got.snapshot();
  for (int k = 0; k < 200; ++k)
    EXPECT_EQ(messages[static_cast<size_t>(k)], "m" + std::to_string(k));
}

TEST(ThLog, WithoutCallbackMessagesAreTakenAndDropped) {
  MainLoop loop;
  TThLog log(loop, std::chrono::milliseconds(1));
  log.Log("a");
  log.Log("b");
  EXPECT_TRUE(waitFor([&] { return log.Pending() == 0; }));
}

TEST(ThLog, TerminateEndsPromptlyAndDiscardsQueuedMessages) {
  MainLoop loop;
  MainLoopThread loopThread(loop);
  TDeliveries got;
  got.loop = &loop;
  {
    // A long pause after each delivery: the thread is inside it when terminated.
    TThLog log(loop, std::chrono::hours(1));
    log.setLogProc(got.proc());
    log.Log("entregue");
    ASSERT_TRUE(waitFor([&] { return got.snapshot().size() == 1; }));
    log.Log("descartada 1");
    log.Log("descartada 2");
    log.Terminate();
    log.WaitFor();  // returns although the pause had an hour to go
    EXPECT_TRUE(log.Terminated());
    EXPECT_EQ(log.Pending(), 2u);
  }
  loop.postAndWait([] {});
  EXPECT_EQ(got.snapshot(), std::vector<std::string>{"entregue"});
}

// While the loop does not run, one delivery waits on it and the rest wait in
// the thread's queue, which takes three: the newest beyond that are dropped,
// and the first delivery after them says how many.
TEST(ThLog, AFullQueueDropsTheNewestAndTheNextDeliverySaysHowMany) {
  MainLoop loop;
  TDeliveries got;
  got.loop = &loop;
  TThLog log(loop, std::chrono::milliseconds(1), 3);
  log.setLogProc(got.proc());
  log.Log("m0");
  ASSERT_TRUE(waitFor([&] { return log.Pending() == 0; }));  // posted to the stopped loop
  for (int k = 1; k <= 6; ++k) log.Log("m" + std::to_string(k));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong second post
  EXPECT_EQ(log.Pending(), 3u);

  MainLoopThread loopThread(loop);
  ASSERT_TRUE(waitFor([&] { return got.snapshot().size() >= 5; }));
  loop.postAndWait([] {});
  EXPECT_EQ(got.snapshot(),
            (std::vector<std::string>{
                "m0", "[TThLog.Log] Fila cheia com 3 mensagens: 3 descartadas", "m1", "m2", "m3"}));
}

// Drops within a second of the last count are told a second later even when
// no message follows them.
TEST(ThLog, DropsAfterTheLastCountAreToldWithoutAFurtherMessage) {
  MainLoop loop;
  MainLoopThread loopThread(loop);
  TDeliveries got;
  got.loop = &loop;
  TThLog log(loop, std::chrono::milliseconds(1), 1);
  log.setLogProc(got.proc());
  const std::string told = "[TThLog.Log] Fila cheia com 1 mensagens: 1 descartadas";
  for (int round = 0; round < 2; ++round) {
    // The loop is held, so that one delivery waits on it, one message in the queue.
    TEvent release(true, false);
    loop.post([&] { release.WaitFor(); });
    const std::string n = std::to_string(round * 3);
    log.Log("m" + n);
    ASSERT_TRUE(waitFor([&] { return log.Pending() == 0; }));
    log.Log("m" + n + "+1");
    log.Log("m" + n + "+2");  // dropped
    release.SetEvent();
    ASSERT_TRUE(waitFor([&] { return got.snapshot().size() == 3u * (round + 1); }, 5s))
        << got.snapshot().size();
  }
  loop.postAndWait([] {});
  EXPECT_EQ(got.snapshot(), (std::vector<std::string>{"m0", told, "m0+1", "m3", "m3+1", told}));
}

TEST(ThLog, InstanciaIsOneThreadUntilFreed) {
  std::shared_ptr<TThLog> first = TThLog::instancia();
  EXPECT_EQ(TThLog::instancia(), first);
  TThLog::FreeInstance();
  EXPECT_TRUE(first->Terminated());
  std::shared_ptr<TThLog> second = TThLog::instancia();
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->Terminated());
  TThLog::FreeInstance();
}

}  // namespace
