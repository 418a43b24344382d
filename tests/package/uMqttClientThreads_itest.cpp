// Publish called from many threads at once, as the workers and the main loop do.
// Part of the ThreadSanitizer set.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "MosquittoServer.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "base/uErrors.h"
#include "loop/uMainLoop.h"
#include "package/uMqttClient.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

// Members are built in declaration order, so the broker and loop exist before the client that uses
// them, and they are destroyed in reverse: app first, then client, the loop thread, the loop and
// the broker.
class MqttPublishThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.BrokerHostName = "127.0.0.1";
    client.BrokerPort = broker.port();
    connect();
    app = std::make_unique<test::TestMqttClient>(broker.port());
    // "t/#" lets the observer see both the workers' topics and the loop's echo topic.
    app->subscribe("t/#");
  }
  void TearDown() override { client.Disconnect(); }

  void connect() {
    client.Connect(true);
    ASSERT_TRUE(test::waitFor([&] { return client.IsConnected(); }));
  }

  test::MosquittoServer broker;
  MainLoop loop;
  MainLoopThread loopThread{loop};
  TMqttClient client{loop};
  std::unique_ptr<test::TestMqttClient> app;
};

// Expects 4 × 200 worker messages plus 200 echoes, 1000 in all, on five topics: t/w0 to t/w3 and
// t/loop.
TEST_F(MqttPublishThreadsTest, PublishesFromWorkersAndTheLoopAllArriveInEachSendersOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // The loop answers requests while the workers publish, as the module does.
  std::atomic<bool> subscribed = false;
  client.OnPacketReceived = [&](TMqttClient&, const TMqttPacketInfo& pInfo) {
    // The SUBACK shows the "req/#" filter is live, so no request published below is missed; the
    // flag is atomic because the loop thread sets it and this thread reads it.
    if (pInfo.PacketType == TMqttPacketType::SubAck) subscribed = true;
  };
  client.OnPublishReceived = [](TMqttClient& c, int, const std::string&,
                                const std::string& pPayload) {
    // Each request is answered on the loop thread while the workers publish, so loop publishes and
    // worker publishes interleave.
    c.Publish("t/loop", pPayload, 0, false);
  };
  loop.postAndWait([&] { client.Subscribe("req/#", 0); });
  ASSERT_TRUE(test::waitFor([&] { return subscribed.load(); }));

  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        client.Publish("t/w" + std::to_string(w), std::to_string(i), 0, false);
        // The yield at i = 0, 16, 32 and so on lets the other publishers cut in more often.
        if (i % 16 == 0) std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < kEach; ++i) app->publish("req/x", std::to_string(i));
  for (auto& t : workers) t.join();

  const auto got = app->waitMessages(kThreads * kEach + kEach, 30s);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach + kEach));
  std::map<std::string, int> next;
  for (const auto& m : got) {
    // The map starts each new topic at 0, so each topic's payloads must arrive as 0, 1, 2 and so
    // on, in its sender's order.
    EXPECT_EQ(m.payload, std::to_string(next[m.topic])) << m.topic;
    ++next[m.topic];
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kThreads + 1));
}

TEST_F(MqttPublishThreadsTest, PublishesRacingReconnectionsFailCleanlyOrArrive) {
  std::atomic<bool> stop = false;
  std::atomic<int> sent = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      while (!stop.load()) {
        try {
          client.Publish("t/r" + std::to_string(w), "x", 0, false);
          ++sent;
        } catch (const EMqttError&) {
          // A publish made while the client is disconnected throws EMqttError instead of being
          // queued.
          ++refused;  // between connections: "not connected"
        }
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    client.Disconnect();
    connect();
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_GT(sent.load(), 0);
  // Both counts must be positive: some publishes landed between reconnections and some were
  // refused.
  EXPECT_GT(refused.load(), 0);
  // Still usable from another thread afterwards.
  app->clear();
  // Once the loop has sent what the workers queued (10,000 may wait; more are refused).
  bool accepted = false;
  std::thread([&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!accepted && std::chrono::steady_clock::now() < until) {
      try {
        // A refusal is retried every 10 ms until a 10 s deadline; the join below makes accepted
        // safe to read afterwards.
        client.Publish("t/after", "ok", 0, false);
        accepted = true;
      } catch (const EMqttError&) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }).join();
  ASSERT_TRUE(accepted);
  const auto after = app->waitTopic("t/after", 1, 10s);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].payload, "ok");
}

}  // namespace
}  // namespace dorv
