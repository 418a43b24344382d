// The service executable under faults and load: broker and database restarts, a frozen database,
// a full disk and hostile payloads, against a throwaway PostgreSQL and mosquitto.
//
// Short by default (CI). DORV_FAULTS_LONG=1 runs the long campaign (docs/development.md, Tests).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "TestMqttClient.h"

using namespace std::chrono_literals;
using dorv::test::MosquittoServer;
using dorv::test::PgServer;
using dorv::test::readFile;
using dorv::test::ServiceProcess;
using dorv::test::TempDir;
using dorv::test::TestMqttClient;
using dorv::test::waitFor;
using dorv::test::writeFile;
using Clock = std::chrono::steady_clock;

namespace {

bool longCampaign() {
  const char* v = std::getenv("DORV_FAULTS_LONG");
  return v != nullptr && std::string(v) == "1";
}

double secondsSince(Clock::time_point pFrom) {
  return std::chrono::duration<double>(Clock::now() - pFrom).count();
}

// A figure for the campaign's report: printed, and kept in the test's XML output.
void report(const std::string& pKey, const std::string& pValue) {
  std::printf("[campaign] %s = %s\n", pKey.c_str(), pValue.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty(pKey, pValue);
}

// The last values the fixture stores for S0001ABC, as the service must answer them.
const char* const kLastValuesS0001 =
    R"([{"regra":"estado","valor":"ACTIVE","datahora":"2024-09-05T08:05:00"},)"
    R"({"regra":"programa","valor":"O1234","datahora":"2024-09-05T08:05:00"}])";

bool isExactLastValues(const std::string& pPayload) {
  auto rows = nlohmann::json::parse(pPayload, nullptr, false);
  if (!rows.is_array()) return false;
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a["regra"] < b["regra"]; });
  return rows == nlohmann::json::parse(kLastValuesS0001);
}

// A steady stream of LAST_VALUES requests, one every pPeriod, each for its own serial
// "L<n>" so that every answer ("[]" on /IoT/L<n>/LAST_VALUES) names the request it answers.
// The load's client is made again whenever the broker went away.
class RequestLoad {
 public:
  RequestLoad(int pBrokerPort, std::chrono::milliseconds pPeriod)
      : fPort(pBrokerPort), fPeriod(pPeriod), fThread([this] { run(); }) {}
  ~RequestLoad() { stop(); }
  void stop() {
    fStop = true;
    if (fThread.joinable()) fThread.join();
  }

  // Requests sent in [pFrom, pTo] that got no answer yet, and how many were sent there.
  std::pair<int, int> unansweredBetween(Clock::time_point pFrom, Clock::time_point pTo,
                                        std::vector<int>* pSeqs = nullptr) {
    std::lock_guard lock(fMutex);
    int sent = 0, unanswered = 0;
    for (const auto& [seq, at] : fSent) {
      if (at < pFrom || at > pTo) continue;
      ++sent;
      if (!fAnswered.count(seq)) {
        ++unanswered;
        if (pSeqs) pSeqs->push_back(seq);
        std::printf("[campaign] unanswered request L%d sent %.3f s after the window opened\n", seq,
                    std::chrono::duration<double>(at - pFrom).count());
      }
    }
    return {unanswered, sent};
  }

 private:
  void run() {
    std::unique_ptr<TestMqttClient> client;
    size_t seen = 0;
    while (!fStop) {
      if (!client || !client->connected()) {
        if (client) collectAnswers(*client, seen);
        client.reset();
        seen = 0;
        try {
          client = std::make_unique<TestMqttClient>(fPort);
          client->subscribe("/IoT/+/LAST_VALUES");
        } catch (const std::exception&) {
          client.reset();
          std::this_thread::sleep_for(100ms);
          continue;
        }
      }
      const int seq = ++fSeq;
      {
        std::lock_guard lock(fMutex);
        fSent.emplace(seq, Clock::now());
      }
      client->publish("/IoT/L" + std::to_string(seq) + "/LAST_VALUES/GET", "");
      collectAnswers(*client, seen);
      std::this_thread::sleep_for(fPeriod);
    }
  }

  // Records the answers pClient received since its pSeen-th message.
  void collectAnswers(const TestMqttClient& pClient, size_t& pSeen) {
    const auto messages = pClient.messages();
    std::lock_guard lock(fMutex);
    for (; pSeen < messages.size(); ++pSeen) {
      const std::string& topic = messages[pSeen].topic;
      if (topic.rfind("/IoT/L", 0) == 0 && messages[pSeen].payload == "[]")
        fAnswered.insert(std::atoi(topic.c_str() + 6));
    }
  }

  const int fPort;
  const std::chrono::milliseconds fPeriod;
  std::atomic<bool> fStop{false};
  std::atomic<int> fSeq{0};
  std::mutex fMutex;
  std::map<int, Clock::time_point> fSent;
  std::set<int> fAnswered;
  std::thread fThread;
};

class FaultCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    fDb = PgServer::shared().createDatabase(true);
    PgServer::shared().execSql(
        fDb,
        "insert into tsensor (tsensor_id) values ('S0001ABC');"
        "insert into resumo (id, sensorid, data) values (1, 'S0001ABC', '2024-09-05 08:00'),"
        " (2, 'S0001ABC', '2024-09-05 08:05');"
        "insert into resumodetalhes (resumoid, sensor_id, datahora, dadostag, tagmtconnectid, "
        "valor) values (1, 'S0001ABC', '2024-09-05 08:00', 'estado', '99', 'STOP'),"
        " (2, 'S0001ABC', '2024-09-05 08:05', 'estado', '99', 'ACTIVE'),"
        " (2, 'S0001ABC', '2024-09-05 08:05', 'programa', '5', 'O1234');");
    setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
    dorv::test::writeServiceConfig(fHome.path(), fBroker.port(), fDb);
  }
  void TearDown() override {
    unsetenv("DORV_RAWDATA_RESTART_CMD");
    unsetenv("DORV_HEARTBEAT_CHECK_MS");
    unsetenv("DORV_HEARTBEAT_TIMEOUT_S");
    PgServer::shared().dropDatabase(fDb);
  }

  std::string log() const {
    return readFile(dorv::test::todayLogFile(fHome.path() / "Log", "TMekRequisicoes"));
  }
  // Every subscription request of the service carries its liveness topic once.
  size_t subscribeRounds() const {
    return dorv::test::countOf(fBroker.logText(), "\t/IoT/REQUISICOES/ISALIVE (QoS 0)\n");
  }
  // How many times each filter was subscribed, over the broker's whole log.
  std::map<std::string, size_t> subscribedFilterCounts() const {
    std::map<std::string, size_t> counts;
    std::istringstream in(fBroker.logText());
    for (std::string line; std::getline(in, line);) {
      const auto tab = line.find('\t');
      const auto qos = line.rfind(" (QoS 0)");
      if (tab != std::string::npos && qos != std::string::npos && qos > tab)
        ++counts[line.substr(tab + 1, qos - tab - 1)];
    }
    return counts;
  }
  bool waitServing(std::chrono::milliseconds pTimeout = 15s) const {
    return waitFor([&] { return subscribeRounds() > 0; }, pTimeout);
  }
  // One ordinary request and its exact answer, within pTimeout.
  bool answersLastValuesExactly(std::chrono::milliseconds pTimeout) {
    return waitFor(
        [&] {
          try {
            TestMqttClient app(fBroker.port());
            app.subscribe("/IoT/S0001ABC/LAST_VALUES");
            app.publish("/IoT/S0001ABC/LAST_VALUES/GET", "");
            const auto reply = app.waitTopic("/IoT/S0001ABC/LAST_VALUES", 1, 1s);
            return reply.size() == 1 && isExactLastValues(reply[0].payload);
          } catch (const std::exception&) {
            return false;
          }
        },
        pTimeout, 100ms);
  }

  MosquittoServer fBroker;
  TempDir fHome{"dorv-faults"};
  std::string fDb;
};

TEST_F(FaultCampaign, BrokerRestartsUnderLoad) {
  const int restarts = longCampaign() ? 20 : 3;
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  ASSERT_TRUE(answersLastValuesExactly(5s)) << log();
  // Settled: the connection and every worker are up.
  std::this_thread::sleep_for(1s);
  const int threads = service.threadCount();
  const int descriptors = service.descriptorCount();

  RequestLoad load(fBroker.port(), 20ms);
  std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
  double worstResubscribe = 0;
  for (int i = 0; i < restarts; ++i) {
    const size_t rounds = subscribeRounds();
    fBroker.stop();
    std::this_thread::sleep_for(300ms);
    fBroker.start();
    const auto back = Clock::now();
    ASSERT_TRUE(waitFor([&] { return subscribeRounds() > rounds; }, 6s, 5ms))
        << "restart " << i << ": no resubscription within 6 s\n"
        << log();
    const auto resubscribed = Clock::now();
    worstResubscribe = std::max(worstResubscribe, secondsSince(back));
    std::this_thread::sleep_for(2500ms);
    windows.emplace_back(resubscribed + 1s, Clock::now());
    // The answers to the window's last requests arrive before the next fault.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(waitFor([&] { return service.threadCount() == threads; }, 3s))
        << "restart " << i << ": threads " << service.threadCount() << " vs " << threads;
    EXPECT_TRUE(waitFor([&] { return service.descriptorCount() == descriptors; }, 3s))
        << "restart " << i << ": descriptors " << service.descriptorCount() << " vs "
        << descriptors;
  }
  std::this_thread::sleep_for(1s);  // answers to the last requests still on their way
  load.stop();

  int sent = 0, unanswered = 0;
  std::vector<int> lost;
  for (const auto& [from, to] : windows) {
    const auto [u, s] = load.unansweredBetween(from, to, &lost);
    unanswered += u;
    sent += s;
  }
  // Where each lost request stopped: the broker's log lines that name it.
  for (int seq : lost) {
    std::istringstream in(fBroker.logText());
    const std::string name = "/IoT/L" + std::to_string(seq) + "/";
    for (std::string line; std::getline(in, line);)
      if (line.find(name) != std::string::npos) std::printf("  %s\n", line.c_str());
  }
  report("broker_restarts", std::to_string(restarts));
  report("worst_resubscribe_s", std::to_string(worstResubscribe));
  report("requests_after_reconnect", std::to_string(sent));
  report("unanswered_after_reconnect", std::to_string(unanswered));
  EXPECT_GT(sent, 0);
  EXPECT_EQ(unanswered, 0);

  // One subscription request per connection, each filter once in it.
  const size_t rounds = subscribeRounds();
  EXPECT_EQ(rounds, static_cast<size_t>(restarts) + 1);
  for (const auto& [filter, count] : subscribedFilterCounts()) {
    if (filter == "/IoT/+/LAST_VALUES" || filter == "/IoT/S0001ABC/LAST_VALUES") continue;
    EXPECT_EQ(count, rounds) << filter;
  }
  EXPECT_TRUE(service.running());
}

TEST_F(FaultCampaign, DatabaseRestartUnderLoad) {
  // A receiver that looks every 200 ms and declares a device off after 2 s of silence, so that
  // its passes are seen within seconds.
  setenv("DORV_HEARTBEAT_CHECK_MS", "200", 1);
  setenv("DORV_HEARTBEAT_TIMEOUT_S", "2", 1);
  ServiceProcess service(fHome.path());
  unsetenv("DORV_HEARTBEAT_CHECK_MS");  // the other tests keep the service's own timing
  unsetenv("DORV_HEARTBEAT_TIMEOUT_S");
  ASSERT_TRUE(waitServing()) << log();
  ASSERT_TRUE(answersLastValuesExactly(5s)) << log();

  // Both workers use their database connections before the restart, so that the restart
  // breaks connections they hold: a device declared off, an error report written.
  TestMqttClient device(fBroker.port());
  device.subscribe("/IoT/HB0001/RESUMO");
  const auto heartbeat = [&] {
    device.publish("/IoT/HB0001/Q9DATAHORA", "1|" + std::to_string(std::time(nullptr)));
  };
  // Rows of ERR00001 holding pReport (stored in single quotes).
  const auto errorRows = [&](const std::string& pReport) {
    return PgServer::shared().querySql(fDb,
                                       "select count(*) from terro where terro_serial = "
                                       "'ERR00001' and terro_detalhes = '''" +
                                           pReport + "'''");
  };
  heartbeat();
  ASSERT_EQ(device.waitTopic("/IoT/HB0001/RESUMO", 1, 10s).size(), 1u) << log();
  device.publish("/IoT/ERR00001/ERRO", "antes do reinicio");
  ASSERT_TRUE(waitFor([&] { return errorRows("antes do reinicio") == "1"; }, 10s)) << log();

  RequestLoad load(fBroker.port(), 20ms);
  std::this_thread::sleep_for(500ms);

  PgServer::shared().restart();
  const auto restarted = Clock::now();
  const auto leftOf10s = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(restarted + 10s - Clock::now());
  };
  // The device talks and falls silent again; another device reports an error.
  heartbeat();
  device.publish("/IoT/ERR00001/ERRO", "depois do reinicio");
  ASSERT_TRUE(answersLastValuesExactly(10s)) << log();
  report("database_restart_answered_after_s", std::to_string(secondsSince(restarted)));

  // Within 10 s of the restart the receiver's pass declares the device off again (its query
  // reads the restarted database; the time includes the 2 s of silence) and the recorder
  // writes the new report. Both are watched together, each timed when first seen.
  std::optional<double> passAfter, reportAfter;
  waitFor(
      [&] {
        if (!passAfter && device.waitTopic("/IoT/HB0001/RESUMO", 2, 0ms).size() == 2)
          passAfter = secondsSince(restarted);
        if (!reportAfter && errorRows("depois do reinicio") == "1")
          reportAfter = secondsSince(restarted);
        return passAfter && reportAfter;
      },
      leftOf10s(), 20ms);
  ASSERT_TRUE(passAfter) << "no heartbeat pass within 10 s of the restart\n" << log();
  ASSERT_TRUE(reportAfter) << "no error report written within 10 s of the restart\n" << log();
  report("database_restart_heartbeat_pass_after_s", std::to_string(*passAfter));
  report("database_restart_error_report_after_s", std::to_string(*reportAfter));
  const auto offReports = device.waitTopic("/IoT/HB0001/RESUMO", 2, 0ms);
  ASSERT_EQ(offReports.size(), 2u);
  EXPECT_NE(offReports[1].payload.find("|Q9|99|POWER_OFF|"), std::string::npos)
      << offReports[1].payload;

  // Requests of the steady load sent a second after the restart are answered too.
  std::this_thread::sleep_for(2s);
  const auto [unanswered, sent] = load.unansweredBetween(restarted + 1s, Clock::now() - 500ms);
  load.stop();
  EXPECT_GT(sent, 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_TRUE(service.running());
}

TEST_F(FaultCampaign, DatabasePausedUnderFloodStaysBounded) {
  const auto pause = longCampaign() ? 30s : 5s;
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  ASSERT_TRUE(answersLastValuesExactly(5s)) << log();
  const long before = service.residentKiB();

  // While the database hangs, the requests it would answer pile up somewhere: they must not pile
  // up in the service's memory. A flood of 1 KiB requests, about 10 MB/s.
  std::atomic<bool> stopFlood{false};
  std::atomic<long> flooded{0};
  std::thread flood([&] {
    TestMqttClient publisher(fBroker.port());
    const std::string payload(1024, 'x');
    while (!stopFlood) {
      for (int i = 0; i < 100; ++i)
        publisher.publish("/IoT/F" + std::to_string(flooded++ % 1000) + "/LAST_VALUES/GET",
                          payload);
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  PgServer::shared().pause();
  long peak = before;
  const auto pausedAt = Clock::now();
  while (Clock::now() - pausedAt < pause) {
    peak = std::max(peak, service.residentKiB());
    std::this_thread::sleep_for(100ms);
  }
  stopFlood = true;
  flood.join();
  PgServer::shared().resume();

  report("paused_s",
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
  report("flooded_requests", std::to_string(flooded.load()));
  report("rss_before_kib", std::to_string(before));
  report("rss_peak_while_paused_kib", std::to_string(peak));
  // 10 MB/s for the whole pause would be 50 MB in the short run and 300 MB in the long one.
  EXPECT_LT(peak - before, 32 * 1024);
  EXPECT_TRUE(answersLastValuesExactly(60s)) << log();
  EXPECT_TRUE(service.running());
}

TEST_F(FaultCampaign, FullLogDiskKeepsAnsweringAndLoggingResumes) {
  const auto logDir = fHome.path() / "Log";
  std::filesystem::create_directories(logDir);
  if (::mount("tmpfs", logDir.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  struct Unmount {
    std::filesystem::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{logDir};

  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();

  // Fill what is left of the file system.
  const auto filler = logDir / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size())) out.flush();
  }
  const auto sizeWhenFull =
      std::filesystem::file_size(dorv::test::todayLogFile(logDir, "TMekRequisicoes"));

  TestMqttClient app(fBroker.port());
  // Requests whose handling writes log lines, then ordinary ones.
  for (int i = 0; i < 20; ++i) app.publish("/IoT/S0001ABC/GETRESUMO", "x");
  EXPECT_TRUE(answersLastValuesExactly(10s)) << "no answer with the disk full";
  EXPECT_TRUE(service.running());

  std::filesystem::remove(filler);
  app.publish("/IoT/S0001ABC/GETRESUMO", "resumed");
  EXPECT_TRUE(waitFor(
      [&] {
        return std::filesystem::file_size(dorv::test::todayLogFile(logDir, "TMekRequisicoes")) >
               sizeWhenFull;
      },
      10s))
      << "logging did not resume once space returned";
  EXPECT_TRUE(answersLastValuesExactly(10s));
  EXPECT_TRUE(service.running());
}

// Every table's rows as text, to tell whether stored data changed.
std::map<std::string, std::multiset<std::string>> snapshotTables(const std::string& pDb) {
  std::map<std::string, std::multiset<std::string>> rows;
  std::istringstream tables(PgServer::shared().querySql(
      pDb, "select tablename from pg_tables where schemaname = 'public' order by 1"));
  for (std::string table; std::getline(tables, table);) {
    std::istringstream lines(
        PgServer::shared().querySql(pDb, "select t::text from \"" + table + "\" t"));
    auto& set = rows[table];
    for (std::string line; std::getline(lines, line);) set.insert(line);
  }
  return rows;
}

TEST_F(FaultCampaign, HostilePayloadsChangeNoStoredRowAndBreakNothing) {
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  const auto before = snapshotTables(fDb);

  std::vector<std::string> filters;
  for (const auto& [filter, count] : subscribedFilterCounts()) filters.push_back(filter);
  ASSERT_FALSE(filters.empty());

  std::string deepJson(100000, '[');
  deepJson += std::string(100000, ']');
  const std::vector<std::string> payloads = {
      "",
      std::string("\xff\xfe\xc3\x28\xa0\xa1\xe2\x28\xa1\xf0\x90\x28\xbc", 13),
      std::string("a\0b|c\0", 6),
      "'; delete from tsensor; --",
      "x'); drop table resumo; --|'; update tsensor set tsensor_id = 'X'; --|a|b|c|d",
      "/IoT/+/#|99|2024-01-01T00:00:00|2024-01-02T00:00:00",
      "#|99|2024-01-01T00:00:00|2024-01-02T00:00:00",
      "/reply|99|9999-99-99T99:99:99|0000-00-00T00:00:00",
      "/reply|99|-999999-01-01T00:00:00|+999999-12-31T23:59:59.999999999",
      "/reply|99|2024-01-02T00:00:00|2024-01-01T00:00:00",
      "/reply|1e308|NaN|Infinity|-0|0x7fffffffffffffff",
      std::string(1000, '|'),
      deepJson,
      R"({"a":)" + std::string(50000, '{'),
      "*|*|*",
      "usuario|'; delete from tusuario; --|x",
      // A tag of 1 MiB with a line break, which the log names for a device without data.
      "/reply|" + std::string(1 << 20, 'T') + "\r\n01/01 00:00:00  forjada|2024-01-01T00:00:00|" +
          "2024-01-02T00:00:00",
  };
  // A topic holds at most 65535 bytes: the long level takes nearly all of it.
  const std::vector<std::string> serials = {
      "S0001ABC", "L0001ABC", "'; drop table tsensor; --", std::string(65000, 'A'), "%00", "a b"};

  TestMqttClient attacker(fBroker.port());
  std::vector<std::string> topics;
  for (const auto& filter : filters) {
    if (filter.find('+') == std::string::npos) {
      topics.push_back(filter);
      continue;
    }
    for (const auto& serial : serials) {
      std::string topic = filter;
      topic.replace(topic.find('+'), 1, serial);
      topics.push_back(topic);
    }
  }
  for (const auto& topic : topics)
    for (const auto& payload : payloads) attacker.publish(topic, payload);
  // Large payloads, once per filter.
  const std::string big(10 * 1024 * 1024, 'B');
  for (const auto& filter : filters) {
    std::string topic = filter;
    if (const auto plus = topic.find('+'); plus != std::string::npos)
      topic.replace(plus, 1, "S0001ABC");
    attacker.publish(topic, big);
  }
  report("hostile_messages", std::to_string(topics.size() * payloads.size() + filters.size()));

  // The next ordinary request is answered exactly, once the flood is through.
  EXPECT_TRUE(answersLastValuesExactly(60s)) << log().substr(0, 4096);
  EXPECT_TRUE(service.running()) << service.stderrText();

  // Whatever a payload holds, the log shows at most 1 KiB of each received text, on one line.
  std::istringstream lines(log());
  size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  report("longest_log_line", std::to_string(longest));
  EXPECT_LT(longest, 4096u);

  // Rows that existed before are all still there, unchanged.
  const auto after = snapshotTables(fDb);
  for (const auto& [table, rows] : before) {
    ASSERT_TRUE(after.count(table)) << "table " << table << " is gone";
    for (const auto& row : rows)
      EXPECT_TRUE(after.at(table).count(row)) << table << ": row changed or deleted: " << row;
  }
}

}  // namespace
