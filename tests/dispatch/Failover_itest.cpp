// Failover of the led duties between two processes of the service executable, seen from outside:
// an app's tokens on /IoT/TOKEN (rows in token_serial, and the broker's log of who got each
// message), the power-off reports on the broker, the lines in each process's log and the lock in
// pg_locks. The leader is stopped, killed, has its lock session ended by the server, is cut off
// from the database or from the broker without anyone being told, is frozen, or has its request
// loops stalled behind a table lock; every led message must still be handled by exactly one
// process, and none lost where the broker keeps the led session's messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MosquittoServer.h"
#include "NetNamespace.h"
#include "PgServer.h"
#include "ServiceProbes.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "dispatch/uLeaderElection.h"
#include "package/uDBConn.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::TableLock;

using test::MosquittoServer;
using test::NetNamespace;
using test::PgServer;
using test::ServiceProcess;
using test::TestMqttClient;
using test::waitFor;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutS = 5;  // silence that is a power-off
// The broker keeps QoS 0 messages for the led session while no leader is connected, as an
// operator is told to configure it.
const std::string kQueueQos0 = "queue_qos0_messages true\nmax_queued_messages 100000\n";
const std::string kLedTokenSubscription = "so-leader 0 /IoT/TOKEN\n";

std::chrono::milliseconds since(Clock::time_point pStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pStart);
}

// One service process of the group, with its own home and configured client id "so".
struct Node {
  explicit Node(const test::ServiceConfig& pConfig, const NetNamespace* pInside = nullptr)
      : inside(pInside) {
    test::writeServiceConfig(home.path(), pConfig);
  }
  void start() {
    process = inside ? std::make_unique<ServiceProcess>(home.path(), *inside)
                     : std::make_unique<ServiceProcess>(home.path());
  }
  void signal(int pSignal) const { ::kill(process->pid(), pSignal); }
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
  size_t losses() const { return test::countOf(log(), "este processo deixou de ser o líder"); }
  size_t ledConnects() const {
    return test::countOf(log(), "[conexão do líder] (MQTT) Conectado.");
  }
  // It leads, and its led connection came up after the pBefore ones its log showed already.
  bool leadsSince(size_t pBefore) const { return leading() && ledConnects() > pBefore; }
  // The last line that says why it lost the lead.
  std::string lossLine() const {
    const std::string text = log();
    const size_t at = text.rfind("este processo deixou de ser o líder");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }

  const NetNamespace* inside;
  test::TempDir home{"dorv-failover"};
  std::unique_ptr<ServiceProcess> process;
};

// An app that follows serial S<n>, n = 0, 1, 2, ..., one every pEvery, on /IoT/TOKEN, from a
// thread of its own until stopped; paused, it keeps its pace and sends nothing.
class TokenStream {
 public:
  explicit TokenStream(int pPort, std::chrono::milliseconds pEvery = 50ms)
      : fApp(pPort), fEvery(pEvery) {
    fThread = std::thread([this] { run(); });
  }
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;
  ~TokenStream() { stop(); }

  void stop() {
    fRunning = false;
    if (fThread.joinable()) fThread.join();
  }
  // Once it returns, nothing more is published until resume().
  void pause() {
    std::lock_guard<std::mutex> guard(fLock);
    fPaused = true;
  }
  void resume() {
    std::lock_guard<std::mutex> guard(fLock);
    fPaused = false;
  }
  size_t sent() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fTimes.size();
  }
  Clock::time_point sentAt(size_t pSerial) const {
    std::lock_guard<std::mutex> guard(fLock);
    return fTimes.at(pSerial);
  }

 private:
  void run() {
    auto next = Clock::now();
    while (fRunning) {
      {
        std::lock_guard<std::mutex> guard(fLock);
        if (!fPaused) {
          fApp.publish("/IoT/TOKEN", "ADD|app1|S" + std::to_string(fTimes.size()));
          fTimes.push_back(Clock::now());
        }
      }
      next += fEvery;
      std::this_thread::sleep_until(next);
    }
  }

  TestMqttClient fApp;
  const std::chrono::milliseconds fEvery;
  std::atomic<bool> fRunning{true};
  mutable std::mutex fLock;
  bool fPaused = false;
  std::vector<Clock::time_point> fTimes;  // when each serial was published
  std::thread fThread;
};

std::string listOf(const std::vector<size_t>& pSerials) {
  std::ostringstream text;
  for (size_t i = 0; i < pSerials.size() && i < 40; ++i)
    text << (i ? " " : "") << "S" << pSerials[i];
  if (pSerials.size() > 40) text << " ...";
  return text.str();
}

class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
    setenv("DORV_HEARTBEAT_CHECK_MS", "200", 1);
    setenv("DORV_HEARTBEAT_TIMEOUT_S", std::to_string(kTimeoutS).c_str(), 1);
    fDb = pg().createDatabase(true);
  }
  void TearDown() override {
    for (const char* name :
         {"DORV_RAWDATA_RESTART_CMD", "DORV_HEARTBEAT_CHECK_MS", "DORV_HEARTBEAT_TIMEOUT_S"})
      unsetenv(name);
    if (!fDb.empty()) pg().dropDatabase(fDb);
  }

  virtual PgServer& pg() { return PgServer::shared(); }
  virtual std::vector<std::string> brokerAlsoListensOn() const { return {}; }
  void startBroker(const std::string& pExtraConfig = "") {
    fBroker = std::make_unique<MosquittoServer>(brokerAlsoListensOn(), pExtraConfig);
  }
  // One unit, shared in the group: a process of a scaled-out platform.
  test::ServiceConfig config(int pUnits = 1) {
    test::ServiceConfig c(fBroker->port(), pg().params(fDb));
    c.clientId = "so";
    c.requestConnections = pUnits;
    c.shareGroup = "dorv-requisicoes";
    return c;
  }

  // pFirst leads with its led connection subscribed; pSecond waits for the lock in the server.
  void startLeaderAndFollower(Node& pFirst, Node& pSecond) {
    pFirst.start();
    ASSERT_TRUE(waitFor([&] { return pFirst.leadsSince(0); }, 20s)) << pFirst.log();
    ASSERT_TRUE(waitFor([&] { return ledTokenSubscriptions() >= 1; }, 10s)) << fBroker->logText();
    pSecond.start();
    ASSERT_TRUE(waitFor([&] { return waitingForLock() == 1; }, 20s)) << pSecond.log();
    ASSERT_TRUE(waitFor([&] { return heartbeatSubscriptions() >= 2; }, 10s));
  }

  size_t ledTokenSubscriptions() const {
    return test::countOf(fBroker->logText(), kLedTokenSubscription);
  }
  // Plain subscriptions of the heartbeat filter: one per process's first unit.
  size_t heartbeatSubscriptions() const {
    return test::countOf(fBroker->logText(), "\t/IoT/+/Q9DATAHORA (QoS 0)\n");
  }

  // The sessions of the test's database that wait for the advisory lock.
  size_t waitingForLock() {
    return std::stoul(pg().querySql(
        fDb,
        "select count(*) from pg_locks where locktype = 'advisory' and not granted and database = "
        "(select oid from pg_database where datname = current_database())"));
  }
  // The backend pid of the lock session that holds the lock (empty when none does).
  std::string lockHolder() {
    return pg().querySql(
        fDb,
        "select l.pid from pg_locks l join pg_stat_activity a on a.pid = l.pid where l.locktype = "
        "'advisory' and l.granted and a.application_name = 'DorvRequisicoes leader' and "
        "l.database = (select oid from pg_database where datname = current_database())");
  }

  std::set<size_t> storedSerials() {
    std::istringstream rows(
        pg().querySql(fDb, "select serial_id from token_serial where app_id = 'app1'"));
    std::set<size_t> serials;
    for (std::string row; std::getline(rows, row);)
      if (row.size() > 1 && row[0] == 'S') serials.insert(std::stoul(row.substr(1)));
    return serials;
  }
  std::vector<size_t> missingSerials(size_t pFrom, size_t pTo) {
    const std::set<size_t> stored = storedSerials();
    std::vector<size_t> missing;
    for (size_t n = pFrom; n < pTo; ++n)
      if (!stored.count(n)) missing.push_back(n);
    return missing;
  }
  bool waitStored(size_t pFrom, size_t pTo, std::chrono::milliseconds pTimeout) {
    return waitFor([&] { return missingSerials(pFrom, pTo).empty(); }, pTimeout, 50ms);
  }

  // The /IoT/TOKEN messages the broker handed to each client, from its log.
  std::map<std::string, size_t> tokenDeliveries() const {
    std::map<std::string, size_t> handed;
    std::istringstream lines(fBroker->logText());
    const std::string sending = "Sending PUBLISH to ";
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(sending);
      if (at == std::string::npos || line.find(", '/IoT/TOKEN',") == std::string::npos) continue;
      const size_t id = at + sending.size();
      ++handed[line.substr(id, line.find(" (", id) - id)];
    }
    return handed;
  }
  // The messages on pTopic the broker received, from any client.
  size_t publishesReceived(const std::string& pTopic) const {
    std::istringstream lines(fBroker->logText());
    size_t count = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find("Received PUBLISH from ") != std::string::npos &&
          line.find(", '" + pTopic + "',") != std::string::npos)
        ++count;
    return count;
  }
  static std::string describe(const std::map<std::string, size_t>& pHanded) {
    std::string text;
    for (const auto& [client, count] : pHanded)
      text += (text.empty() ? "" : ", ") + client + ": " + std::to_string(count);
    return text.empty() ? "none" : text;
  }

  // Every token the app sent is stored, and the broker handed each one to one connection, the
  // led one: none went to two processes, none to a request unit.
  void expectEveryTokenStoredAndHandedOnce(size_t pSent, const Node& pFirst, const Node& pSecond) {
    EXPECT_TRUE(waitStored(0, pSent, 15s))
        << "missing of " << pSent << ": " << listOf(missingSerials(0, pSent)) << "\n"
        << "first:\n"
        << pFirst.log() << "second:\n"
        << pSecond.log();
    EXPECT_EQ(publishesReceived("/IoT/TOKEN"), pSent);
    const auto handed = tokenDeliveries();
    size_t total = 0;
    for (const auto& [client, count] : handed) total += count;
    EXPECT_EQ(total, pSent) << describe(handed);
    EXPECT_EQ(handed.size(), 1u) << describe(handed);
    EXPECT_EQ(handed.count("so-leader"), 1u) << describe(handed);
    std::cout << "[ figures  ] " << pSent << " tokens sent, " << storedSerials().size()
              << " stored; handed by the broker to " << describe(handed) << "\n";
  }

  std::unique_ptr<MosquittoServer> fBroker;
  std::string fDb;
};

// The database as it is at the stop: prompt, or slow to write the tokens (token_serial locked
// from just before the stop until a second after the successor took the led session over), so
// that the leader still holds tokens it has received at the takeover, and finishes them.
class PlannedStop : public Failover, public ::testing::WithParamInterface<bool> {};

TEST_P(PlannedStop, APlannedStopOfTheLeaderLosesNoAppTokenAndHandsEachToOneProcess) {
  const bool slowDatabase = GetParam();
  startBroker();
  Node first(config()), second(config());
  ASSERT_NO_FATAL_FAILURE(startLeaderAndFollower(first, second));

  TokenStream app(fBroker->port());
  const auto streamStart = Clock::now();
  std::this_thread::sleep_for(2s);
  std::optional<TableLock> slow;
  if (slowDatabase) {
    slow.emplace(pg().params(fDb), "token_serial");
    std::this_thread::sleep_for(500ms);
  }
  const size_t ledBefore = second.ledConnects();
  const auto stopped = Clock::now();
  // The lock goes a second after the takeover, while the old leader is still stopping with the
  // tokens it received before it.
  auto takeover = std::async(std::launch::async, [&]() -> std::optional<std::chrono::milliseconds> {
    const bool took = waitFor([&] { return second.leadsSince(ledBefore); }, 20s);
    const auto at = since(stopped);
    if (slow) {
      std::this_thread::sleep_for(1s);
      slow->release();
    }
    if (!took) return std::nullopt;
    return at;
  });
  EXPECT_EQ(first.process->stop(SIGTERM, 25s), 0) << first.log();
  const auto stopTook = since(stopped);
  const auto tookOver = takeover.get();
  ASSERT_TRUE(tookOver) << second.log();
  std::cout << "[ figures  ] the successor's led connection up " << tookOver->count()
            << " ms after SIGTERM; the stop took " << stopTook.count() << " ms\n";
  EXPECT_LT(stopTook, 20s);
  EXPECT_NE(first.log().find("este processo libera a liderança: serviço parando (1 processo(s) "
                             "aguardando)"),
            std::string::npos)
      << first.log();
  EXPECT_EQ(first.log().find("nenhum sucessor assumiu a sessão"), std::string::npos);
  // The old led connection served until the successor's took its session over at the broker.
  const std::string brokerLog = fBroker->logText();
  const size_t takenOver =
      brokerLog.find("Client so-leader already connected, closing old connection.");
  EXPECT_NE(takenOver, std::string::npos) << brokerLog;
  EXPECT_EQ(brokerLog.find("Client so-leader disconnected"), std::string::npos) << brokerLog;
  const size_t oldOne = brokerLog.find(" as so-leader ");
  EXPECT_LT(oldOne, takenOver);
  EXPECT_EQ(brokerLog.find(" as so-leader ", oldOne + 1),
            brokerLog.find(" as so-leader ", takenOver));

  std::this_thread::sleep_until(streamStart + 6s);
  app.stop();
  expectEveryTokenStoredAndHandedOnce(app.sent(), first, second);
}

INSTANTIATE_TEST_SUITE_P(Failover, PlannedStop, ::testing::Values(false, true),
                         [](const auto& pInfo) {
                           return pInfo.param ? "TokenTableLocked" : "DatabasePrompt";
                         });

// A token the leader has taken when it dies is lost whatever the broker does (QoS 0): the kill
// lands between tokens, so that only the takeover can lose one. A session of the test waits for
// the lock ahead of the other process and holds it for two seconds after the kill: the tokens of
// those seconds find no led connection, and the broker must keep them for the led session.
TEST_F(Failover, AKilledLeadersAppTokensWaitInTheBrokerForItsSuccessor) {
  startBroker(kQueueQos0);
  TDBConnection slowSuccessor(pg().params(fDb));
  slowSuccessor.open();
  const std::string key = std::to_string(TLeaderElection::kLockKey);
  // Declared before the processes, which go first: a test that ends early frees the lock, and
  // the wait for it ends.
  std::future<void> locked;
  Node first(config()), second(config());
  first.start();
  ASSERT_TRUE(waitFor([&] { return first.leadsSince(0); }, 20s)) << first.log();
  ASSERT_TRUE(waitFor([&] { return ledTokenSubscriptions() >= 1; }, 10s));
  locked = std::async(std::launch::async,
                      [&] { slowSuccessor.execute("select pg_advisory_lock(" + key + ")"); });
  ASSERT_TRUE(waitFor([&] { return waitingForLock() == 1; }, 10s));
  second.start();
  ASSERT_TRUE(waitFor([&] { return waitingForLock() == 2; }, 20s)) << second.log();

  TokenStream app(fBroker->port());
  const auto streamStart = Clock::now();
  std::this_thread::sleep_for(2s);
  app.pause();
  ASSERT_TRUE(waitStored(0, app.sent(), 5s)) << first.log();
  const size_t ledBefore = second.ledConnects();
  first.process->stop(SIGKILL, 10s);
  const auto killed = Clock::now();
  ASSERT_TRUE(waitFor(
      [&] {
        return fBroker->logText().find("Client so-leader closed its connection.") !=
               std::string::npos;
      },
      5s));
  const size_t gapFrom = app.sent();
  app.resume();
  ASSERT_EQ(locked.wait_for(5s), std::future_status::ready);
  locked.get();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(second.leading());
  const size_t gapTo = app.sent();
  slowSuccessor.execute("select pg_advisory_unlock(" + key + ")");
  ASSERT_TRUE(waitFor([&] { return second.leadsSince(ledBefore); }, 10s)) << second.log();
  std::cout << "[ figures  ] the successor's led connection up " << since(killed).count()
            << " ms after the kill; " << gapTo - gapFrom
            << " tokens sent while no leader was connected\n";
  EXPECT_GT(gapTo - gapFrom, 20u);

  std::this_thread::sleep_until(streamStart + 8s);
  app.stop();
  expectEveryTokenStoredAndHandedOnce(app.sent(), first, second);
}

TEST_F(Failover, LockSessionsEndedByTheServerMoveTheLeadBackAndForthAndLoseNoAppToken) {
  startBroker(kQueueQos0);
  Node first(config()), second(config());
  ASSERT_NO_FATAL_FAILURE(startLeaderAndFollower(first, second));

  TokenStream app(fBroker->port());
  Node* leader = &first;
  Node* follower = &second;
  for (int cut = 1; cut <= 3; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(waitFor([&] { return waitingForLock() == 1; }, 10s)) << follower->log();
    const std::string holder = lockHolder();
    ASSERT_FALSE(holder.empty());
    const size_t ledBefore = follower->ledConnects();
    const size_t lossesBefore = leader->losses();
    pg().execSql(fDb, "select pg_terminate_backend(" + holder + ")");
    const auto ended = Clock::now();
    ASSERT_TRUE(waitFor([&] { return follower->leadsSince(ledBefore); }, 10s)) << follower->log();
    const auto tookOver = since(ended);
    EXPECT_TRUE(waitFor([&] { return leader->losses() > lossesBefore; }, 5s)) << leader->log();
    std::cout << "[ figures  ] cut " << cut << ": the other process's led connection up "
              << tookOver.count() << " ms after the session ended (" << leader->lossLine() << ")\n";
    std::swap(leader, follower);
  }
  std::this_thread::sleep_for(1s);
  app.stop();
  expectEveryTokenStoredAndHandedOnce(app.sent(), first, second);

  // One leader at the end, holding the lock; the other waits for it.
  EXPECT_TRUE(leader->leading()) << leader->log();
  EXPECT_FALSE(follower->leading()) << follower->log();
  EXPECT_FALSE(lockHolder().empty());
  EXPECT_TRUE(waitFor([&] { return waitingForLock() == 1; }, 10s));
}

TEST_F(Failover, AFrozenLeaderLosesTheLeadAndNoAppTokenIsLostOrHandledTwice) {
  startBroker(kQueueQos0);
  Node first(config()), second(config());
  ASSERT_NO_FATAL_FAILURE(startLeaderAndFollower(first, second));

  TokenStream app(fBroker->port());
  std::this_thread::sleep_for(1s);
  const size_t ledBefore = second.ledConnects();
  first.signal(SIGSTOP);
  const auto frozen = Clock::now();
  const size_t frozenFrom = app.sent();
  const bool tookOver = waitFor([&] { return second.leadsSince(ledBefore); }, 30s, 50ms);
  if (!tookOver) first.signal(SIGCONT);
  ASSERT_TRUE(tookOver) << second.log();
  const auto takeoverTime = since(frozen);
  const size_t takeoverAt = app.sent();

  // The new leader stores what comes from now on while the old one is still frozen.
  std::this_thread::sleep_for(3s);
  const size_t thawAt = app.sent();
  EXPECT_TRUE(waitStored(takeoverAt, thawAt, 3s))
      << "missing: " << listOf(missingSerials(takeoverAt, thawAt)) << "\n"
      << second.log();
  const size_t storedWhileFrozen = thawAt - frozenFrom - missingSerials(frozenFrom, thawAt).size();
  first.signal(SIGCONT);
  std::cout << "[ figures  ] the other process's led connection up " << takeoverTime.count()
            << " ms after the freeze; " << storedWhileFrozen << " of the " << thawAt - frozenFrom
            << " tokens sent while frozen stored before the thaw\n";

  EXPECT_TRUE(waitFor([&] { return first.losses() > 0; }, 15s)) << first.log();
  std::cout << "[ figures  ] the thawed process: " << first.lossLine() << "\n";
  std::this_thread::sleep_for(2s);
  app.stop();
  expectEveryTokenStoredAndHandedOnce(app.sent(), first, second);
  EXPECT_TRUE(second.leading()) << second.log();
  EXPECT_FALSE(first.leading()) << first.log();
}

TEST_F(Failover, ADeviceSilentAcrossAKillOfTheLeaderIsReportedOnceByTheNewLeaderInItsTime) {
  startBroker();
  Node first(config()), second(config());
  ASSERT_NO_FATAL_FAILURE(startLeaderAndFollower(first, second));

  const std::string serial = "FOSIL001";
  const std::string reportTopic = "/IoT/" + serial + "/RESUMO";
  TestMqttClient watcher(fBroker->port()), device(fBroker->port());
  watcher.subscribe(reportTopic);
  device.publish("/IoT/" + serial + "/Q9DATAHORA", "1|" + std::to_string(std::time(nullptr)));
  const auto beat = Clock::now();

  std::this_thread::sleep_until(beat + 2s);
  const size_t ledBefore = second.ledConnects();
  first.process->stop(SIGKILL, 10s);
  ASSERT_TRUE(waitFor([&] { return second.leadsSince(ledBefore); }, 10s)) << second.log();
  const auto reports = watcher.waitTopic(reportTopic, 1, std::chrono::seconds(kTimeoutS + 8));
  ASSERT_EQ(reports.size(), 1u) << second.log();
  const auto afterBeat = since(beat);
  std::cout << "[ figures  ] the silence reported " << afterBeat.count()
            << " ms after the last heartbeat (timeout " << kTimeoutS << " s)\n";
  // Silences are counted in whole seconds of the server's clock.
  EXPECT_GT(afterBeat, std::chrono::seconds(kTimeoutS - 1));
  EXPECT_LT(afterBeat, std::chrono::seconds(kTimeoutS + 3));

  std::this_thread::sleep_for(3s);
  const std::string brokerLog = fBroker->logText();
  EXPECT_EQ(publishesReceived(reportTopic), 1u) << second.log();
  EXPECT_EQ(test::countOf(brokerLog,
                          "Received PUBLISH from so-leader (d0, q0, r0, m0, '" + reportTopic + "'"),
            1u);
  EXPECT_EQ(watcher.messages().size(), 1u);
}

TEST_F(Failover, RequestsStalledBehindATableLockDoNotHoldTheLedDuties) {
  pg().execSql(fDb,
               "insert into tsensor (tsensor_id) values ('S0001ABC');"
               "insert into talarme (tsensor_id, talarme_data, talarme_desc, talarme_tipo) values "
               "('S0001ABC', '2024-09-05 08:00', 'Porta aberta', 'ALARME');");
  startBroker();
  constexpr int kUnits = 2;
  constexpr size_t kSessions = 2 * kUnits;  // database.connections of each unit
  Node leader(config(kUnits));
  leader.start();
  ASSERT_TRUE(waitFor([&] { return leader.leadsSince(0); }, 20s)) << leader.log();
  ASSERT_TRUE(waitFor([&] { return ledTokenSubscriptions() >= 1; }, 10s));
  TestMqttClient app(fBroker->port());
  app.subscribe("reply/#");
  ASSERT_TRUE(waitFor(
      [&] {
        return test::countOf(fBroker->logText(),
                             "\t$share/dorv-requisicoes//IoT/+/GETALARME (QoS 0)\n") >= kUnits;
      },
      20s));

  TableLock lock(pg().params(fDb), "talarme");
  constexpr size_t kAlarmRequests = 16;
  for (size_t i = 0; i < kAlarmRequests; ++i)
    app.publish("/IoT/S0001ABC/GETALARME",
                "reply/alarm" + std::to_string(i) + "|2024-09-01T00:00:00|2024-09-30T00:00:00");
  const auto stalledOnTable = [&] {
    return std::stoul(pg().querySql(
        fDb,
        "select count(*) from pg_stat_activity where datname = current_database() and state = "
        "'active' and query like '%talarme%' and pid <> pg_backend_pid()"));
  };
  ASSERT_TRUE(waitFor([&] { return stalledOnTable() == kSessions; }, 10s))
      << stalledOnTable() << " sessions wait on talarme\n"
      << leader.log();

  // App tokens meanwhile: each stored promptly by the led connection.
  constexpr size_t kTokens = 10;
  TokenStream tokens(fBroker->port(), 100ms);
  std::map<size_t, std::chrono::milliseconds> latency;
  waitFor(
      [&] {
        if (tokens.sent() >= kTokens) tokens.stop();
        for (const size_t n : storedSerials())
          if (!latency.count(n)) latency[n] = since(tokens.sentAt(n));
        return latency.size() >= kTokens;
      },
      10s, 20ms);
  tokens.stop();
  EXPECT_EQ(latency.size(), tokens.sent()) << leader.log();
  std::chrono::milliseconds slowest{0};
  for (const auto& [serial, took] : latency) slowest = std::max(slowest, took);
  std::cout << "[ figures  ] " << latency.size() << " tokens stored while " << stalledOnTable()
            << " sessions wait on talarme; the slowest " << slowest.count() << " ms after it was "
            << "sent (polled every 20 ms)\n";
  EXPECT_LT(slowest, 2s);
  // Still stalled: nothing of talarme answered yet.
  EXPECT_EQ(stalledOnTable(), kSessions);
  EXPECT_TRUE(app.messages().empty());

  lock.release();
  EXPECT_EQ(app.waitMessages(kAlarmRequests, 15s).size(), kAlarmRequests) << leader.log();
}

// The leader runs in a network namespace of its own, the other process and the servers on the
// host; a cut drops the leader's packets to one server silently.
class FailoverCut : public Failover {
 protected:
  static void SetUpTestSuite() {
    if (NetNamespace::unavailableReason()) return;
    sNet = std::make_unique<NetNamespace>();
    sPg = std::make_unique<PgServer>(std::vector<std::string>{sNet->hostAddress()});
  }
  static void TearDownTestSuite() {
    sPg.reset();
    sNet.reset();
  }
  void SetUp() override {
    if (const auto why = NetNamespace::unavailableReason()) GTEST_SKIP() << *why;
    Failover::SetUp();
  }
  void TearDown() override {
    if (sNet) sNet->heal();
    Failover::TearDown();
  }
  PgServer& pg() override { return *sPg; }
  std::vector<std::string> brokerAlsoListensOn() const override { return {sNet->hostAddress()}; }
  // What a process inside reaches the servers at.
  test::ServiceConfig insideConfig() {
    test::ServiceConfig c = config();
    c.brokerHost = sNet->hostAddress();
    c.dbServer = sNet->hostAddress();
    return c;
  }

  static inline std::unique_ptr<NetNamespace> sNet;
  static inline std::unique_ptr<PgServer> sPg;
};

TEST_F(FailoverCut, ALeaderCutOffFromTheDatabaseStopsItsDutiesBeforeTheOtherStartsThem) {
  startBroker();
  Node first(insideConfig(), sNet.get()), second(config());
  ASSERT_NO_FATAL_FAILURE(startLeaderAndFollower(first, second));

  const size_t ledBefore = second.ledConnects();
  sNet->dropTo(sNet->hostAddress(), pg().port());
  const auto cut = Clock::now();
  std::optional<std::chrono::milliseconds> dropped, tookOver;
  waitFor(
      [&] {
        if (!dropped && first.losses() > 0) dropped = since(cut);
        if (!tookOver && second.leadsSince(ledBefore)) tookOver = since(cut);
        return dropped && tookOver;
      },
      30s, 20ms);
  ASSERT_TRUE(dropped) << "the cut leader still leads 30 s after the cut\n" << first.log();
  ASSERT_TRUE(tookOver) << "the lead did not move within 30 s\n" << second.log();
  std::cout << "[ figures  ] led duties dropped " << dropped->count() << " ms after the cut ("
            << first.lossLine() << "); the other process's led connection up " << tookOver->count()
            << " ms after it\n";
  EXPECT_LE(*dropped, *tookOver);

  // At the broker the old led connection ended before the new one connected: no takeover.
  const std::string brokerLog = fBroker->logText();
  EXPECT_EQ(test::countOf(brokerLog, "Client so-leader already connected, closing old connection."),
            0u)
      << brokerLog;
  const size_t oldOne = brokerLog.find(" as so-leader ");
  const size_t newOne = brokerLog.find(" as so-leader ", oldOne + 1);
  ASSERT_NE(newOne, std::string::npos) << brokerLog;
  size_t ended = std::string::npos;
  for (const char* end : {"Client so-leader disconnected", "Client so-leader closed its connection",
                          "Client so-leader has exceeded timeout"})
    ended = std::min(ended, brokerLog.find(end, oldOne));
  EXPECT_LT(ended, newOne) << brokerLog;
  EXPECT_TRUE(first.process->running());
  EXPECT_FALSE(first.leading());
}

TEST_F(FailoverCut, ALeaderCutOffFromTheBrokerLeavesTheLeadToTheOtherWithin45Seconds) {
  startBroker();
  Node first(insideConfig(), sNet.get()), second(config());
  ASSERT_NO_FATAL_FAILURE(startLeaderAndFollower(first, second));

  const size_t ledBefore = second.ledConnects();
  sNet->dropTo(sNet->hostAddress(), fBroker->port());
  const auto cut = Clock::now();
  ASSERT_TRUE(waitFor([&] { return second.leadsSince(ledBefore); }, 45s, 50ms))
      << first.log() << second.log();
  const auto tookOver = since(cut);
  EXPECT_TRUE(waitFor([&] { return first.losses() > 0; }, 5s)) << first.log();
  std::cout << "[ figures  ] the other process's led connection up " << tookOver.count()
            << " ms after the leader's broker link went dead (" << first.lossLine() << ")\n";
  EXPECT_NE(first.lossLine().find("sem conexão com o broker"), std::string::npos) << first.log();
  EXPECT_TRUE(first.process->running());
}

}  // namespace
}  // namespace dorv
