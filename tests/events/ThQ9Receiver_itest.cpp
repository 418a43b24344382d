#include "events/ThQ9Receiver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <future>
#include <map>
#include <set>

#include "../queries/SummaryDb.h"
#include "BrokerClientTest.h"
#include "base/uErrors.h"
#include "base/uEvent.h"
#include "loop/uMainLoop.h"
#include "package/uDBConn.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::TestMqttClient;
using Message = TestMqttClient::Message;

constexpr int64_t kStart = 2'000'000'000;

// Unix seconds, read as local wall clock, of a date-time text "yyyy-mm-dd hh:nn:ss".
int64_t At(const char* pText) { return TDateTime::fromSqlText(pText).toUnixAsLocal(); }

class HeartBeatReceiverTest : public test::BrokerClientTest {
 protected:
  static void SetUpTestSuite() {
    // A server three hours behind UTC, without summer time.
    ::setenv("TZ", "<-03>3", 1);
    ::tzset();
    BrokerClientTest::SetUpTestSuite();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BrokerClientTest::SetUp());
    app->subscribe("/IoT/#");
  }
  void TearDown() override {
    receiver.reset();
    BrokerClientTest::TearDown();
  }

  void start(std::chrono::milliseconds pInterval = 50ms) {
    receiver = std::make_unique<TThQ9Receiver>(
        db.conn().cloneParams(), SendThroughLoop(loop, client), TQ9ReceiverTiming{pInterval, 180},
        [this] { return now.load(); });
  }
  // Waits until pCount more passes than now have finished.
  void passes(uint64_t pCount) {
    const uint64_t target = receiver->PassCount() + pCount;
    ASSERT_TRUE(test::waitFor([&] { return receiver->PassCount() >= target; }, 10s));
  }
  // Everything the receiver published, after giving a wrong extra message a few
  // passes; the collection starts afresh afterwards.
  std::vector<Message> settled() {
    passes(3);
    // A publish made by the last pass is through the broker once a later one is.
    client.Publish("/IoT/marker", "m");
    app->waitTopic("/IoT/marker");
    std::vector<Message> out;
    for (auto& m : app->messages())
      if (m.topic != "/IoT/marker") out.push_back(m);
    app->clear();
    return out;
  }
  std::string log() {
    const auto file = test::todayLogFile(home.path() / "Log", "TMekRequisicoes");
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }

  test::SummaryDb db;
  std::atomic<int64_t> now{kStart};
  std::unique_ptr<TThQ9Receiver> receiver;
};

TEST_F(HeartBeatReceiverTest, SilentFor180SecondsIsPoweredOffWithThreeMessagesInOrder) {
  // The latest change of the machine state: ACTIVE from 09:15:30. Rows that are
  // no change, or of another tag, do not count.
  db.snapshot(1, "A1B2C3", "2024-09-12 08:00:00", {{"99", "ACTIVE", "STOP", 100, 1}});
  db.snapshot(2, "A1B2C3", "2024-09-12 09:15:30", {{"99", "STOP", "ACTIVE", 100, 1}});
  db.snapshot(3, "A1B2C3", "2024-09-12 10:00:00",
              {{"99", "ACTIVE", "ACTIVE", 100, 0}, {"prog", "P1", "P2", 0, 1}});
  start();
  receiver->update("A1B2C3", "1", At("2024-09-12 10:15:30"));
  now += 179;
  EXPECT_TRUE(settled().empty());
  now += 1;
  const auto got = app->waitMessages(3, 10s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].topic, "/IoT/A1B2C3/RESUMO");
  EXPECT_EQ(got[0].payload, "A1B2C3|2024-09-12T10:15:30.000-03:00|Q9|99|POWER_OFF|3600|1|ACTIVE");
  EXPECT_EQ(got[1].topic, "/IoT/A1B2C3/Q9");
  EXPECT_EQ(got[1].payload, "-1");
  EXPECT_EQ(got[2].topic, "/IoT/A1B2C3/DADOSPLUS");
  EXPECT_EQ(got[2].payload, "99|-1");
  for (const auto& m : got) EXPECT_FALSE(m.retained) << m.topic;
  // Marked by the receiver's thread once the loop says the report went out, which may
  // come a moment after the app received it.
  EXPECT_TRUE(test::waitFor([&] { return receiver->Entry("A1B2C3")->value == "-1"; }));
}

TEST_F(HeartBeatReceiverTest, ReportedOncePerSilence) {
  start();
  receiver->update("SER01", "1", At("2024-09-12 10:00:00"));
  now += 500;
  ASSERT_EQ(app->waitTopic("/IoT/SER01/RESUMO", 1, 10s).size(), 1u);
  now += 5000;
  EXPECT_EQ(settled().size(), 3u);  // the one report's three messages, nothing more
  // Back with a heartbeat, then silent again: a second report.
  receiver->update("SER01", "0", At("2024-09-12 12:00:00"));
  now += 180;
  const auto again = app->waitTopic("/IoT/SER01/RESUMO", 1, 10s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload, "SER01|2024-09-12T12:00:00.000-03:00|Q9|99|POWER_OFF|0|1|ACTIVE");
  EXPECT_EQ(settled().size(), 3u);
}

TEST_F(HeartBeatReceiverTest, DeviceThatSaidMinusOneIsNeverReported) {
  start();
  receiver->update("SILENT1", "-1", At("2024-09-12 10:00:00"));
  receiver->update("OTHER1", "1", At("2024-09-12 10:00:00"));
  now += 100000;
  const auto got = settled();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& m : got) EXPECT_TRUE(m.topic.starts_with("/IoT/OTHER1/")) << m.topic;
}

TEST_F(HeartBeatReceiverTest, PreviousStateIsReadAsANameOrACode) {
  db.snapshot(1, "PSTOP", "2024-09-12 09:00:00", {{"99", "ACTIVE", "STOP", 0, 1}});
  db.snapshot(2, "PZERO", "2024-09-12 09:00:00", {{"99", "1", "0", 0, 1}});
  db.snapshot(3, "PMINUS", "2024-09-12 09:00:00", {{"99", "1", "-1", 0, 1}});
  db.snapshot(4, "POFF", "2024-09-12 09:00:00", {{"99", "ACTIVE", "POWER_OFF", 0, 1}});
  db.snapshot(5, "PONE", "2024-09-12 09:59:59", {{"99", "0", "1", 0, 1}});
  start();
  for (const char* serial : {"PSTOP", "PZERO", "PMINUS", "POFF", "PONE", "PNONE"})
    receiver->update(serial, "1", At("2024-09-12 10:00:00"));
  now += 180;
  const std::map<std::string, std::string> expected = {
      {"PSTOP", "PSTOP|2024-09-12T10:00:00.000-03:00|Q9|99|POWER_OFF|3600|1|STOP"},
      {"PZERO", "PZERO|2024-09-12T10:00:00.000-03:00|Q9|99|POWER_OFF|3600|1|STOP"},
      {"PMINUS", "PMINUS|2024-09-12T10:00:00.000-03:00|Q9|99|POWER_OFF|3600|0|POWER_OFF"},
      {"POFF", "POFF|2024-09-12T10:00:00.000-03:00|Q9|99|POWER_OFF|3600|0|POWER_OFF"},
      {"PONE", "PONE|2024-09-12T10:00:00.000-03:00|Q9|99|POWER_OFF|1|1|ACTIVE"},
      // No earlier change: ACTIVE for no known time.
      {"PNONE", "PNONE|2024-09-12T10:00:00.000-03:00|Q9|99|POWER_OFF|0|1|ACTIVE"}};
  std::map<std::string, std::string> got;
  for (const auto& m : settled())
    if (m.topic.ends_with("/RESUMO")) got[m.payload.substr(0, m.payload.find('|'))] = m.payload;
  EXPECT_EQ(got, expected);
}

TEST_F(HeartBeatReceiverTest, DatabaseErrorIsLoggedAndALaterPassReports) {
  start();
  db.exec("alter table resumodetalhes rename to resumodetalhes_away");
  receiver->update("SER01", "1", At("2024-09-12 10:00:00"));
  now += 180;
  ASSERT_TRUE(test::waitFor(
      [&] { return log().find("ThQ9Receiver: [CheckHeartBeat] ") != std::string::npos; }, 10s))
      << log();
  EXPECT_NE(log().find("resumodetalhes"), std::string::npos) << log();
  EXPECT_TRUE(settled().empty());
  EXPECT_EQ(receiver->Entry("SER01")->value, "1");  // not reported, so tried again

  db.exec("alter table resumodetalhes_away rename to resumodetalhes");
  ASSERT_EQ(app->waitTopic("/IoT/SER01/RESUMO", 1, 10s).size(), 1u);
  EXPECT_EQ(settled().size(), 3u);
}

TEST_F(HeartBeatReceiverTest, PublishErrorLeavesTheDeviceForTheNextPass) {
  start();
  client.Disconnect();
  receiver->update("SER01", "1", At("2024-09-12 10:00:00"));
  now += 180;
  ASSERT_TRUE(test::waitFor(
      [&] {
        return log().find("ThQ9Receiver: [CheckHeartBeat] Publish: not connected") !=
               std::string::npos;
      },
      10s))
      << log();
  EXPECT_EQ(receiver->Entry("SER01")->value, "1");
  client.Connect(true);
  ASSERT_TRUE(test::waitFor([&] { return client.IsConnected(); }));
  const auto got = app->waitMessages(3, 10s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].topic, "/IoT/SER01/RESUMO");
  EXPECT_EQ(got[2].topic, "/IoT/SER01/DADOSPLUS");
}

// The broker connection as the receiver's sender sees it, refusing the topics it is told to
// refuse (once each), as a connection that breaks between two messages would.
class RefusingPublisher : public IMqttPublisher {
 public:
  explicit RefusingPublisher(IMqttPublisher& pNext) : fNext(pNext) {}
  void refuseOnce(const std::string& pTopic) { refuse(pTopic, 1); }
  // pTimes < 0: until allowed.
  void refuse(const std::string& pTopic, int pTimes = -1) {
    std::lock_guard<std::mutex> guard(fLock);
    fRefuse[pTopic] = pTimes;
  }
  void allow(const std::string& pTopic) {
    std::lock_guard<std::mutex> guard(fLock);
    fRefuse.erase(pTopic);
  }
  int Publish(const std::string& ATopic, const std::string& APayload, int AQos,
              bool ARetain) override {
    {
      std::lock_guard<std::mutex> guard(fLock);
      const auto it = fRefuse.find(ATopic);
      if (it != fRefuse.end()) {
        if (it->second > 0 && --it->second == 0) fRefuse.erase(it);
        throw EMqttError("Publish: not connected", 4);
      }
    }
    return fNext.Publish(ATopic, APayload, AQos, ARetain);
  }

 private:
  IMqttPublisher& fNext;
  std::mutex fLock;
  std::map<std::string, int> fRefuse;
};

TEST_F(HeartBeatReceiverTest, EveryMessageOfAReportGoesOutOnceWhateverTheConnectionRefuses) {
  struct Case {
    const char* name;
    std::string refused;  // the topic refused at the first try
    std::string logged;   // the error the pass logs
  };
  const std::vector<Case> cases = {
      // Nothing went out: the next pass sends the whole report.
      {"FirstRefused", "/IoT/SER01/RESUMO", "Publish: not connected"},
      // The summary went out: the next pass sends only the rest.
      {"SecondRefused", "/IoT/SER01/Q9", "Publish: not connected"},
      {"ThirdRefused", "/IoT/SER01/DADOSPLUS", "Publish: not connected"},
  };
  const std::vector<std::string> whole = {"/IoT/SER01/RESUMO", "/IoT/SER01/Q9",
                                          "/IoT/SER01/DADOSPLUS"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingPublisher publisher(client);
    publisher.refuseOnce(c.refused);
    receiver = std::make_unique<TThQ9Receiver>(
        db.conn().cloneParams(), SendThroughLoop(loop, publisher), TQ9ReceiverTiming{50ms, 180},
        [this] { return now.load(); });
    receiver->update("SER01", "1", At("2024-09-12 10:00:00"));
    now += 180;
    std::vector<std::string> topics;
    for (const auto& m : settled()) topics.push_back(m.topic);
    EXPECT_EQ(topics, whole);
    EXPECT_EQ(receiver->Entry("SER01")->value, "-1");
    EXPECT_NE(log().find("ThQ9Receiver: [CheckHeartBeat] " + c.logged), std::string::npos) << log();
    receiver.reset();
    now = kStart;
  }
}

TEST_F(HeartBeatReceiverTest, TheRestOfAReportWaitsForTheConnectionAndIsDroppedByAHeartbeat) {
  RefusingPublisher publisher(client);
  receiver =
      std::make_unique<TThQ9Receiver>(db.conn().cloneParams(), SendThroughLoop(loop, publisher),
                                      TQ9ReceiverTiming{50ms, 180}, [this] { return now.load(); });
  const auto topics = [&] {
    std::vector<std::string> out;
    for (const auto& m : settled()) out.push_back(m.topic);
    return out;
  };
  using Topics = std::vector<std::string>;

  // The summary went out, the rest is refused at every pass.
  publisher.refuse("/IoT/SER01/Q9");
  receiver->update("SER01", "1", At("2024-09-12 10:00:00"));
  now += 180;
  EXPECT_EQ(topics(), Topics{"/IoT/SER01/RESUMO"});
  // No pass sends the rest while the connection is down; it goes out once it is back.
  receiver->ConnectionLost();
  publisher.allow("/IoT/SER01/Q9");
  EXPECT_TRUE(topics().empty());
  receiver->ConnectionRestored();
  EXPECT_EQ(topics(), (Topics{"/IoT/SER01/Q9", "/IoT/SER01/DADOSPLUS"}));
  EXPECT_EQ(receiver->Entry("SER01")->value, "-1");

  // A device heard again before the rest of its report went out: the rest would be wrong now.
  publisher.refuse("/IoT/SER02/Q9");
  receiver->update("SER02", "1", At("2024-09-12 10:00:00"));
  now += 180;
  EXPECT_EQ(topics(), Topics{"/IoT/SER02/RESUMO"});
  receiver->update("SER02", "1", At("2024-09-12 10:10:00"));
  publisher.allow("/IoT/SER02/Q9");
  EXPECT_TRUE(topics().empty());
  EXPECT_EQ(receiver->Entry("SER02")->value, "1");
}

TEST_F(HeartBeatReceiverTest, NoReportWhileTheConnectionIsDownAndSilenceCountsFromItsReturn) {
  start();
  receiver->update("SER01", "1", At("2024-09-12 10:00:00"));
  receiver->ConnectionLost();
  now += 1000;
  EXPECT_TRUE(settled().empty());
  EXPECT_EQ(receiver->Entry("SER01")->value, "1");

  receiver->ConnectionRestored();
  EXPECT_EQ(receiver->Entry("SER01")->srvTS, now.load());
  now += 179;
  EXPECT_TRUE(settled().empty());
  now += 1;
  EXPECT_EQ(app->waitTopic("/IoT/SER01/RESUMO", 1, 10s).size(), 1u);
  EXPECT_EQ(settled().size(), 3u);
}

TEST_F(HeartBeatReceiverTest, AHeartbeatIsRecordedAtOnceWhileAPassWaitsForTheDatabase) {
  start();
  receiver->update("SER01", "1", At("2024-09-12 10:00:00"));
  // The pass's query waits behind a lock held by another session.
  TDBConnection blocker(db.conn().params());
  blocker.open();
  blocker.execute("begin");
  blocker.execute("lock table resumodetalhes in access exclusive mode");
  now += 180;
  ASSERT_TRUE(test::waitFor(
      [&] {
        return db.query(
                   "select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
                   "and query like 'select valor, datahora from resumodetalhes%'") != "0";
      },
      10s));

  auto recorded = std::async(std::launch::async,
                             [&] { receiver->update("SER02", "1", At("2024-09-12 10:05:00")); });
  EXPECT_EQ(recorded.wait_for(2s), std::future_status::ready);
  blocker.execute("rollback");
  recorded.wait();
  EXPECT_EQ(app->waitTopic("/IoT/SER01/RESUMO", 1, 10s).size(), 1u);
}

TEST_F(HeartBeatReceiverTest, TerminationWhileWaitingEndsAtOnce) {
  start(std::chrono::hours(1));
  receiver->update("SER01", "1", At("2024-09-12 10:00:00"));
  auto stopped = std::async(std::launch::async, [&] { receiver.reset(); });
  // Far less than the hour the thread would otherwise wait.
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

// A report handed to the sender and kept there, as by a loop that does not run,
// until the test lets it go.
struct HeldReport {
  TEvent sent{true, false};
  std::mutex lock;
  IPowerOffSender::TDone done;

  void release() {
    IPowerOffSender::TDone pending;
    {
      std::lock_guard<std::mutex> guard(lock);
      pending.swap(done);
    }
    if (pending) pending(0, "");
  }
};

class HoldingSender : public IPowerOffSender {
 public:
  explicit HoldingSender(std::shared_ptr<HeldReport> pHeld) : fHeld(std::move(pHeld)) {}
  void Send(std::vector<TOutMessage>, std::function<bool()>, TDone pDone) override {
    {
      std::lock_guard<std::mutex> guard(fHeld->lock);
      fHeld->done = std::move(pDone);
    }
    fHeld->sent.SetEvent();
  }

 private:
  std::shared_ptr<HeldReport> fHeld;
};

TEST_F(HeartBeatReceiverTest, TerminationWhileAReportAwaitsItsOutcomeEndsAtOnce) {
  auto held = std::make_shared<HeldReport>();
  receiver = std::make_unique<TThQ9Receiver>(
      db.conn().cloneParams(), std::make_unique<HoldingSender>(held), TQ9ReceiverTiming{50ms, 180},
      [this] { return now.load(); });
  receiver->update("SER01", "1", At("2024-09-12 10:00:00"));
  now += 180;
  ASSERT_TRUE(held->sent.WaitFor(10s));
  auto stopped = std::async(std::launch::async, [&] { receiver.reset(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  held->release();  // ends a receiver that still waits, so that a failure does not hang
}

}  // namespace
}  // namespace dorv
