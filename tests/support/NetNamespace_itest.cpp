// The network namespace of the harness: a process inside reaches the host's throwaway servers at
// the host's end of its link, a cut drops its packets without telling either side (connections
// time out, sessions go quiet, keepalives are what notices), heal() lets a quiet session carry on,
// and nothing of a namespace stays behind its object or a crashed test process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "MosquittoServer.h"
#include "NetNamespace.h"
#include "PgServer.h"
#include "ProcessUtil.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "TestMqttClient.h"

using namespace dorv::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct ConnCloser {
  void operator()(PGconn* p) const { PQfinish(p); }
};
struct ResultCloser {
  void operator()(PGresult* p) const { PQclear(p); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Result = std::unique_ptr<PGresult, ResultCloser>;

class Socket {
 public:
  explicit Socket(int pFd) : fFd(pFd) {
    if (fFd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fFd); }
  int fd() const { return fFd; }

 private:
  int fFd;
};

enum class Outcome { Connected, Refused, NoAnswer };

std::ostream& operator<<(std::ostream& pOut, Outcome pOutcome) {
  switch (pOutcome) {
    case Outcome::Connected:
      return pOut << "connected";
    case Outcome::Refused:
      return pOut << "refused";
    case Outcome::NoAnswer:
      return pOut << "no answer";
  }
  return pOut;
}

// A TCP connection attempt from inside pNet to pAddress:pPort, given pWait to complete.
Outcome connectFrom(const NetNamespace& pNet, const std::string& pAddress, int pPort,
                    std::chrono::milliseconds pWait = 2s) {
  Socket sock(pNet.runInside(
      [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(pPort));
  if (::inet_pton(AF_INET, pAddress.c_str(), &address.sin_addr) != 1)
    throw std::runtime_error("not an address: " + pAddress);
  int error = 0;
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd ready{sock.fd(), POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(pWait.count())) == 0) return Outcome::NoAnswer;
      socklen_t length = sizeof error;
      ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    }
  }
  if (error == 0) return Outcome::Connected;
  if (error == ECONNREFUSED) return Outcome::Refused;
  throw std::runtime_error("connect to " + pAddress + ": " + std::strerror(error));
}

std::string valueOf(PGconn* pConn, const std::string& pSql) {
  Result res(PQexec(pConn, pSql.c_str()));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK && PQresultStatus(res.get()) != PGRES_COMMAND_OK)
    throw std::runtime_error(pSql + ": " + PQerrorMessage(pConn));
  return PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
}

double secondsSince(Clock::time_point pStart) {
  return std::chrono::duration<double>(Clock::now() - pStart).count();
}

// One namespace and one PostgreSQL and broker listening on its host end, for the whole suite.
class NetNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NetNamespace::unavailableReason()) return;
    sNet = std::make_unique<NetNamespace>();
    sPg = std::make_unique<PgServer>(std::vector<std::string>{sNet->hostAddress()});
    sBroker = std::make_unique<MosquittoServer>(std::vector<std::string>{sNet->hostAddress()});
  }
  static void TearDownTestSuite() {
    sBroker.reset();
    sPg.reset();
    sNet.reset();
  }
  void SetUp() override {
    if (const auto why = NetNamespace::unavailableReason()) GTEST_SKIP() << *why;
  }
  void TearDown() override {
    if (sNet) sNet->heal();
  }

  // A session from inside the namespace to the suite's server, through the host's end of the
  // link; pExtra adds connection settings.
  static Conn connectInside(const std::string& pExtra = "") {
    const std::string info = "hostaddr=" + sNet->hostAddress() + " " + sPg->conninfo("postgres") +
                             " application_name=inside " + pExtra;
    Conn conn = sNet->runInside([&] { return Conn(PQconnectdb(info.c_str())); });
    if (PQstatus(conn.get()) != CONNECTION_OK)
      throw std::runtime_error(std::string("connect from inside: ") + PQerrorMessage(conn.get()));
    return conn;
  }
  // What the server knows of the sessions that come from inside, seen from the host.
  static std::string insideSessions(const std::string& pColumns) {
    return sPg->querySql("postgres",
                         "SELECT " + pColumns + " FROM pg_stat_activity WHERE client_addr = '" +
                             sNet->namespaceAddress() + "' AND application_name = 'inside'");
  }

  static std::unique_ptr<NetNamespace> sNet;
  static std::unique_ptr<PgServer> sPg;
  static std::unique_ptr<MosquittoServer> sBroker;
};

std::unique_ptr<NetNamespace> NetNamespaceTest::sNet;
std::unique_ptr<PgServer> NetNamespaceTest::sPg;
std::unique_ptr<MosquittoServer> NetNamespaceTest::sBroker;

TEST_F(NetNamespaceTest, InsideReachesTheHostsServersAtTheHostEndOfTheLinkOnly) {
  // 127.0.0.1 inside is the namespace's own loopback, where nothing listens.
  EXPECT_EQ(connectFrom(*sNet, sNet->hostAddress(), sPg->port()), Outcome::Connected);
  EXPECT_EQ(connectFrom(*sNet, sNet->hostAddress(), sBroker->port()), Outcome::Connected);
  EXPECT_EQ(connectFrom(*sNet, "127.0.0.1", sPg->port()), Outcome::Refused);

  const Conn conn = connectInside();
  EXPECT_EQ(valueOf(conn.get(), "SELECT host(inet_client_addr())"), sNet->namespaceAddress());
}

TEST_F(NetNamespaceTest, ACutLeavesNewConnectionsUnansweredUntilHealed) {
  struct Case {
    const char* name;
    std::function<void()> cut;
    Outcome database;
    Outcome broker;
  };
  const Case cases[] = {
      {"database", [] { sNet->dropTo(sNet->hostAddress(), sPg->port()); }, Outcome::NoAnswer,
       Outcome::Connected},
      {"broker", [] { sNet->dropTo(sNet->hostAddress(), sBroker->port()); }, Outcome::Connected,
       Outcome::NoAnswer},
      {"both", [] { sNet->dropAll(); }, Outcome::NoAnswer, Outcome::NoAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cut();
    EXPECT_EQ(connectFrom(*sNet, sNet->hostAddress(), sPg->port()), c.database);
    EXPECT_EQ(connectFrom(*sNet, sNet->hostAddress(), sBroker->port()), c.broker);
    // The host's own clients are not cut.
    EXPECT_EQ(sPg->querySql("postgres", "SELECT 1"), "1");
    sNet->heal();
    EXPECT_EQ(connectFrom(*sNet, sNet->hostAddress(), sPg->port()), Outcome::Connected);
    EXPECT_EQ(connectFrom(*sNet, sNet->hostAddress(), sBroker->port()), Outcome::Connected);
  }
}

TEST_F(NetNamespaceTest, ASessionGoesQuietDuringACutAndCarriesOnAfterHeal) {
  const Conn conn = connectInside();
  valueOf(conn.get(), "LISTEN dorv_quiet");
  ASSERT_EQ(valueOf(conn.get(), "SELECT 'before'"), "before");
  const int backend = PQbackendPID(conn.get());

  sNet->dropTo(sNet->hostAddress(), sPg->port());
  // Neither way gets through: the client's query, the server's notification.
  ASSERT_EQ(PQsendQuery(conn.get(), "SELECT 'during'"), 1) << PQerrorMessage(conn.get());
  sPg->execSql("postgres", "NOTIFY dorv_quiet, 'from the host'");
  pollfd socket{PQsocket(conn.get()), POLLIN, 0};
  EXPECT_EQ(::poll(&socket, 1, 3000), 0) << "the client heard something during the cut";
  // The server's session waits, idle, after the last query that went through.
  EXPECT_EQ(insideSessions("state, query, pid"), "idle|SELECT 'before'|" + std::to_string(backend));

  sNet->heal();
  // TCP sends both again by itself; the same session answers the query.
  const auto healed = Clock::now();
  Result res;
  while (!res && secondsSince(healed) < 20) {
    socket.revents = 0;
    ::poll(&socket, 1, 100);
    ASSERT_EQ(PQconsumeInput(conn.get()), 1) << PQerrorMessage(conn.get());
    if (!PQisBusy(conn.get())) res.reset(PQgetResult(conn.get()));
  }
  ASSERT_TRUE(res) << "no answer within 20 s of heal()";
  EXPECT_EQ(std::string(PQgetvalue(res.get(), 0, 0)), "during");
  std::cout << "answer to the query sent during the 3 s cut: " << secondsSince(healed)
            << " s after heal()\n";
  while (Result rest{PQgetResult(conn.get())}) {
  }
  std::unique_ptr<PGnotify, decltype(&PQfreemem)> notification(PQnotifies(conn.get()), &PQfreemem);
  ASSERT_TRUE(notification);
  EXPECT_EQ(std::string(notification->extra), "from the host");
  EXPECT_EQ(valueOf(conn.get(), "SELECT pg_backend_pid()"), std::to_string(backend));
}

// Bytes the server sent on the session from inside that uses pClientPort and the client has not
// acknowledged: the Send-Q of the server's socket.
int serverUnacknowledged(const std::string& pClientAddress, int pClientPort) {
  std::string out;
  if (runCommand({"ss", "-tnH", "state", "established", "dst", pClientAddress, "and", "dport", "=",
                  ":" + std::to_string(pClientPort)},
                 &out) != 0)
    throw std::runtime_error("ss: " + out);
  std::istringstream columns(out);
  int received = -1, unacknowledged = -1;
  columns >> received >> unacknowledged;
  return unacknowledged;
}

int localPort(int pSocket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(pSocket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The leader's lock session asks both ends to probe the other after 5 s of silence, every 2 s, 3
// times: after a silent cut each side notices only when its probes go unanswered, about 11 s
// later, and the server frees the session's advisory lock then. A server that has sent something
// the client never acknowledged does not probe but retransmits (for many minutes): there a user
// timeout is what ends the session. Noticing within the 5 s of silence would mean that someone
// was told of the cut.
TEST_F(NetNamespaceTest, BothEndsOfACutSessionNoticeOnlyWhenTheirProbesGoUnanswered) {
  struct Case {
    const char* name;
    bool serverSendsDuringCut;
    const char* serverTimeout;
  };
  const Case cases[] = {
      {"idle session", false, "SET tcp_user_timeout = 0"},
      {"server's message unacknowledged", true, "SET tcp_user_timeout = 11000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Conn conn =
        connectInside("keepalives=1 keepalives_idle=5 keepalives_interval=2 keepalives_count=3");
    for (const char* sql : {"SET tcp_keepalives_idle = 5", "SET tcp_keepalives_interval = 2",
                            "SET tcp_keepalives_count = 3", c.serverTimeout, "LISTEN dorv_cut"})
      valueOf(conn.get(), sql);
    valueOf(conn.get(), "SELECT pg_advisory_lock(42)");
    const auto advisoryLocks = [] {
      return sPg->querySql("postgres",
                           "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted");
    };
    ASSERT_EQ(advisoryLocks(), "1");
    // The client's acknowledgement of the last answer may still wait in its delayed-ACK timer: a
    // cut before it leaves would put the server in the second case.
    const int clientPort = localPort(PQsocket(conn.get()));
    ASSERT_TRUE(
        waitFor([&] { return serverUnacknowledged(sNet->namespaceAddress(), clientPort) == 0; }));

    sNet->dropTo(sNet->hostAddress(), sPg->port());
    const auto cut = Clock::now();
    if (c.serverSendsDuringCut) {
      sPg->execSql("postgres", "NOTIFY dorv_cut");
      ASSERT_TRUE(
          waitFor([&] { return serverUnacknowledged(sNet->namespaceAddress(), clientPort) > 0; }));
    }
    std::optional<double> client, server;
    pollfd socket{PQsocket(conn.get()), POLLIN, 0};
    while ((!client || !server) && secondsSince(cut) < 40) {
      socket.revents = 0;
      if (!client && ::poll(&socket, 1, 100) > 0 && PQconsumeInput(conn.get()) == 0)
        client = secondsSince(cut);
      if (client) std::this_thread::sleep_for(100ms);
      if (!server && advisoryLocks() == "0") server = secondsSince(cut);
    }
    ASSERT_TRUE(client) << "the client did not notice within 40 s";
    ASSERT_TRUE(server) << "the server kept the lock for 40 s";
    std::cout << c.name << ": the client notices the cut after " << *client << " s ("
              << PQerrorMessage(conn.get()) << "), the server after " << *server << " s\n";
    for (double seconds : {*client, *server}) {
      EXPECT_GT(seconds, 5.0);
      EXPECT_LT(seconds, 20.0);
    }
    sNet->heal();
  }
}

TEST_F(NetNamespaceTest, TheBrokerNoticesACutClientThroughItsKeepAliveOnly) {
  TempDir dir("dorv-netns-sub");
  const std::string id = "netns-probe";
  const pid_t sub = sNet->runInside([&] {
    return spawnDaemon({"mosquitto_sub", "-h", sNet->hostAddress(), "-p",
                        std::to_string(sBroker->port()), "-t", "netns/probe", "-k", "5", "-i", id},
                       dir.path(), dir.path() / "sub.log");
  });
  const auto reapSub = [&] {
    ::kill(sub, SIGKILL);
    ::waitpid(sub, nullptr, 0);
  };
  const std::string subscribed = id + " 0 netns/probe";
  if (!waitFor([&] { return sBroker->logText().find(subscribed) != std::string::npos; }, 10s)) {
    reapSub();
    FAIL() << "mosquitto_sub did not subscribe from inside:\n"
           << readFile(dir.path() / "sub.log") << sBroker->logText();
  }
  // mosquitto 2.0 drops a client silent for 1.5 times its keep-alive with this line; it looks at
  // keep-alives only every few seconds, so that takes from 7.5 s to about 13 s here.
  const std::string gone = "Client " + id + " has exceeded timeout, disconnecting.";
  sNet->dropTo(sNet->hostAddress(), sBroker->port());
  const auto cut = Clock::now();
  const bool noticed =
      waitFor([&] { return sBroker->logText().find(gone) != std::string::npos; }, 30s, 50ms);
  const double seconds = secondsSince(cut);
  reapSub();
  ASSERT_TRUE(noticed) << sBroker->logText();
  std::cout << "the broker drops a cut client with a 5 s keep-alive after " << seconds << " s\n";
  EXPECT_GT(seconds, 5.0);
  EXPECT_LT(seconds, 20.0);
}

TEST_F(NetNamespaceTest, TheServiceRunsInsideAndGoesQuietWhenItsBrokerIsCut) {
  ::setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
  TempDir home("dorv-netns-svc");
  const std::string db = sPg->createDatabase(true);
  ServiceConfig config(sBroker->port(), db);
  config.brokerHost = sNet->hostAddress();
  config.dbServer = sNet->hostAddress();
  config.dbPort = sPg->port();
  config.dbUser = sPg->user();
  config.dbPassword = sPg->password();
  writeServiceConfig(home.path(), config);
  ServiceProcess service(home.path(), *sNet);
  ::unsetenv("DORV_RAWDATA_RESTART_CMD");

  struct stat inside {};
  struct stat ofService {};
  ASSERT_EQ(::stat(sNet->path().c_str(), &inside), 0);
  ASSERT_EQ(::stat(("/proc/" + std::to_string(service.pid()) + "/ns/net").c_str(), &ofService), 0);
  EXPECT_EQ(ofService.st_ino, inside.st_ino) << "the service runs outside the namespace";

  TestMqttClient app(sBroker->port());
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  const bool answers = waitFor(
      [&] {
        app.clear();
        app.publish("/IoT/REQUISICOES/ISALIVE", "x");
        return !app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 300ms).empty();
      },
      20s, 0ms);
  ASSERT_TRUE(answers) << service.stderrText() << sBroker->logText();
  EXPECT_NE(sBroker->logText().find("New client connected from " + sNet->namespaceAddress()),
            std::string::npos);

  sNet->dropTo(sNet->hostAddress(), sBroker->port());
  app.clear();
  app.publish("/IoT/REQUISICOES/ISALIVE", "during the cut");
  EXPECT_TRUE(app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 3s).empty());
  EXPECT_TRUE(service.running());

  // The request sent during the cut reaches the service by TCP's own retransmission.
  sNet->heal();
  EXPECT_EQ(app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 20s).size(), 1u);
  EXPECT_TRUE(service.running());
}

bool hostHasTable(const std::string& pTable) {
  std::string listing;
  return runCommand({"nft", "list", "table", "netdev", pTable}, &listing) == 0;
}

bool gone(const std::string& pName, const std::string& pInterface) {
  return !std::filesystem::exists("/run/netns/" + pName) &&
         !std::filesystem::exists("/sys/class/net/" + pInterface);
}

TEST_F(NetNamespaceTest, NothingStaysBehindTheObject) {
  std::string name, interface, table;
  pid_t sleeper = -1;
  {
    NetNamespace net;
    name = net.name();
    interface = net.hostInterface();
    table = net.hostTable();
    ASSERT_FALSE(gone(name, interface));
    ASSERT_TRUE(hostHasTable(table));
    sleeper = net.runInside([] { return spawnDaemon({"sleep", "600"}, "/", "/dev/null"); });
  }
  EXPECT_TRUE(gone(name, interface));
  EXPECT_FALSE(hostHasTable(table));
  // A process left inside would hold the namespace alive.
  EXPECT_TRUE(waitFor([&] { return ::waitpid(sleeper, nullptr, WNOHANG) == sleeper; }, 5s));
}

TEST_F(NetNamespaceTest, NothingStaysBehindACrashedTestProcess) {
  TempDir dir("dorv-netns-crash");
  const auto names = dir.path() / "names";
  EXPECT_EXIT(
      {
        NetNamespace net;
        writeFile(names, net.name() + "\n" + net.hostInterface() + "\n" + net.hostTable() + "\n");
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::istringstream text(readFile(names));
  std::string name, interface, table;
  ASSERT_TRUE(text >> name >> interface >> table) << "the crashing process made no namespace";
  EXPECT_TRUE(waitFor([&] { return gone(name, interface) && !hostHasTable(table); }, 10s))
      << name << ", " << interface << " or the table " << table << " is still there";
}

}  // namespace
