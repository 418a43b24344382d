// Pulse totals requests served by the module while the web platform's API is
// slow: the requests that need no API go on being answered, against a
// throwaway PostgreSQL, mosquitto and a local HTTPS API.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "ModuleTest.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::TestMqttClient;
using TClock = std::chrono::steady_clock;

const char* kAllTotals =
    R"([{"lastHour":1,"pastHour":2,"today":3,"yesterday":4,"last24hours":5,)"
    R"("past24hours":6,"last7days":7,"past7days":8,"last28days":9,"past28days":10}])";

// The API behind the module: answers every serial with the same totals, after
// the delay set for it, and a held serial only once it is released; a serial it
// ignores is never answered. Nothing is held longer than the test lasts: the
// fixture releases everything at the end.
class SlowApi {
 public:
  void delay(const std::string& pSerial, std::chrono::milliseconds pDelay) {
    std::lock_guard<std::mutex> guard(fLock);
    fDelay[pSerial] = pDelay;
  }
  void hold(const std::string& pSerial) {
    std::lock_guard<std::mutex> guard(fLock);
    fHeld.insert(pSerial);
  }
  void release(const std::string& pSerial) {
    std::lock_guard<std::mutex> guard(fLock);
    fHeld.erase(pSerial);
    fChanged.notify_all();
  }
  void ignore(const std::string& pSerial) {
    std::lock_guard<std::mutex> guard(fLock);
    fIgnored.insert(pSerial);
  }
  void releaseAll() {
    std::lock_guard<std::mutex> guard(fLock);
    fHeld.clear();
    fDelay.clear();
    fChanged.notify_all();
  }

  std::optional<test::HttpsTestServer::Response> answer(const std::string& pTarget) {
    const std::string prefix = "/api/v1/k1/k2/totalpulses?serial=";
    if (!pTarget.starts_with(prefix)) return test::HttpsTestServer::Response{404, ""};
    const std::string serial = pTarget.substr(prefix.size());
    std::unique_lock<std::mutex> guard(fLock);
    if (fIgnored.contains(serial)) return std::nullopt;
    const auto delay = fDelay.find(serial);
    if (delay != fDelay.end())
      fChanged.wait_for(guard, delay->second, [&] { return !fDelay.contains(serial); });
    fChanged.wait_for(guard, 60s, [&] { return !fHeld.contains(serial); });
    return test::HttpsTestServer::Response{200, kAllTotals};
  }

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::map<std::string, std::chrono::milliseconds> fDelay;
  std::set<std::string> fHeld;
  std::set<std::string> fIgnored;
};

// Round-trip times of requests that need no API, in milliseconds.
struct Latencies {
  std::vector<double> isAlive;
  std::vector<double> lastValues;
};

double Percentile(std::vector<double> pSamples, double pFraction) {
  if (pSamples.empty()) return 0;
  std::sort(pSamples.begin(), pSamples.end());
  const size_t at = static_cast<size_t>(pFraction * static_cast<double>(pSamples.size() - 1));
  return pSamples[at];
}

class ModulePulsesTest : public test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    writeConfig(&api);
    startModule();
    connectApp("/IoT/+/DADOS");
    probe = std::make_unique<TestMqttClient>(broker.port());
    probe->subscribe(TMekRequisicoes::kResponseTopic);
    probe->subscribe("/IoT/L0001/LAST_VALUES");
    ASSERT_TRUE(test::waitFor(
        [&] {
          return roundTrip(TMekRequisicoes::kIsAliveTopic, TMekRequisicoes::kResponseTopic)
              .has_value();
        },
        15s, 0ms));
  }
  void TearDown() override {
    slow.releaseAll();
    ModuleTest::TearDown();
  }

  // The time from a request to its reply on the probe client; none when no
  // reply came within a second.
  std::optional<double> roundTrip(const std::string& pTopic, const std::string& pReplyTopic) {
    probe->clear();
    const auto start = TClock::now();
    probe->publish(pTopic, "");
    if (probe->waitTopic(pReplyTopic, 1, 1s).empty()) return std::nullopt;
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
  }

  // pRounds liveness and last-values requests, one after the other, each
  // expected back within a second.
  Latencies measure(int pRounds) {
    Latencies got;
    for (int i = 0; i < pRounds; ++i) {
      const auto alive = roundTrip(TMekRequisicoes::kIsAliveTopic, TMekRequisicoes::kResponseTopic);
      EXPECT_TRUE(alive) << "ISALIVE " << i << " not answered within 1 s";
      const auto values = roundTrip("/IoT/L0001/LAST_VALUES/GET", "/IoT/L0001/LAST_VALUES");
      EXPECT_TRUE(values) << "LAST_VALUES " << i << " not answered within 1 s";
      if (!alive || !values) break;
      got.isAlive.push_back(*alive);
      got.lastValues.push_back(*values);
    }
    return got;
  }

  bool apiReceived(const std::string& pSerial) {
    const auto targets = api.targets();
    return std::find(targets.begin(), targets.end(),
                     "/api/v1/k1/k2/totalpulses?serial=" + pSerial) != targets.end();
  }

  SlowApi slow;
  test::HttpsTestServer api{[this](const std::string& pTarget) { return slow.answer(pTarget); }};
  // Times the requests that need no API; the app collects the totals.
  std::unique_ptr<TestMqttClient> probe;
};

TEST_F(ModulePulsesTest, RequestsAreAnsweredWhileTheApiTakesFiveSeconds) {
  const Latencies idle = measure(100);
  ASSERT_EQ(idle.isAlive.size(), 100u);

  slow.delay("S0001", 5s);
  const auto asked = TClock::now();
  app->publish("/IoT/S0001/GET", "");
  ASSERT_TRUE(test::waitFor([&] { return apiReceived("S0001"); }, 5s));
  const Latencies busy = measure(100);
  ASSERT_EQ(busy.isAlive.size(), 100u);
  // Everything above was answered while the API call was still in flight.
  EXPECT_TRUE(app->messages().empty());

  const auto totals = app->waitTopic("/IoT/S0001/DADOS", 10, 15s);
  EXPECT_GE(TClock::now() - asked, 4s);
  std::vector<std::string> payloads;
  for (const auto& m : totals) payloads.push_back(m.payload);
  EXPECT_EQ(payloads,
            (std::vector<std::string>{"TOTALPULSESLASTHOUR|1", "TOTALPULSESPASTHOUR|2",
                                      "TOTALPULSESTODAY|3", "TOTALPULSESYESTERDAY|4",
                                      "TOTALPULSESLAST24HOURS|5", "TOTALPULSESPAST24HOURS|6",
                                      "TOTALPULSESLAST7DAYS|7", "TOTALPULSESPAST7DAYS|8",
                                      "TOTALPULSESLAST28DAYS|9", "TOTALPULSESPAST28DAYS|10"}))
      << log();

  std::printf(
      "[pulses] round trip in ms over %zu requests each, without an API call in flight: "
      "ISALIVE p50 %.2f p99 %.2f, LAST_VALUES p50 %.2f p99 %.2f; with a 5 s API call in "
      "flight: ISALIVE p50 %.2f p99 %.2f, LAST_VALUES p50 %.2f p99 %.2f\n",
      busy.isAlive.size(), Percentile(idle.isAlive, 0.5), Percentile(idle.isAlive, 0.99),
      Percentile(idle.lastValues, 0.5), Percentile(idle.lastValues, 0.99),
      Percentile(busy.isAlive, 0.5), Percentile(busy.isAlive, 0.99),
      Percentile(busy.lastValues, 0.5), Percentile(busy.lastValues, 0.99));
}

TEST_F(ModulePulsesTest, RepeatedCallsShareOneConnection) {
  app->publish("/IoT/S0001/GET", "TOTALPULSESTODAY");
  ASSERT_EQ(app->waitTopic("/IoT/S0001/DADOS", 1, 10s).size(), 1u) << log();
  app->publish("/IoT/S0001/GET", "TOTALPULSESYESTERDAY");
  const auto got = app->waitTopic("/IoT/S0001/DADOS", 2, 10s);
  ASSERT_EQ(got.size(), 2u) << log();
  EXPECT_EQ(got[1].payload, "TOTALPULSESYESTERDAY|4");
  EXPECT_EQ(api.targets().size(), 2u);
  EXPECT_EQ(api.acceptedConnections(), 1);
}

TEST_F(ModulePulsesTest, CallsBeyondSixteenWaitTheirTurn) {
  auto serial = [](int n) { return "S" + std::to_string(1000 + n); };
  for (int n = 1; n <= 17; ++n) slow.hold(serial(n));
  for (int n = 1; n <= 16; ++n) app->publish("/IoT/" + serial(n) + "/GET", "TOTALPULSESTODAY");
  ASSERT_TRUE(test::waitFor([&] { return api.targets().size() == 16; }, 10s))
      << api.targets().size() << " calls reached the API\n"
      << log();

  app->publish("/IoT/" + serial(17) + "/GET", "TOTALPULSESTODAY");
  // Taken by the module (the liveness request behind it is answered), not refused, and not
  // sent while sixteen calls are in flight.
  ASSERT_TRUE(roundTrip(TMekRequisicoes::kIsAliveTopic, TMekRequisicoes::kResponseTopic));
  EXPECT_FALSE(test::waitFor([&] { return api.targets().size() > 16; }, 1s));

  slow.release(serial(5));
  EXPECT_EQ(app->waitTopic("/IoT/" + serial(5) + "/DADOS", 1, 10s).size(), 1u);
  ASSERT_TRUE(test::waitFor([&] { return apiReceived(serial(17)); }, 10s)) << log();
  slow.release(serial(17));
  const auto last = app->waitTopic("/IoT/" + serial(17) + "/DADOS", 1, 10s);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].payload, "TOTALPULSESTODAY|3");

  slow.releaseAll();
  EXPECT_EQ(app->waitMessages(17, 10s).size(), 17u);
}

TEST_F(ModulePulsesTest, StopCancelsTheCallInFlightAndNothingIsPublishedAfterIt) {
  slow.hold("S0001");
  app->publish("/IoT/S0001/GET", "");
  ASSERT_TRUE(test::waitFor([&] { return apiReceived("S0001"); }, 5s));
  ASSERT_TRUE(roundTrip(TMekRequisicoes::kIsAliveTopic, TMekRequisicoes::kResponseTopic));
  auto stopped = std::make_shared<std::promise<void>>();
  loop.post([&, stopped] {
    module->StopService();
    stopped->set_value();
  });
  // The stop does not wait for the API.
  ASSERT_EQ(stopped->get_future().wait_for(5s), std::future_status::ready);
  slow.release("S0001");
  EXPECT_TRUE(app->waitTopic("/IoT/S0001/DADOS", 1, 1s).empty());
  loop.postAndWait([&] { module.reset(); });
  EXPECT_TRUE(app->messages().empty());
}

// The stop ends the call itself, not only its answer: the API sees the connection closed at
// once, while it still has not answered.
TEST_F(ModulePulsesTest, StopClosesTheConnectionOfTheCallInFlight) {
  slow.ignore("S0002");
  app->publish("/IoT/S0002/GET", "");
  ASSERT_TRUE(test::waitFor([&] { return apiReceived("S0002"); }, 5s)) << log();
  loop.postAndWait([&] { module->StopService(); });
  EXPECT_TRUE(test::waitFor([&] { return !api.closedUnanswered().empty(); }, 1s))
      << "the call's connection is still open 1 s after the stop";
  EXPECT_EQ(api.closedUnanswered(),
            std::vector<std::string>{"/api/v1/k1/k2/totalpulses?serial=S0002"});
}

}  // namespace
}  // namespace dorv
