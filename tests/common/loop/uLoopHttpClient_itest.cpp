// The loop's HTTP client against a local HTTPS server: calls wait their turn
// behind a bound, also once earlier calls have ended, the queue of waiting
// calls has a bound of its own, and a cancelled call never completes.
#include "loop/uLoopHttpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HttpsTestServer.h"
#include "TestEnv.h"
#include "loop/uMainLoop.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::HttpsTestServer;

class LoopHttpClientTest : public ::testing::Test {
 protected:
  // Nothing stays held once a test is over, also after a failure.
  void TearDown() override { openGate(); }

  // Paths: "/held/<n>" answers "<n>" once the gate opens; "/one/<n>" answers "<n>" once
  // letOneThrough has been called for it (or the gate opens); "/big" answers 100 bytes;
  // anything else answers "ok".
  std::optional<HttpsTestServer::Response> answer(const std::string& pTarget) {
    if (pTarget.starts_with("/held/")) {
      std::unique_lock<std::mutex> guard(fLock);
      fChanged.wait_for(guard, 30s, [&] { return fOpen; });
      return HttpsTestServer::Response{200, pTarget.substr(6)};
    }
    if (pTarget.starts_with("/one/")) {
      std::unique_lock<std::mutex> guard(fLock);
      fMostAtOnce = std::max(fMostAtOnce, ++fAtOnce);
      fChanged.wait_for(guard, 30s, [&] { return fOpen || fPasses > 0; });
      if (fPasses > 0) --fPasses;
      --fAtOnce;
      return HttpsTestServer::Response{200, pTarget.substr(5)};
    }
    if (pTarget == "/big") return HttpsTestServer::Response{200, std::string(100, 'x')};
    return HttpsTestServer::Response{200, "ok"};
  }
  void openGate() {
    std::lock_guard<std::mutex> guard(fLock);
    fOpen = true;
    fChanged.notify_all();
  }
  void letOneThrough() {
    std::lock_guard<std::mutex> guard(fLock);
    ++fPasses;
    fChanged.notify_all();
  }
  // The most "/one/" requests the server has held at the same time.
  int mostAtOnce() {
    std::lock_guard<std::mutex> guard(fLock);
    return fMostAtOnce;
  }

  // A GET of pPath; its reply is kept under pName, from the loop.
  TLoopHttpClient::TCall get(const std::string& pPath, const std::string& pName,
                             size_t pMaxBody = 1 << 20) {
    TLoopHttpClient::TCall call;
    call.configure = [url = server.baseUrl() + pPath, ca = server.caFile()](CURL* pEasy) {
      CURLcode code = curl_easy_setopt(pEasy, CURLOPT_URL, url.c_str());
      if (code == CURLE_OK) code = curl_easy_setopt(pEasy, CURLOPT_CAINFO, ca.c_str());
      return code;
    };
    call.maxBodyBytes = pMaxBody;
    call.done = [this, pName](const THttpReply& pReply) {
      EXPECT_TRUE(loop.isLoopThread());
      std::lock_guard<std::mutex> guard(fLock);
      replies.emplace_back(pName, pReply);
    };
    return call;
  }
  // What the loop holds: the names of the replies so far.
  std::vector<std::string> replyNames() {
    std::lock_guard<std::mutex> guard(fLock);
    std::vector<std::string> names;
    for (const auto& [name, reply] : replies) names.push_back(name);
    return names;
  }
  std::vector<uint64_t> dropReports() {
    std::lock_guard<std::mutex> guard(fLock);
    return reports;
  }

  std::mutex fLock;
  std::condition_variable fChanged;
  bool fOpen = false;
  int fPasses = 0;
  int fAtOnce = 0;
  int fMostAtOnce = 0;
  std::vector<std::pair<std::string, THttpReply>> replies;
  std::vector<uint64_t> reports;
  HttpsTestServer server{[this](const std::string& pTarget) { return answer(pTarget); }};
  MainLoop loop;
  std::optional<TLoopHttpClient> client;
  MainLoopThread loopThread{loop};
};

TEST_F(LoopHttpClientTest, FullQueueDropsTheNewestAndReportsHowManyOnce) {
  loop.postAndWait([&] {
    client.emplace(loop, THttpCallLimits{1, 2}, [this](uint64_t pDropped) {
      std::lock_guard<std::mutex> guard(fLock);
      reports.push_back(pDropped);
    });
  });
  std::vector<bool> started;
  loop.postAndWait([&] {
    for (const char* name : {"a", "b", "c", "d", "e"})
      started.push_back(client->start(get(std::string("/held/") + name, name)));
  });
  // One more drop in the same second is counted in the same report.
  loop.postAndWait([&] { started.push_back(client->start(get("/held/f", "f"))); });
  EXPECT_EQ(started, (std::vector<bool>{true, true, true, false, false, false}));
  ASSERT_TRUE(test::waitFor([&] { return server.targets().size() == 1; }, 5s));
  ASSERT_TRUE(test::waitFor([&] { return !dropReports().empty(); }, 5s));
  EXPECT_EQ(dropReports(), std::vector<uint64_t>{3});

  openGate();
  ASSERT_TRUE(test::waitFor([&] { return replyNames().size() == 3; }, 10s));
  EXPECT_EQ(replyNames(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/held/a", "/held/b", "/held/c"}));
  std::lock_guard<std::mutex> guard(fLock);
  for (const auto& [name, reply] : replies) {
    EXPECT_EQ(reply.code, CURLE_OK) << name << ": " << reply.error;
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_EQ(reply.body, name);
  }
  EXPECT_EQ(reports, std::vector<uint64_t>{3});
}

// The bound on calls in flight holds when a call ends and lets a waiting one in, not only when
// calls start: the server never has more than one of them at a time.
TEST_F(LoopHttpClientTest, AnEndedCallLetsOneWaitingCallInNotMore) {
  loop.postAndWait([&] { client.emplace(loop, THttpCallLimits{1, 3}); });
  loop.postAndWait([&] {
    for (const char* name : {"a", "b", "c"})
      EXPECT_TRUE(client->start(get(std::string("/one/") + name, name)));
  });
  ASSERT_TRUE(test::waitFor([&] { return server.targets().size() == 1; }, 5s));
  for (size_t answered = 1; answered <= 3; ++answered) {
    letOneThrough();
    ASSERT_TRUE(test::waitFor([&] { return replyNames().size() == answered; }, 10s));
    if (answered == 3) break;
    // The next call reaches the server, and no other follows it while it is held there.
    ASSERT_TRUE(test::waitFor([&] { return server.targets().size() >= answered + 1; }, 10s));
    EXPECT_FALSE(test::waitFor([&] { return server.targets().size() > answered + 1; }, 1s))
        << "after " << answered << " answered";
  }
  EXPECT_EQ(mostAtOnce(), 1);
  EXPECT_EQ(replyNames(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/one/a", "/one/b", "/one/c"}));
}

TEST_F(LoopHttpClientTest, CancelledCallsNeverCompleteAndTheClientGoesOn) {
  loop.postAndWait([&] { client.emplace(loop, THttpCallLimits{1, 10}); });
  loop.postAndWait([&] {
    client->start(get("/held/a", "a"));
    client->start(get("/held/b", "b"));
  });
  ASSERT_TRUE(test::waitFor([&] { return server.targets().size() == 1; }, 5s));
  loop.postAndWait([&] {
    client->cancelAll();
    EXPECT_EQ(client->inFlight(), 0u);
    EXPECT_EQ(client->waiting(), 0u);
  });
  openGate();
  loop.postAndWait([&] { client->start(get("/c", "c")); });
  ASSERT_TRUE(test::waitFor([&] { return !replyNames().empty(); }, 10s));
  // Nothing of a or b, though the server answered a.
  EXPECT_EQ(replyNames(), std::vector<std::string>{"c"});
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/held/a", "/c"}));
}

TEST_F(LoopHttpClientTest, DestroyedWithACallInFlightNothingCompletes) {
  loop.postAndWait([&] { client.emplace(loop); });
  loop.postAndWait([&] { client->start(get("/held/a", "a")); });
  ASSERT_TRUE(test::waitFor([&] { return server.targets().size() == 1; }, 5s));
  loop.postAndWait([&] { client.reset(); });
  openGate();
  // A timer or watch of the client left on the loop would run now, on freed memory.
  EXPECT_FALSE(test::waitFor([&] { return !replyNames().empty(); }, 1s));
}

TEST_F(LoopHttpClientTest, CallsThatCannotStartOrOverflowEndWithTheirError) {
  loop.postAndWait([&] { client.emplace(loop); });
  bool endedInStart = false;
  loop.postAndWait([&] {
    TLoopHttpClient::TCall call = get("/ok", "refused");
    call.configure = [](CURL*) { return CURLE_BAD_FUNCTION_ARGUMENT; };
    EXPECT_TRUE(client->start(std::move(call)));
    endedInStart = replyNames().size() == 1;
    client->start(get("/big", "big", 10));
  });
  EXPECT_TRUE(endedInStart);
  ASSERT_TRUE(test::waitFor([&] { return replyNames().size() == 2; }, 10s));
  std::lock_guard<std::mutex> guard(fLock);
  EXPECT_EQ(replies[0].first, "refused");
  EXPECT_EQ(replies[0].second.code, CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(replies[0].second.error, curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
  EXPECT_EQ(replies[1].second.code, CURLE_WRITE_ERROR);
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/big"});
}

}  // namespace
}  // namespace dorv
