// The load client against a real PostgreSQL and a real mosquitto.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "uMqttLoad.h"
#include "uSqlBaseline.h"

namespace dorv::bench {
namespace {

using namespace std::chrono_literals;
using dorv::test::MosquittoServer;
using dorv::test::PgServer;

struct TMosqLib {
  TMosqLib() { mosquitto_lib_init(); }
};
const TMosqLib kLib;

// Two devices with snapshots of tag 99 on 2024-09-01 and 2024-09-02, one of them with an hourly
// and a daily consolidation; a third device whose serial the service would not accept.
const char* const kData = R"SQL(
insert into tsensor (tsensor_id) values ('MAQ0001'), ('MAQ0002'), ('MAQ-03'), ('MAQ0004');
insert into resumo (id, sensorid, data) values
  (1, 'MAQ0001', '2024-09-01 10:00:00'), (2, 'MAQ0001', '2024-09-02 10:00:00'),
  (3, 'MAQ0002', '2024-09-01 11:00:00'), (4, 'MAQ-03', '2024-09-01 11:00:00');
insert into resumodetalhes (resumoid, sensor_id, datahora, dadostag, tagmtconnectid, valor,
                            valoranterior, tempoantacumuladoseg, alterouestado) values
  (1, 'MAQ0001', '2024-09-01 10:00:00', 'Q9', '99', 'STOP', 'ACTIVE', 3600, 1),
  (1, 'MAQ0001', '2024-09-01 10:00:00', 'RPM', '103', '0', '1200', 3600, 1),
  (2, 'MAQ0001', '2024-09-02 10:00:00', 'Q9', '99', 'STOP', 'STOP', 86400, 0),
  (3, 'MAQ0002', '2024-09-01 11:00:00', 'Q9', '99', 'ACTIVE', 'ACTIVE', 0, 0),
  (4, 'MAQ-03', '2024-09-01 11:00:00', 'Q9', '99', 'ACTIVE', 'ACTIVE', 0, 0);
insert into consolidadohora (id, sensorid, data, ano, mes, dia, hora) values
  (1, 'MAQ0001', '2024-09-01 08:00:00', 2024, 9, 1, 8);
insert into consolidadohoratag (id, consolidadohoraid, tag, tagmtconnectid) values (1, 1, 'Q9', '99');
insert into consolidadohoravalor (consolidadohoratagid, valor, tempo) values
  (1, 'ACTIVE', 1800), (1, 'STOP', 1200), (1, 'POWER_OFF', 600);
insert into consolidadodia (id, sensorid, data, ano, mes, dia) values
  (1, 'MAQ0001', '2024-09-01 00:00:00', 2024, 9, 1);
insert into consolidadodiatag (id, consolidadodiaid, tag, tagmtconnectid) values (1, 1, 'Q9', '99');
insert into consolidadodiavalor (consolidadodiatagid, valor, tempo) values (1, 'ACTIVE', 50000);
)SQL";

class LoadClientDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fDb = PgServer::shared().createDatabase(true);
    PgServer::shared().execSql(fDb, kData);
  }
  static std::string conninfo() { return PgServer::shared().conninfo(fDb); }
  static inline std::string fDb;
};

TEST_F(LoadClientDb, WorkloadHasTheDevicesWithDataAndTheirDays) {
  TPgSession db(conninfo());
  const TWorkload resumo = loadWorkload(db, TLoadMode::ResumoDay, std::nullopt);
  EXPECT_EQ(resumo.serials, (std::vector<std::string>{"MAQ0001", "MAQ0002"}));
  EXPECT_EQ(resumo.firstDay, TDays{std::chrono::year{2024} / 9 / 1});
  EXPECT_EQ(resumo.lastDay, TDays{std::chrono::year{2024} / 9 / 2});

  const TWorkload chart = loadWorkload(db, TLoadMode::ConsolidadoWeek, std::nullopt);
  EXPECT_EQ(chart.serials, (std::vector<std::string>{"MAQ0001"}));
  EXPECT_EQ(chart.lastDay, TDays{std::chrono::year{2024} / 9 / 1});

  const TWorkload given =
      loadWorkload(db, TLoadMode::LastValues, std::vector<std::string>{"ABCD", "no"});
  EXPECT_EQ(given.serials, (std::vector<std::string>{"ABCD"}));
}

// Every statement the baseline runs is accepted by the server with untyped text values and
// finds the rows the service would get.
TEST_F(LoadClientDb, StatementsRunWithUntypedValuesAndFindTheData) {
  TPgSession db(conninfo());
  using namespace std::chrono;
  const TPeriod day1{TSeconds{sys_days{year{2024} / 9 / 1}},
                     TSeconds{sys_days{year{2024} / 9 / 2}} - seconds{1}};
  const TPeriod day2{day1.start + days{1}, day1.end + days{1}};
  struct TCase {
    TRequestShape shape;
    TPeriod period;
    std::vector<int64_t> rows;  // per statement
  };
  const std::vector<TCase> cases{
      {{TLoadMode::LastValues}, day1, {1}},
      // day 1: the change at 10:00; before day 1 there is no snapshot
      {{TLoadMode::ResumoDay, "99"}, day1, {1, 0}},
      // day 2: its own snapshot; the last snapshot before it holds both tags, one matches
      {{TLoadMode::ResumoDay, "99"}, day2, {1, 1}},
      {{TLoadMode::ResumoDay, "103"}, day2, {0, 1}},
      {{TLoadMode::ConsolidadoWeek, "99", "H"}, day1, {3, 1}},
      {{TLoadMode::ConsolidadoWeek, "Q9", "H"}, day1, {3, 1}},  // by tag name too
      {{TLoadMode::ConsolidadoWeek, "99", "D"}, day1, {1, 1}},
      {{TLoadMode::ConsolidadoWeek, "99", "H"}, day2, {0, 1}},
  };
  for (const TCase& c : cases) {
    const TRequest r = makeRequest(c.shape, "MAQ0001", c.period, "reply");
    const auto calls = statementsFor(c.shape, r);
    ASSERT_EQ(calls.size(), c.rows.size()) << modeName(c.shape.mode);
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(db.run(calls[i]), c.rows[i]) << modeName(c.shape.mode) << " tag " << c.shape.tag
                                             << " statement " << i << ": " << calls[i].sql;
    }
  }
  // the last values come back as the JSON array the service publishes
  const auto json = db.rows(
      "select to_json(array_agg(t))::varchar from ( select dadostag as regra, valor, datahora "
      "from resumodetalhes where resumoid = 2 ) t");
  EXPECT_EQ(json.at(0).at(0),
            R"([{"regra":"Q9","valor":"STOP","datahora":"2024-09-02T10:00:00"}])");
}

TEST_F(LoadClientDb, SqlBaselineCountsRequestsAndFallbacks) {
  TPgSession db(conninfo());
  TWorkload w = loadWorkload(db, TLoadMode::ResumoDay, std::vector<std::string>{"MAQ0001"});
  const TSqlBaseline b = runSqlBaseline(db, {TLoadMode::ResumoDay, "99"}, w, 0ms, 200ms, 3);
  ASSERT_GT(b.requests, 0);
  EXPECT_EQ(b.latency.count(), static_cast<size_t>(b.requests));
  EXPECT_EQ(b.rows, b.requests);  // one change row on either day
  EXPECT_EQ(b.fallbacks, 0);

  // a tag found only in the snapshot before day 2, and nowhere on day 1
  w.firstDay = w.lastDay;
  const TSqlBaseline f = runSqlBaseline(db, {TLoadMode::ResumoDay, "103"}, w, 0ms, 200ms, 3);
  ASSERT_GT(f.requests, 0);
  EXPECT_EQ(f.fallbacks, f.requests);
  EXPECT_EQ(f.rows, f.requests);
}

// Several prepared connections at once: what each answered adds up, over the phase's time
// (not the sum of every connection's time, which would divide the throughput among them).
TEST_F(LoadClientDb, PreparedBaselineOnSeveralConnectionsAddsTheirRequests) {
  TPgSession db(conninfo());
  const TWorkload w = loadWorkload(db, TLoadMode::LastValues, std::nullopt);
  std::vector<std::unique_ptr<TPgSession>> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(std::make_unique<TPgSession>(conninfo(), true));
  const TSqlBaseline b =
      runSqlBaselineParallel(sessions, {TLoadMode::LastValues}, w, 0ms, 400ms, 5);
  ASSERT_GT(b.requests, 0);
  EXPECT_EQ(b.latency.count(), static_cast<size_t>(b.requests));
  EXPECT_EQ(b.rows, b.requests);  // each serial has one snapshot with its last values
  EXPECT_GT(b.seconds, 0.2);
  EXPECT_LT(b.seconds, 0.8);  // three connections' 0.4 s each would be 1.2 s
  // every connection ran its share: each has prepared the statement on its own session
  for (const auto& s : sessions) {
    EXPECT_EQ(s->rows("select count(*) from pg_prepared_statements").at(0).at(0), "1");
  }
}

// A stand-in for the service, only to check how the load client pairs replies with requests:
// answers LAST_VALUES of any serial, and GETRESUMO on the reply topic named in the payload for
// the serials it knows, at once or, for the slow ones, after pSlowDelay.
class TResponder {
 public:
  TResponder(int pPort, std::set<std::string> pKnown, std::set<std::string> pSlow = {},
             std::chrono::milliseconds pSlowDelay = 0ms)
      : fKnown(std::move(pKnown)), fSlow(std::move(pSlow)), fSlowDelay(pSlowDelay) {
    fMosq.reset(mosquitto_new(nullptr, true, this));
    mosquitto_message_callback_set(fMosq.get(), &TResponder::onMessage);
    if (mosquitto_connect(fMosq.get(), "127.0.0.1", pPort, 60) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("responder cannot connect");
    }
    mosquitto_subscribe(fMosq.get(), nullptr, "/IoT/+/GETRESUMO", 0);
    mosquitto_subscribe(fMosq.get(), nullptr, "/IoT/+/LAST_VALUES/GET", 0);
    mosquitto_loop_start(fMosq.get());
    fLater = std::jthread([this](std::stop_token pStop) { sendLater(pStop); });
  }
  ~TResponder() {
    fLater.request_stop();
    fLaterCv.notify_all();
    fLater.join();
    mosquitto_disconnect(fMosq.get());
    mosquitto_loop_stop(fMosq.get(), false);
  }
  // Subscriptions are sent before the loop starts; wait until one request round-trips.
  bool ready(int pPort) {
    TBrokerOptions b;
    b.port = pPort;
    TExchangeClient probe(b, "probe");
    probe.connect(5s);
    probe.subscribe({"/IoT/MAQ0001/LAST_VALUES"}, 5s);
    for (int i = 0; i < 50; ++i) {
      if (probe.exchange("/IoT/MAQ0001/LAST_VALUES/GET", "", "/IoT/MAQ0001/LAST_VALUES", 100ms)
              .outcome == TExchangeClient::TOutcome::Reply) {
        return true;
      }
    }
    return false;
  }

 private:
  struct TLate {
    std::chrono::steady_clock::time_point due;
    std::string topic;
  };

  void publish(const std::string& pTopic, const std::string& pPayload) {
    mosquitto_publish(fMosq.get(), nullptr, pTopic.c_str(), static_cast<int>(pPayload.size()),
                      pPayload.data(), 0, false);
  }

  void sendLater(std::stop_token pStop) {
    std::unique_lock lock(fLaterMutex);
    while (!pStop.stop_requested()) {
      if (fLaterQueue.empty()) {
        fLaterCv.wait_for(lock, 50ms);
        continue;
      }
      const TLate next = fLaterQueue.front();
      if (std::chrono::steady_clock::now() < next.due) {
        fLaterCv.wait_until(lock, next.due);
        continue;
      }
      fLaterQueue.erase(fLaterQueue.begin());
      publish(next.topic, "ACTIVE|1|late\r\n");
    }
  }

  static void onMessage(mosquitto*, void* pSelf, const mosquitto_message* pMsg) {
    auto* self = static_cast<TResponder*>(pSelf);
    const std::string topic = pMsg->topic;
    const std::string serial = topic.substr(5, topic.find('/', 5) - 5);
    const std::string payload(static_cast<const char*>(pMsg->payload),
                              static_cast<size_t>(pMsg->payloadlen));
    if (topic.ends_with("/LAST_VALUES/GET")) {
      self->publish("/IoT/" + serial + "/LAST_VALUES",
                    serial == "MAQ0002" ? "[]" : R"([{"regra":"Q9"}])");
      return;
    }
    const std::string replyTopic = payload.substr(0, payload.find('|'));
    if (self->fSlow.count(serial)) {
      std::lock_guard lock(self->fLaterMutex);
      self->fLaterQueue.push_back(
          {std::chrono::steady_clock::now() + self->fSlowDelay, replyTopic});
      self->fLaterCv.notify_all();
    } else if (self->fKnown.count(serial)) {
      self->publish(replyTopic, "ACTIVE|1|x\r\n");
    }
  }

  std::unique_ptr<mosquitto, TMosqDeleter> fMosq;
  std::set<std::string> fKnown;
  std::set<std::string> fSlow;
  std::chrono::milliseconds fSlowDelay;
  std::mutex fLaterMutex;
  std::condition_variable fLaterCv;
  std::vector<TLate> fLaterQueue;
  std::jthread fLater;
};

class LoadClientBroker : public ::testing::Test {
 protected:
  MosquittoServer fBroker;
  TBrokerOptions broker() const {
    TBrokerOptions b;
    b.port = fBroker.port();
    return b;
  }
};

TEST_F(LoadClientBroker, ExchangeTakesOnlyTheAwaitedTopic) {
  TExchangeClient c(broker(), "exchange-test");
  c.connect(5s);
  c.subscribe({"t/echo"}, 5s);
  const auto x = c.exchange("t/echo", "hello", "t/echo", 5s);
  ASSERT_EQ(x.outcome, TExchangeClient::TOutcome::Reply);
  EXPECT_EQ(x.reply, "hello");
  EXPECT_GE(x.millis, 0);

  const auto y = c.exchange("t/echo", "not it", "t/other", 300ms);
  EXPECT_EQ(y.outcome, TExchangeClient::TOutcome::Timeout);
  EXPECT_EQ(c.strays(), 1);

  const TRoundTrip rt = runRoundTrip(broker(), "payload", {0ms, 200ms, 2s}, "rt");
  EXPECT_GT(rt.latency.count(), 0u);
  EXPECT_EQ(rt.timeouts, 0);
}

TEST_F(LoadClientBroker, ConcurrentClientsGetTheirOwnReplies) {
  TResponder responder(fBroker.port(), {"MAQ0001", "MAQ0002", "MAQ0003"});
  ASSERT_TRUE(responder.ready(fBroker.port()));
  TWorkload w{{"MAQ0001", "MAQ0002", "MAQ0003"},
              std::chrono::year{2024} / 9 / 1,
              std::chrono::year{2024} / 9 / 30};

  const TLoadRun r =
      runServiceLoad(broker(), {TLoadMode::ResumoMonth, "99"}, w, 4, {0ms, 300ms, 2s}, 1, "t1");
  EXPECT_GT(r.replies, 0);
  EXPECT_EQ(r.latency.count(), static_cast<size_t>(r.replies));
  EXPECT_EQ(r.timeouts, 0);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.strays, 0);
  EXPECT_EQ(r.emptyReplies, 0);

  // every serial has its own client; MAQ0002's answers are empty arrays
  const TLoadRun lv =
      runServiceLoad(broker(), {TLoadMode::LastValues}, w, 3, {0ms, 300ms, 2s}, 1, "t2");
  EXPECT_GT(lv.replies, 0);
  EXPECT_EQ(lv.timeouts, 0);
  EXPECT_EQ(lv.strays, 0);
  EXPECT_GT(lv.emptyReplies, 0);
  EXPECT_LT(lv.emptyReplies, lv.replies);

  EXPECT_THROW(runServiceLoad(broker(), {TLoadMode::LastValues}, w, 4, {0ms, 300ms, 2s}, 1, "t3"),
               std::runtime_error);
}

// Replies that come after the client gave up are counted as strays, never as the reply of a
// later request: each request names a reply topic of its own.
TEST_F(LoadClientBroker, UnansweredAndLateRequestsAreTimeoutsAndLateRepliesStrays) {
  TResponder responder(fBroker.port(), {"MAQ0001"}, {"MAQ0008"}, 250ms);
  ASSERT_TRUE(responder.ready(fBroker.port()));
  TWorkload w{{"MAQ0001", "MAQ0008", "MAQ0009"},
              std::chrono::year{2024} / 9 / 1,
              std::chrono::year{2024} / 9 / 30};
  const TLoadRun r =
      runServiceLoad(broker(), {TLoadMode::ResumoDay, "99"}, w, 2, {0ms, 2s, 100ms}, 7, "t4");
  EXPECT_GT(r.replies, 0);
  EXPECT_GT(r.timeouts, 0);
  EXPECT_GT(r.strays, 0);
  EXPECT_EQ(r.latency.count(), static_cast<size_t>(r.replies));
  EXPECT_EQ(r.errors, 0);

  // one client: a late reply to the first request arrives while it waits for the second
  TExchangeClient c(broker(), "late-test");
  c.connect(5s);
  c.subscribe({"bench/late/+"}, 5s);
  const TPeriod p{TSeconds{TDays{std::chrono::year{2024} / 9 / 1}},
                  TSeconds{TDays{std::chrono::year{2024} / 9 / 2}}};
  const TRequestShape shape{TLoadMode::ResumoDay, "99"};
  const TRequest slow = makeRequest(shape, "MAQ0008", p, "bench/late/1");
  const TRequest unanswered = makeRequest(shape, "MAQ0009", p, "bench/late/2");
  EXPECT_EQ(c.exchange(slow.topic, slow.payload, slow.replyTopic, 50ms).outcome,
            TExchangeClient::TOutcome::Timeout);
  EXPECT_EQ(c.exchange(unanswered.topic, unanswered.payload, unanswered.replyTopic, 1s).outcome,
            TExchangeClient::TOutcome::Timeout);
  EXPECT_EQ(c.strays(), 1);
}

}  // namespace
}  // namespace dorv::bench
