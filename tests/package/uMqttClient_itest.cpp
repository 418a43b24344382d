#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MosquittoServer.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "base/uErrors.h"
#include "loop/uTimerThread.h"
#include "package/uMqttClient.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using test::MosquittoServer;
using test::TestMqttClient;
using test::waitFor;

// Everything the client reports, with the thread each event came on.
class TRecorder {
 public:
  struct Status {
    bool connected;
    TTMSMQTTConnectionStatus status;
    std::thread::id thread;
  };
  struct Publish {
    std::string topic;
    std::string payload;
    std::thread::id thread;
  };

  void attach(TMqttClient& pClient) {
    pClient.OnConnectedStatusChanged = [this](TMqttClient&, bool AConnected,
                                              TTMSMQTTConnectionStatus AStatus) {
      std::lock_guard<std::mutex> guard(fLock);
      fStatuses.push_back({AConnected, AStatus, std::this_thread::get_id()});
    };
    pClient.OnPublishReceived = [this](TMqttClient&, int, const std::string& ATopic,
                                       const std::string& APayload) {
      std::lock_guard<std::mutex> guard(fLock);
      fPublishes.push_back({ATopic, APayload, std::this_thread::get_id()});
    };
    pClient.OnPacketReceived = [this](TMqttClient&, const TMqttPacketInfo& AInfo) {
      std::lock_guard<std::mutex> guard(fLock);
      if (AInfo.PacketType == TMqttPacketType::SubAck) fSubAcks.insert(AInfo.PacketID);
      if (AInfo.PacketType == TMqttPacketType::UnsubAck) fUnsubAcks.insert(AInfo.PacketID);
    };
  }

  std::vector<Status> statuses() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fStatuses;
  }
  std::vector<TTMSMQTTConnectionStatus> statusValues() const {
    std::vector<TTMSMQTTConnectionStatus> values;
    for (const Status& s : statuses()) values.push_back(s.status);
    return values;
  }
  bool saw(TTMSMQTTConnectionStatus pStatus) const {
    for (const Status& s : statuses()) {
      if (s.status == pStatus) return true;
    }
    return false;
  }
  std::vector<Publish> publishes() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fPublishes;
  }
  bool subAcked(int pPacketId) const {
    std::lock_guard<std::mutex> guard(fLock);
    return fSubAcks.count(pPacketId) > 0;
  }
  bool unsubAcked(int pPacketId) const {
    std::lock_guard<std::mutex> guard(fLock);
    return fUnsubAcks.count(pPacketId) > 0;
  }

 private:
  mutable std::mutex fLock;
  std::vector<Status> fStatuses;
  std::vector<Publish> fPublishes;
  std::set<int> fSubAcks;
  std::set<int> fUnsubAcks;
};

std::string names(const std::vector<TTMSMQTTConnectionStatus>& pStatuses) {
  std::string text;
  for (TTMSMQTTConnectionStatus s : pStatuses) text += std::string(ConnectionStatusName(s)) + " ";
  return text;
}

// Log lines of the broker that contain pText, since the broker last started.
std::vector<std::string> logLines(const MosquittoServer& pServer, const std::string& pText) {
  std::string log = pServer.logText();
  size_t start = log.rfind(" starting");
  if (start != std::string::npos) log.erase(0, start);
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(pText) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

class MqttClientITest : public ::testing::Test {
 protected:
  void SetUp() override {
    fClient = std::make_unique<TMqttClient>(fLoop);
    fClient->BrokerHostName = "127.0.0.1";
    fClient->BrokerPort = fServer.port();
    fRecorder.attach(*fClient);
  }

  // Holds the loop in a task until the promise returned is set; returns once the
  // loop is held, so that what comes after reaches it only once it is released.
  std::promise<void> holdLoop() {
    std::promise<void> release, held;
    fLoop.post([gate = release.get_future().share(), &held] {
      held.set_value();
      gate.wait();
    });
    held.get_future().wait();
    return release;
  }

  std::thread::id loopThreadId() {
    std::thread::id id;
    fLoop.postAndWait([&] { id = std::this_thread::get_id(); });
    return id;
  }

  void connect() {
    fClient->Connect(true);
    ASSERT_TRUE(waitFor([&] { return fClient->IsConnected(); }))
        << names(fRecorder.statusValues()) << fClient->LastError();
  }

  // Subscribes and waits for the broker's SUBACK.
  void subscribe(const std::vector<std::string>& pFilters) {
    int packetId = fClient->Subscribe(pFilters, std::vector<int>(pFilters.size(), 0));
    ASSERT_TRUE(waitFor([&] { return fRecorder.subAcked(packetId); }));
  }

  MosquittoServer fServer;
  MainLoop fLoop;
  MainLoopThread fLoopThread{fLoop};
  TRecorder fRecorder;
  std::unique_ptr<TMqttClient> fClient;
};

TEST_F(MqttClientITest, ConnectsWithTheAgreedSettings) {
  fClient->LastWillTopic = "/IoT/SRV/REQUISICOES";
  connect();

  auto statuses = fRecorder.statuses();
  ASSERT_EQ(statuses.size(), 2u) << names(fRecorder.statusValues());
  EXPECT_EQ(statuses[0].status, csConnecting);
  EXPECT_FALSE(statuses[0].connected);
  EXPECT_EQ(statuses[0].thread, std::this_thread::get_id());
  EXPECT_EQ(statuses[1].status, csConnected);
  EXPECT_TRUE(statuses[1].connected);
  EXPECT_EQ(statuses[1].thread, loopThreadId());
  EXPECT_EQ(fClient->ConnectionStatus(), csConnected);
  EXPECT_TRUE(fClient->LastError().empty()) << fClient->LastError();

  // MQTT 3.1.1 (p2), clean session (c1), keep-alive 120 s, a made-up client id.
  const std::string log = fServer.logText();
  std::smatch found;
  ASSERT_TRUE(
      std::regex_search(log, found, std::regex(R"(as (dorv[0-9a-f]{16}) \(p2, c1, k120\))")))
      << log;
  const std::string id = found[1];
  // The will: empty message on the given topic, not retained, QoS 0.
  EXPECT_FALSE(logLines(fServer, "Will message specified (0 bytes) (r0, q0)").empty()) << log;
  EXPECT_FALSE(logLines(fServer, "/IoT/SRV/REQUISICOES").empty()) << log;

  // A second client gets another id.
  TMqttClient other(fLoop);
  other.BrokerHostName = "127.0.0.1";
  other.BrokerPort = fServer.port();
  other.Connect(true);
  ASSERT_TRUE(waitFor([&] { return other.IsConnected(); }));
  std::string later = fServer.logText();
  const std::regex idPattern(R"(as (dorv[0-9a-f]{16}))");
  auto begin = std::sregex_iterator(later.begin(), later.end(), idPattern);
  std::set<std::string> ids;
  for (auto it = begin; it != std::sregex_iterator(); ++it) ids.insert((*it)[1]);
  EXPECT_EQ(ids.size(), 2u) << later;
}

TEST_F(MqttClientITest, NoLastWillWhenTheTopicIsEmpty) {
  connect();
  EXPECT_FALSE(logLines(fServer, "No will message specified").empty()) << fServer.logText();
}

TEST_F(MqttClientITest, RefusedCredentialsEndInTheBrokersRejection) {
  struct Case {
    const char* user;
    const char* password;
  };
  for (const Case& c : {Case{"dorv", "wrong"}, Case{"", ""}, Case{"nobody", "secret"}}) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    TRecorder recorder;
    TMqttClient client(fLoop);
    client.BrokerHostName = "127.0.0.1";
    client.BrokerPort = fServer.authPort();
    client.Credentials.Username = c.user;
    client.Credentials.Password = c.password;
    recorder.attach(client);
    client.Connect(true);
    ASSERT_TRUE(waitFor([&] { return recorder.statuses().size() >= 2; }));
    fLoop.postAndWait([] {});
    auto statuses = recorder.statuses();
    // mosquitto answers 5 (not authorised) where 4 (bad user name or password) would fit too.
    ASSERT_EQ(statuses.size(), 2u) << names(recorder.statusValues());
    EXPECT_TRUE(statuses[1].status == csConnectionRejected_ClientNotAuthorized ||
                statuses[1].status == csConnectionRejected_InvalidCredentials)
        << ConnectionStatusName(statuses[1].status);
    EXPECT_FALSE(statuses[1].connected);
    EXPECT_EQ(statuses[1].thread, loopThreadId());
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.LastError().empty());
  }
}

TEST_F(MqttClientITest, RightCredentialsAreAccepted) {
  fClient->BrokerPort = fServer.authPort();
  fClient->Credentials.Username = fServer.authUser();
  fClient->Credentials.Password = fServer.authPassword();
  connect();
  EXPECT_FALSE(logLines(fServer, "u'dorv'").empty()) << fServer.logText();
}

TEST_F(MqttClientITest, LostConnectionIsReportedOnTheLoopAndNotRetried) {
  fClient->ClientID = "itest-lost";
  connect();
  fServer.stop();
  ASSERT_TRUE(waitFor([&] { return fRecorder.saw(csConnectionLost); }))
      << names(fRecorder.statusValues());
  auto statuses = fRecorder.statuses();
  EXPECT_EQ(statuses.back().status, csConnectionLost);
  EXPECT_FALSE(statuses.back().connected);
  EXPECT_EQ(statuses.back().thread, loopThreadId());
  EXPECT_FALSE(fClient->IsConnected());
  EXPECT_THROW(fClient->Publish("/IoT/X/Y", "p"), EMqttError);

  // The broker is back; the client must stay away until told to connect (libmosquitto's
  // own loop would be back within a few seconds).
  fServer.start();
  EXPECT_FALSE(waitFor([&] { return !logLines(fServer, "itest-lost").empty(); }, 5s, 50ms))
      << fServer.logText();
  EXPECT_EQ(fRecorder.statusValues(),
            (std::vector<TTMSMQTTConnectionStatus>{csConnecting, csConnected, csConnectionLost}));

  // Its owner reconnects it.
  connect();
  EXPECT_EQ(fRecorder.statusValues(),
            (std::vector<TTMSMQTTConnectionStatus>{csConnecting, csConnected, csConnectionLost,
                                                   csConnecting, csConnected}));
}

TEST_F(MqttClientITest, TakenOverConnectionIsLost) {
  fClient->ClientID = "itest-takeover";
  connect();
  TestMqttClient::Options options;
  options.clientId = "itest-takeover";
  TestMqttClient usurper(fServer.port(), "127.0.0.1", options);
  ASSERT_TRUE(waitFor([&] { return fRecorder.saw(csConnectionLost); }))
      << names(fRecorder.statusValues());
  EXPECT_FALSE(fClient->IsConnected());
}

TEST_F(MqttClientITest, SubscribesToManyFiltersInOneRequestAndReceivesRawBytes) {
  fClient->ClientID = "itest-multi";
  connect();
  const std::vector<std::string> filters{"/IoT/+/LAST_VALUES/GET", "/IoT/+/INFOv2",
                                         "/IoT/SRV/UPDATE", "/IoT/#"};
  subscribe(filters);

  // One SUBSCRIBE carried the filters, in their order.
  std::string log = fServer.logText();
  EXPECT_EQ(logLines(fServer, "Received SUBSCRIBE from itest-multi").size(), 1u) << log;
  std::vector<std::string> subscribed;
  for (const std::string& line : logLines(fServer, " (QoS 0)")) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("\t(.*) \\(QoS 0\\)$"))) subscribed.push_back(m[1]);
  }
  EXPECT_EQ(subscribed, filters) << log;

  TestMqttClient sender(fServer.port());
  const std::string binary("\x00\xff\r\n|\xc3\xa7", 7);
  sender.publish("/IoT/ABCD/INFOv2", binary);
  sender.publish("/IoT/SRV/UPDATE", "");
  ASSERT_TRUE(waitFor([&] { return fRecorder.publishes().size() >= 2; }));
  auto publishes = fRecorder.publishes();
  EXPECT_EQ(publishes[0].topic, "/IoT/ABCD/INFOv2");
  EXPECT_EQ(publishes[0].payload, binary);
  EXPECT_EQ(publishes[1].topic, "/IoT/SRV/UPDATE");
  EXPECT_EQ(publishes[1].payload, "");
}

TEST_F(MqttClientITest, SingleFilterSubscribe) {
  connect();
  int packetId = fClient->Subscribe("/IoT/+/GET", 0);
  ASSERT_TRUE(waitFor([&] { return fRecorder.subAcked(packetId); }));
  TestMqttClient sender(fServer.port());
  sender.publish("/IoT/ABCD/GETX", "no");
  sender.publish("/IoT/ABCD/GET", "yes");
  ASSERT_TRUE(waitFor([&] { return !fRecorder.publishes().empty(); }));
  fLoop.postAndWait([] {});
  auto publishes = fRecorder.publishes();
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_EQ(publishes[0].payload, "yes");
}

// A shared subscription is ended by its full "$share/<group>/<filter>" text; once
// the UNSUBACK is in, nothing more arrives for it, while the other filters stay.
TEST_F(MqttClientITest, UnsubscribeIsAcknowledgedAndNothingArrivesForTheFilterAfterIt) {
  connect();
  subscribe({"$share/g1//IoT/+/GETRESUMO", "/IoT/+/INFOv2"});
  TestMqttClient sender(fServer.port());
  sender.publish("/IoT/ABCD/GETRESUMO", "before");
  ASSERT_TRUE(waitFor([&] { return fRecorder.publishes().size() == 1; }));

  const int packetId = fClient->Unsubscribe({"$share/g1//IoT/+/GETRESUMO"});
  ASSERT_TRUE(waitFor([&] { return fRecorder.unsubAcked(packetId); }));
  sender.publish("/IoT/ABCD/GETRESUMO", "after");
  sender.publish("/IoT/ABCD/INFOv2", "still");
  ASSERT_TRUE(waitFor([&] { return fRecorder.publishes().size() >= 2; }));
  fLoop.postAndWait([] {});
  auto publishes = fRecorder.publishes();
  ASSERT_EQ(publishes.size(), 2u);
  EXPECT_EQ(publishes[0].payload, "before");
  EXPECT_EQ(publishes[1].topic, "/IoT/ABCD/INFOv2");

  EXPECT_THROW(fClient->Unsubscribe({}), EMqttError);
  EXPECT_THROW(fClient->Unsubscribe({"/IoT/a#"}), EMqttError);
  fClient->Disconnect();
  EXPECT_THROW(fClient->Unsubscribe({"/IoT/+/INFOv2"}), EMqttError);
}

TEST_F(MqttClientITest, PublishesReachSubscribersWithTheRetainFlag) {
  connect();
  TestMqttClient listener(fServer.port());
  listener.subscribe("/IoT/#");
  const std::string payload("a\x00\xc3\xa7|b", 6);
  fClient->Publish("/IoT/REQUISICOES/RESPONSE", payload, 0, false);
  fClient->Publish("/IoT/FABRICANTES", "1;Maker", 0, true);
  auto received = listener.waitMessages(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].topic, "/IoT/REQUISICOES/RESPONSE");
  EXPECT_EQ(received[0].payload, payload);
  EXPECT_EQ(received[1].topic, "/IoT/FABRICANTES");

  // Only the retained one is handed to a subscriber that comes later.
  TestMqttClient late(fServer.port());
  late.subscribe("/IoT/#");
  auto kept = late.waitMessages(1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].topic, "/IoT/FABRICANTES");
  EXPECT_EQ(kept[0].payload, "1;Maker");
  EXPECT_TRUE(kept[0].retained);
  std::this_thread::sleep_for(300ms);  // room for a wrongly retained second message
  EXPECT_EQ(late.messages().size(), 1u);
}

TEST_F(MqttClientITest, PublishesAreHandledOnTheLoopOneAtATimeInArrivalOrder) {
  connect();
  subscribe({"/IoT/ORDER/#"});
  // A slow first handler must not let later messages overtake it or run beside it.
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::mutex lock;
  std::vector<std::string> seen;
  std::set<std::thread::id> threads;
  fClient->OnPublishReceived = [&](TMqttClient&, int, const std::string&,
                                   const std::string& APayload) {
    if (running.fetch_add(1) != 0) ++overlaps;
    if (APayload == "0") std::this_thread::sleep_for(200ms);
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(APayload);
      threads.insert(std::this_thread::get_id());
    }
    running.fetch_sub(1);
  };
  TestMqttClient sender(fServer.port());
  const int count = 200;
  for (int i = 0; i < count; ++i)
    sender.publish("/IoT/ORDER/" + std::to_string(i % 7), std::to_string(i));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size() >= static_cast<size_t>(count);
  }));
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(threads, std::set<std::thread::id>{loopThreadId()});
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(MqttClientITest, PublishesWaitingOnTheSocketAreReadSeveralAtATimeButNotAllAtOnce) {
  connect();
  subscribe({"/IoT/BATCH/#"});
  TestMqttClient watcher(fServer.port());
  watcher.subscribe("/IoT/BATCH/#");
  constexpr int kCount = 200;
  std::atomic<int> handled{0};
  std::atomic<int> handledBeforeTheTask{-1};
  fClient->OnPublishReceived = [&](TMqttClient&, int, const std::string&, const std::string&) {
    // A task posted by the first handler runs once the loop takes its next turn.
    if (handled.fetch_add(1) == 0) fLoop.post([&] { handledBeforeTheTask = handled.load(); });
  };
  std::promise<void> release = holdLoop();
  TestMqttClient sender(fServer.port());
  for (int i = 0; i < kCount; ++i) sender.publish("/IoT/BATCH/x", std::to_string(i));
  // The broker hands each message to every subscriber as it takes it in: once the watcher has
  // them all, they wait on the held client's socket too.
  ASSERT_EQ(watcher.waitMessages(kCount, 10s).size(), static_cast<size_t>(kCount));
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return handled.load() == kCount && handledBeforeTheTask.load() >= 0; }))
      << handled.load();
  // More than one packet per wake, and the loop's other work still gets a turn long before the
  // socket runs dry.
  EXPECT_GT(handledBeforeTheTask.load(), 1);
  EXPECT_LE(handledBeforeTheTask.load(), 64);
}

TEST_F(MqttClientITest, DisconnectSaysGoodbyeSoNoLastWill) {
  fClient->ClientID = "itest-bye";
  fClient->LastWillTopic = "/IoT/SRV/REQUISICOES";
  connect();
  TestMqttClient watcher(fServer.port());
  watcher.subscribe("/IoT/SRV/REQUISICOES");

  fClient->Disconnect();
  auto statuses = fRecorder.statuses();
  EXPECT_EQ(statuses.back().status, csNotConnected);
  EXPECT_EQ(statuses.back().thread, std::this_thread::get_id());
  EXPECT_FALSE(fClient->IsConnected());
  EXPECT_THROW(fClient->Publish("/IoT/X/Y", "p"), EMqttError);
  EXPECT_THROW(fClient->Subscribe("/IoT/#", 0), EMqttError);
  ASSERT_TRUE(waitFor([&] {
    return !logLines(fServer, "Received DISCONNECT from itest-bye").empty();
  })) << fServer.logText();
  EXPECT_TRUE(watcher.messages().empty());

  // A second Disconnect changes nothing and raises nothing.
  size_t before = fRecorder.statuses().size();
  fClient->Disconnect();
  fLoop.postAndWait([] {});
  EXPECT_EQ(fRecorder.statuses().size(), before);
}

TEST_F(MqttClientITest, NothingArrivesAfterDisconnect) {
  connect();
  subscribe({"/IoT/#"});
  TestMqttClient sender(fServer.port());
  // Hold the loop so that publishes pile up behind this task, then disconnect while
  // they wait: none of them may come out afterwards.
  // Only once the loop is held: otherwise one wake-up could bring the task and the
  // publishes together, and the publishes be handled first.
  std::promise<void> release = holdLoop();
  for (int i = 0; i < 20; ++i) sender.publish("/IoT/A/B", std::to_string(i));
  ASSERT_TRUE(waitFor([&] { return !logLines(fServer, "Sending PUBLISH to dorv").empty(); }));
  std::this_thread::sleep_for(200ms);  // let them reach the socket
  fClient->Disconnect();
  release.set_value();
  fLoop.postAndWait([] {});
  EXPECT_TRUE(fRecorder.publishes().empty());
}

TEST_F(MqttClientITest, DestroyedWhileConnectedLeavesCleanlyAndRaisesNothing) {
  fClient->ClientID = "itest-destroy";
  fClient->LastWillTopic = "/IoT/SRV/REQUISICOES";
  connect();
  subscribe({"/IoT/#"});
  TestMqttClient watcher(fServer.port());
  watcher.subscribe("/IoT/SRV/REQUISICOES");
  TestMqttClient sender(fServer.port());
  for (int i = 0; i < 50; ++i) sender.publish("/IoT/A/B", std::to_string(i));
  size_t statusesBefore = fRecorder.statuses().size();
  fClient.reset();
  size_t publishesAfter = fRecorder.publishes().size();
  fLoop.postAndWait([] {});
  EXPECT_EQ(fRecorder.publishes().size(), publishesAfter);
  EXPECT_EQ(fRecorder.statuses().size(), statusesBefore);
  ASSERT_TRUE(waitFor([&] {
    return !logLines(fServer, "Received DISCONNECT from itest-destroy").empty();
  })) << fServer.logText();
  EXPECT_TRUE(watcher.messages().empty());
}

TEST_F(MqttClientITest, StopAfterTheLoopStoppedStillSaysGoodbyeAtOnce) {
  // A host tears its modules down after its loop has returned: the DISCONNECT
  // must go out then, not when the loop object itself is destroyed (for the
  // process-wide loop, at exit or never, and the broker publishes the will).
  for (bool destroy : {false, true}) {
    const std::string id = destroy ? "itest-idle-destroy" : "itest-idle-disconnect";
    SCOPED_TRACE(id);
    MainLoop loop;
    auto client = std::make_unique<TMqttClient>(loop);
    client->BrokerHostName = "127.0.0.1";
    client->BrokerPort = fServer.port();
    client->ClientID = id;
    client->LastWillTopic = "/IoT/SRV/REQUISICOES";
    TestMqttClient watcher(fServer.port());
    watcher.subscribe("/IoT/SRV/REQUISICOES");
    {
      MainLoopThread thread(loop);
      client->Connect(true);
      ASSERT_TRUE(waitFor([&] { return client->IsConnected(); })) << client->LastError();
    }  // the loop stops with the connection up
    if (destroy) {
      client.reset();
    } else {
      client->Disconnect();
      EXPECT_EQ(client->ConnectionStatus(), csNotConnected);
    }
    // The loop still exists and no thread runs it.
    ASSERT_TRUE(waitFor([&] {
      return !logLines(fServer, "Received DISCONNECT from " + id).empty();
    })) << fServer.logText();
    EXPECT_TRUE(watcher.messages().empty());
  }
}

TEST_F(MqttClientITest, TlsWithTheBrokersCAConnects) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TRecorder recorder;
    TMqttClient client(fLoop);
    client.BrokerHostName = host;
    client.BrokerPort = fServer.tlsPort();
    client.UseSSL = true;
    client.CAFile = fServer.caFile();
    recorder.attach(client);
    client.Connect(true);
    ASSERT_TRUE(waitFor([&] { return client.IsConnected(); }))
        << names(recorder.statusValues()) << client.LastError();
    int packetId = client.Subscribe("/IoT/TLS", 0);
    ASSERT_TRUE(waitFor([&] { return recorder.subAcked(packetId); }));
    client.Publish("/IoT/TLS", "over tls");
    ASSERT_TRUE(waitFor([&] { return !recorder.publishes().empty(); }));
    EXPECT_EQ(recorder.publishes()[0].payload, "over tls");
  }
}

TEST_F(MqttClientITest, TlsWithoutTrustingTheBrokersCAFails) {
  fClient->BrokerPort = fServer.tlsPort();
  fClient->UseSSL = true;  // only the system's CAs are trusted
  fClient->Connect(true);
  ASSERT_TRUE(waitFor([&] { return fRecorder.saw(csConnectionRejected_ServerUnavailable); }))
      << names(fRecorder.statusValues());
  EXPECT_EQ(fRecorder.statusValues(), (std::vector<TTMSMQTTConnectionStatus>{
                                          csConnecting, csConnectionRejected_ServerUnavailable}));
  EXPECT_EQ(fRecorder.statuses().back().thread, loopThreadId());
  EXPECT_NE(fClient->LastError().find("certificate verify failed"), std::string::npos)
      << fClient->LastError();
}

TEST_F(MqttClientITest, TlsRefusesACertificateForAnotherHostName) {
  // Needs a name other than "localhost" that leads to 127.0.0.1, such as this host's name.
  char hostName[256] = {};
  ::gethostname(hostName, sizeof(hostName) - 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  bool loopback = false;
  if (std::string(hostName) != "localhost" &&
      ::getaddrinfo(hostName, nullptr, &hints, &result) == 0) {
    auto* address = reinterpret_cast<sockaddr_in*>(result->ai_addr);
    loopback = ntohl(address->sin_addr.s_addr) == INADDR_LOOPBACK;
    ::freeaddrinfo(result);
  }
  if (!loopback) GTEST_SKIP() << "no host name other than localhost leads to 127.0.0.1";

  fClient->BrokerHostName = hostName;
  fClient->BrokerPort = fServer.tlsPort();
  fClient->UseSSL = true;
  fClient->CAFile = fServer.caFile();
  fClient->Connect(true);
  ASSERT_TRUE(waitFor([&] { return fRecorder.saw(csConnectionRejected_ServerUnavailable); }))
      << names(fRecorder.statusValues());
  EXPECT_FALSE(fRecorder.saw(csConnected));
  EXPECT_FALSE(fClient->LastError().empty());
}

TEST_F(MqttClientITest, StatusFlagMatchesTheStatusThroughAWholeLife) {
  connect();
  fClient->Disconnect();
  connect();
  fServer.stop();
  ASSERT_TRUE(waitFor([&] { return fRecorder.saw(csConnectionLost); }));
  fClient->Connect(true);
  ASSERT_TRUE(waitFor([&] { return fRecorder.saw(csConnectionRejected_ServerUnavailable); }));
  fLoop.postAndWait([] {});
  auto statuses = fRecorder.statuses();
  EXPECT_EQ(fRecorder.statusValues(),
            (std::vector<TTMSMQTTConnectionStatus>{
                csConnecting, csConnected, csNotConnected, csConnecting, csConnected,
                csConnectionLost, csConnecting, csConnectionRejected_ServerUnavailable}));
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].connected, statuses[i].status == csConnected) << i;
    if (i > 0) {
      EXPECT_NE(statuses[i].status, statuses[i - 1].status) << i;
    }
  }
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

// Threads of this process right now.
size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST_F(MqttClientITest, NoNetworkThreadWhileConnected) {
  // The connection is driven by the loop: once the helper that resolved the name
  // and started the connect has gone, the client adds no thread of its own.
  const size_t before = threadCount();
  connect();
  subscribe({"/IoT/NT/#"});
  TestMqttClient sender(fServer.port());
  const size_t withSender = threadCount();  // the test client runs a network thread
  sender.publish("/IoT/NT/x", "1");
  ASSERT_TRUE(waitFor([&] { return !fRecorder.publishes().empty(); }));
  EXPECT_TRUE(waitFor([&] { return threadCount() == withSender; })) << threadCount();
  EXPECT_EQ(withSender, before + 1);
}

// Descriptors open in this process right now.
size_t descriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST_F(MqttClientITest, ConnectionsThatEndOrFailLeaveNoDescriptorBehind) {
  // Every connection holds descriptors of its own (the library's, and the
  // duplicate of its socket that the loop watches); a reconnect cycle that
  // forgets one runs the service out of descriptors after some weeks of a
  // flapping broker.
  connect();
  fClient->Disconnect();
  const size_t before = descriptorCount();
  const int closedPort = test::freeLoopbackPort();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    fClient->BrokerPort = fServer.port();
    connect();
    fClient->Disconnect();
    fClient->BrokerPort = closedPort;  // refused: nothing listens there
    fClient->Connect(true);
    ASSERT_TRUE(waitFor([&] {
      return fClient->ConnectionStatus() == csConnectionRejected_ServerUnavailable;
    })) << names(fRecorder.statusValues());
  }
  fClient->BrokerPort = fServer.port();
  connect();
  fServer.stop();
  ASSERT_TRUE(waitFor([&] { return fClient->ConnectionStatus() == csConnectionLost; }));
  fLoop.postAndWait([] {});
  EXPECT_TRUE(waitFor([&] { return descriptorCount() <= before; }))
      << descriptorCount() << " open, " << before << " before";
}

TEST_F(MqttClientITest, PublishFromFourThreadsWhileRequestsAreHandledKeepsEachThreadsOrder) {
  connect();
  subscribe({"/IoT/REQ/#"});
  // Requests are answered on the loop, as the service does, while four other
  // threads publish through the same client.
  fClient->OnPublishReceived = [this](TMqttClient& ASender, int, const std::string& ATopic,
                                      const std::string& APayload) {
    EXPECT_TRUE(fLoop.isLoopThread());
    ASender.Publish("/IoT/OUT/reply", ATopic + "=" + APayload);
  };
  TestMqttClient listener(fServer.port());
  listener.subscribe("/IoT/OUT/#");
  TestMqttClient requester(fServer.port());

  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  constexpr int kRequests = 100;
  std::atomic<bool> go{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        fClient->Publish("/IoT/OUT/" + std::to_string(t), std::to_string(i));
      }
    });
  }
  go = true;
  for (int i = 0; i < kRequests; ++i) requester.publish("/IoT/REQ/" + std::to_string(i), "q");
  for (auto& p : publishers) p.join();

  auto received = listener.waitMessages(kThreads * kPerThread + kRequests, 20s);
  std::this_thread::sleep_for(200ms);  // room for a duplicate
  received = listener.messages();
  std::vector<std::vector<int>> perThread(kThreads);
  std::set<std::string> replies;
  size_t replyCount = 0;
  for (const auto& m : received) {
    if (m.topic == "/IoT/OUT/reply") {
      replies.insert(m.payload);
      ++replyCount;
    } else {
      perThread.at(std::stoi(m.topic.substr(std::string("/IoT/OUT/").size())))
          .push_back(std::stoi(m.payload));
    }
  }
  std::vector<int> expected(kPerThread);
  for (int i = 0; i < kPerThread; ++i) expected[i] = i;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], expected) << "thread " << t;
  EXPECT_EQ(replyCount, static_cast<size_t>(kRequests));
  EXPECT_EQ(replies.size(), static_cast<size_t>(kRequests));
}

TEST_F(MqttClientITest, PublishesWaitingForAHeldLoopAreBoundedAndTheRefusalsCounted) {
  connect();
  TestMqttClient listener(fServer.port());
  listener.subscribe("/IoT/BOUND/#");
  constexpr int kBound = 50;
  fClient->SetPostedPublishLimit(kBound);
  std::mutex lock;
  std::vector<std::string> lines;
  fClient->SetLog([&](const std::string& pLine) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(pLine);
  });
  // The refusals each log line reports; every one must be reported once, in
  // the line operators already know.
  auto reported = [&] {
    std::lock_guard<std::mutex> guard(lock);
    const std::regex told(
        R"(^\[TTMSMQTTClient\.Publish\] fila de publicações para o loop cheia \(50\): (\d+) descartadas$)");
    int sum = 0;
    for (const std::string& line : lines) {
      std::smatch count;
      if (std::regex_search(line, count, told)) {
        sum += std::stoi(count[1]);
      }
    }
    return sum;
  };

  std::promise<void> release = holdLoop();

  // Another thread publishes past the bound while the loop is held, and goes on
  // for a few seconds: the refusals keep coming, their log lines do not.
  int accepted = 0;
  int refused = 0;
  std::chrono::steady_clock::duration refusing{};
  std::thread publisher([&] {
    auto publish = [&](int pIndex) {
      try {
        fClient->Publish("/IoT/BOUND/x", std::to_string(pIndex));
        ++accepted;
      } catch (const EMqttError&) {
        ++refused;
      }
    };
    int i = 0;
    for (; i < 2 * kBound; ++i) publish(i);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 2500ms) {
      publish(i++);
      std::this_thread::sleep_for(1ms);
    }
    refusing = std::chrono::steady_clock::now() - start;
  });
  publisher.join();
  release.set_value();

  EXPECT_EQ(accepted, kBound);
  auto received = listener.waitMessages(kBound);
  std::this_thread::sleep_for(300ms);  // room for a publish that should have been refused
  received = listener.messages();
  ASSERT_EQ(received.size(), static_cast<size_t>(kBound));
  for (int i = 0; i < kBound; ++i) EXPECT_EQ(received[i].payload, std::to_string(i));

  EXPECT_TRUE(waitFor([&] { return reported() == refused; }, 5s))
      << reported() << " reported, " << refused << " refused";
  {
    std::lock_guard<std::mutex> guard(lock);
    // One line at the first refusal, one a second after it, and the rest once
    // its second is up.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(refusing).count();
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds + 3)) << refused << " refused";
  }

  // Once the loop has sent them, other threads may publish again.
  std::thread([&] { fClient->Publish("/IoT/BOUND/after", "ok"); }).join();
  EXPECT_EQ(listener.waitTopic("/IoT/BOUND/after", 1).size(), 1u);
}

// A listener whose kernel completes the TCP handshake but nobody ever reads:
// a broker that accepts the connection and never answers CONNECT.
class TSilentBroker {
 public:
  TSilentBroker() { fListener = test::listenOnLoopback(8, fPort); }
  ~TSilentBroker() { ::close(fListener); }
  int port() const { return fPort; }

 private:
  int fListener = -1;
  int fPort = 0;
};

TEST_F(MqttClientITest, BrokerThatNeverAnswersConnectDoesNotFreezeTheLoop) {
  TSilentBroker silent;
  fClient->BrokerPort = silent.port();
  fClient->Connect(true);
  // Tasks, loop timers and timer threads still run while the CONNACK never comes.
  std::atomic<int> ticks{0};
  MainLoop::TTimerId ticker = 0;
  fLoop.postAndWait([&] {
    ticker = fLoop.addTimer(
        10ms, [&] { ++ticks; }, 10ms);
  });
  std::atomic<int> timerCalls{0};
  TTimerThread timer(
      false, 20, [&](TTimerThread&) { ++timerCalls; }, false, fLoop);
  for (int i = 0; i < 20; ++i) {
    bool answered = false;
    ASSERT_TRUE(fLoop.postAndWait([&] { answered = true; }));
    EXPECT_TRUE(answered);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(waitFor([&] { return ticks.load() >= 5 && timerCalls.load() >= 5; }));
  EXPECT_EQ(fClient->ConnectionStatus(), csConnecting);
  timer.FinishThreadExecution();
  // The ticker counts into this test's frame: it must not outlive it on the fixture's loop.
  fLoop.postAndWait([&] { fLoop.cancelTimer(ticker); });
  fClient->Disconnect();
  EXPECT_EQ(fRecorder.statusValues(),
            (std::vector<TTMSMQTTConnectionStatus>{csConnecting, csNotConnected}));
}

TEST_F(MqttClientITest, AnAttemptReplacedByANewConnectReportsNothing) {
  // The first attempt waits on a broker that never answers; its connection is
  // reset while the loop is busy and a second Connect has begun. Only the second
  // attempt may be heard of.
  auto silent = std::make_unique<TSilentBroker>();
  fClient->BrokerPort = silent->port();
  fClient->Connect(true);
  loopThreadId();  // the loop has gone round once: the attempt is on its way
  // The loop is held before the reset, so that it sees the reset only after the new Connect.
  std::promise<void> release = holdLoop();
  silent.reset();  // closing the listener resets the connection it never accepted
  fClient->BrokerPort = fServer.port();
  fClient->Connect(true);
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return fClient->IsConnected(); })) << names(fRecorder.statusValues());
  for (int i = 0; i < 20; ++i) fLoop.postAndWait([] { std::this_thread::sleep_for(5ms); });
  EXPECT_EQ(fRecorder.statusValues(),
            (std::vector<TTMSMQTTConnectionStatus>{csConnecting, csConnected}));
  EXPECT_EQ(fClient->ConnectionStatus(), csConnected);
  EXPECT_TRUE(fClient->LastError().empty()) << fClient->LastError();
}

TEST_F(MqttClientITest, CleanStopsUnderAFloodNeverPublishTheWill) {
  // A stop while publishes keep arriving must still reach the broker as a
  // DISCONNECT: a reset instead (a socket closed with unread data) makes the
  // broker publish the will. Stops from another thread, on the loop and by
  // destruction take turns.
  TestMqttClient watcher(fServer.port());
  watcher.subscribe("/IoT/SRV/REQUISICOES");
  std::atomic<bool> flooding{true};
  std::vector<std::thread> floods;
  for (int f = 0; f < 2; ++f) {
    floods.emplace_back([&] {
      TestMqttClient publisher(fServer.port());
      for (int i = 0; flooding.load(); ++i) {
        publisher.publish("/IoT/FLOOD/" + std::to_string(i % 5), std::string(256, 'x'));
        if (i % 200 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  constexpr int kStops = 50;
  for (int i = 0; i < kStops; ++i) {
    SCOPED_TRACE(i);
    TRecorder recorder;
    auto client = std::make_unique<TMqttClient>(fLoop);
    client->BrokerHostName = "127.0.0.1";
    client->BrokerPort = fServer.port();
    client->ClientID = "stop-" + std::to_string(i);
    client->LastWillTopic = "/IoT/SRV/REQUISICOES";
    recorder.attach(*client);
    client->Connect(true);
    ASSERT_TRUE(waitFor([&] { return client->IsConnected(); })) << client->LastError();
    int packetId = client->Subscribe("/IoT/#", 0);
    ASSERT_TRUE(waitFor([&] { return recorder.subAcked(packetId); }));
    ASSERT_TRUE(waitFor([&] { return recorder.publishes().size() >= 5; }));
    switch (i % 3) {
      case 0:
        client->Disconnect();
        break;
      case 1:
        fLoop.postAndWait([&] { client->Disconnect(); });
        break;
      default:
        client.reset();
        break;
    }
    client.reset();
  }
  flooding = false;
  for (auto& f : floods) f.join();
  EXPECT_TRUE(waitFor(
      [&] { return logLines(fServer, "Received DISCONNECT from stop-").size() == kStops; }, 20s))
      << logLines(fServer, "Received DISCONNECT from stop-").size();
  std::this_thread::sleep_for(300ms);  // room for a will that would follow a reset
  EXPECT_TRUE(watcher.messages().empty()) << watcher.messages().size() << " wills";
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

// Accepts one connection, answers its CONNECT with an accepting CONNACK, then
// reads and never answers again: a broker that hangs after the handshake. It
// counts the PINGREQs it is sent.
class TMuteAfterConnAckBroker {
 public:
  TMuteAfterConnAckBroker() : fListener(0) {
    fThread = std::thread([this] { serve(); });
  }
  ~TMuteAfterConnAckBroker() {
    fStop = true;
    fThread.join();
  }
  int port() const { return fListener.port(); }
  int pings() const { return fPings.load(); }

 private:
  // The listening socket, made before the thread starts.
  struct TListener {
    explicit TListener(int) { fd = test::listenOnLoopback(8, portNumber); }
    ~TListener() { ::close(fd); }
    int port() const { return portNumber; }
    int fd = -1;
    int portNumber = 0;
  };

  void serve() {
    pollfd listening{fListener.fd, POLLIN, 0};
    while (!fStop && ::poll(&listening, 1, 50) <= 0) {
    }
    if (fStop) return;
    const int connection = ::accept(fListener.fd, nullptr, nullptr);
    if (connection < 0) return;
    bool answered = false;
    unsigned char buffer[512];
    while (!fStop) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (!answered) {
        const unsigned char connAck[] = {0x20, 0x02, 0x00, 0x00};
        [[maybe_unused]] ssize_t sent = ::send(connection, connAck, sizeof connAck, MSG_NOSIGNAL);
        answered = true;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == 0xC0) ++fPings;  // PINGREQ
      }
    }
    ::close(connection);
  }

  TListener fListener;
  std::atomic<bool> fStop{false};
  std::atomic<int> fPings{0};
  std::thread fThread;
};

TEST_F(MqttClientITest, ABrokerThatStopsAnsweringIsFoundLostByTheKeepAlive) {
  TMuteAfterConnAckBroker mute;
  fClient->BrokerPort = mute.port();
  fClient->KeepAliveSeconds = 5;  // the least the library takes
  fClient->Connect(true);
  ASSERT_TRUE(waitFor([&] { return fClient->IsConnected(); })) << names(fRecorder.statusValues());
  ASSERT_TRUE(waitFor([&] { return fRecorder.saw(csConnectionLost); }, 40s))
      << names(fRecorder.statusValues());
  EXPECT_GE(mute.pings(), 1);
  EXPECT_EQ(fRecorder.statusValues(),
            (std::vector<TTMSMQTTConnectionStatus>{csConnecting, csConnected, csConnectionLost}));
  EXPECT_EQ(fRecorder.statuses().back().thread, loopThreadId());
  // The reason names what happened, not the library's text for success.
  const std::string error = fClient->LastError();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("No error"), std::string::npos) << error;
}

TEST_F(MqttClientITest, AnAttemptThatNeverGetsItsConnAckEndsAfterTheKeepAlive) {
  // Without an end the package would wait in csConnecting for ever: its retry
  // cycle is driven by the failure status.
  TSilentBroker silent;
  fClient->BrokerPort = silent.port();
  fClient->KeepAliveSeconds = 5;  // the least the library takes
  fClient->Connect(true);
  ASSERT_TRUE(waitFor([&] { return fRecorder.saw(csConnectionRejected_ServerUnavailable); }, 40s))
      << names(fRecorder.statusValues());
  EXPECT_EQ(fRecorder.statusValues(), (std::vector<TTMSMQTTConnectionStatus>{
                                          csConnecting, csConnectionRejected_ServerUnavailable}));
  EXPECT_EQ(fRecorder.statuses().back().thread, loopThreadId());
  EXPECT_FALSE(fClient->LastError().empty());
}

}  // namespace
}  // namespace dorv
