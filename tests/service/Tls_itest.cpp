// TLS with client certificates: the service executable against a broker that requires a client
// certificate, and against a PostgreSQL that takes TLS logins only, with `check` beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ProcessUtil.h"
#include "ServiceProbes.h"
#include "ServiceProcess.h"
#include "TestCa.h"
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
using dorv::test::TestCa;
using dorv::test::TestMqttClient;
using dorv::test::waitFor;
using dorv::test::writeFile;
using json = nlohmann::json;

namespace {

// Path of the service's JSON settings under a home. editConf parses the file as it stands, so a
// base configuration must be written there first.
std::filesystem::path confFile(const std::filesystem::path& pHome) {
  return pHome / "Config" / "conf.json";
}

// Reads, changes and rewrites the whole file. Callers first write a base configuration, then layer
// their changes on it, so only the keys pChange touches differ from the base.
void editConf(const std::filesystem::path& pHome, const std::function<void(json&)>& pChange) {
  json conf = json::parse(readFile(confFile(pHome)));
  pChange(conf);
  writeFile(confFile(pHome), conf.dump() + "\n");
}

// Reads today's log of the TMekRequisicoes sender in the home's Log folder. The tests read it
// again on each poll, because the running service keeps appending to it.
std::string serviceLog(const std::filesystem::path& pHome) {
  return readFile(dorv::test::todayLogFile(pHome / "Log", "TMekRequisicoes"));
}

// Succeeds once the service replies to a liveness request. Each try clears what the client has
// received, publishes ISALIVE and waits up to 300 ms for a RESPONSE, so a try counts only what
// came after its own clear. Tries repeat until pTimeout runs out. The subscription is made once,
// before the first try.
bool answersIsAlive(int pBrokerPort, std::chrono::milliseconds pTimeout) {
  TestMqttClient app(pBrokerPort);
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  return waitFor(
      [&] {
        app.clear();
        app.publish("/IoT/REQUISICOES/ISALIVE", "x");
        return !app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 300ms).empty();
      },
      pTimeout, 0ms);
}

// ---- client certificates to the broker

class BrokerClientCertificate : public ::testing::Test {
 protected:
  // Two unrelated CAs. The broker of this fixture is built from sClientCa's certificate, so
  // sClient is the accepted identity and sStranger, issued by sOtherCa, is the refused one. The
  // same client key is also written encrypted with a passphrase in two forms, told apart by the
  // last argument; the cases call the one made with true the older form.
  static void SetUpTestSuite() {
    sClientCa = std::make_unique<TestCa>("dorv client CA");
    sOtherCa = std::make_unique<TestCa>("dorv other CA");
    sClient = sClientCa->issue("dorv-service");
    sStranger = sOtherCa->issue("dorv-stranger");
    sEncrypted = sClientCa->encryptedKey(sClient, "Key-Passphrase-77aa", false);
    sEncryptedOld = sClientCa->encryptedKey(sClient, "Key-Passphrase-77aa", true);
  }
  // Only the CAs are released. The issued and encrypted-key paths stay in the static fields.
  static void TearDownTestSuite() {
    sClientCa.reset();
    sOtherCa.reset();
  }
  // Each test gets its own database. The restart command the service may run is set to /bin/true,
  // which does nothing and exits 0.
  void SetUp() override {
    fDb = PgServer::shared().createDatabase(true);
    setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
  }
  // Undoes SetUp in reverse order, so the next test starts without the variable and without this
  // database.
  void TearDown() override {
    unsetenv("DORV_RAWDATA_RESTART_CMD");
    PgServer::shared().dropDatabase(fDb);
  }

  // Settings for the listener that requires a certificate, with these client files.
  void writeConf(const std::filesystem::path& pHome, const std::string& pCert,
                 const std::string& pKey) {
    // The base settings point at the broker's certPort rather than its port. A cert or key given
    // as an empty string is left out of the JSON altogether. That is how the cases build a missing
    // certificate, a certificate without its key and a key without its certificate.
    dorv::test::writeServiceConfig(pHome, fBroker.certPort(), fDb);
    editConf(pHome, [&](json& c) {
      c["mqtt"]["use_ssl"] = true;
      c["mqtt"]["broker_hostname"] = "localhost";
      c["mqtt"]["ca_file"] = fBroker.caFile();
      if (!pCert.empty()) c["mqtt"]["cert_file"] = pCert;
      if (!pKey.empty()) c["mqtt"]["key_file"] = pKey;
    });
  }

  static inline std::unique_ptr<TestCa> sClientCa, sOtherCa;
  static inline TestCa::TIssued sClient, sStranger;
  static inline std::filesystem::path sEncrypted, sEncryptedOld;
  // Built in the member initializer from sClientCa, so it depends on SetUpTestSuite having run
  // before the fixture is constructed, which gtest does. One broker serves every case of a test's
  // loop.
  MosquittoServer fBroker{MosquittoServer::Options{{}, "", false, "", sClientCa->ca().string()}};
  std::string fDb;
};

TEST_F(BrokerClientCertificate, OnlyTheCertificateOfTheTrustedCaIsServed) {
  const struct {
    const char* name;
    std::string cert, key;
    bool served;
  } kCases[] = {
      {"with its certificate", sClient.cert.string(), sClient.key.string(), true},
      {"without a certificate", "", "", false},
      {"with a certificate of another CA", sStranger.cert.string(), sStranger.key.string(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir home("dorv-tls-mq");
    writeConf(home.path(), c.cert, c.key);
    ::chmod(sClient.key.c_str(), 0600);
    ::chmod(sStranger.key.c_str(), 0600);
    // The broker lives through every case of this loop, so its log still holds earlier cases'
    // refusals. Counting before the start lets the refused case wait for two new ones: a first
    // handshake and at least one retry.
    const size_t refusedBefore = dorv::test::countOf(fBroker.logText(), "OpenSSL Error");
    ServiceProcess service(home.path());
    if (c.served) {
      EXPECT_TRUE(answersIsAlive(fBroker.port(), 20s)) << serviceLog(home.path());
    } else {
      // The broker turns the handshake down, and the service says why and tries again.
      EXPECT_TRUE(waitFor(
          [&] {
            return dorv::test::countOf(fBroker.logText(), "OpenSSL Error") >= refusedBefore + 2;
          },
          20s))
          << fBroker.logText();
      // A short check that nothing answers while the handshake is refused.
      EXPECT_FALSE(answersIsAlive(fBroker.port(), 1s));
      // The service's own log must also carry a GetStatusMessage line, its report on the
      // connection it keeps retrying.
      EXPECT_TRUE(waitFor([&] {
        return serviceLog(home.path()).find("[GetStatusMessage] ") != std::string::npos;
      })) << serviceLog(home.path());
    }
    // Both the log file and the process's stderr are searched for PEM header text, so neither may
    // carry key material in any case.
    const std::string log = serviceLog(home.path()) + service.stderrText();
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos) << log;
  }
}

TEST_F(BrokerClientCertificate, AKeyThatCannotBeUsedAsItStandsRefusesTheStart) {
  const struct {
    const char* name;
    std::string cert, key;
    std::string line;
  } kCases[] = {
      {"encrypted key", sClient.cert.string(), sEncrypted.string(),
       "mqtt.key_file \"" + sEncrypted.string() +
           "\": a chave está cifrada e nenhuma senha é pedida; use a chave sem senha"},
      {"encrypted key, older form", sClient.cert.string(), sEncryptedOld.string(),
       "mqtt.key_file \"" + sEncryptedOld.string() +
           "\": a chave está cifrada e nenhuma senha é pedida; use a chave sem senha"},
      {"certificate without its key", sClient.cert.string(), "",
       "mqtt.cert_file sem mqtt.key_file: o certificado do cliente precisa dos dois arquivos"},
      {"key without its certificate", "", sClient.key.string(),
       "mqtt.key_file sem mqtt.cert_file: o certificado do cliente precisa dos dois arquivos"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir home("dorv-tls-mq");
    writeConf(home.path(), c.cert, c.key);
    // Connections the broker had logged before this start. Once the refusal line shows, this count
    // must not have moved, which shows the key was refused before a connection was tried.
    const size_t connectsBefore = dorv::test::countOf(fBroker.logText(), "New connection from");
    ServiceProcess service(home.path());
    // Each refusal is one exact line, tagged with the unit's name and the pre-start step in
    // brackets. For the encrypted keys it names the key's path in quotes before the reason.
    const std::string line = "uMekRequisicoes: [PreStartService] " + c.line;
    EXPECT_TRUE(
        waitFor([&] { return serviceLog(home.path()).find(line) != std::string::npos; }, 15s))
        << serviceLog(home.path());
    // Gives any connection that would follow the refusal line one second to reach the broker's log
    // before the count is compared.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(dorv::test::countOf(fBroker.logText(), "New connection from"), connectsBefore)
        << fBroker.logText();
    EXPECT_EQ(serviceLog(home.path()).find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(BrokerClientCertificate, AKeyOthersMayReadIsWarnedOfAndStillUsed) {
  TempDir home("dorv-tls-mq");
  // The key is copied into the home, so the chmod to 0640 leaves the shared sClient.key of the
  // other tests as it was.
  const std::filesystem::path key = home.path() / "client.key";
  std::filesystem::copy_file(sClient.key, key);
  ::chmod(key.c_str(), 0640);
  writeConf(home.path(), sClient.cert.string(), key.string());
  ServiceProcess service(home.path());
  // The service must still connect and answer with the group-readable key; the warning is a log
  // line, not a refusal.
  EXPECT_TRUE(answersIsAlive(fBroker.port(), 20s)) << serviceLog(home.path());
  const std::string log = serviceLog(home.path());
  EXPECT_NE(log.find("uMekRequisicoes: [PreStartService] AVISO: mqtt.key_file \"" + key.string() +
                     "\" tem o modo 0640: o grupo ou outros podem lê-lo; deixe-o 0600"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(BrokerClientCertificate, CheckShowsItsCertificate) {
  TempDir serviceHome("dorv-tls-mq");
  writeConf(serviceHome.path(), sClient.cert.string(), sClient.key.string());
  ::chmod(sClient.key.c_str(), 0600);
  ServiceProcess service(serviceHome.path());
  // The service must be up first, so each check below runs beside a service that uses the same
  // certificate; ASSERT ends the test if it is not.
  ASSERT_TRUE(answersIsAlive(fBroker.port(), 20s)) << serviceLog(serviceHome.path());

  // Each case pairs settings with check's exit status and the start of its output. A served check
  // gives 0 and no output. A failed handshake gives 4 with the broker's address. A configuration
  // the service's start also refuses gives 3.
  const struct {
    const char* name;
    std::string cert, key;
    int status;
    std::string prefix;
  } kCases[] = {
      {"with its certificate", sClient.cert.string(), sClient.key.string(), 0, ""},
      {"without one", "", "", 4,
       "broker unreachable: localhost:" + std::to_string(fBroker.certPort()) + ": "},
      // Refused as the service's start refuses it: a configuration that cannot work.
      {"encrypted key", sClient.cert.string(), sEncrypted.string(), 3,
       "configuration: mqtt.key_file \"" + sEncrypted.string() +
           "\": a chave está cifrada e nenhuma senha é pedida; use a chave sem senha"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir home("dorv-tls-check");
    writeConf(home.path(), c.cert, c.key);
    // Each case writes its own home, so check reads that case's settings and none of the
    // service's.
    const CheckRun run = runCheck(home.path());
    EXPECT_EQ(run.status, c.status) << run.output;
    // rfind(prefix, 0) is 0 only when the output starts with the prefix. An empty prefix always
    // matches, which is why the served case also requires empty output.
    EXPECT_EQ(run.output.rfind(c.prefix, 0), 0u) << run.output;
    if (c.prefix.empty()) {
      EXPECT_EQ(run.output, "");
    }
    EXPECT_EQ(run.output.find("PRIVATE KEY"), std::string::npos);
  }
}

// ---- verified TLS to PostgreSQL

class DatabaseTls : public ::testing::Test {
 protected:
  // Started once for the suite from the certificate and key that sCa issues. sOtherCa signs
  // nothing for the server; it only provides a CA the server's certificate does not chain to.
  static void SetUpTestSuite() {
    sCa = std::make_unique<TestCa>("dorv pg CA");
    sOtherCa = std::make_unique<TestCa>("dorv other pg CA");
    // The certificate names localhost only: 127.0.0.1 does not match it.
    const TestCa::TIssued server = sCa->issue("pg-server", "DNS:localhost");
    sServer = std::make_unique<PgServer>(PgServer::TlsOptions{server.cert, server.key, true});
  }
  // The server is reset before the CA that issued its certificate.
  static void TearDownTestSuite() {
    sServer.reset();
    sCa.reset();
    sOtherCa.reset();
  }
  void SetUp() override {
    // The database is created on this suite's TLS server, not on PgServer::shared().
    fDb = sServer->createDatabase(true);
    setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
  }
  void TearDown() override {
    unsetenv("DORV_RAWDATA_RESTART_CMD");
    sServer->dropDatabase(fDb);
  }

  void writeConf(const std::filesystem::path& pHome, const std::string& pServer,
                 const std::string& pMode, const std::string& pCa,
                 const std::function<void(json&)>& pMore = {}) {
    // The base settings come from the broker port and sServer's parameters for this database. Host
    // and ssl_mode then replace theirs, and so does ca_file when one is given. pMore may change
    // anything else, such as share_group or a leader member. With mode disable the cases pass no
    // CA, so no ca_file key is written.
    dorv::test::writeServiceConfig(pHome,
                                   dorv::test::ServiceConfig(fBroker.port(), sServer->params(fDb)));
    editConf(pHome, [&](json& c) {
      c["database"]["server"] = pServer;
      c["database"]["ssl_mode"] = pMode;
      if (!pCa.empty()) c["database"]["ca_file"] = pCa;
      if (pMore) pMore(c);
    });
  }
  // Succeeds once the service answers a LAST_VALUES request for TLS0001 with exactly [], and any
  // other payload counts as a failed try. Each try clears, publishes and waits up to 300 ms,
  // repeating until pTimeout.
  bool answersLastValues(std::chrono::milliseconds pTimeout = 20s) {
    TestMqttClient app(fBroker.port());
    app.subscribe("/IoT/+/LAST_VALUES");
    return waitFor(
        [&] {
          app.clear();
          app.publish("/IoT/TLS0001/LAST_VALUES/GET", "");
          const auto reply = app.waitTopic("/IoT/TLS0001/LAST_VALUES", 1, 300ms);
          return !reply.empty() && reply[0].payload == "[]";
        },
        pTimeout, 0ms);
  }
  // "t|<count>" when every session of pApplication is encrypted.
  std::string sslOf(const std::string& pApplication) {
    // Counts the sessions with one application_name by joining pg_stat_ssl to pg_stat_activity on
    // pid. bool_and is true only if every such session uses TLS: two encrypted sessions give t|2,
    // one plain session among two gives f|2.
    return sServer->querySql(fDb,
                             "select bool_and(s.ssl), count(*) from pg_stat_ssl s join "
                             "pg_stat_activity a using (pid) where a.application_name = '" +
                                 pApplication + "'");
  }

  static inline std::unique_ptr<TestCa> sCa, sOtherCa;
  static inline std::unique_ptr<PgServer> sServer;
  // A plain broker on its ordinary port; in this suite only the database uses TLS.
  MosquittoServer fBroker;
  std::string fDb;
};

TEST_F(DatabaseTls, VerifiedSessionsAnswerAndRefusalsAreLoggedAndRetried) {
  const struct {
    const char* name;
    std::string server, mode, ca;
    std::string refusal;  // empty: served
  } kCases[] = {
      {"verify-full with its CA", "localhost", "verify-full", sCa->ca().string(), ""},
      {"verify-ca by address", "127.0.0.1", "verify-ca", sCa->ca().string(), ""},
      {"verify-full by an address the certificate does not name", "127.0.0.1", "verify-full",
       sCa->ca().string(), "does not match host name \"127.0.0.1\""},
      {"verify-full with another CA", "localhost", "verify-full", sOtherCa->ca().string(),
       "certificate verify failed"},
      {"no TLS where only TLS is taken", "localhost", "disable", "", "no encryption"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir home("dorv-tls-pg");
    writeConf(home.path(), c.server, c.mode, c.ca);
    ServiceProcess service(home.path());
    const auto log = [&] { return serviceLog(home.path()); };
    if (c.refusal.empty()) {
      EXPECT_TRUE(answersLastValues()) << log();
      // DorvRequisicoes is the application name of the service's sessions. There must be at least
      // one, and all must be encrypted.
      const std::string ssl = sslOf("DorvRequisicoes");
      EXPECT_EQ(ssl.rfind("t|", 0), 0u) << ssl;
      EXPECT_NE(ssl, "t|0");
    } else {
      // One line for each attempt, the start tried again every 5 s.
      EXPECT_TRUE(waitFor([&] { return dorv::test::countOf(log(), c.refusal) >= 2; }, 20s))
          << log();
      // A refused database leaves the service without an answer; two seconds is enough to see that
      // no reply comes.
      EXPECT_FALSE(answersLastValues(2s)) << log();
    }
    // The database password must not reach the log in any case, served or refused.
    EXPECT_EQ(log().find(sServer->password()), std::string::npos) << log();
  }
}

TEST_F(DatabaseTls, AFixedCaFileServesAfterARestart) {
  TempDir home("dorv-tls-pg");
  writeConf(home.path(), "localhost", "verify-full", sOtherCa->ca().string());
  {
    ServiceProcess service(home.path());
    ASSERT_TRUE(waitFor(
        [&] {
          return serviceLog(home.path()).find("certificate verify failed") != std::string::npos;
        },
        20s))
        << serviceLog(home.path());
  }
  // Only ca_file changes. The first service was destroyed with its block before this edit, and the
  // second one reads the file anew and is served.
  editConf(home.path(), [](json& c) { c["database"]["ca_file"] = sCa->ca().string(); });
  ServiceProcess service(home.path());
  EXPECT_TRUE(answersLastValues()) << serviceLog(home.path());
}

// Shared mode: the leader's lock session connects with the database's TLS, to the "leader"
// member's address when it gives one.
TEST_F(DatabaseTls, TheLeadersLockSessionUsesTheDatabasesTls) {
  // Setting a share_group turns on the shared mode, in which one process takes the leader's lock.
  const auto shared = [](json& c) { c["mqtt"]["share_group"] = "tls"; };
  {
    TempDir home("dorv-tls-pg");
    writeConf(home.path(), "localhost", "verify-full", sCa->ca().string(), shared);
    ServiceProcess service(home.path());
    EXPECT_TRUE(waitFor(
        [&] {
          return serviceLog(home.path()).find("este processo é o líder") != std::string::npos;
        },
        20s))
        << serviceLog(home.path());
    // Exactly one session carries the leader's application name, and it is encrypted.
    const std::string ssl = sslOf("DorvRequisicoes leader");
    EXPECT_EQ(ssl, "t|1");
  }
  {
    // The same CA, by an address the certificate does not name: only the lock session fails.
    TempDir home("dorv-tls-pg");
    writeConf(home.path(), "localhost", "verify-full", sCa->ca().string(), [&](json& c) {
      shared(c);
      c["leader"] = {{"server", "127.0.0.1"}, {"port", sServer->port()}};
    });
    ServiceProcess service(home.path());
    EXPECT_TRUE(waitFor(
        [&] {
          const std::string log = serviceLog(home.path());
          return log.find("[Liderança]") != std::string::npos &&
                 log.find("does not match host name \"127.0.0.1\"") != std::string::npos;
        },
        20s))
        << serviceLog(home.path());
    // Without its lock session the process never declares itself the leader.
    EXPECT_EQ(serviceLog(home.path()).find("este processo é o líder"), std::string::npos);
    EXPECT_EQ(serviceLog(home.path()).find(sServer->password()), std::string::npos);
  }
}

TEST_F(DatabaseTls, CheckConnectsAsTheServiceDoes) {
  TempDir serviceHome("dorv-tls-pg");
  writeConf(serviceHome.path(), "localhost", "verify-full", sCa->ca().string());
  ServiceProcess service(serviceHome.path());
  ASSERT_TRUE(answersLastValues()) << serviceLog(serviceHome.path());
  // The start of check's output when the database cannot be reached: host, port and database name,
  // then the reason.
  const std::string db =
      "database unreachable: localhost:" + std::to_string(sServer->port()) + "/" + fDb + ": ";
  // Exit 0 with TLS verified, 16 when the session cannot be made, and 3 for a mode libpq does not
  // know: verify_full with an underscore counts as a configuration error.
  const struct {
    const char* name;
    std::string mode, ca;
    int status;
    std::string prefix;
  } kCases[] = {
      {"verify-full with its CA", "verify-full", sCa->ca().string(), 0, ""},
      {"another CA", "verify-full", sOtherCa->ca().string(), 16, db},
      {"no TLS", "disable", "", 16, db},
      {"a mode libpq does not know", "verify_full", sCa->ca().string(), 3,
       "configuration: database.ssl_mode inválido: \"verify_full\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir home("dorv-tls-check");
    writeConf(home.path(), "localhost", c.mode, c.ca);
    const CheckRun run = runCheck(home.path());
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_EQ(run.output.rfind(c.prefix, 0), 0u) << run.output;
    // check must not print the database password either.
    EXPECT_EQ(run.output.find(sServer->password()), std::string::npos) << run.output;
  }
}

}  // namespace
