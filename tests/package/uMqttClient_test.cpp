#include "package/uMqttClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "TestEnv.h"
#include "base/uErrors.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using test::waitFor;

// Pins each status to its integer value, so reordering the enumeration fails here; the rejection
// values 1 to 5 are the same numbers the next test feeds in as CONNACK codes.
TEST(MqttConnectionStatus, KeepsItsOrder) {
  EXPECT_EQ(csNotConnected, 0);
  EXPECT_EQ(csConnectionRejected_InvalidProtocolVersion, 1);
  EXPECT_EQ(csConnectionRejected_InvalidIdentifier, 2);
  EXPECT_EQ(csConnectionRejected_ServerUnavailable, 3);
  EXPECT_EQ(csConnectionRejected_InvalidCredentials, 4);
  EXPECT_EQ(csConnectionRejected_ClientNotAuthorized, 5);
  EXPECT_EQ(csConnectionLost, 6);
  EXPECT_EQ(csConnecting, 7);
  EXPECT_EQ(csReconnecting, 8);
  EXPECT_EQ(csConnected, 9);
}

TEST(MqttConnectionStatus, FollowsTheConnAckCode) {
  struct Case {
    int code;
    TTMSMQTTConnectionStatus status;
  };
  // Codes 0 to 5 map one to one, and any other code, such as 6 or 128, falls back to
  // ServerUnavailable rather than to a status of its own.
  for (const Case& c : {Case{0, csConnected}, Case{1, csConnectionRejected_InvalidProtocolVersion},
                        Case{2, csConnectionRejected_InvalidIdentifier},
                        Case{3, csConnectionRejected_ServerUnavailable},
                        Case{4, csConnectionRejected_InvalidCredentials},
                        Case{5, csConnectionRejected_ClientNotAuthorized},
                        Case{6, csConnectionRejected_ServerUnavailable},
                        Case{128, csConnectionRejected_ServerUnavailable}}) {
    EXPECT_EQ(ConnAckStatus(c.code), c.status) << c.code;
  }
}

TEST(MqttTopicCheck, PublishTopicsHaveNoWildcards) {
  struct Case {
    std::string topic;
    bool valid;
  };
  // The cases give the publish rules: not empty, no + or # anywhere, no NUL byte, valid UTF-8 (a
  // lone 0xff byte is not), and at most 65535 bytes, the largest length MQTT's two-byte length
  // field can hold.
  for (const Case& c : std::vector<Case>{
           {"/IoT/REQUISICOES/RESPONSE", true},
           {"/IoT/ABCD/LAST_VALUES", true},
           {"a", true},
           {"/", true},
           {"/IoT/S\xc3\xa9rie/INFO", true},
           {"", false},
           {"/IoT/+/GET", false},
           {"/IoT/#", false},
           {"/IoT/a+b", false},
           {"/IoT/a#", false},
           {std::string("/IoT/a\0b", 8), false},
           {"/IoT/\xff", false},  // not UTF-8
           {std::string(65535, 'a'), true},
           {std::string(65536, 'a'), false},
       }) {
    // Only the first 40 characters go into the failure message, so the 64 KiB cases do not flood
    // the output.
    EXPECT_EQ(IsValidPublishTopic(c.topic), c.valid) << c.topic.substr(0, 40);
  }
}

TEST(MqttTopicCheck, FiltersUseWildcardsAsWholeLevels) {
  struct Case {
    std::string filter;
    bool valid;
  };
  // A wildcard must fill a whole level, # only as the last level, and a filter that ends partway
  // through a UTF-8 sequence is refused, just as for publish topics.
  for (const Case& c : std::vector<Case>{
           {"/IoT/+/GET", true},
           {"/IoT/+/LAST_VALUES/GET", true},
           {"/IoT/#", true},
           {"#", true},
           {"+", true},
           {"/IoT/SRV/UPDATE", true},
           {"", false},
           {"/IoT/a+/GET", false},
           {"/IoT/#/GET", false},
           {"/IoT/a#", false},
           {std::string("/IoT/\0", 6), false},
           {"/IoT/\xc3", false},
       }) {
    EXPECT_EQ(IsValidSubscribeFilter(c.filter), c.valid) << c.filter;
  }
}

// Records every status notification and the thread it came on.
struct TStatusLog {
  // One notification: the connected flag and status passed to the callback, plus the id of the
  // thread that raised it.
  struct Entry {
    bool connected;
    TTMSMQTTConnectionStatus status;
    std::thread::id thread;
  };

  // Replaces the client's handler. Notifications arrive both on the calling thread (from Connect
  // or Disconnect) and on the loop thread, so every append is taken under fLock.
  void attach(TMqttClient& pClient) {
    pClient.OnConnectedStatusChanged = [this](TMqttClient&, bool AConnected,
                                              TTMSMQTTConnectionStatus AStatus) {
      std::lock_guard<std::mutex> guard(fLock);
      fEntries.push_back({AConnected, AStatus, std::this_thread::get_id()});
    };
  }
  // Returns a copy taken under the lock, so callers can walk it while new notifications keep
  // arriving.
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fEntries;
  }
  // Keeps only the statuses, for comparing against an expected sequence in one assertion.
  std::vector<TTMSMQTTConnectionStatus> statuses() const {
    std::vector<TTMSMQTTConnectionStatus> result;
    for (const Entry& e : entries()) result.push_back(e.status);
    return result;
  }
  // Used as a waitFor predicate. It scans a fresh copy each time, so it sees notifications raised
  // after the wait began.
  bool saw(TTMSMQTTConnectionStatus pStatus) const {
    for (const Entry& e : entries()) {
      if (e.status == pStatus) return true;
    }
    return false;
  }

  // Mutable so the const readers can lock it.
  mutable std::mutex fLock;
  std::vector<Entry> fEntries;
};

class MqttClientTest : public ::testing::Test {
 protected:
  MainLoop fLoop;
  // Declared after fLoop, so it is built after the loop and destroyed before it; the thread never
  // runs a loop that is already gone.
  MainLoopThread fLoopThread{fLoop};

  // The id of the thread that runs fLoop.
  std::thread::id loopThreadId() {
    std::thread::id id;
    // The lambda writes the id of whichever thread runs it; reading id afterwards relies on
    // postAndWait having finished the lambda before it returns.
    fLoop.postAndWait([&] { id = std::this_thread::get_id(); });
    return id;
  }
};

// A client that was never connected reports csNotConnected and refuses to publish or subscribe, in
// the single and the list form alike.
TEST_F(MqttClientTest, PublishAndSubscribeNeedAConnection) {
  TMqttClient client(fLoop);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.ConnectionStatus(), csNotConnected);
  EXPECT_THROW(client.Publish("/IoT/A/B", "x"), EMqttError);
  EXPECT_THROW(client.Subscribe("/IoT/+/GET", 0), EMqttError);
  EXPECT_THROW(client.Subscribe(std::vector<std::string>{"/a", "/b"}, std::vector<int>{0, 0}),
               EMqttError);
}

TEST_F(MqttClientTest, InvalidTopicsAndListsAreRefused) {
  TMqttClient client(fLoop);
  try {
    client.Publish("/IoT/+/GET", "x");
    FAIL() << "no error";
  } catch (const EMqttError& e) {
    // The client is unconnected here, yet the message names the topic, so the topic check runs
    // before the connection check.
    EXPECT_NE(std::string(e.what()).find("invalid topic"), std::string::npos) << e.what();
  }
  EXPECT_THROW(client.Publish("", "x"), EMqttError);
  EXPECT_THROW(client.Subscribe("/IoT/a#", 0), EMqttError);
  EXPECT_THROW(client.Subscribe(std::vector<std::string>{}, std::vector<int>{}), EMqttError);
  EXPECT_THROW(client.Subscribe(std::vector<std::string>{"/a"}, std::vector<int>{0, 0}),
               EMqttError);
  EXPECT_THROW(client.Subscribe(std::vector<std::string>{"/a", "/b"}, std::vector<int>{0, 1}),
               EMqttError);
}

// freeLoopbackPort yields a port nothing listens on, so the connect is refused at once and exactly
// two notifications follow.
TEST_F(MqttClientTest, NothingListeningEndsInServerUnavailableOnTheLoop) {
  const int port = test::freeLoopbackPort();
  TMqttClient client(fLoop);
  client.BrokerHostName = "127.0.0.1";
  client.BrokerPort = port;
  TStatusLog log;
  log.attach(client);

  client.Connect(true);
  ASSERT_TRUE(waitFor([&] { return log.saw(csConnectionRejected_ServerUnavailable); }));

  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status, csConnecting);
  // csConnecting is raised synchronously inside Connect, before any work reaches the loop.
  EXPECT_EQ(entries[0].thread, std::this_thread::get_id()) << "raised by Connect itself";
  EXPECT_FALSE(entries[0].connected);
  EXPECT_EQ(entries[1].status, csConnectionRejected_ServerUnavailable);
  // The failure is reported from the loop thread, not from the thread that called Connect.
  EXPECT_EQ(entries[1].thread, loopThreadId());
  EXPECT_FALSE(entries[1].connected);
  EXPECT_FALSE(client.IsConnected());
  // LastError carries the system's text for the refusal.
  EXPECT_NE(client.LastError().find("refused"), std::string::npos) << client.LastError();
}

// A name under the reserved .invalid domain never resolves. The 30 s limit leaves room for a slow
// resolver, and the failure maps to the same status as a refusal.
TEST_F(MqttClientTest, UnknownHostEndsInServerUnavailable) {
  TMqttClient client(fLoop);
  client.BrokerHostName = "no-such-host.invalid";
  TStatusLog log;
  log.attach(client);
  client.Connect(true);
  ASSERT_TRUE(waitFor([&] { return log.saw(csConnectionRejected_ServerUnavailable); }, 30s));
  EXPECT_EQ(log.statuses(), (std::vector<TTMSMQTTConnectionStatus>{
                                csConnecting, csConnectionRejected_ServerUnavailable}));
  EXPECT_FALSE(client.LastError().empty());
}

// A loopback listener that never accepts and whose queue is full, so that a new
// connection hangs in its TCP handshake as with an unreachable host.
class THangingListener {
 public:
  // Binds to port 0 so the kernel picks a free port, read back with getsockname. A backlog of 0
  // plus the filler connections keeps the accept queue full, and nothing ever calls accept.
  THangingListener() {
    fListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fListener, 0) != 0) {
      // Without a bound, listening socket there is no port to hand out, so construction fails
      // outright.
      throw std::runtime_error("listener");
    }
    socklen_t length = sizeof(address);
    ::getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
    // The fillers are non-blocking, so each connect returns at once instead of waiting on the
    // handshake it is filling the queue with.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fFillers.push_back(fd);
    }
  }
  // Closes the fillers and then the listener; nothing is ever accepted, so there is nothing else
  // to close.
  ~THangingListener() {
    for (int fd : fFillers) ::close(fd);
    ::close(fListener);
  }
  int port() const { return fPort; }

 private:
  int fListener = -1;
  int fPort = 0;
  std::vector<int> fFillers;
};

// The handshake never completes, so destruction has to abandon it: reset must return within 5 s
// and raise nothing after csConnecting.
TEST_F(MqttClientTest, DestroyWhileConnectingReturnsPromptlyAndRaisesNothingMore) {
  THangingListener hanging;
  TStatusLog log;
  auto client = std::make_unique<TMqttClient>(fLoop);
  client->BrokerHostName = "127.0.0.1";
  client->BrokerPort = hanging.port();
  log.attach(*client);
  client->Connect(true);
  // Connect sets csConnecting before returning, as the status log's first entry also shows.
  EXPECT_EQ(client->ConnectionStatus(), csConnecting);
  std::this_thread::sleep_for(300ms);  // let the connect get under way
  EXPECT_EQ(client->ConnectionStatus(), csConnecting) << "the handshake should still hang";

  auto start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // An empty task on the loop returns only after all earlier tasks have run, so any late
  // notification would already be in the log.
  fLoop.postAndWait([] {});  // whatever was queued has run
  EXPECT_EQ(log.statuses(), std::vector<TTMSMQTTConnectionStatus>{csConnecting});
}

// Disconnect during a hanging handshake must return promptly and report csNotConnected itself, on
// the calling thread, as the second and last notification.
TEST_F(MqttClientTest, DisconnectWhileConnectingEndsTheAttempt) {
  THangingListener hanging;
  TMqttClient client(fLoop);
  client.BrokerHostName = "127.0.0.1";
  client.BrokerPort = hanging.port();
  TStatusLog log;
  log.attach(client);
  client.Connect(true);
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  client.Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  fLoop.postAndWait([] {});
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].status, csNotConnected);
  EXPECT_EQ(entries[1].thread, std::this_thread::get_id());
  EXPECT_EQ(client.ConnectionStatus(), csNotConnected);
}

TEST_F(MqttClientTest, FailedAttemptIsNotRetriedByTheLibrary) {
  // Nothing listens when the client tries; a listener opened afterwards on the same
  // port must see no connection, since retrying belongs to the owner of the client.
  const int port = test::freeLoopbackPort();
  TMqttClient client(fLoop);
  client.BrokerHostName = "127.0.0.1";
  client.BrokerPort = port;
  TStatusLog log;
  log.attach(client);
  client.Connect(true);
  ASSERT_TRUE(waitFor([&] { return log.saw(csConnectionRejected_ServerUnavailable); }));

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  // libmosquitto's own retry would come after 1 s; give it well over that.
  bool accepted = waitFor(
      [&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      4s, 50ms);
  ::close(listener);
  EXPECT_FALSE(accepted);
  // Still only csConnecting and the rejection: no further attempt was reported either.
  EXPECT_EQ(log.statuses().size(), 2u);
}

// An unreadable CA file is found inside Connect and thrown to its caller, with the path in the
// message; the status stays csNotConnected and no notification is raised.
TEST_F(MqttClientTest, UnreadableCAFileIsAnErrorOfConnectAndChangesNothing) {
  TMqttClient client(fLoop);
  client.BrokerHostName = "127.0.0.1";
  client.UseSSL = true;
  client.CAFile = "/nonexistent/ca.crt";
  TStatusLog log;
  log.attach(client);
  try {
    client.Connect(true);
    FAIL() << "no error";
  } catch (const EMqttError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/ca.crt"), std::string::npos) << e.what();
  }
  EXPECT_EQ(client.ConnectionStatus(), csNotConnected);
  EXPECT_TRUE(log.entries().empty());
}

// The last-will topic is held to the publish-topic rules, so a + in it makes Connect throw and
// leaves the status unchanged.
TEST_F(MqttClientTest, InvalidLastWillTopicIsAnErrorOfConnect) {
  TMqttClient client(fLoop);
  client.BrokerHostName = "127.0.0.1";
  client.LastWillTopic = "/IoT/+/x";
  EXPECT_THROW(client.Connect(true), EMqttError);
  EXPECT_EQ(client.ConnectionStatus(), csNotConnected);
}

// A connect step that holds every attempt until opened, and records which
// attempts (told apart by their port) ran and how many ran at once.
class THeldConnectStart {
 public:
  // Returns a replacement for the client's connect step. Each call records its port and how many
  // calls are inside at once, blocks on the shared gate, lingers 100 ms after release, then fails
  // with errno ECONNREFUSED and MOSQ_ERR_ERRNO, so the client sees an ordinary refusal.
  TMqttClient::TConnectStart function() {
    return [this](mosquitto*, const std::string&, int pPort, int) {
      {
        std::lock_guard<std::mutex> guard(fLock);
        fPorts.push_back(pPort);
        fMostAtOnce = std::max(fMostAtOnce, ++fInside);
      }
      // A shared_future lets every waiting call block on the one release.
      fGate.wait();
      std::this_thread::sleep_for(100ms);  // a slow resolver's tail, after the release
      std::lock_guard<std::mutex> guard(fLock);
      --fInside;
      ++fReturned;
      errno = ECONNREFUSED;
      return MOSQ_ERR_ERRNO;
    };
  }
  // Opens the gate for every held call at once; a promise can be set only once, so a second call
  // would throw std::future_error.
  void open() { fRelease.set_value(); }
  int inside() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fInside;
  }
  int mostAtOnce() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fMostAtOnce;
  }
  int returned() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fReturned;
  }
  std::vector<int> ports() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fPorts;
  }

 private:
  std::promise<void> fRelease;
  // Initialised from fRelease, which is declared first and so already exists when this runs.
  std::shared_future<void> fGate = fRelease.get_future().share();
  mutable std::mutex fLock;
  // Calls currently inside the step; fMostAtOnce keeps the highest value it ever reached.
  int fInside = 0;
  int fMostAtOnce = 0;
  int fReturned = 0;
  std::vector<int> fPorts;
};

// Five Connects arrive while the first is held in name resolution. The step must never run twice
// at once, and the three middle requests are superseded: only 1001 and then 1005 reach the step.
TEST_F(MqttClientTest, ConnectsWhileTheNameResolvesRunOneAtATimeAndOnlyTheNewestGoesOn) {
  THeldConnectStart held;
  TMqttClient client(fLoop);
  client.BrokerHostName = "resolves.slowly.invalid";
  client.ConnectStart = held.function();
  TStatusLog log;
  log.attach(client);

  client.BrokerPort = 1001;
  client.Connect(true);
  // The first call is known to be inside the step before the later Connects are made.
  ASSERT_TRUE(waitFor([&] { return held.inside() == 1; }));
  for (int port = 1002; port <= 1005; ++port) {
    client.BrokerPort = port;
    client.Connect(true);
  }
  std::this_thread::sleep_for(300ms);  // room for a second attempt to start resolving
  EXPECT_EQ(held.mostAtOnce(), 1);

  held.open();
  ASSERT_TRUE(waitFor([&] { return log.saw(csConnectionRejected_ServerUnavailable); }));
  std::this_thread::sleep_for(300ms);  // room for an attempt that should have been dropped
  fLoop.postAndWait([] {});
  EXPECT_EQ(held.mostAtOnce(), 1);
  // The held attempt ends; of those that waited only the newest is made.
  EXPECT_EQ(held.ports(), (std::vector<int>{1001, 1005}));
  // Five Connects give only one csConnecting, so a Connect made while a connect is already under
  // way raises no new status, and the 1005 attempt ends in a single rejection.
  EXPECT_EQ(log.statuses(), (std::vector<TTMSMQTTConnectionStatus>{
                                csConnecting, csConnectionRejected_ServerUnavailable}));
  EXPECT_NE(client.LastError().find("refused"), std::string::npos) << client.LastError();
}

// Destruction must wait for a step still blocked in resolution: reset returns only after the
// opener releases the gate about 200 ms later, and by then the step has returned.
TEST_F(MqttClientTest, DestroyingTheClientWaitsForTheAttemptStillResolving) {
  THeldConnectStart held;
  auto client = std::make_unique<TMqttClient>(fLoop);
  client->BrokerHostName = "resolves.slowly.invalid";
  client->ConnectStart = held.function();
  TStatusLog log;
  log.attach(*client);
  client->Connect(true);
  ASSERT_TRUE(waitFor([&] { return held.inside() == 1; }));

  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    held.open();
  });
  client.reset();
  // No helper thread outlives the client: the attempt's step has returned.
  EXPECT_EQ(held.returned(), 1);
  opener.join();
  // Keeps held and log alive until the step has touched them for the last time.
  ASSERT_TRUE(waitFor([&] { return held.returned() == 1; }));  // before the locals go
  fLoop.postAndWait([] {});
  // Only csConnecting was logged; the refusal from the released step is not reported for a client
  // already destroyed.
  EXPECT_EQ(log.statuses(), std::vector<TTMSMQTTConnectionStatus>{csConnecting});
}

// Accepts one connection, accepts its CONNECT and never closes its side, so a
// client's goodbye never sees the broker's end. Once the client has half-closed
// it sends a byte now and then, to learn when the client closes its socket
// (the client's kernel then answers with a reset).
class TNeverClosingBroker {
 public:
  using TClock = std::chrono::steady_clock;

  // Starts the serving thread only after the listening socket and fPort are set, since serve reads
  // both.
  TNeverClosingBroker() {
    fListener = test::listenOnLoopback(8, fPort);
    fThread = std::thread([this] { serve(); });
  }
  // fStop ends serve's loops within one poll interval; the thread is joined before the listener it
  // polls is closed.
  ~TNeverClosingBroker() {
    fStop = true;
    fThread.join();
    ::close(fListener);
  }
  int port() const { return fPort; }
  bool sawDisconnect() const { return fSawDisconnect.load(); }
  std::optional<TClock::time_point> halfClosedAt() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fHalfClosedAt;
  }
  std::optional<TClock::time_point> closedAt() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fClosedAt;
  }

 private:
  // Waits for one connection, polling in 20 ms steps so a stop request is seen even if no client
  // ever comes.
  void serve() {
    pollfd listening{fListener, POLLIN, 0};
    while (!fStop && ::poll(&listening, 1, 20) <= 0) {
    }
    if (fStop) return;
    const int connection = ::accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string received;
    bool answered = false;
    bool halfClosed = false;
    while (!fStop) {
      pollfd readable{connection, POLLIN, 0};
      // The short poll also paces the probes: once the client has half-closed, readiness is
      // ignored and the poll serves only as a 10 ms pause.
      const bool ready = ::poll(&readable, 1, 10) > 0;
      if (halfClosed) {
        const char probe = 0;
        // Sending fails only once the client's socket is really closed, so the time of the first
        // failed probe is the close time.
        if (::send(connection, &probe, 1, MSG_NOSIGNAL) < 0) {
          std::lock_guard<std::mutex> guard(fLock);
          fClosedAt = TClock::now();
          break;
        }
        continue;
      }
      if (!ready) continue;
      char buffer[512];
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      // Zero is the client's orderly half-close; an error is treated the same way, and from then
      // on only probes are sent.
      if (n <= 0) {
        std::lock_guard<std::mutex> guard(fLock);
        fHalfClosedAt = TClock::now();
        halfClosed = true;
        continue;
      }
      // The first packet received gets the fixed reply that lets the client count as connected.
      if (!answered) {
        const unsigned char connAck[] = {0x20, 0x02, 0x00, 0x00};
        [[maybe_unused]] ssize_t sent = ::send(connection, connAck, sizeof connAck, MSG_NOSIGNAL);
        answered = true;
        continue;
      }
      // Later bytes are kept, so a marker split across two reads is still found.
      received.append(buffer, static_cast<size_t>(n));
      if (received.find(std::string("\xe0\x00", 2)) != std::string::npos) fSawDisconnect = true;
    }
    ::close(connection);
  }

  int fListener = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::atomic<bool> fSawDisconnect{false};
  mutable std::mutex fLock;
  std::optional<TClock::time_point> fHalfClosedAt;
  std::optional<TClock::time_point> fClosedAt;
  std::thread fThread;
};

TEST_F(MqttClientTest, GoodbyeToABrokerThatNeverClosesLeavesTheLoopRunning) {
  // Every way a connection is ended: from another thread, on the loop, by a new
  // Connect and by destruction. Between the client's half-close and its close
  // (held until the time limit, since the broker never closes) the loop must go
  // on with its other work.
  using TEnd = std::function<void(MainLoop&, std::unique_ptr<TMqttClient>&)>;
  const std::vector<std::pair<const char*, TEnd>> ends{
      {"Disconnect", [](MainLoop&, auto& pClient) { pClient->Disconnect(); }},
      {"Disconnect on the loop",
       [](MainLoop& pLoop, auto& pClient) { pLoop.postAndWait([&] { pClient->Disconnect(); }); }},
      {"Connect again", [](MainLoop&, auto& pClient) { pClient->Connect(true); }},
      {"destruction", [](MainLoop&, auto& pClient) { pClient.reset(); }},
  };
  // Each way of ending gets a fresh broker and client, so no case inherits another's socket.
  for (const auto& [name, endConnection] : ends) {
    SCOPED_TRACE(name);
    TNeverClosingBroker broker;
    auto client = std::make_unique<TMqttClient>(fLoop);
    client->BrokerHostName = "127.0.0.1";
    client->BrokerPort = broker.port();
    client->Connect(true);
    ASSERT_TRUE(waitFor([&] { return client->IsConnected(); })) << client->LastError();

    std::mutex lock;
    std::vector<TNeverClosingBroker::TClock::time_point> ticks;
    MainLoop::TTimerId timer = 0;
    // The timer is created on the loop thread and fires every 20 ms, showing whether the loop
    // stays free to run other work.
    fLoop.postAndWait([&] {
      timer = fLoop.addTimer(
          20ms,
          [&] {
            std::lock_guard<std::mutex> guard(lock);
            ticks.push_back(TNeverClosingBroker::TClock::now());
          },
          20ms);
    });
    endConnection(fLoop, client);
    // The broker never closes, so the client's close comes only when its own time limit runs out;
    // 10 s bounds that wait.
    ASSERT_TRUE(waitFor([&] { return broker.closedAt().has_value(); }, 10s));
    fLoop.postAndWait([&] { fLoop.cancelTimer(timer); });
    EXPECT_TRUE(broker.sawDisconnect());

    const auto halfClosed = broker.halfClosedAt().value();
    const auto closed = broker.closedAt().value();
    std::lock_guard<std::mutex> guard(lock);
    // Counts only ticks strictly between half-close and close; at 20 ms per tick, 10 ticks mean
    // the loop kept running for at least about 200 ms of the goodbye.
    const auto during = std::count_if(ticks.begin(), ticks.end(), [&](auto pTick) {
      return pTick > halfClosed && pTick < closed;
    });
    EXPECT_GE(during, 10) << "loop timer ticks while the goodbye waited for the broker";
    // After the destruction case the pointer is already empty, and reset on an empty unique_ptr
    // does nothing.
    client.reset();
  }
}

TEST(MqttClientGoodbye, LeftUnfinishedByAStoppedLoopIsFinishedByDestruction) {
  // The service stops its module on the loop and quits the loop in the same
  // task, then destroys the module: the goodbye begun on the loop must end with
  // the client, not linger until the loop object goes (at exit, for the
  // process-wide loop).
  TNeverClosingBroker broker;
  MainLoop loop;
  auto client = std::make_unique<TMqttClient>(loop);
  client->BrokerHostName = "127.0.0.1";
  client->BrokerPort = broker.port();
  {
    // The thread is scoped, so once the loop quits it is gone before the checks below run.
    MainLoopThread thread(loop);
    client->Connect(true);
    ASSERT_TRUE(waitFor([&] { return client->IsConnected(); })) << client->LastError();
    loop.postAndWait([&] {
      client->Disconnect();
      loop.quit();
    });
  }
  ASSERT_TRUE(waitFor([&] { return broker.halfClosedAt().has_value(); }));
  EXPECT_TRUE(broker.sawDisconnect());
  // With the loop stopped, nothing finishes the goodbye: the socket is half-closed but still open.
  EXPECT_FALSE(broker.closedAt().has_value());
  client.reset();
  // Destroying the client must close the socket itself within 5 s.
  EXPECT_TRUE(waitFor([&] { return broker.closedAt().has_value(); }, 5s))
      << "the socket stayed open after the client went";
}

// Accepts one connection, accepts its CONNECT, and answers the first PUBLISH it gets with a
// packet no broker sends a client (SUBSCRIBE), which the client's library logs as an error.
class TBrokerAnsweringWithASubscribe {
 public:
  // Same startup order as the never-closing broker: socket and port first, then the serving
  // thread.
  TBrokerAnsweringWithASubscribe() {
    fListener = test::listenOnLoopback(8, fPort);
    fThread = std::thread([this] { serve(); });
  }
  ~TBrokerAnsweringWithASubscribe() {
    fStop = true;
    fThread.join();
    ::close(fListener);
  }
  int port() const { return fPort; }

 private:
  // Waits for one connection. Its first packet gets the fixed acknowledgement, and any later read
  // whose first byte's upper four bits match the publish type is answered with the two-byte
  // packet; the loop ends when the client closes or fails.
  void serve() {
    pollfd listening{fListener, POLLIN, 0};
    while (!fStop && ::poll(&listening, 1, 20) <= 0) {
    }
    if (fStop) return;
    const int connection = ::accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    bool answered = false;
    while (!fStop) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 10) <= 0) continue;
      unsigned char buffer[512];
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (!answered) {
        const unsigned char connAck[] = {0x20, 0x02, 0x00, 0x00};
        [[maybe_unused]] ssize_t sent = ::send(connection, connAck, sizeof connAck, MSG_NOSIGNAL);
        answered = true;
      } else if ((buffer[0] & 0xF0) == 0x30) {
        const unsigned char subscribe[] = {0x80, 0x00};
        [[maybe_unused]] ssize_t sent =
            ::send(connection, subscribe, sizeof subscribe, MSG_NOSIGNAL);
      }
    }
    ::close(connection);
  }

  int fListener = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

// What the library logs as an error when a connection fails is its reason, also after the
// client has published (a publish sets the library's log aside for the call).
TEST_F(MqttClientTest, AnErrorTheLibraryLogsAfterAPublishIsTheReasonTheConnectionEnded) {
  TBrokerAnsweringWithASubscribe broker;
  TMqttClient client(fLoop);
  client.BrokerHostName = "127.0.0.1";
  client.BrokerPort = broker.port();
  TStatusLog log;
  log.attach(client);
  client.Connect(true);
  ASSERT_TRUE(waitFor([&] { return client.IsConnected(); })) << client.LastError();
  // Publishes on the loop thread, where the client's work runs, so the broker's unexpected answer
  // follows that publish.
  fLoop.postAndWait([&] { client.Publish("/IoT/x", "1"); });
  ASSERT_TRUE(waitFor([&] { return log.saw(csConnectionLost); }));
  // The exact text the library logged becomes LastError; 128 is the decimal form of 0x80, the
  // first byte the broker sent.
  EXPECT_EQ(client.LastError(), "Error: Unrecognised command 128\n");
}

// One thread raises the event without pause while this thread swaps the handler between a lambda
// and nullptr 2000 times, so assignment and invocation overlap.
TEST(MqttEvent, MayBeReplacedWhileRaisedFromAnotherThread) {
  TMqttEvent<int> event;
  std::atomic<int> sum{0};
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    while (!stop.load()) event(1);
  });
  for (int i = 0; i < 2000; ++i) {
    if (i % 2) {
      event = [&](int pValue) { sum += pValue; };
    } else {
      event = nullptr;
    }
  }
  // A final handler is installed so that sum can only grow because the racing raiser reached a
  // handler.
  event = [&](int pValue) { sum += pValue; };
  EXPECT_TRUE(waitFor([&] { return sum.load() > 0; }));
  stop = true;
  raiser.join();
  event = nullptr;
  EXPECT_FALSE(static_cast<bool>(event));
  int before = sum.load();
  // An empty event does nothing when raised, so sum stays where it was.
  event(5);
  EXPECT_EQ(sum.load(), before);
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

TEST(MqttErrorCode, CheckMosqKeepsTheLibrarysCodeAndText) {
  struct Case {
    int code;
    // CheckMosq reads errno to explain MOSQ_ERR_ERRNO, so each case sets the value it needs first.
    int error;  // errno when the check is made
    std::string text;
  };
  // The text is the call's name, ": " and a reason: mosquitto_strerror for library codes, the
  // errno text for MOSQ_ERR_ERRNO and gai_strerror of errno for MOSQ_ERR_EAI; the code is kept
  // unchanged in every case.
  for (const Case& c : std::vector<Case>{
           {MOSQ_ERR_NO_CONN, 0, std::string("Publish: ") + mosquitto_strerror(MOSQ_ERR_NO_CONN)},
           {MOSQ_ERR_INVAL, 0, std::string("Publish: ") + mosquitto_strerror(MOSQ_ERR_INVAL)},
           {MOSQ_ERR_ERRNO, ECONNREFUSED, "Publish: Connection refused"},
           {MOSQ_ERR_EAI, EAI_NONAME, std::string("Publish: ") + gai_strerror(EAI_NONAME)},
       }) {
    try {
      // Set immediately before the call, so nothing in between can change it.
      errno = c.error;
      CheckMosq(c.code, "Publish");
      ADD_FAILURE() << "no error for " << c.code;
    } catch (const EMqttError& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // Success throws nothing.
  EXPECT_NO_THROW(CheckMosq(MOSQ_ERR_SUCCESS, "Publish"));
}

// The code in each EMqttError tells refusals apart: MOSQ_ERR_NO_CONN for no connection,
// MOSQ_ERR_INVAL for a bad topic, filter or last-will topic.
TEST_F(MqttClientTest, RefusalsCarryTheirCode) {
  TMqttClient client(fLoop);
  auto codeOf = [](const std::function<void()>& pCall) {
    try {
      pCall();
    } catch (const EMqttError& e) {
      return e.Code();
    }
    // -1 marks a call that threw nothing, so it can never equal an expected library code.
    return -1;
  };
  EXPECT_EQ(codeOf([&] { client.Publish("/IoT/A/B", "x"); }), MOSQ_ERR_NO_CONN);
  EXPECT_EQ(codeOf([&] { client.Subscribe("/IoT/+/GET", 0); }), MOSQ_ERR_NO_CONN);
  EXPECT_EQ(codeOf([&] { client.Publish("/IoT/+/GET", "x"); }), MOSQ_ERR_INVAL);
  EXPECT_EQ(codeOf([&] { client.Subscribe("/IoT/a#", 0); }), MOSQ_ERR_INVAL);
  client.LastWillTopic = "/IoT/+/x";
  EXPECT_EQ(codeOf([&] { client.Connect(true); }), MOSQ_ERR_INVAL);
}

}  // namespace
}  // namespace dorv

// The loop that drives a client is always named by its owner.
static_assert(!std::is_default_constructible_v<dorv::TMqttClient>);
