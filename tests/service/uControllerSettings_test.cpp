/*
 * Tests for LoadControllerSettings and SaveControllerSettings on a conf.json inside a Config
 * directory that starts out missing. Loading falls back to fixed defaults for a missing or
 * malformed file and overrides only the keys present. Numeric settings are held as decimal text.
 * Saving writes JSON integers back on one line with mode 0600, keeps keys the struct does not
 * model, and refuses non-integer text without touching the existing file.
 */
#include "service/uControllerSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "TestEnv.h"
#include "common/uErrors.h"

using dorv::LoadControllerSettings;
using dorv::SaveControllerSettings;
using dorv::TControllerSettings;
using dorv::test::readFile;
using dorv::test::TempDir;
using dorv::test::writeFile;

class ControllerSettings : public ::testing::Test {
 protected:
  TempDir fDir{"dorv-settings"};
  // The Config directory is not created by the fixture. Tests that write first create it, and the
  // save test relies on SaveControllerSettings creating it.
  std::filesystem::path fFile = fDir.path() / "Config" / "conf.json";
};

TEST_F(ControllerSettings, MissingOrBrokenFileGivesTheDefaults) {
  // Cases are an absent file (empty content skips the write), non-JSON text, a top-level array,
  // and "mqtt" holding a number instead of an object. Every case yields the full set of defaults.
  for (const char* content : {"", "not json", "[1,2]", "{\"mqtt\": 5}"}) {
    if (*content) {
      std::filesystem::create_directories(fFile.parent_path());
      writeFile(fFile, content);
    }
    const TControllerSettings s = LoadControllerSettings(fFile);
    EXPECT_EQ(s.brokerHostname, "localhost") << content;
    EXPECT_EQ(s.port, "8883");
    EXPECT_EQ(s.username, "dorv");
    EXPECT_EQ(s.password, "vqx");
    EXPECT_EQ(s.clientID, "");
    EXPECT_TRUE(s.autoReconnect);
    EXPECT_EQ(s.autoReconnectInterval, "10");
    EXPECT_TRUE(s.useSSL);
    EXPECT_EQ(s.dbServer, "localhost");
    EXPECT_EQ(s.dbDataBase, "my_database");
    EXPECT_EQ(s.dbUser, "dorv");
    EXPECT_EQ(s.dbPassword, "vqx");
    EXPECT_EQ(s.dbPort, "8080");
    EXPECT_EQ(s.apiServer, dorv::DefaultApiServer());
    EXPECT_EQ(s.apiPort, "3030");
  }
}

TEST_F(ControllerSettings, OnlyTheKeysPresentReplaceDefaults) {
  std::filesystem::create_directories(fFile.parent_path());
  writeFile(fFile, R"({"mqtt":{"broker_hostname":"broker.local"}})");
  const TControllerSettings s = LoadControllerSettings(fFile);
  EXPECT_EQ(s.brokerHostname, "broker.local");
  EXPECT_EQ(s.port, "8883");
  EXPECT_EQ(s.dbServer, "localhost");
  EXPECT_EQ(s.apiPort, "3030");
}

// The JSON number 1883 becomes the text "1883", a string "7" is kept as it is, and the booleans
// set the switches.
TEST_F(ControllerSettings, NumbersReadAsDecimalTextAndBooleansIntoSwitches) {
  std::filesystem::create_directories(fFile.parent_path());
  writeFile(fFile,
            R"({"mqtt":{"port":1883,"auto_reconnect":false,"use_ssl":false,)"
            R"("auto_reconnect_interval":"7"},"database":{"port":"5432"},"api":{"port":3031}})");
  const TControllerSettings s = LoadControllerSettings(fFile);
  EXPECT_EQ(s.port, "1883");
  EXPECT_FALSE(s.autoReconnect);
  EXPECT_FALSE(s.useSSL);
  EXPECT_EQ(s.autoReconnectInterval, "7");
  EXPECT_EQ(s.dbPort, "5432");
  EXPECT_EQ(s.apiPort, "3031");
}

TEST_F(ControllerSettings, SaveWritesOneCompactLineInKeyOrderWithMode0600) {
  TControllerSettings s;
  s.brokerHostname = "b";
  s.port = "1883";
  s.dbPassword = "p\"w";
  // The quote in the password must be escaped in the output and restored on reload. The text ports
  // are written as JSON numbers, for example "1883" becomes 1883.
  SaveControllerSettings(s, fFile);
  const std::string text = readFile(fFile);
  EXPECT_EQ(text,
            R"({"mqtt":{"broker_hostname":"b","port":1883,"username":"dorv","password":"vqx",)"
            R"("client_id":"","auto_reconnect":true,"auto_reconnect_interval":10,"use_ssl":true},)"
            R"("database":{"server":"localhost","database":"my_database","username":"dorv",)"
            R"("password":"p\"w","port":8080},"api":{"server":")" +
                dorv::DefaultApiServer() + R"(","port":3030}})" + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(fFile.c_str(), &st), 0);
  // Only the permission bits are compared, and they must be owner read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const TControllerSettings back = LoadControllerSettings(fFile);
  EXPECT_EQ(back.dbPassword, "p\"w");
  EXPECT_EQ(back.port, "1883");
}

// Loading and then saving must keep unknown keys such as mqtt.ca_file, api.key1 and "extra". It
// must also keep the existing values and key order, so "mqtt" stays first.
TEST_F(ControllerSettings, SaveKeepsSettingsThePanelDoesNotEdit) {
  std::filesystem::create_directories(fFile.parent_path());
  writeFile(fFile, R"({"mqtt":{"ca_file":"/etc/ca.pem","port":1},"api":{"key1":"k1","key2":"k2"},)"
                   R"("extra":{"a":1}})");
  SaveControllerSettings(LoadControllerSettings(fFile), fFile);
  const auto root = nlohmann::ordered_json::parse(readFile(fFile));
  EXPECT_EQ(root["mqtt"]["ca_file"], "/etc/ca.pem");
  EXPECT_EQ(root["mqtt"]["port"], 1);
  EXPECT_EQ(root["api"]["key1"], "k1");
  EXPECT_EQ(root["api"]["key2"], "k2");
  EXPECT_EQ(root["extra"]["a"], 1);
  EXPECT_EQ(root.begin().key(), "mqtt");
}

TEST_F(ControllerSettings, ANonIntegerPortRefusesToSaveAndLeavesTheFile) {
  std::filesystem::create_directories(fFile.parent_path());
  writeFile(fFile, "{\"previous\":true}\n");
  // Pointers to the four integer-as-text members, so each one is set to a bad value in turn.
  for (auto bad : {&TControllerSettings::port, &TControllerSettings::autoReconnectInterval,
                   &TControllerSettings::dbPort, &TControllerSettings::apiPort}) {
    TControllerSettings s;
    s.*bad = "80a";
    EXPECT_THROW(SaveControllerSettings(s, fFile), dorv::EConvertError);
    s.*bad = "";
    EXPECT_THROW(SaveControllerSettings(s, fFile), dorv::EConvertError);
    // After both refused saves the file's bytes are unchanged.
    EXPECT_EQ(readFile(fFile), "{\"previous\":true}\n");
  }
}
