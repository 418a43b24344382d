/*
 * Integration tests that run a TBasePacoteMqtt subclass on a MainLoop served by its own thread,
 * against a local Mosquitto broker or a loopback port where nothing listens. The fixture points
 * DORV_REQUISICOES_HOME at a temporary directory. It points DORV_RAWDATA_RESTART_CMD at a shell
 * script that appends one line per run, so companion restarts can be counted. Start and stop go
 * through onLoop, as the host would post them. Outcomes are checked by counting lines in the
 * package's log file and by the posStarts and state-change counters.
 */
#include "package/uBasePacoteMqtt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "MosquittoServer.h"
#include "TestEnv.h"
#include "base/uHomeDir.h"
#include "log/uRegisterLog.h"
#include "loop/uMainLoop.h"
#include "text/uDateTime.h"

using namespace std::chrono_literals;
using dorv::MainLoop;
using dorv::MainLoopThread;
using dorv::test::MosquittoServer;
using dorv::test::readFile;
using dorv::test::TempDir;
using dorv::test::waitFor;

namespace {

// Passed to the base as its first constructor argument; the stop test sleeps 4 × 300 = 1200 ms,
// room for four attempts, to show that none follows.
constexpr int kRetryMs = 300;

// A package on a chosen broker listener that counts what the base drives.
class TTestPacote : public dorv::TBasePacoteMqtt {
 public:
  TTestPacote(MainLoop& pLoop, int pPort) : TBasePacoteMqtt(kRetryMs, pLoop), fPort(pPort) {}
  // Runs before each start, so a port or credentials changed between a stop and the next start
  // take effect on that start.
  void PreStartService(bool& continuar) override {
    MqttClient().BrokerHostName = "127.0.0.1";
    MqttClient().BrokerPort = fPort;
    MqttClient().Credentials = {fUser, fPassword};
    continuar = true;
  }
  // Incremented on the loop thread and read by waitFor on the test thread, hence the atomic
  // counter.
  void PosStartService() override { ++posStarts; }
  void setPort(int pPort) { fPort = pPort; }
  void setCredentials(std::string pUser, std::string pPassword) {
    fUser = std::move(pUser);
    fPassword = std::move(pPassword);
  }
  std::atomic<int> posStarts{0};

 private:
  int fPort;
  std::string fUser, fPassword;
};

class BasePacoteMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DORV_REQUISICOES_HOME", fHome.path().c_str(), 1);
    setenv("DORV_RAWDATA_RESTART_CMD", fRestart.c_str(), 1);
    // Each run appends its arguments as one line, so restarts() equals the number of runs.
    dorv::test::writeFile(fRestart, "#!/bin/sh\necho \"$@\" >> " + fRestartLog.string() + "\n");
    ::chmod(fRestart.c_str(), 0755);
  }
  void TearDown() override {
    unsetenv("DORV_RAWDATA_RESTART_CMD");
    dorv::TRegisterLog::myFree();
  }

  std::string log() const {
    return readFile(dorv::test::todayLogFile(dorv::LogDir(), "TTestPacote"));
  }
  size_t count(const std::string& pText) const { return dorv::test::countOf(log(), pText); }
  size_t restarts() const {
    const std::string text = readFile(fRestartLog);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Runs an operation on the loop, as the host does.
  void onLoop(const std::function<void()>& pTask) { ASSERT_TRUE(fLoop.postAndWait(pTask)); }

  TempDir fHome{"dorv-pkg"};
  std::filesystem::path fRestart = fHome.path() / "restart-rawdata";
  std::filesystem::path fRestartLog = fHome.path() / "restarts";
  MainLoop fLoop;
  // Declared after fLoop, so it is constructed after the loop and destroyed before it.
  MainLoopThread fLoopThread{fLoop};
};

TEST_F(BasePacoteMqtt, ConnectsLogsTheStatusesAndRunsPosStartService) {
  MosquittoServer broker;
  TTestPacote pkg(fLoop, broker.port());
  int stateChanges = 0;
  pkg.SetOnStateChanged([&](dorv::TBasePacote&) { ++stateChanges; });
  const auto started = std::chrono::steady_clock::now();
  // Called from the test thread, not through onLoop, and must return well under 2.5 s.
  EXPECT_TRUE(pkg.StartServiceWithTimeout());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  ASSERT_TRUE(waitFor([&] { return pkg.posStarts == 1; }));
  EXPECT_TRUE(pkg.Online());
  // One status change for connecting and one for connected.
  EXPECT_EQ(count("[GetStatusMessage] mudança de status:"), 2u);
  EXPECT_EQ(count("  (MQTT) Conectando..."), 1u);
  EXPECT_EQ(count("  (MQTT) Conectado."), 1u);
  onLoop([&] { pkg.StopService(); });
  EXPECT_FALSE(pkg.Online());
  EXPECT_EQ(restarts(), 0u);
  // Connecting and connected each raise the state change; the stop raises none.
  EXPECT_EQ(stateChanges, 2);
}

TEST_F(BasePacoteMqtt, UnreachableBrokerIsRetriedEachIntervalWithACompanionRestart) {
  // Nothing listens on this port, so every attempt fails.
  TTestPacote pkg(fLoop, dorv::test::freeLoopbackPort());
  onLoop([&] { pkg.StartService(); });
  ASSERT_TRUE(waitFor([&] { return count("Servidor indisponível...") >= 3; }, 10s));
  EXPECT_GE(count("(MQTT) Conectando..."), 3u);
  // Each failed attempt also runs the restart command.
  ASSERT_TRUE(waitFor([&] { return restarts() >= 3; }));
  // The restart command succeeds every time: nothing to report.
  EXPECT_EQ(count("Erro executando bat"), 0u);
  // Once stopped, no further attempt is made.
  onLoop([&] { pkg.StopService(); });
  // Snapshot taken after the stop; the count must not grow during the following sleep.
  const size_t attempts = count("(MQTT) Conectando...");
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kRetryMs));
  EXPECT_EQ(count("(MQTT) Conectando..."), attempts);
  EXPECT_EQ(pkg.posStarts, 0);
}

TEST_F(BasePacoteMqtt, RefusedCredentialsAreLoggedInTheirOwnWords) {
  MosquittoServer broker;
  // This listener requires credentials, and "wrong" is refused; either refusal text passes the
  // wait.
  TTestPacote pkg(fLoop, broker.authPort());
  pkg.setCredentials("dorv", "wrong");
  onLoop([&] { pkg.StartService(); });
  ASSERT_TRUE(waitFor([&] {
    return count("(MQTT) Conexão rejeitada: Credenciais inválidas.") +
               count("(MQTT) Conexão rejeitada: Cliente não autorizado.") >=
           1;
  }));
  onLoop([&] { pkg.StopService(); });
  // A refused login runs no companion restart.
  EXPECT_EQ(restarts(), 0u);
  // The right password connects on the next start.
  pkg.setCredentials("dorv", "secret");
  onLoop([&] { pkg.StartService(); });
  ASSERT_TRUE(waitFor([&] { return pkg.posStarts == 1; }));
  onLoop([&] { pkg.StopService(); });
}

TEST_F(BasePacoteMqtt, LostConnectionRestartsTheCompanionAndReconnectsWhenTheBrokerReturns) {
  MosquittoServer broker;
  TTestPacote pkg(fLoop, broker.port());
  onLoop([&] { pkg.StartService(); });
  ASSERT_TRUE(waitFor([&] { return pkg.posStarts == 1; }));
  broker.stop();
  // Dropping the broker logs the loss exactly once and then runs the restart command.
  ASSERT_TRUE(waitFor([&] { return count("(MQTT) Conexão perdida, reniciando...") == 1; }));
  ASSERT_TRUE(waitFor([&] { return restarts() >= 1; }));
  broker.start();
  // The second PosStartService comes from the base reconnecting by itself, with no new
  // StartService call.
  ASSERT_TRUE(waitFor([&] { return pkg.posStarts == 2; }, 15s));
  EXPECT_TRUE(pkg.Online());
  onLoop([&] { pkg.StopService(); });
}

TEST_F(BasePacoteMqtt, StopThenStartConnectsAgain) {
  MosquittoServer broker;
  TTestPacote pkg(fLoop, broker.port());
  for (int round = 1; round <= 3; ++round) {
    onLoop([&] { pkg.StartService(); });
    // Each successful start raises posStarts by one, so after round n it equals n.
    ASSERT_TRUE(waitFor([&] { return pkg.posStarts == round; })) << round;
    onLoop([&] { pkg.StopService(); });
    EXPECT_FALSE(pkg.Online());
  }
  // The stops caused no status handling: no failure lines, no companion restarts.
  EXPECT_EQ(count("Não conectado"), 0u);
  EXPECT_EQ(restarts(), 0u);
}

TEST_F(BasePacoteMqtt, AFailingRestartCommandIsLoggedWithoutSender) {
  // Set after the fixture's SetUp, so it replaces the working script for this test only; TearDown
  // unsets it.
  setenv("DORV_RAWDATA_RESTART_CMD", "/nonexistent/restart-rawdata", 1);
  TTestPacote pkg(fLoop, dorv::test::freeLoopbackPort());
  onLoop([&] { pkg.StartService(); });
  const auto logFile = [&] {
    return readFile(dorv::test::todayLogFile(dorv::LogDir(), "TTestPacote"));
  };
  ASSERT_TRUE(
      waitFor([&] { return logFile().find("Erro executando bat: ") != std::string::npos; }));
  onLoop([&] { pkg.StopService(); });
}

TEST_F(BasePacoteMqtt, ARestartCommandThatFailsIsLoggedWithItsExitStatus) {
  // Overwrites the fixture's script so it runs but exits with status 3.
  dorv::test::writeFile(fRestart, "#!/bin/sh\nexit 3\n");
  TTestPacote pkg(fLoop, dorv::test::freeLoopbackPort());
  onLoop([&] { pkg.StartService(); });
  // Two leading spaces, the script path, the exit status and a CRLF ending.
  const std::string line = "  Erro executando bat: " + fRestart.string() + ": exit status 3\r\n";
  ASSERT_TRUE(waitFor([&] { return count(line) >= 1; })) << log();
  onLoop([&] { pkg.StopService(); });
}

// No fixture: the variable is unset to get the built-in pair of commands, then set to show its
// value split on spaces into one argument vector.
TEST(BasePacoteMqttCommands, DefaultRestartKillsThenStartsTheRawDataService) {
  unsetenv("DORV_RAWDATA_RESTART_CMD");
  using V = std::vector<std::vector<std::string>>;
  EXPECT_EQ(dorv::TBasePacoteMqtt::RawDataRestartCommands(),
            (V{{"systemctl", "kill", "--signal=SIGKILL", "DorvDadosBrutosSvc.service"},
               {"systemctl", "start", "DorvDadosBrutosSvc.service"}}));
  setenv("DORV_RAWDATA_RESTART_CMD", "/usr/local/bin/restart-raw --now", 1);
  EXPECT_EQ(dorv::TBasePacoteMqtt::RawDataRestartCommands(),
            (V{{"/usr/local/bin/restart-raw", "--now"}}));
  // Unset again so later tests get the default.
  unsetenv("DORV_RAWDATA_RESTART_CMD");
}

}  // namespace

// A connect request that raises before any status (here an invalid will topic) is a failed
// attempt like any other: logged, shown as not connected, and retried each interval until
// the cause is gone.
TEST_F(BasePacoteMqtt, AConnectThatRaisesIsRetriedUntilItsCauseIsFixed) {
  MosquittoServer broker;
  TTestPacote pkg(fLoop, broker.port());
  // Incremented on the loop thread and read here, so it must be atomic.
  std::atomic<int> stateChanges{0};  // counted on the loop, read here
  pkg.SetOnStateChanged([&](dorv::TBasePacote&) { ++stateChanges; });
  // A publish topic may not contain the MQTT wildcard '#', so every connect with this will topic
  // fails before the broker replies.
  onLoop([&] { pkg.MqttClient().LastWillTopic = "/IoT/SRV/#"; });
  onLoop([&] { pkg.StartService(); });
  ASSERT_TRUE(waitFor([&] { return count("[ConectarComServico] ") >= 3; }, 10s)) << log();
  EXPECT_GE(count("(MQTT) Não conectado."), 3u);
  EXPECT_GE(stateChanges.load(), 3);
  EXPECT_FALSE(pkg.Online());

  // Changed on the loop while retries go on; the next retry connects with no new StartService.
  onLoop([&] { pkg.MqttClient().LastWillTopic = "/IoT/SRV/REQUISICOES"; });
  ASSERT_TRUE(waitFor([&] { return pkg.posStarts == 1; }, 5s)) << log();
  EXPECT_TRUE(pkg.Online());
  onLoop([&] { pkg.StopService(); });
}
