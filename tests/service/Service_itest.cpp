// The built executable as a process, against a throwaway PostgreSQL and mosquitto.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ProcessUtil.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "TmpfsMount.h"
#include "dispatch/uMekRequisicoes.h"
#include "text/uDateTime.h"

using namespace std::chrono_literals;
using dorv::test::MosquittoServer;
using dorv::test::PgServer;
using dorv::test::readFile;
using dorv::test::ServiceProcess;
using dorv::test::TempDir;
using dorv::test::TestMqttClient;
using dorv::test::waitFor;
using dorv::test::writeFile;

namespace {

// The datagram socket on which systemd hears a Type=notify service; the service
// finds its path in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path pPath) : fPath(std::move(pPath)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fPath.native().size() >= sizeof addr.sun_path)
      throw std::runtime_error("socket path too long: " + fPath.string());
    std::memcpy(addr.sun_path, fPath.c_str(), fPath.native().size());
    fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fFd < 0 || ::bind(fFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() {
    if (fFd >= 0) ::close(fFd);
  }
  const std::filesystem::path& path() const { return fPath; }

  // Reads datagrams into fReceived until one of them holds the line pLine, or
  // pTimeout passes; true when found.
  bool waitLine(const std::string& pLine, std::chrono::milliseconds pTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + pTimeout;
    for (;;) {
      if (hasLine(pLine)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fFd, buf, sizeof buf, 0);
      if (n >= 0) fReceived.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  bool hasLine(const std::string& pLine) const {
    for (const auto& datagram : fReceived) {
      std::istringstream in(datagram);
      for (std::string line; std::getline(in, line);)
        if (line == pLine) return true;
    }
    return false;
  }
  std::string received() const {
    std::string all;
    for (const auto& datagram : fReceived) all += "[" + datagram + "]";
    return all;
  }

 private:
  std::filesystem::path fPath;
  int fFd = -1;
  std::vector<std::string> fReceived;
};

std::vector<std::string> subscribedFilters(const MosquittoServer& pBroker) {
  std::vector<std::string> filters;
  std::istringstream in(pBroker.logText());
  static const std::regex kFilter("\t(.*) \\(QoS 0\\)$");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kFilter)) filters.push_back(m[1]);
  }
  return filters;
}

// The filters of each SUBSCRIBE the broker received, one entry per request.
std::vector<std::vector<std::string>> subscribeRequests(const MosquittoServer& pBroker) {
  std::vector<std::vector<std::string>> requests;
  std::istringstream in(pBroker.logText());
  static const std::regex kFilter("\t(.*) \\(QoS 0\\)$");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find("Received SUBSCRIBE from ") != std::string::npos)
      requests.emplace_back();
    else if (!requests.empty() && std::regex_search(line, m, kFilter))
      requests.back().push_back(m[1]);
  }
  return requests;
}

class ServiceITest : public ::testing::Test {
 protected:
  void SetUp() override {
    fDb = PgServer::shared().createDatabase(true);
    setenv("DORV_RAWDATA_RESTART_CMD", fRestart.c_str(), 1);
    writeFile(fRestart, "#!/bin/sh\necho restart >> " + fRestartLog.string() + "\n");
    ::chmod(fRestart.c_str(), 0755);
    writeConfig(fBroker.port(), PgServer::shared().port(), PgServer::shared().password());
  }
  void TearDown() override {
    unsetenv("DORV_RAWDATA_RESTART_CMD");
    PgServer::shared().dropDatabase(fDb);
  }

  void writeConfig(int pBrokerPort, int pDbPort, const std::string& pDbPassword) {
    dorv::test::ServiceConfig config(pBrokerPort, fDb);
    config.dbPort = pDbPort;
    config.dbPassword = pDbPassword;
    dorv::test::writeServiceConfig(fHome.path(), config);
  }
  std::string log() const {
    return readFile(dorv::test::todayLogFile(fHome.path() / "Log", "TMekRequisicoes"));
  }
  bool logHas(const std::string& pText) const { return log().find(pText) != std::string::npos; }
  size_t countInLog(const std::string& pText) const { return dorv::test::countOf(log(), pText); }
  bool waitServing() const {
    return waitFor([&] { return logHas("(MQTT) Conectado."); }, 15s) &&
           waitFor([&] { return !subscribedFilters(fBroker).empty(); }, 5s);
  }
  // Asks ISALIVE until answered: the subscription may land just after the connection.
  bool answersIsAlive(TestMqttClient& pClient, std::chrono::milliseconds pTimeout) {
    return waitFor(
        [&] {
          pClient.clear();
          pClient.publish("/IoT/REQUISICOES/ISALIVE", "x");
          return !pClient.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 300ms).empty();
        },
        pTimeout, 0ms);
  }

  // The messages of the service's log, without their time stamps.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line.size() > 16 ? line.substr(16) : line);
    }
    return out;
  }
  bool logHasMessage(const std::string& pMessage) const {
    const auto all = logMessages();
    return std::find(all.begin(), all.end(), pMessage) != all.end();
  }
  // What a new subscriber to pTopic is given at once: the retained message, if any. The
  // broker sends it right after the SUBACK, so a round trip of the subscriber's own, made
  // after subscribing, comes back behind it.
  std::vector<TestMqttClient::Message> retainedOn(const std::string& pTopic) {
    TestMqttClient fresh(fBroker.port());
    fresh.subscribe(pTopic);
    fresh.subscribe("test/roundtrip");
    fresh.publish("test/roundtrip", "x");
    if (fresh.waitTopic("test/roundtrip").empty()) ADD_FAILURE() << "no round trip";
    return fresh.waitTopic(pTopic, 1, 0ms);
  }

  MosquittoServer fBroker;
  TempDir fHome{"dorv-svc"};
  std::filesystem::path fRestart = fHome.path() / "restart-rawdata";
  std::filesystem::path fRestartLog = fHome.path() / "restarts";
  std::string fDb;
};

TEST_F(ServiceITest, AnswersIsAliveAndIgnoresItsOwnStatusTopic) {
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  // The republication at the start is an ordered request that may end after the
  // service answers: its messages are all retained once it has.
  ASSERT_TRUE(waitFor([&] { return logHas("uUpdateRequestHandler: Fim das publicações."); }))
      << log();
  TestMqttClient app(fBroker.port());
  app.subscribe("#");
  app.publish("/IoT/SRV/REQUISICOES", "anything");
  app.publish("/IoT/REQUISICOES/ISALIVE", "whatever payload");
  const auto replies = app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload, "ISALIVE|YES");
  std::this_thread::sleep_for(300ms);
  // Only the two requests and the one reply crossed the broker (besides the reference data
  // retained at start, which a new subscriber receives first).
  size_t live = 0;
  for (const auto& m : app.messages()) live += m.retained ? 0 : 1;
  EXPECT_EQ(live, 3u);
  EXPECT_TRUE(
      logHas("uMekRequisicoes: Mqtt configured to 127.0.0.1:" + std::to_string(fBroker.port())))
      << log();
}

TEST_F(ServiceITest, IsAliveAnswerIsNotRetained) {
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  TestMqttClient app(fBroker.port());
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  ASSERT_TRUE(answersIsAlive(app, 5s)) << log();
  // A retained answer would make a dead service look alive to every later subscriber.
  EXPECT_TRUE(retainedOn("/IoT/REQUISICOES/RESPONSE").empty());
}

TEST_F(ServiceITest, SubscribesToTheChainTailFirstThenToItsLivenessTopic) {
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  ASSERT_TRUE(waitFor([&] {
    const auto f = subscribedFilters(fBroker);
    return !f.empty() && f.back() == "/IoT/REQUISICOES/ISALIVE";
  }));
  // Every filter of the chain, the last handler's first, in one request; then ISALIVE in a
  // second request of its own.
  std::vector<std::string> expected{
      "/IoT/+/LAST_VALUES/GET", "/IoT/+/INFOv2",    "/IoT/SRV/RESUMOCONSOLIDADO",
      "/IoT/SRV/DADOSBRUTOS",   "/IoT/TOKEN",       "/IoT/+/MODELO",
      "/IoT/+/VERSAOEQUIP",     "/IoT/SRV/UPDATE",  "/IoT/+/ERRO",
      "/IoT/+/GETCONSOLIDADO",  "/IoT/+/GETRESUMO", "/IoT/+/GETPROGRAMA",
      "/IoT/+/GETALARME",       "/IoT/+/GET",       "/IoT/+/Q9DATAHORA"};
  EXPECT_EQ(subscribeRequests(fBroker),
            (std::vector<std::vector<std::string>>{expected, {"/IoT/REQUISICOES/ISALIVE"}}))
      << fBroker.logText();
  expected.push_back("/IoT/REQUISICOES/ISALIVE");
  EXPECT_EQ(subscribedFilters(fBroker), expected) << fBroker.logText();
}

TEST_F(ServiceITest, LastValuesOfTheLatestSnapshotOrAnEmptyArray) {
  PgServer::shared().execSql(
      fDb,
      "insert into tsensor (tsensor_id) values ('S0001ABC'), ('EMPTY01');"
      "insert into resumo (id, sensorid, data) values (1, 'S0001ABC', '2024-09-05 08:00'),"
      " (2, 'S0001ABC', '2024-09-05 08:05');"
      "insert into resumodetalhes (resumoid, sensor_id, datahora, dadostag, tagmtconnectid, valor)"
      " values (1, 'S0001ABC', '2024-09-05 08:00', 'estado', '99', 'STOP'),"
      " (2, 'S0001ABC', '2024-09-05 08:05', 'estado', '99', 'ACTIVE'),"
      " (2, 'S0001ABC', '2024-09-05 08:05', 'programa', '5', 'O1234');");
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  TestMqttClient app(fBroker.port());
  app.subscribe("/IoT/+/LAST_VALUES");
  app.publish("/IoT/S0001ABC/LAST_VALUES/GET", "ignored");
  auto reply = app.waitTopic("/IoT/S0001ABC/LAST_VALUES");
  ASSERT_EQ(reply.size(), 1u) << log();
  // The database gives the rows in no particular order.
  auto rows = nlohmann::json::parse(reply[0].payload);
  ASSERT_TRUE(rows.is_array());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a["regra"] < b["regra"]; });
  EXPECT_EQ(rows, nlohmann::json::parse(
                      R"([{"regra":"estado","valor":"ACTIVE","datahora":"2024-09-05T08:05:00"},)"
                      R"({"regra":"programa","valor":"O1234","datahora":"2024-09-05T08:05:00"}])"));
  EXPECT_FALSE(reply[0].retained);

  app.publish("/IoT/EMPTY01/LAST_VALUES/GET", "");
  reply = app.waitTopic("/IoT/EMPTY01/LAST_VALUES");
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].payload, "[]");

  // A further level after GET is not a request.
  app.clear();
  app.publish("/IoT/S0001ABC/LAST_VALUES/GET/more", "");
  EXPECT_TRUE(app.waitTopic("/IoT/S0001ABC/LAST_VALUES", 1, 700ms).empty());
}

TEST_F(ServiceITest, RecoversFromABrokerRestart) {
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  fBroker.stop();
  ASSERT_TRUE(waitFor([&] { return logHas("(MQTT) Conexão perdida, reniciando..."); }, 10s))
      << log();
  // Retries every 5 s while the broker is away.
  ASSERT_TRUE(waitFor([&] { return countInLog("Servidor indisponível...") >= 2; }, 15s)) << log();
  EXPECT_GE(dorv::test::readFile(fRestartLog).size(), std::string("restart\n").size() * 2);
  fBroker.start();
  const auto back = std::chrono::steady_clock::now();
  TestMqttClient app(fBroker.port());
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  ASSERT_TRUE(answersIsAlive(app, 8s)) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 6500ms);
}

TEST_F(ServiceITest, PublishesReferenceDataAtStartAndStoresDeviceReports) {
  PgServer::shared().execSql(
      fDb,
      "insert into tfabricante (tfabricante_id, tfabricante_nome) values (1, 'Acme'), (2, 'Beta');"
      "insert into tmodelo (tmodelo_id, tmodelo_nome, tmodelo_configurado) values (7, 'TX-7', 1);"
      "insert into tsensor (tsensor_id, tsensor_descr, tzbias) values ('AB12', 'antes', 0);");
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  // The republication is an ordered request: it ends after the service answers.
  EXPECT_TRUE(waitFor([&] { return logHas("uUpdateRequestHandler: Fim das publicações."); }))
      << log();
  TestMqttClient app(fBroker.port());
  app.subscribe("/IoT/FABRICANTES");
  app.subscribe("/MODELO/#");
  auto got = app.waitMessages(2);
  ASSERT_EQ(got.size(), 2u) << log();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.topic < b.topic; });
  EXPECT_EQ(got[0].payload, "1;Acme|2;Beta");
  EXPECT_TRUE(got[0].retained);
  EXPECT_EQ(got[1].topic, "/MODELO/7/REGRAS");

  // An update request through the chain, then the device reports.
  app.clear();
  PgServer::shared().execSql(
      fDb, "update tfabricante set tfabricante_nome = 'Gama' where tfabricante_id = 2");
  app.publish("/IoT/SRV/UPDATE", "fabricantes|0");
  got = app.waitTopic("/IoT/FABRICANTES");
  ASSERT_EQ(got.size(), 1u) << log();
  EXPECT_EQ(got[0].payload, "1;Acme|2;Gama");
  app.publish("/IoT/AB12/MODELO", "7");
  app.publish("/IoT/AB12/INFOv2", "Prensa 3|linha A|-180");
  app.publish("/IoT/AB12/INFOv2", "x|y|-1.5");
  ASSERT_TRUE(waitFor([&] {
    return PgServer::shared().querySql(
               fDb,
               "select tmodelo_id || '|' || tsensor_descr || '|' || tsensor_info || '|' || "
               "tzbias from tsensor") == "7|Prensa 3|linha A|-180";
  })) << log();
  // The bias that is not an integer is logged with the message's topic and payload.
  ASSERT_TRUE(waitFor([&] {
    return logHas(
        "[MqttClientPublishReceived] [TInfoV2Handler] tzBias não é um número inteiro: "
        "'-1.5' Serial: AB12Topico: /IoT/AB12/INFOv2Payload: x|y|-1.5");
  })) << log();
  EXPECT_EQ(PgServer::shared().querySql(fDb, "select tsensor_descr from tsensor"), "Prensa 3");
}

TEST_F(ServiceITest, AFullLogFolderNeitherStopsTheReconnectCycleNorLoggingForGood) {
  dorv::test::TmpfsMount tmpfs(fHome.path() / "Log", 64 * 1024);
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
  const auto filler = fHome.path() / "Log" / "enchimento";
  dorv::test::fillFileSystem(filler);
  ServiceProcess service(fHome.path());
  // Nothing reaches the log file; the journal copy on stderr shows the progress.
  const auto stderrHas = [&](const std::string& pText) {
    return service.stderrText().find(pText) != std::string::npos;
  };
  ASSERT_TRUE(waitFor([&] { return stderrHas("(MQTT) Conectado."); }, 15s)) << service.stderrText();
  ASSERT_TRUE(waitFor([&] { return !subscribedFilters(fBroker).empty(); }));
  EXPECT_TRUE(stderrHas("No space left on device; linha descartada: "));

  fBroker.stop();
  ASSERT_TRUE(waitFor([&] { return stderrHas("(MQTT) Conexão perdida, reniciando..."); }, 10s))
      << service.stderrText();
  fBroker.start();
  TestMqttClient app(fBroker.port());
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  ASSERT_TRUE(answersIsAlive(app, 15s)) << service.stderrText();
  EXPECT_FALSE(logHas("(MQTT) Conexão perdida, reniciando..."));

  std::filesystem::remove(filler);
  app.publish("/IoT/SN001/GETRESUMO", "app/r|99|nada|2024-09-05T10:00:00");
  EXPECT_TRUE(waitFor([&] { return logHas("'nada' is not a valid ISO 8601 date"); })) << log();
}

TEST_F(ServiceITest, DatabaseVersionOutOfRangeKeepsTheBrokerAway) {
  PgServer::shared().execSql(fDb, "insert into versao (id, descricao) values (11, 'future')");
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitFor([&] { return logHas("A versão esperada não é a mesma do banco de dados"); }))
      << log();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(logHas("(MQTT) Conectando...")) << log();
  EXPECT_EQ(fBroker.logText().find("New client connected"), std::string::npos);
  EXPECT_TRUE(service.running());
}

TEST_F(ServiceITest, MissingConfigurationAndUnreachableDatabaseAreLogged) {
  std::filesystem::remove(fHome.path() / "Config" / "conf.json");
  {
    ServiceProcess service(fHome.path());
    ASSERT_TRUE(waitFor([&] {
      return logHas(
          "uMekRequisicoes: [PreStartService] Nenhum arquivo de configuração encontrado. Gere um "
          "pelo TorniqRC.");
    })) << log();
    EXPECT_EQ(service.stop(SIGTERM, 3s), 0);
  }
  writeConfig(fBroker.port(), dorv::test::freeLoopbackPort(), "x");
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitFor([&] { return countInLog("uMekRequisicoes: [PreStartService] ") == 2; }, 15s))
      << log();
  EXPECT_TRUE(service.running());
  // A failed start leaves nothing to stop: the process still ends cleanly.
  EXPECT_EQ(service.stop(SIGTERM, 3s), 0);
  EXPECT_FALSE(logHas("Parando serviço..."));
}

// A database still booting when the service starts: the whole start is tried again every
// 5 s, each failure logged, until the database answers; then the service serves.
TEST_F(ServiceITest, ADatabaseDownAtStartIsRetriedUntilItAnswers) {
  PgServer::shared().stop();
  struct Restart {
    ~Restart() { PgServer::shared().start(); }
  } restartAnyway;
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitFor([&] { return countInLog("uMekRequisicoes: [PreStartService] ") >= 2; }, 15s))
      << log();
  EXPECT_TRUE(subscribedFilters(fBroker).empty());
  PgServer::shared().start();
  TestMqttClient app(fBroker.port());
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  EXPECT_TRUE(answersIsAlive(app, 15s)) << log();
  EXPECT_EQ(service.stop(SIGTERM, 3s), 0);
}

// SIGUSR2 is the service's own way to end its signal thread once its loop has ended: one sent
// from outside while it runs changes nothing, and SIGTERM still stops it.
TEST_F(ServiceITest, AStraySigusr2NeitherStopsItNorKeepsSigtermFromStoppingIt) {
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  ASSERT_EQ(::kill(service.pid(), SIGUSR2), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(service.running());
  EXPECT_EQ(service.stop(SIGTERM, 5s), 0) << service.stderrText();
}

TEST_F(ServiceITest, SigtermWhileConnectedStopsWithinTwoSeconds) {
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  TestMqttClient watcher(fBroker.port());
  watcher.subscribe("/IoT/SRV/REQUISICOES");
  EXPECT_EQ(service.stop(SIGTERM, 2s), 0) << service.stderrText();
  // Before any sender has written, the start line goes to the executable's own file.
  const std::string startLog =
      readFile(dorv::test::todayLogFile(fHome.path() / "Log", "dorv-requisicoes"));
  EXPECT_NE((startLog + log()).find("Iniciando serviço..."), std::string::npos);
  EXPECT_TRUE(logHas("Parando serviço..."));
  // The log also went to standard error for the journal.
  EXPECT_NE(service.stderrText().find("Parando serviço..."), std::string::npos);
  // A stop is a clean disconnect: the broker reads the DISCONNECT and drops the last will.
  EXPECT_TRUE(waitFor([&] {
    return fBroker.logText().find("Received DISCONNECT from dorv") != std::string::npos;
  })) << fBroker.logText();
  EXPECT_TRUE(watcher.waitTopic("/IoT/SRV/REQUISICOES", 1, 500ms).empty()) << fBroker.logText();
}

// How the service finds stderr at start, and whether its copies of the log lines should then
// carry the journal's priorities.
enum class JournalStream { Unset, NamesStderr, NamesAnotherFile };
struct JournalCase {
  const char* name;
  JournalStream stream;
  bool prefixed;
};

class ServiceJournalITest : public ServiceITest, public ::testing::WithParamInterface<JournalCase> {
 protected:
  // Every line of the daily files, without the CR LF.
  std::vector<std::string> dailyFileLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(fHome.path() / "Log")) {
      std::istringstream in(readFile(entry.path()));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }
    return lines;
  }
};

// Each line of a daily file reaches stderr exactly once, as "<stamp>  [<sender>] <message>" (or
// without a sender for the colour form), and under the journal with its priority in front; the
// files keep their own form.
TEST_P(ServiceJournalITest, StderrCopiesEachLogLineOnceWithItsPriorityOnlyUnderTheJournal) {
  const auto stderrFile = fHome.path() / "stderr.txt";
  writeFile(stderrFile, "");  // the service appends to it, so it keeps this inode
  struct stat st {};
  ASSERT_EQ(::stat(stderrFile.c_str(), &st), 0);
  if (GetParam().stream == JournalStream::NamesStderr)
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
           1);
  if (GetParam().stream == JournalStream::NamesAnotherFile)
    setenv("JOURNAL_STREAM",
           (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)).c_str(), 1);
  ServiceProcess service(fHome.path());
  unsetenv("JOURNAL_STREAM");
  ASSERT_TRUE(waitServing()) << log();
  TestMqttClient app(fBroker.port());
  app.publish("/IoT/SN001/GETRESUMO", "app/r|99|nada|2024-09-05T10:00:00");
  ASSERT_TRUE(waitFor([&] { return logHas("'nada' is not a valid ISO 8601 date"); })) << log();
  ASSERT_EQ(service.stop(SIGTERM, 5s), 0) << service.stderrText();

  const std::string stderrText = service.stderrText();
  std::vector<std::string> copies;
  std::istringstream in(stderrText);
  for (std::string line; std::getline(in, line);) copies.push_back(line);
  const std::vector<std::string> fileLines = dailyFileLines();
  // The files keep their form: a stamp, two spaces and the message, no priority.
  static const std::regex kFileLine(R"(\d\d/\d\d \d\d:\d\d:\d\d  [^<].*)");
  for (const auto& line : fileLines) EXPECT_TRUE(std::regex_match(line, kFileLine)) << line;

  // Strips the priority from each copy, checking that there is one exactly when expected.
  std::map<std::string, std::string> priorityOf;
  static const std::regex kPrefixed(R"(<([346])>(.*))");
  for (auto& copy : copies) {
    std::smatch m;
    const bool prefixed = std::regex_match(copy, m, kPrefixed);
    EXPECT_EQ(prefixed, GetParam().prefixed) << copy;
    if (!prefixed) continue;
    const std::string rest = m[2];
    priorityOf[rest] = m[1];
    copy = rest;
  }
  // One copy per file line, none left over.
  ASSERT_EQ(copies.size(), fileLines.size()) << stderrText;
  for (const auto& line : fileLines) {
    const std::string stamp = line.substr(0, 16);
    const std::string message = line.substr(16);
    const auto found = std::find_if(copies.begin(), copies.end(), [&](const std::string& c) {
      return c.size() >= line.size() && c.compare(0, 16, stamp) == 0 &&
             c.compare(c.size() - message.size(), message.size(), message) == 0;
    });
    ASSERT_NE(found, copies.end()) << "no copy of " << line << " in\n" << stderrText;
    copies.erase(found);
  }
  if (!GetParam().prefixed) return;
  // The levels the journal shows: the danger flag an error, red a warning, the rest information.
  const auto priorityOfMessage = [&](const std::string& pText) {
    for (const auto& [copy, priority] : priorityOf)
      if (copy.find(pText) != std::string::npos) return priority;
    return std::string("none");
  };
  EXPECT_EQ(priorityOfMessage("[TMekRequisicoes] (MQTT) Conectado."), "6") << stderrText;
  EXPECT_EQ(priorityOfMessage("Iniciando serviço..."), "6") << stderrText;
  EXPECT_EQ(priorityOfMessage("'nada' is not a valid ISO 8601 date"), "3") << stderrText;
  EXPECT_EQ(priorityOfMessage("Parando serviço..."), "4") << stderrText;
}

INSTANTIATE_TEST_SUITE_P(
    Journal, ServiceJournalITest,
    ::testing::Values(JournalCase{"Unset", JournalStream::Unset, false},
                      JournalCase{"NamesStderr", JournalStream::NamesStderr, true},
                      JournalCase{"NamesAnotherFile", JournalStream::NamesAnotherFile, false}),
    [](const ::testing::TestParamInfo<JournalCase>& pInfo) { return pInfo.param.name; });

TEST_F(ServiceITest, AKilledServiceLeavesItsLastWill) {
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  TestMqttClient app(fBroker.port());
  app.subscribe("/IoT/SRV/REQUISICOES");
  EXPECT_EQ(service.stop(SIGKILL, 5s), 128 + SIGKILL);
  // The broker publishes the will once it finds the connection dead: at once when it
  // reads the end of the killed process's socket.
  const auto will = app.waitTopic("/IoT/SRV/REQUISICOES", 1, 15s);
  ASSERT_EQ(will.size(), 1u) << fBroker.logText();
  EXPECT_EQ(will[0].payload, "");
}

TEST_F(ServiceITest, TellsSystemdWhenReadyAndWhenStopping) {
  NotifySocket notify(fHome.path() / "notify");
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  ServiceProcess service(fHome.path());
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(notify.waitLine("READY=1", 15s)) << notify.received() << log();
  // Ready once the start has run: its first line is written.
  const std::string startLog =
      readFile(dorv::test::todayLogFile(fHome.path() / "Log", "dorv-requisicoes")) + log();
  EXPECT_NE(startLog.find("Iniciando serviço..."), std::string::npos) << startLog;
  EXPECT_FALSE(notify.hasLine("STOPPING=1")) << notify.received();
  ASSERT_TRUE(waitServing()) << log();
  EXPECT_EQ(service.stop(SIGTERM, 5s), 0) << service.stderrText();
  EXPECT_TRUE(notify.waitLine("STOPPING=1", 5s)) << notify.received();
}

TEST_F(ServiceITest, ARequestThatFailsIsLoggedWithItsTopicAndPayload) {
  ServiceProcess service(fHome.path());
  ASSERT_TRUE(waitServing()) << log();
  TestMqttClient app(fBroker.port());
  app.subscribe("app/#");
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  const std::string payload = "app/r1|99|amanhã|2024-09-05T10:00:00";
  app.publish("/IoT/SN0001/GETRESUMO", payload);
  const std::string expected =
      "[MqttClientPublishReceived] 'amanhã' is not a valid ISO 8601 date"
      "Topico: /IoT/SN0001/GETRESUMO"
      "Payload: " +
      payload;
  ASSERT_TRUE(waitFor([&] { return logHasMessage(expected); })) << log();
  // The request got no answer; the liveness answer that follows it shows the service went on.
  ASSERT_TRUE(answersIsAlive(app, 5s)) << log();
  EXPECT_TRUE(app.waitTopic("app/r1", 1, 0ms).empty());
}

TEST(ServiceCommandLine, InstallAndUninstallThroughTheExecutable) {
  TempDir dir("dorv-install");
  const auto calls = dir.path() / "calls";
  const auto systemctl = dir.path() / "systemctl";
  writeFile(systemctl, "#!/bin/sh\necho \"$@\" >> " + calls.string() + "\n");
  ::chmod(systemctl.c_str(), 0755);
  setenv("DORV_SYSTEMD_UNIT_DIR", dir.path().c_str(), 1);
  setenv("DORV_SYSTEMCTL", systemctl.c_str(), 1);
  setenv("DORV_REQUISICOES_HOME", (dir.path() / "home").c_str(), 1);
  std::string out;
  EXPECT_EQ(dorv::test::runCommand({DORV_EXECUTABLE, "/install"}, &out), 0) << out;
  const std::string unit = readFile(dir.path() / "DorvRequisicoesSvc.service");
  EXPECT_NE(unit.find("ExecStart=\"" + std::filesystem::canonical(DORV_EXECUTABLE).string() + "\""),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("DORV_REQUISICOES_HOME=" + (dir.path() / "home").string()),
            std::string::npos);
  EXPECT_EQ(dorv::test::runCommand({DORV_EXECUTABLE, "/UNINSTALL"}, &out), 0) << out;
  EXPECT_EQ(readFile(calls),
            "daemon-reload\nenable DorvRequisicoesSvc.service\n"
            "disable --now DorvRequisicoesSvc.service\ndaemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "DorvRequisicoesSvc.service"));
  // Uninstalling again is an error with a clear message.
  EXPECT_NE(dorv::test::runCommand({DORV_EXECUTABLE, "/uninstall"}, &out), 0);
  EXPECT_NE(out.find("not installed"), std::string::npos) << out;
  unsetenv("DORV_SYSTEMD_UNIT_DIR");
  unsetenv("DORV_SYSTEMCTL");
}

TEST(ServiceCommandLine, ControlPanelSwitchAndHelp) {
  std::string out;
  // "cfg" in any position and letter case selects the control panel, ahead of /install: a bad
  // --port is then refused before anything is served or installed.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"x", "CfG", "--port", "http"},
        {"/install", "cfg", "--port=99999"}}) {
    std::vector<std::string> argv{DORV_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(dorv::test::runCommand(argv, &out), 2) << out;
    EXPECT_NE(out.find("--port"), std::string::npos) << out;
  }
  EXPECT_EQ(dorv::test::runCommand({DORV_EXECUTABLE, "--help"}, &out), 0);
  EXPECT_NE(out.find("/install"), std::string::npos);
  EXPECT_EQ(dorv::test::runCommand({DORV_EXECUTABLE, "--version"}, &out), 0);
  EXPECT_NE(out.find("2.4.1"), std::string::npos);
}

}  // namespace
