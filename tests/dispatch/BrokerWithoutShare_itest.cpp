// A broker that does not give the service shared subscriptions: RabbitMQ's MQTT plugin (3.x)
// grants "$share/..." filters but delivers nothing through them; mosquitto 2 with the dynamic
// security plugin refuses them with 0x80 in the SUBACK; mosquitto with an acl_file that denies the
// probe's topic grants everything and delivers nothing on it. The service in shared mode says so
// once, serves nothing, counts its unit as down, tries again with back-off, and serves once the
// broker lets it, on the same connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "RabbitMqServer.h"
#include "ServiceProbes.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "dispatch/uRequestUnit.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::httpGet;
using test::seriesValue;

using test::MosquittoServer;
using test::PgServer;
using test::RabbitMqServer;
using test::ServiceProcess;
using test::TestMqttClient;
using test::waitFor;

const std::string kGroup = "dorv-requisicoes";
const std::string kIsAlive = "/IoT/REQUISICOES/ISALIVE";
const std::string kResponse = "/IoT/REQUISICOES/RESPONSE";
const std::string kRefused = "uMekRequisicoes: o broker recusou ";
const std::string kRefusedTail =
    " (SUBACK 0x80, ou sem entrega): sem assinaturas compartilhadas ($share) esta unidade não "
    "atende; nova tentativa em ";
const std::string kAccepted = "uMekRequisicoes: o broker aceitou as assinaturas";
// The request unit's line; the leader's connection says "[conexão do líder] (MQTT) Conectado.".
const std::string kConnected = "  (MQTT) Conectado.";
const std::string kLeaderConnected = "[conexão do líder] (MQTT) Conectado.";
constexpr auto kFirstRetry = TRequestUnit::kRefusedRetryFirst;
constexpr auto kProbeTimeout = TRequestUnit::kProbeTimeout;

// The filters the refusal line names (between "recusou " and " (SUBACK"), or none without it.
std::vector<std::string> refusedFilters(const std::string& pLog) {
  const size_t start = pLog.find(kRefused);
  if (start == std::string::npos) return {};
  const size_t from = start + kRefused.size();
  const size_t end = pLog.find(" (SUBACK 0x80", from);
  std::vector<std::string> filters;
  const std::string list = pLog.substr(from, end - from);
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = list.find(", ", at);
    filters.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  return filters;
}

// The service executable on a broker, with its metrics page, in a home of its own.
class Service {
 public:
  Service(const std::string& pDb, int pBrokerPort, std::optional<std::string> pShareGroup,
          std::string pUser = "", std::string pPassword = "") {
    test::ServiceConfig config(pBrokerPort, pDb);
    config.shareGroup = std::move(pShareGroup);
    config.mqttUser = std::move(pUser);
    config.mqttPassword = std::move(pPassword);
    config.metrics = {{"port", fMetricsPort}};
    test::writeServiceConfig(fHome.path(), config);
    fProcess = std::make_unique<ServiceProcess>(fHome.path());
  }

  std::string log() const {
    const auto file = test::todayLogFile(fHome.path() / "Log", "TMekRequisicoes");
    return test::readFile(file);
  }
  size_t count(const std::string& pText) const { return test::countOf(log(), pText); }
  bool waitLog(const std::string& pText, std::chrono::milliseconds pTimeout) const {
    return waitFor([&] { return count(pText) > 0; }, pTimeout, 20ms);
  }
  std::optional<double> unitsUp() const {
    return seriesValue(httpGet(fMetricsPort, "/metrics").value_or(""), "dorv_request_units_up");
  }
  bool waitUnitsUp(double pValue, std::chrono::milliseconds pTimeout) const {
    return waitFor([&] { return unitsUp() == pValue; }, pTimeout, 50ms);
  }

 private:
  test::TempDir fHome{"dorv-noshare"};
  int fMetricsPort = test::freeLoopbackPort();
  std::unique_ptr<ServiceProcess> fProcess;
};

// An application asking whether the service is alive.
class App {
 public:
  explicit App(int pPort) : fClient(pPort) { fClient.subscribe(kResponse); }
  // Asks every 300 ms until answered or pWithin passes.
  bool answered(std::chrono::milliseconds pWithin) {
    return waitFor(
        [&] {
          fClient.clear();
          fClient.publish(kIsAlive, "ping");
          return !fClient.waitTopic(kResponse, 1, 300ms).empty();
        },
        pWithin, 0ms);
  }
  // Asks every 300 ms for all of pFor: true when no answer came.
  bool unanswered(std::chrono::milliseconds pFor) {
    const auto end = std::chrono::steady_clock::now() + pFor;
    while (std::chrono::steady_clock::now() < end)
      if (answered(300ms)) return false;
    return true;
  }

 private:
  TestMqttClient fClient;
};

class BrokerWithoutShare : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
    fDb = PgServer::shared().createDatabase(true);
  }
  void TearDown() override {
    unsetenv("DORV_RAWDATA_RESTART_CMD");
    PgServer::shared().dropDatabase(fDb);
  }

  std::string fDb;
};

// One node for the suite: it takes 10 to 30 s to boot.
class RabbitMq : public BrokerWithoutShare {
 protected:
  static void SetUpTestSuite() { sBroker = std::make_unique<RabbitMqServer>(); }
  static void TearDownTestSuite() { sBroker.reset(); }
  static inline std::unique_ptr<RabbitMqServer> sBroker;
};

TEST_F(RabbitMq, GrantsASharedFilterButDeliversNothingThroughIt) {
  TestMqttClient shared(sBroker->mqttPort());
  EXPECT_EQ(shared.subscribe("$share/g//IoT/REQUISICOES/PROBE/x"), 0);
  TestMqttClient plain(sBroker->mqttPort());
  EXPECT_EQ(plain.subscribe("/IoT/REQUISICOES/PROBE/x"), 0);
  TestMqttClient publisher(sBroker->mqttPort());
  publisher.publish("/IoT/REQUISICOES/PROBE/x", "probe");
  ASSERT_EQ(plain.waitTopic("/IoT/REQUISICOES/PROBE/x").size(), 1u) << sBroker->logText();
  EXPECT_TRUE(shared.waitMessages(1, 1s).empty());
}

TEST_F(RabbitMq, WithoutAShareGroupTheServiceAnswers) {
  Service service(fDb, sBroker->mqttPort(), std::nullopt);
  App app(sBroker->mqttPort());
  ASSERT_TRUE(app.answered(30s)) << service.log();
  EXPECT_TRUE(service.waitUnitsUp(1, 5s)) << service.unitsUp().value_or(-1);
  EXPECT_EQ(service.count(kRefused), 0u) << service.log();
}

TEST_F(RabbitMq, WithAShareGroupTheServiceSaysOnceThatItCannotServe) {
  Service service(fDb, sBroker->mqttPort(), kGroup);
  App app(sBroker->mqttPort());
  ASSERT_TRUE(service.waitLog(kConnected, 30s)) << service.log();
  // Every filter is granted; only the probe, which never comes back, tells.
  ASSERT_TRUE(service.waitLog(kRefused, kProbeTimeout + 10s)) << service.log();
  const std::string log = service.log();
  EXPECT_NE(log.find(kRefused + "a entrega pela assinatura compartilhada $share/" + kGroup +
                     "//IoT/REQUISICOES/PROBE/"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(kRefusedTail + "5 s"), std::string::npos) << log;
  // The process leads too: its led connection, no request unit, is up by now.
  ASSERT_TRUE(service.waitLog(kLeaderConnected, 10s)) << service.log();
  EXPECT_TRUE(service.waitUnitsUp(0, 3s)) << service.unitsUp().value_or(-1);
  // Across the first retry and its probe: still nothing served, and nothing more said.
  EXPECT_TRUE(app.unanswered(kFirstRetry + kProbeTimeout + 3s)) << service.log();
  EXPECT_EQ(service.count(kRefused), 1u) << service.log();
  EXPECT_EQ(service.count(kConnected), 1u) << service.log();
}

// mosquitto 2 whose dynamic security plugin lets the service's user subscribe to filters of
// topics that start with "/" only: every "$share/..." filter gets 0x80.
class MosquittoRefusingShare : public BrokerWithoutShare {
 protected:
  static MosquittoServer::Options options() {
    MosquittoServer::Options options;
    options.dynamicSecurity = true;
    return options;
  }
  void SetUp() override {
    BrokerWithoutShare::SetUp();
    fBroker.dynsec({{"command", "createRole"}, {"rolename", "plain"}});
    fBroker.dynsec({{"command", "addRoleACL"},
                    {"rolename", "plain"},
                    {"acltype", "subscribePattern"},
                    {"topic", "/#"},
                    {"allow", true}});
    fBroker.dynsec(
        {{"command", "addClientRole"}, {"username", fBroker.authUser()}, {"rolename", "plain"}});
    defaultSubscribe(false);
  }
  // The default answer to a subscription no role names. Unlike a change of a role, it does not
  // end the connections of the clients it applies to.
  void defaultSubscribe(bool pAllow) {
    fBroker.dynsec({{"command", "setDefaultACLAccess"},
                    {"acls", {{{"acltype", "subscribe"}, {"allow", pAllow}}}}});
  }
  size_t sharedIsAliveSubscriptions() const {
    return test::countOf(fBroker.logText(), "\t$share/" + kGroup + "/" + kIsAlive + " (QoS 0)\n");
  }

  MosquittoServer fBroker{options()};
};

TEST_F(MosquittoRefusingShare, TheUnitIsOutUntilTheBrokerGrantsTheSharedFilters) {
  Service service(fDb, fBroker.dynsecPort(), kGroup, fBroker.authUser(), fBroker.authPassword());
  App app(fBroker.port());
  ASSERT_TRUE(service.waitLog(kRefused, 30s)) << service.log() << fBroker.logText();
  // The line names the refused filters, the chain's shared ones, and none it was granted.
  const auto refused = refusedFilters(service.log());
  ASSERT_FALSE(refused.empty());
  for (const auto& filter : refused)
    EXPECT_EQ(filter.rfind("$share/" + kGroup + "/", 0), 0u) << filter << "\n" << service.log();
  EXPECT_NE(service.log().find(kRefusedTail + "5 s"), std::string::npos) << service.log();
  // What was granted is left, so that the broker hands nothing to a unit that does not serve.
  EXPECT_TRUE(waitFor(
      [&] { return fBroker.logText().find("Received UNSUBSCRIBE from") != std::string::npos; }, 5s))
      << fBroker.logText();
  EXPECT_TRUE(app.unanswered(2s)) << service.log();

  // The first retry is refused too, and says nothing more.
  const size_t subscribed = sharedIsAliveSubscriptions();
  ASSERT_TRUE(waitFor([&] { return sharedIsAliveSubscriptions() > subscribed; }, kFirstRetry + 5s))
      << fBroker.logText();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(service.count(kRefused), 1u) << service.log();
  // The process leads too: its led connection, no request unit, is up by now.
  ASSERT_TRUE(service.waitLog(kLeaderConnected, 10s)) << service.log();
  EXPECT_TRUE(service.waitUnitsUp(0, 3s)) << service.unitsUp().value_or(-1);

  // Allowed now: the next retry (twice the first back-off later) is granted, the probe comes
  // back, and the unit serves, on the connection it had.
  defaultSubscribe(true);
  EXPECT_TRUE(app.answered(2 * kFirstRetry + 10s)) << service.log();
  EXPECT_EQ(service.count(kAccepted), 1u) << service.log();
  EXPECT_TRUE(service.waitUnitsUp(1, 3s)) << service.unitsUp().value_or(-1);
  std::this_thread::sleep_for(kProbeTimeout + 1s);
  EXPECT_TRUE(app.answered(2s)) << service.log();
  EXPECT_EQ(service.count(kRefused), 1u) << service.log();
  EXPECT_EQ(service.count(kConnected), 1u) << service.log();
}

// mosquitto with an acl_file that keeps the probe's topic from the service's user: every
// subscription is granted (an acl_file does not apply to subscriptions), the probe never arrives.
class MosquittoWithholdingTheProbe : public BrokerWithoutShare {
 protected:
  static constexpr const char* kDenyProbe =
      "user dorv\ntopic deny /IoT/REQUISICOES/PROBE/#\ntopic readwrite #\n";
  static constexpr const char* kAllowAll = "user dorv\ntopic readwrite #\n";
  static MosquittoServer::Options options() {
    MosquittoServer::Options options;
    options.aclFile = kDenyProbe;
    return options;
  }

  MosquittoServer fBroker{options()};
};

TEST_F(MosquittoWithholdingTheProbe, TheUnitIsOutUntilTheBrokerReloadsAMilderAcl) {
  Service service(fDb, fBroker.aclPort(), kGroup, fBroker.authUser(), fBroker.authPassword());
  App app(fBroker.port());
  ASSERT_TRUE(service.waitLog(kRefused, kProbeTimeout + 30s)) << service.log();
  EXPECT_NE(service.log().find(kRefused + "a entrega pela assinatura compartilhada $share/" +
                               kGroup + "//IoT/REQUISICOES/PROBE/"),
            std::string::npos)
      << service.log();
  EXPECT_TRUE(app.unanswered(2s)) << service.log();
  ASSERT_TRUE(service.waitLog(kLeaderConnected, 10s)) << service.log();
  EXPECT_TRUE(service.waitUnitsUp(0, 3s)) << service.unitsUp().value_or(-1);
  // Across the first retry and its probe, nothing more said.
  std::this_thread::sleep_for(kFirstRetry + kProbeTimeout + 2s);
  EXPECT_EQ(service.count(kRefused), 1u) << service.log();

  fBroker.setAclFile(kAllowAll);
  fBroker.reload();
  // Within the back-off, which is 20 s at most by now.
  EXPECT_TRUE(app.answered(4 * kFirstRetry + kProbeTimeout + 5s)) << service.log();
  // Still serving once its probe has had time to come back or not.
  std::this_thread::sleep_for(kProbeTimeout + 1s);
  EXPECT_TRUE(app.answered(2s)) << service.log();
  EXPECT_TRUE(service.waitUnitsUp(1, 3s)) << service.unitsUp().value_or(-1);
  EXPECT_EQ(service.count(kRefused), 1u) << service.log();
  EXPECT_EQ(service.count(kConnected), 1u) << service.log();
}

}  // namespace
}  // namespace dorv
