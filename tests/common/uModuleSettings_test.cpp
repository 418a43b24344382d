#include "common/uModuleSettings.h"

#include <gtest/gtest.h>

#include "TestEnv.h"

namespace dorv {
namespace {

class ModuleSettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& pText) {
    test::writeFile(fFile, pText);
    return fFile;
  }
  test::TempDir fDir{"dorv-settings"};
  std::filesystem::path fFile = fDir.path() / "conf.json";
};

TEST_F(ModuleSettingsTest, OneReadGivesEveryMemberTheServiceUses) {
  const TModuleSettings s = LoadModuleSettings(write(
      R"({"mqtt":{"broker_hostname":"mq","port":1884,"username":"u","password":"p",)"
      R"("client_id":"c","auto_reconnect":false,"auto_reconnect_interval":7,"use_ssl":false,)"
      R"("ca_file":"/etc/ca.pem"},)"
      R"("database":{"server":"db","database":"plat","username":"du","password":"dp","port":"5433"},)"
      R"("api":{"server":"https://api.ex","port":3031,"key1":"k1","key2":"k2",)"
      R"("ca_file":"/etc/api-ca.pem"}})"));
  EXPECT_EQ(s.mqtt.brokerHostname, "mq");
  EXPECT_EQ(s.mqtt.port, 1884);
  EXPECT_EQ(s.mqtt.username, "u");
  EXPECT_EQ(s.mqtt.password, "p");
  EXPECT_EQ(s.mqtt.clientID, "c");
  EXPECT_FALSE(s.mqtt.autoReconnect);
  EXPECT_EQ(s.mqtt.autoReconnectInterval, 7);
  EXPECT_FALSE(s.mqtt.useSSL);
  EXPECT_EQ(s.mqtt.caFile, "/etc/ca.pem");
  EXPECT_EQ(s.database.server, "db");
  EXPECT_EQ(s.database.database, "plat");
  EXPECT_EQ(s.database.username, "du");
  EXPECT_EQ(s.database.password, "dp");
  EXPECT_EQ(s.database.port, 5433);
  EXPECT_EQ(s.api.baseUrl, "https://api.ex:3031/api/v1");
  EXPECT_EQ(s.api.keys.key1, "k1");
  EXPECT_EQ(s.api.keys.key2, "k2");
  EXPECT_EQ(s.api.caFile, "/etc/api-ca.pem");
}

TEST_F(ModuleSettingsTest, DefaultsAreThoseOfTheConfigurationSections) {
  const TModuleSettings d = TModuleSettings::Defaults();
  EXPECT_EQ(d.mqtt.brokerHostname, "localhost");
  EXPECT_EQ(d.mqtt.port, 8883);
  EXPECT_TRUE(d.mqtt.useSSL);
  EXPECT_EQ(d.mqtt.caFile, "");
  EXPECT_EQ(d.database.database, "my_database");
  EXPECT_EQ(d.database.port, 8080);
  EXPECT_EQ(d.api.baseUrl, kDefaultApiBaseUrl);
  EXPECT_EQ(d.api.keys.key1, TApiKeys().key1);
  EXPECT_EQ(d.api.caFile, "");
}

// A section that cannot be read keeps what its rules keep; the file as a whole
// is still read once and the other members are taken from it.
TEST_F(ModuleSettingsTest, EachSectionKeepsItsOwnRulesAgainstThePreviousStart) {
  const TModuleSettings first = LoadModuleSettings(write(
      R"({"mqtt":{"broker_hostname":"mq","port":1884,"username":"u","password":"p",)"
      R"("client_id":"c","auto_reconnect":true,"auto_reconnect_interval":7},)"
      R"("database":{"server":"db","database":"plat","username":"du","password":"dp","port":5433},)"
      R"("api":{"ca_file":"/etc/api-ca.pem"}})"));
  // Database port not a number: the section returns to its defaults. MQTT without
  // "client_id": what was read before it is taken, the rest kept from before.
  const TModuleSettings second = LoadModuleSettings(
      write(R"({"mqtt":{"broker_hostname":"mq2","port":1885,"username":"u2","password":"p2"},)"
            R"("database":{"server":"db2","database":"x","username":"y","password":"z",)"
            R"("port":"abc"},"api":{"server":"","port":3031}})"),
      first);
  EXPECT_EQ(second.database.server, "localhost");
  EXPECT_EQ(second.database.port, 8080);
  EXPECT_EQ(second.mqtt.brokerHostname, "mq2");
  EXPECT_EQ(second.mqtt.port, 1885);
  EXPECT_EQ(second.mqtt.clientID, "c");
  EXPECT_EQ(second.mqtt.autoReconnectInterval, 7);
  EXPECT_EQ(second.api.baseUrl, kDefaultApiBaseUrl);
  // An "api" member without "ca_file": the system's CA store again.
  EXPECT_EQ(second.api.caFile, "");

  // Text that is not JSON: every section keeps the previous start's values.
  const TModuleSettings third = LoadModuleSettings(write("{not json"), first);
  EXPECT_EQ(third.database.server, "db");
  EXPECT_EQ(third.mqtt.brokerHostname, "mq");
  EXPECT_EQ(third.mqtt.caFile, "");
}

// A conf.json with neither "mqtt" nor "database" at the first start: the service
// connects with the defaults of every key.
TEST_F(ModuleSettingsTest, MissingSectionsGiveEveryKeyItsDefault) {
  const TModuleSettings s = LoadModuleSettings(write(R"({"api":{"server":"","port":3030}})"));
  const auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  struct Row {
    const char* key;
    std::string actual;
    std::string expected;
  };
  const Row rows[] = {
      {"mqtt/broker_hostname", s.mqtt.brokerHostname, "localhost"},
      {"mqtt/port", std::to_string(s.mqtt.port), "8883"},
      {"mqtt/username", s.mqtt.username, "dorv"},
      {"mqtt/password", s.mqtt.password, "vqx"},
      {"mqtt/client_id", s.mqtt.clientID, ""},
      {"mqtt/auto_reconnect", text(s.mqtt.autoReconnect), "true"},
      {"mqtt/auto_reconnect_interval", std::to_string(s.mqtt.autoReconnectInterval), "10"},
      {"mqtt/use_ssl", text(s.mqtt.useSSL), "true"},
      {"mqtt/ca_file", s.mqtt.caFile, ""},
      {"database/server", s.database.server, "localhost"},
      {"database/database", s.database.database, "my_database"},
      {"database/username", s.database.username, "admin"},
      {"database/password", s.database.password, ""},
      {"database/port", std::to_string(s.database.port), "8080"},
      {"database/prepared_statements", text(s.database.preparedStatements), "true"},
      {"api base URL", s.api.baseUrl, kDefaultApiBaseUrl},
  };
  for (const Row& r : rows) EXPECT_EQ(r.actual, r.expected) << r.key;
}

// "use_ssl" is optional: a "mqtt" member without it turns TLS on, whatever the
// previous start had.
TEST_F(ModuleSettingsTest, MqttWithoutUseSslTurnsTlsOnAgain) {
  const TModuleSettings first = LoadModuleSettings(write(
      R"({"mqtt":{"broker_hostname":"mq","port":1883,"username":"u","password":"p",)"
      R"("client_id":"","auto_reconnect":true,"auto_reconnect_interval":10,"use_ssl":false}})"));
  ASSERT_FALSE(first.mqtt.useSSL);
  const TModuleSettings second = LoadModuleSettings(
      write(R"({"mqtt":{"broker_hostname":"mq","port":8883,"username":"u","password":"p",)"
            R"("client_id":"","auto_reconnect":true,"auto_reconnect_interval":10}})"),
      first);
  EXPECT_TRUE(second.mqtt.useSSL);
  EXPECT_EQ(second.mqtt.port, 8883);
}

}  // namespace
}  // namespace dorv
