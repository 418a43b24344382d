// Several request units and several processes of the service executable share the requests
// through the broker's shared subscriptions, and one leader, elected through a PostgreSQL advisory
// lock, runs the led duties on a connection of its own (client id "so-leader") and reports silent
// devices: every request is answered once, every silence reported once, across a kill of the
// leader, a cut of its lock session, a leader cut off from the broker and a rolling restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ServiceProcess.h"
#include "TcpProxy.h"
#include "TestEnv.h"
#include "TestMqttClient.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::MosquittoServer;
using test::PgServer;
using test::ServiceProcess;
using test::TestMqttClient;
using test::waitFor;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutS = 3;  // silence that is a power-off
constexpr int kLeaderCheckMs = 1000;
const std::string kSharedIsAlive = "\t$share/dorv-requisicoes//IoT/REQUISICOES/ISALIVE (QoS 0)\n";

std::string hostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// One service process of the group, with its own home and configured client id "so".
struct Node {
  Node(const MosquittoServer& pBroker, const std::string& pDb, int pUnits,
       nlohmann::json pLeader = nullptr, std::optional<int> pBrokerPort = std::nullopt) {
    test::ServiceConfig config(pBrokerPort ? *pBrokerPort : pBroker.port(), pDb);
    config.clientId = "so";
    config.requestConnections = pUnits;
    // One unit alone is shared only when given a group.
    if (pUnits == 1) config.shareGroup = "dorv-requisicoes";
    config.leader = std::move(pLeader);
    test::writeServiceConfig(home.path(), config);
  }
  void start() { process = std::make_unique<ServiceProcess>(home.path()); }
  std::string log() const {
    const auto file = test::todayLogFile(home.path() / "Log", "TMekRequisicoes");
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }
  bool leading() const {
    const std::string text = log();
    const size_t won = text.rfind("este processo é o líder");
    const size_t lost = std::max(text.rfind("este processo deixou de ser o líder") + 1,
                                 text.rfind("este processo libera a liderança") + 1);
    return won != std::string::npos && (lost == 0 || lost - 1 < won);
  }
  // Its led connection is up (the duties run): the line that follows its connection.
  bool ledUp() const {
    return test::countOf(log(), "[conexão do líder] (MQTT) Conectado.") > ledConnects;
  }
  // The client id of unit pUnit (1-based) of the running process, as the broker saw it connect
  // ("so-<host>-<pid>-<token>-<unit>"; the token is the process's own).
  std::string clientId(const MosquittoServer& pBroker, int pUnit) const {
    const std::regex id("as (so-" + hostName() + "-" + std::to_string(process->pid()) +
                        "-[0-9a-f]{8}-" + std::to_string(pUnit) + ")[ \\n]");
    std::smatch match;
    const std::string text = pBroker.logText();
    return std::regex_search(text, match, id) ? match[1].str() : "<unit not connected>";
  }

  size_t ledConnects = 0;  // the led connections its log showed before the step a test waits for

  test::TempDir home{"dorv-scale"};
  std::unique_ptr<ServiceProcess> process;
};

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    fDb = PgServer::shared().createDatabase(true);
    setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
    setenv("DORV_HEARTBEAT_CHECK_MS", "200", 1);
    setenv("DORV_HEARTBEAT_TIMEOUT_S", std::to_string(kTimeoutS).c_str(), 1);
    setenv("DORV_LEADER_CHECK_MS", std::to_string(kLeaderCheckMs).c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"DORV_RAWDATA_RESTART_CMD", "DORV_HEARTBEAT_CHECK_MS",
                             "DORV_HEARTBEAT_TIMEOUT_S", "DORV_LEADER_CHECK_MS"})
      unsetenv(name);
    PgServer::shared().dropDatabase(fDb);
  }

  // Shared subscriptions of the liveness topic made so far: one per unit connection.
  size_t sharedSubscriptions() const { return test::countOf(fBroker.logText(), kSharedIsAlive); }
  bool waitSubscribed(size_t pCount) {
    return waitFor([&] { return sharedSubscriptions() >= pCount; }, 20s);
  }
  // Plain subscriptions of the heartbeat filter made so far: one per first unit's connection,
  // in every process (each keeps its heartbeat cache warm).
  size_t heartbeatSubscriptions() const {
    return test::countOf(fBroker.logText(), "\t/IoT/+/Q9DATAHORA (QoS 0)\n");
  }
  // The led connections the broker accepted (one client id for the whole platform).
  size_t ledConnections() const { return test::countOf(fBroker.logText(), " as so-leader "); }
  // The power-off summaries the broker received for pSerial, and those a client sent.
  size_t reportsOf(const std::string& pSerial) const {
    return test::countOf(fBroker.logText(), "'/IoT/" + pSerial + "/RESUMO'");
  }
  size_t reportsOf(const std::string& pSerial, const std::string& pClientId) const {
    return test::countOf(fBroker.logText(), "Received PUBLISH from " + pClientId +
                                                " (d0, q0, r0, m0, '/IoT/" + pSerial + "/RESUMO'");
  }
  // The LAST_VALUES replies a client sent.
  size_t repliesFrom(const std::string& pClientId) const {
    return test::countOf(fBroker.logText(),
                         "Received PUBLISH from " + pClientId + " (d0, q0, r0, m0, '/IoT/");
  }
  void beat(TestMqttClient& pDevice, const std::string& pSerial) {
    pDevice.publish("/IoT/" + pSerial + "/Q9DATAHORA", "1|" + std::to_string(std::time(nullptr)));
  }

  // Sends pCount LAST_VALUES requests, each for a serial of its own, and waits for the replies:
  // every reply topic must come exactly once.
  void burst(const std::string& pPrefix, size_t pCount) {
    TestMqttClient app(fBroker.port());
    app.subscribe("/IoT/+/LAST_VALUES");
    for (size_t i = 0; i < pCount; ++i)
      app.publish("/IoT/" + pPrefix + std::to_string(i) + "/LAST_VALUES/GET", "");
    app.waitMessages(pCount, 30s);
    std::this_thread::sleep_for(500ms);
    expectEachOnce(app.messages(), pPrefix, pCount);
  }
  static void expectEachOnce(const std::vector<TestMqttClient::Message>& pMessages,
                             const std::string& pPrefix, size_t pCount) {
    std::map<std::string, int> seen;
    for (const auto& m : pMessages) ++seen[m.topic];
    size_t missing = 0, doubled = 0;
    for (size_t i = 0; i < pCount; ++i) {
      const int n = seen["/IoT/" + pPrefix + std::to_string(i) + "/LAST_VALUES"];
      if (n == 0) ++missing;
      if (n > 1) ++doubled;
    }
    EXPECT_EQ(missing, 0u) << "of " << pCount;
    EXPECT_EQ(doubled, 0u) << "of " << pCount;
    EXPECT_EQ(pMessages.size(), pCount);
  }

  MosquittoServer fBroker;
  std::string fDb;
};

TEST_F(ScaleOut, ThreeUnitsOfOneProcessShareTheRequestsAndComeBackAfterABrokerRestart) {
  Node node(fBroker, fDb, 3);
  node.start();
  ASSERT_TRUE(waitSubscribed(3)) << node.log();
  ASSERT_TRUE(waitFor([&] { return node.leading() && node.ledUp(); }, 10s)) << node.log();

  burst("BURST", 1000);
  for (int unit = 1; unit <= 3; ++unit)
    EXPECT_GT(repliesFrom(node.clientId(fBroker, unit)), 0u) << "unit " << unit;

  TestMqttClient app(fBroker.port());
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  app.publish("/IoT/REQUISICOES/ISALIVE", "ping");
  ASSERT_EQ(app.waitMessages(1).size(), 1u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.messages().size(), 1u);

  // Every unit comes back with its subscriptions, and serves again; the led connection too
  // (the broker kept no session over its restart: it subscribes again).
  const size_t before = sharedSubscriptions();
  const size_t led = ledConnections();
  const size_t ledFilters = test::countOf(fBroker.logText(), "\t/IoT/TOKEN (QoS 0)\n");
  fBroker.stop();
  fBroker.start();
  ASSERT_TRUE(waitSubscribed(before + 3)) << node.log();
  ASSERT_TRUE(waitFor([&] { return ledConnections() > led; }, 20s)) << node.log();
  ASSERT_TRUE(waitFor(
      [&] { return test::countOf(fBroker.logText(), "\t/IoT/TOKEN (QoS 0)\n") > ledFilters; }, 10s))
      << node.log();
  EXPECT_TRUE(node.leading()) << node.log();
  std::map<int, size_t> served;
  for (int unit = 1; unit <= 3; ++unit) served[unit] = repliesFrom(node.clientId(fBroker, unit));
  burst("AGAIN", 300);
  for (int unit = 1; unit <= 3; ++unit)
    EXPECT_GT(repliesFrom(node.clientId(fBroker, unit)), served[unit]) << "unit " << unit;
  // A device that goes silent is reported once, through the led connection.
  TestMqttClient devices(fBroker.port());
  beat(devices, "BACK0001");
  std::this_thread::sleep_for(std::chrono::seconds(kTimeoutS + 3));
  EXPECT_EQ(reportsOf("BACK0001"), 1u) << node.log();
  EXPECT_EQ(reportsOf("BACK0001", "so-leader"), 1u);

  // A process that dies announces itself once: only its first connection carries the will.
  TestMqttClient watcher(fBroker.port());
  watcher.subscribe("/IoT/SRV/REQUISICOES");
  node.process->stop(SIGKILL, 10s);
  watcher.waitMessages(1, 10s);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(watcher.messages().size(), 1u);
}

TEST_F(ScaleOut, TwoProcessesSplitTheRequestsAndTheSurvivorOfTheLeaderReportsSilencesOnce) {
  Node first(fBroker, fDb, 2), second(fBroker, fDb, 2);
  first.start();
  ASSERT_TRUE(waitSubscribed(2)) << first.log();
  ASSERT_TRUE(waitFor([&] { return first.leading() && first.ledUp(); }, 10s)) << first.log();
  second.start();
  ASSERT_TRUE(waitSubscribed(4)) << second.log();

  burst("SPLIT", 400);
  EXPECT_GT(repliesFrom(first.clientId(fBroker, 1)) + repliesFrom(first.clientId(fBroker, 2)), 0u);
  EXPECT_GT(repliesFrom(second.clientId(fBroker, 1)) + repliesFrom(second.clientId(fBroker, 2)),
            0u);

  // A silent device is reported once, by the leader's led connection.
  TestMqttClient devices(fBroker.port());
  beat(devices, "SIL0001");
  std::this_thread::sleep_for(std::chrono::seconds(kTimeoutS + 3));
  EXPECT_EQ(reportsOf("SIL0001"), 1u) << first.log() << second.log();
  EXPECT_EQ(reportsOf("SIL0001", "so-leader"), 1u);
  EXPECT_FALSE(second.leading());

  // The leader dies: the other process, waiting for the lock, leads at once and reports the next
  // silence once.
  second.ledConnects = test::countOf(second.log(), "[conexão do líder] (MQTT) Conectado.");
  first.process->stop(SIGKILL, 10s);
  const auto killed = Clock::now();
  ASSERT_TRUE(waitFor([&] { return second.leading() && second.ledUp(); }, 10s)) << second.log();
  const auto tookOver =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  std::cout << "[ figures  ] lead taken over " << tookOver.count() << " ms after the kill\n";
  beat(devices, "SIL0002");
  std::this_thread::sleep_for(std::chrono::seconds(kTimeoutS + 3));
  EXPECT_EQ(reportsOf("SIL0002"), 1u) << second.log();
  // The first device was reported before the change: never again.
  EXPECT_EQ(reportsOf("SIL0001"), 1u) << second.log();
}

TEST_F(ScaleOut, ALeaderWhoseLockSessionIsCutStopsReportingAndTheOtherTakesOver) {
  auto proxy = std::make_unique<test::TcpProxy>(PgServer::shared().port());
  Node first(fBroker, fDb, 1, {{"server", PgServer::shared().host()}, {"port", proxy->port()}});
  Node second(fBroker, fDb, 2);
  first.start();
  ASSERT_TRUE(waitFor([&] { return first.leading() && first.ledUp(); }, 10s)) << first.log();
  second.start();
  ASSERT_TRUE(waitSubscribed(3)) << second.log();
  // Both processes hear the devices from here on.
  ASSERT_TRUE(waitFor([&] { return heartbeatSubscriptions() >= 2; }, 10s));

  // The leader hears a device, then its lock session is cut while its broker connection stays:
  // it stops at once, and the other process takes over.
  TestMqttClient devices(fBroker.port());
  beat(devices, "CUT0001");
  std::this_thread::sleep_for(200ms);
  proxy.reset();
  const auto cut = Clock::now();
  ASSERT_TRUE(waitFor([&] { return !first.leading(); }, 10s)) << first.log();
  const auto dropped = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut);
  std::cout << "[ figures  ] led duties dropped " << dropped.count() << " ms after the cut\n";
  ASSERT_TRUE(waitFor([&] { return second.leading() && second.ledUp(); }, 10s)) << second.log();
  EXPECT_TRUE(first.process->running());
  // The silence of the device heard before the cut is the new leader's to report, once: its
  // cache was warm.
  std::this_thread::sleep_for(std::chrono::seconds(kTimeoutS + 2));
  EXPECT_EQ(reportsOf("CUT0001"), 1u) << first.log() << second.log();

  beat(devices, "CUT0002");
  std::this_thread::sleep_for(std::chrono::seconds(kTimeoutS + 3));
  EXPECT_EQ(reportsOf("CUT0002"), 1u) << second.log();
}

// A leader that cannot reach the broker cannot run the led duties: its led connection goes, and
// after a few checks without it the process leaves the duties to one that can run them.
TEST_F(ScaleOut, ALeaderCutOffFromTheBrokerResignsAndTheOtherTakesOver) {
  auto proxy = std::make_unique<test::TcpProxy>(fBroker.port());
  Node first(fBroker, fDb, 1, nullptr, proxy->port());
  Node second(fBroker, fDb, 1);
  first.start();
  ASSERT_TRUE(waitFor([&] { return first.leading() && first.ledUp(); }, 10s)) << first.log();
  second.start();
  ASSERT_TRUE(waitSubscribed(2)) << second.log();

  proxy.reset();
  const auto cut = Clock::now();
  ASSERT_TRUE(waitFor([&] { return second.leading() && second.ledUp(); }, 20s))
      << first.log() << second.log();
  const auto tookOver = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut);
  std::cout << "[ figures  ] lead taken over " << tookOver.count()
            << " ms after the leader lost the broker\n";
  EXPECT_FALSE(first.leading()) << first.log();
  EXPECT_GE(tookOver, std::chrono::milliseconds(2 * kLeaderCheckMs));

  TestMqttClient devices(fBroker.port());
  beat(devices, "OFF0001");
  std::this_thread::sleep_for(std::chrono::seconds(kTimeoutS + 3));
  EXPECT_EQ(reportsOf("OFF0001", "so-leader"), 1u) << second.log();
}

TEST_F(ScaleOut, ARollingRestartUnderLoadAnswersEveryRequestOnce) {
  Node first(fBroker, fDb, 2), second(fBroker, fDb, 2);
  first.start();
  ASSERT_TRUE(waitFor([&] { return first.leading() && first.ledUp(); }, 10s)) << first.log();
  second.start();
  ASSERT_TRUE(waitSubscribed(4)) << first.log() << second.log();

  TestMqttClient app(fBroker.port()), watcher(fBroker.port());
  app.subscribe("/IoT/+/LAST_VALUES");
  watcher.subscribe("/IoT/SRV/REQUISICOES");
  std::atomic<bool> loading{true};
  std::atomic<size_t> sent{0};
  std::thread load([&] {
    while (loading) {
      app.publish("/IoT/ROLL" + std::to_string(sent.load()) + "/LAST_VALUES/GET", "");
      ++sent;
      std::this_thread::sleep_for(1ms);
    }
  });

  // The leader goes first: the other process takes over from its released lock.
  for (Node* node : {&first, &second}) {
    std::this_thread::sleep_for(1s);
    const size_t before = sharedSubscriptions();
    EXPECT_EQ(node->process->stop(SIGTERM, 30s), 0) << node->log();
    if (node == &first) {
      EXPECT_TRUE(waitFor([&] { return second.leading() && second.ledUp(); }, 10s)) << second.log();
    }
    node->start();
    EXPECT_TRUE(waitSubscribed(before + 2)) << node->log();
  }
  std::this_thread::sleep_for(1s);
  loading = false;
  load.join();
  app.waitMessages(sent.load(), 60s);
  std::this_thread::sleep_for(500ms);
  std::cout << "[ figures  ] " << sent.load() << " requests during the rolling restart\n";
  expectEachOnce(app.messages(), "ROLL", sent.load());
  // A stop says goodbye: no will.
  EXPECT_TRUE(watcher.messages().empty());
}

}  // namespace
}  // namespace dorv
