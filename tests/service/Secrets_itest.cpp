// Passwords and access keys never show: not in a log line, not on the command line, not on stderr,
// whatever fails.
#include <gtest/gtest.h>

#include <fstream>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ServiceProcess.h"
#include "TestEnv.h"

using namespace std::chrono_literals;
using dorv::test::MosquittoServer;
using dorv::test::PgServer;
using dorv::test::readFile;
using dorv::test::ServiceProcess;
using dorv::test::TempDir;
using dorv::test::waitFor;
using dorv::test::writeFile;

namespace {

// Each is a distinct marker searched for in every output; their values carry no meaning beyond
// being recognisable.
const char* const kDbPassword = "Db-Pass-7f3a91";
const char* const kMqttPassword = "Mq-Pass-9c1e22";
const char* const kApiKey1 = "ApiKey1-5b7d03";
const char* const kApiKey2 = "ApiKey2-e48a6c";

// Everything under pDir (log files, stderr), as one text.
std::string allFiles(const std::filesystem::path& pDir) {
  // conf.json is skipped because it legitimately holds the secrets; every other file, logs and
  // stderr alike, must not.
  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(pDir))
    if (entry.is_regular_file() && entry.path().filename() != "conf.json")
      text += readFile(entry.path());
  return text;
}

std::string commandLine(pid_t pPid) {
  // /proc separates arguments with NUL bytes, which are turned into spaces so one text search
  // covers them all.
  std::string text = readFile("/proc/" + std::to_string(pPid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    fDb = PgServer::shared().createDatabase(true);
    setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
  }
  void TearDown() override {
    unsetenv("DORV_RAWDATA_RESTART_CMD");
    PgServer::shared().dropDatabase(fDb);
  }
  // The MQTT password is always the secret and the API keys are always set, so every run has all
  // four secrets loaded.
  void writeConfig(int pBrokerPort, const std::string& pMqttUser, const std::string& pDbPassword) {
    dorv::test::ServiceConfig config(pBrokerPort, fDb);
    config.mqttUser = pMqttUser;
    config.mqttPassword = kMqttPassword;
    config.dbPassword = pDbPassword;
    config.api = {{"server", "https://127.0.0.1"},
                  {"port", dorv::test::freeLoopbackPort()},
                  {"key1", kApiKey1},
                  {"key2", kApiKey2}};
    dorv::test::writeServiceConfig(fHome.path(), config);
  }
  void expectNoSecretIn(const std::string& pWhere, const std::string& pText) {
    // Each secret found is reported on its own along with where it showed.
    for (const char* secret : {kDbPassword, kMqttPassword, kApiKey1, kApiKey2})
      EXPECT_EQ(pText.find(secret), std::string::npos) << secret << " shows in " << pWhere;
  }
  std::string log() const {
    return readFile(dorv::test::todayLogFile(fHome.path() / "Log", "TMekRequisicoes"));
  }

  MosquittoServer fBroker;
  TempDir fHome{"dorv-secrets"};
  std::string fDb;
};

TEST_F(Secrets, AWrongDatabasePasswordIsLoggedWithoutThePassword) {
  // The database refuses this password, so the service has to log a failure that involves it.
  writeConfig(fBroker.port(), "", kDbPassword);
  ServiceProcess service(fHome.path());
  // The checks are made only after this marker appears in the log, so the failure has been
  // written.
  ASSERT_TRUE(waitFor([&] { return log().find("[PreStartService]") != std::string::npos; }, 15s))
      << log();
  expectNoSecretIn("the command line", commandLine(service.pid()));
  expectNoSecretIn("the log and stderr", allFiles(fHome.path()));
}

TEST_F(Secrets, ARefusedBrokerLoginIsLoggedWithoutThePassword) {
  // The broker user is right but the password written by writeConfig is not; the database password
  // is the correct one, so only the broker login fails.
  writeConfig(fBroker.authPort(), fBroker.authUser(), PgServer::shared().password());
  ServiceProcess service(fHome.path());
  // The broker refuses the password; the service says so and retries.
  ASSERT_TRUE(waitFor([&] { return log().find("(MQTT)") != std::string::npos; }, 15s)) << log();
  // The broker's own log confirms the refusal really happened, not just an attempt.
  ASSERT_TRUE(
      waitFor([&] { return fBroker.logText().find("not authorised") != std::string::npos; }, 15s))
      << fBroker.logText();
  // Leaves time for whatever the service writes after the refusal to reach the files before they
  // are read.
  std::this_thread::sleep_for(500ms);
  expectNoSecretIn("the command line", commandLine(service.pid()));
  expectNoSecretIn("the log and stderr", allFiles(fHome.path()));
}

}  // namespace
