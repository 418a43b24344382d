// `dorv-requisicoes check` against a throwaway PostgreSQL and mosquitto, with and without the
// service running: its exit status, its lines, and no password in what it prints.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ProcessUtil.h"
#include "ServiceProbes.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "TestMqttClient.h"

using namespace std::chrono_literals;
using dorv::test::CheckRun;
using dorv::test::MosquittoServer;
using dorv::test::PgServer;
using dorv::test::readFile;
using dorv::test::runCheck;
using dorv::test::ServiceProcess;
using dorv::test::TempDir;
using dorv::test::TestMqttClient;
using dorv::test::waitFor;
using dorv::test::writeFile;

namespace {

// Both are wrong on purpose: the broker and database refuse them, and every case checks that
// neither appears in the check's output.
const char* const kDbPassword = "Db-Check-Pass-41c7e9";
const char* const kMqttPassword = "Mq-Check-Pass-0d58b2";

// Splits on newlines; a trailing newline adds no empty line, so empty output yields no lines and a
// case expecting none gets none.
std::vector<std::string> linesOf(const std::string& pText) {
  std::vector<std::string> lines;
  std::istringstream in(pText);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HealthCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fDb = PgServer::shared().createDatabase(true);
    // Unset in TearDown so the variable does not carry over into later tests of the process.
    setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
    dorv::test::writeServiceConfig(fServiceHome.path(), fBroker.port(), fDb);
  }
  void TearDown() override {
    unsetenv("DORV_RAWDATA_RESTART_CMD");
    PgServer::shared().dropDatabase(fDb);
  }

  // The service's own settings, as writeServiceConfig makes them for the plain listener.
  nlohmann::json serviceConf() const {
    // Written into a scratch directory and parsed back, so every case starts from an unaltered
    // copy of the service's settings.
    dorv::test::ServiceConfig config(fBroker.port(), fDb);
    const TempDir scratch("dorv-check-conf");
    dorv::test::writeServiceConfig(scratch.path(), config);
    return nlohmann::json::parse(readFile(scratch.path() / "Config" / "conf.json"));
  }
  void writeCheckConf(const nlohmann::json& pConf) {
    // The check reads its settings from its own home, so a case can alter them without touching
    // the running service's file.
    std::filesystem::create_directories(fCheckHome.path() / "Config");
    writeFile(fCheckHome.path() / "Config" / "conf.json", pConf.dump() + "\n");
  }
  bool serviceAnswers() {
    TestMqttClient app(fBroker.port());
    app.subscribe("/IoT/REQUISICOES/RESPONSE");
    // Each round clears and republishes because the subscription may land after the first ISALIVE;
    // the 0 ms pause is acceptable since waitTopic already waits 300 ms.
    return waitFor(
        [&] {
          app.clear();
          app.publish("/IoT/REQUISICOES/ISALIVE", "x");
          return !app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 300ms).empty();
        },
        20s, 0ms);
  }

  struct Case {
    const char* name;
    std::function<void(nlohmann::json& pConf)> change;  // applied to the service's settings
    std::vector<std::string> args;
    // Exit status: the cases combine 4 for the broker, 8 for a silent service and 16 for the
    // database by addition, as in 4 + 16 = 20.
    int status;
    std::vector<std::string> linePrefixes;  // one per line printed, in order
  };
  void runTable(const std::vector<Case>& pCases) {
    for (const Case& c : pCases) {
      // Names the failing case in the output, since all cases run in one test.
      SCOPED_TRACE(c.name);
      nlohmann::json conf = serviceConf();
      c.change(conf);
      writeCheckConf(conf);
      const CheckRun run = runCheck(fCheckHome.path(), c.args);
      EXPECT_EQ(run.status, c.status) << run.output;
      const auto lines = linesOf(run.output);
      // An ASSERT here returns from runTable only, skipping the remaining cases but not the
      // caller's cleanup.
      ASSERT_EQ(lines.size(), c.linePrefixes.size()) << run.output;
      for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(c.linePrefixes[i], 0), 0u) << lines[i];
      // Checked in every case, including those where the check succeeded.
      for (const char* secret : {kDbPassword, kMqttPassword})
        EXPECT_EQ(run.output.find(secret), std::string::npos) << secret << " in " << run.output;
    }
  }

  MosquittoServer fBroker;
  TempDir fServiceHome{"dorv-check-svc"};
  TempDir fCheckHome{"dorv-check"};
  std::string fDb;
};

// Prefixes only: the port and the reason follow them in the printed line.
const char* const kBroker = "broker unreachable: 127.0.0.1:";
const char* const kSilent =
    "no answer from the service: no ISALIVE|YES on /IoT/REQUISICOES/RESPONSE";
const char* const kDatabase = "database unreachable: 127.0.0.1:";

TEST_F(HealthCheck, WithTheServiceRunningReportsEachPartThatDoesNotAnswer) {
  ServiceProcess service(fServiceHome.path());
  // The check's "no answer" line would appear in every case unless the service already replies to
  // ISALIVE.
  ASSERT_TRUE(serviceAnswers()) << service.stderrText();

  // Nothing is listening on this port, which is what makes the connection refused.
  const int closedPort = dorv::test::freeLoopbackPort();
  // Takes connections into its backlog and never says a word: a hung broker or database.
  int mutePort = 0;
  // listenOnLoopback stores the chosen port in mutePort; with a backlog of 16 connections succeed
  // but nothing is ever read or written.
  const int muteSocket = dorv::test::listenOnLoopback(16, mutePort);
  const std::string ca = fBroker.caFile();
  const int authPort = fBroker.authPort();
  const int tlsPort = fBroker.tlsPort();
  // Both lambdas return references, so each case edits its section of the settings in place.
  auto mqtt = [](nlohmann::json& c) -> nlohmann::json& { return c["mqtt"]; };
  auto db = [](nlohmann::json& c) -> nlohmann::json& { return c["database"]; };

  runTable({
      {"all up", [](nlohmann::json&) {}, {}, 0, {}},
      {"all up, with a user and password",
       [&](nlohmann::json& c) {
         mqtt(c)["port"] = authPort;
         mqtt(c)["username"] = fBroker.authUser();
         mqtt(c)["password"] = fBroker.authPassword();
       },
       {},
       0,
       {}},
      {"all up, over TLS with the CA file",
       [&](nlohmann::json& c) {
         mqtt(c)["port"] = tlsPort;
         mqtt(c)["use_ssl"] = true;
         mqtt(c)["ca_file"] = ca;
       },
       {},
       0,
       {}},
      {"broker port closed",
       [&](nlohmann::json& c) { mqtt(c)["port"] = closedPort; },
       {},
       4,
       {kBroker + std::to_string(closedPort) + ": Connection refused"}},
      {"broker refuses the password",
       [&](nlohmann::json& c) {
         mqtt(c)["port"] = authPort;
         mqtt(c)["username"] = fBroker.authUser();
         mqtt(c)["password"] = kMqttPassword;
       },
       {},
       4,
       {kBroker + std::to_string(authPort) + ": Connection Refused: not authorised"}},
      {"broker certificate not trusted",
       [&](nlohmann::json& c) {
         // TLS without ca_file leaves the broker's certificate unverified; only the prefix up to
         // the port is fixed, since the reason text follows.
         mqtt(c)["port"] = tlsPort;
         mqtt(c)["use_ssl"] = true;
       },
       {},
       4,
       {kBroker + std::to_string(tlsPort) + ": "}},
      {"broker never answers",
       [&](nlohmann::json& c) { mqtt(c)["port"] = mutePort; },
       std::vector<std::string>{"--timeout", "2"},
       4,
       {kBroker + std::to_string(mutePort) + ": no connection within 2 s"}},
      {"database port closed",
       [&](nlohmann::json& c) { db(c)["port"] = closedPort; },
       {},
       16,
       {kDatabase + std::to_string(closedPort) + "/" + fDb + ": "}},
      {"database refuses the password",
       [&](nlohmann::json& c) { db(c)["password"] = kDbPassword; },
       {},
       16,
       {kDatabase}},
      {"database never answers",
       [&](nlohmann::json& c) { db(c)["port"] = mutePort; },
       std::vector<std::string>{"--timeout", "2"},
       16,
       {kDatabase + std::to_string(mutePort) + "/" + fDb + ": no answer within 2 s"}},
      {"broker and database refuse their passwords",
       [&](nlohmann::json& c) {
         mqtt(c)["port"] = authPort;
         mqtt(c)["username"] = fBroker.authUser();
         mqtt(c)["password"] = kMqttPassword;
         db(c)["password"] = kDbPassword;
       },
       {},
       4 + 16,
       {kBroker, kDatabase}},
  });
  ::close(muteSocket);
}

// No ServiceProcess is started here, so the broker stays up but nothing answers ISALIVE.
TEST_F(HealthCheck, WithoutTheServiceReportsNoAnswer) {
  auto db = [](nlohmann::json& c) -> nlohmann::json& { return c["database"]; };
  const int closedPort = dorv::test::freeLoopbackPort();
  // Shortens the wait for an answer that never comes.
  const std::vector<std::string> shortWait{"--timeout", "2"};
  runTable({
      {"broker and database up", [](nlohmann::json&) {}, shortWait, 8, {kSilent}},
      {"database down too",
       [&](nlohmann::json& c) { db(c)["port"] = closedPort; },
       shortWait,
       8 + 16,
       {kSilent, kDatabase}},
  });
}

TEST_F(HealthCheck, WithoutSettingsOrWithABadTimeoutTriesNothing) {
  // With no conf.json yet, status 3 and a single line naming the missing path are expected.
  CheckRun run = runCheck(fCheckHome.path());
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_EQ(run.output, "configuration: " + (fCheckHome.path() / "Config" / "conf.json").string() +
                            " not found\n");

  writeCheckConf(serviceConf());
  // A timeout of 0 is refused with status 1, and the broker's log must show that no client
  // connected, so nothing was tried.
  run = runCheck(fCheckHome.path(), {"--timeout", "0"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(fBroker.logText().find("New client connected"), std::string::npos) << fBroker.logText();
}

}  // namespace
