// The service executable pings the systemd watchdog through NOTIFY_SOCKET at half the interval
// WATCHDOG_USEC gives, and goes on pinging while requests wait behind a table lock: a waiting
// query holds no loop, alone in its process or with two request units. (That a held loop stops
// the pings is tested on the watchdog itself, uServiceWatchdog_test: nothing from outside can
// hold a loop any more.)
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "package/uDBConn.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::MosquittoServer;
using test::PgServer;
using test::ServiceProcess;
using test::TestMqttClient;
using test::waitFor;
using Clock = std::chrono::steady_clock;

// What systemd's end of NOTIFY_SOCKET sees: a unix datagram socket whose datagrams a thread
// collects with the time each arrived.
class NotifySocket {
 public:
  struct Datagram {
    Clock::time_point at;
    std::string text;
  };

  explicit NotifySocket(const std::filesystem::path& pPath) : fPath(pPath) {
    fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fFd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, pPath.c_str(), sizeof address.sun_path - 1);
    timeval wait{0, 100000};
    ::setsockopt(fFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::bind(fFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fFd);
      throw std::runtime_error("bind " + pPath.string() + ": " + std::strerror(errno));
    }
    fThread = std::thread([this] { receive(); });
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() {
    fStop = true;
    fThread.join();
    ::close(fFd);
  }

  const std::filesystem::path& path() const { return fPath; }
  std::vector<Datagram> received() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fReceived;
  }
  bool has(const std::string& pText) const {
    for (const auto& d : received())
      if (d.text == pText) return true;
    return false;
  }
  // The pings that arrived in [pFrom, pTo).
  size_t pings(Clock::time_point pFrom, Clock::time_point pTo = Clock::time_point::max()) const {
    size_t count = 0;
    for (const auto& d : received())
      if (d.text == "WATCHDOG=1" && d.at >= pFrom && d.at < pTo) ++count;
    return count;
  }

 private:
  void receive() {
    char buffer[4096];
    while (!fStop) {
      const ssize_t n = ::recv(fFd, buffer, sizeof buffer, 0);
      if (n < 0) continue;  // the receive timeout: look at fStop again
      std::lock_guard<std::mutex> guard(fLock);
      fReceived.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(n))});
    }
  }

  std::filesystem::path fPath;
  int fFd = -1;
  std::atomic<bool> fStop{false};
  mutable std::mutex fLock;
  std::vector<Datagram> fReceived;
  std::thread fThread;
};

struct Case {
  const char* name;
  int units;  // request_connections
};

void PrintTo(const Case& pCase, std::ostream* pOut) { *pOut << pCase.name; }

class WatchdogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fDb = PgServer::shared().createDatabase(true);
    setenv("NOTIFY_SOCKET", fNotify.path().c_str(), 1);
    setenv("WATCHDOG_USEC", "1000000", 1);
  }
  void TearDown() override {
    fService.reset();
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
    PgServer::shared().dropDatabase(fDb);
  }

  void start(int pUnits) {
    test::ServiceConfig config(fBroker.port(), fDb);
    config.clientId = "wd";
    if (pUnits > 1) config.requestConnections = pUnits;
    test::writeServiceConfig(fHome.path(), config);
    fService = std::make_unique<ServiceProcess>(fHome.path());
    ASSERT_TRUE(waitFor([&] { return fNotify.has("READY=1"); }, 30s)) << log();
    // Every unit has subscribed, so that a request can reach any of them.
    ASSERT_TRUE(waitFor(
        [&] {
          return test::countOf(fBroker.logText(), "/IoT/+/LAST_VALUES/GET (QoS 0)") >=
                 static_cast<size_t>(pUnits);
        },
        20s))
        << log();
  }
  std::string log() const {
    const auto file = test::todayLogFile(fHome.path() / "Log", "TMekRequisicoes");
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }
  size_t lockWaiters() const {
    return std::stoul(PgServer::shared().querySql(
        fDb,
        "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and datname = "
        "current_database()"));
  }

  test::TempDir fDir{"dorv-wd"};
  NotifySocket fNotify{fDir.path() / "notify"};
  test::TempDir fHome{"dorv-wd-home"};
  MosquittoServer fBroker;
  std::string fDb;
  std::unique_ptr<ServiceProcess> fService;
};

class Watchdog : public WatchdogFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(Watchdog, PingsAtHalfTheIntervalAlsoWhileRequestsWaitOnALock) {
  const Case c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.units));

  // READY=1 first, then the pings: about two a second.
  const auto ready = Clock::now();
  std::this_thread::sleep_for(3s);
  const auto datagrams = fNotify.received();
  ASSERT_GE(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].text, "READY=1");
  EXPECT_EQ(datagrams[1].text, "WATCHDOG=1");
  const size_t early = fNotify.pings(ready, ready + 3s);
  EXPECT_GE(early, 3u);
  EXPECT_LE(early, 12u);
  // Half the interval, not the whole of it: the median gap between pings is about 0.5 s.
  std::vector<double> gaps;
  for (size_t i = 2; i < datagrams.size(); ++i)
    if (datagrams[i].text == "WATCHDOG=1" && datagrams[i - 1].text == "WATCHDOG=1")
      gaps.push_back(std::chrono::duration<double>(datagrams[i].at - datagrams[i - 1].at).count());
  ASSERT_GE(gaps.size(), 2u);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], 0.75);
  EXPECT_GT(gaps[gaps.size() / 2], 0.25);
  std::cout << "[ figures  ] " << early << " pings in the 3 s after READY=1 (WATCHDOG_USEC 1 s)\n";

  // Requests whose query waits behind the lock, enough for every unit to have some.
  TestMqttClient app(fBroker.port());
  app.subscribe("/IoT/+/LAST_VALUES");
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  TDBConnection blocker(PgServer::shared().params(fDb));
  blocker.open();
  blocker.execute("begin");
  blocker.execute("lock table resumodetalhes in access exclusive mode");
  const size_t waiting = 4 * static_cast<size_t>(c.units);
  for (size_t k = 0; k < waiting; ++k)
    app.publish("/IoT/WD" + std::to_string(k) + "/LAST_VALUES/GET", "");
  ASSERT_TRUE(waitFor([&] { return lockWaiters() >= static_cast<size_t>(c.units); }, 10s)) << log();

  // The loops go on: pings every half second, and a liveness request answered.
  const auto heldFrom = Clock::now();
  app.publish("/IoT/REQUISICOES/ISALIVE", "");
  EXPECT_EQ(app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 2s).size(), 1u);
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(fNotify.pings(heldFrom, Clock::now()), 3u) << log();
  EXPECT_EQ(log().find("sem responder"), std::string::npos) << log();

  blocker.execute("rollback");
  EXPECT_EQ(app.waitMessages(waiting + 1, 10s).size(), waiting + 1) << log();
  EXPECT_TRUE(waitFor([&] { return lockWaiters() == 0; }, 10s));
  EXPECT_EQ(fService->stop(SIGTERM, 30s), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Loops, Watchdog, ::testing::Values(Case{"Alone", 1}, Case{"TwoUnits", 2}),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

// A process systemd does not watch (WATCHDOG_PID names another) says it is ready and never pings.
using WatchdogOff = WatchdogFixture;

TEST_F(WatchdogOff, NoPingsForAProcessSystemdDoesNotWatch) {
  setenv("WATCHDOG_PID", "1", 1);
  ASSERT_NO_FATAL_FAILURE(start(2));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(fNotify.pings(Clock::time_point::min()), 0u);
}

}  // namespace
}  // namespace dorv
