/*
 * Tests the MQTT and database configuration sections and TCompoundFormData, which saves and loads
 * them as members of one JSON file under the keys given to Add. It also tests the helpers that
 * read the api member, the command line and the home folder. A section is set with fill or
 * loadFromJson, and toJson prints its keys in a fixed order. The compound visits its items in the
 * order they were added. A bad database member sends that whole section back to its defaults,
 * while the MQTT section throws at its first bad key and keeps what it read before. Saved files
 * are one compact line that only the owner can read and write.
 */
#include "common/uFormData.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "common/uErrors.h"
#include "common/uHomeDir.h"

namespace fs = std::filesystem;
using namespace dorv;
using dorv::test::readFile;
using dorv::test::TempDir;
using dorv::test::writeFile;

namespace {

// The sections as the service module declares them: database first, then mqtt.
struct TModuleConfig {
  TDBCfgFormData db;
  TMQTTCfgFormData mqtt;
  TCompoundFormData compound;
  // The compound keeps the addresses of db and mqtt, so a copy of this struct would still point at
  // the original's sections. The Add order makes database the first member saved.
  TModuleConfig() {
    compound.Add("database", &db);
    compound.Add("mqtt", &mqtt);
  }
};

// These are the values a new MQTT section holds; tests use them to tell a section that was reset
// or never touched from one that was read.
void expectMqttDefaults(const TMQTTCfgFormData& m) {
  EXPECT_EQ(m.brokerHostname, "localhost");
  EXPECT_EQ(m.port, 8883);
  EXPECT_EQ(m.username, "dorv");
  EXPECT_EQ(m.password, "vqx");
  EXPECT_EQ(m.clientID, "");
  EXPECT_TRUE(m.autoReconnect);
  EXPECT_EQ(m.autoReconnectInterval, 10);
  EXPECT_TRUE(m.useSSL);
}

void expectDbDefaults(const TDBCfgFormData& d) {
  EXPECT_EQ(d.server, "localhost");
  EXPECT_EQ(d.database, "my_database");
  EXPECT_EQ(d.username, "admin");
  EXPECT_EQ(d.password, "");
  EXPECT_EQ(d.port, 8080);
}

class FormDataTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder, so no test sees a file that another one wrote.
  std::string conf() const { return (fDir.path() / "conf.json").string(); }
  TempDir fDir{"dorv-conf"};
};

TEST_F(FormDataTest, NewSectionsHoldTheirDefaultsAndPrintInKeyOrder) {
  TMQTTCfgFormData mqtt;
  TDBCfgFormData db;
  expectMqttDefaults(mqtt);
  expectDbDefaults(db);
  // Keys come out in declaration order, not sorted, with no spaces: the same layout the compound
  // writes below.
  EXPECT_EQ(mqtt.toJson(),
            R"({"broker_hostname":"localhost","port":8883,"username":"dorv","password":"vqx",)"
            R"("client_id":"","auto_reconnect":true,"auto_reconnect_interval":10,"use_ssl":true})");
  EXPECT_EQ(db.toJson(),
            R"({"server":"localhost","database":"my_database","username":"admin","password":"",)"
            R"("port":8080})");
}

TEST_F(FormDataTest, FileWrittenByThePanelReadsBackEveryValue) {
  // The panel's layout: mqtt, database, api, written with TJsonFuncs.
  TMQTTCfgFormData mqtt;
  // fill takes the host, user, password, client id, port, reconnect interval, auto-reconnect flag
  // and SSL flag; the order of the last two is shown by the later fill with true, false. The
  // password holds a multi-byte character and a quote, so the round trip must escape and decode
  // both.
  mqtt.fill("broker.exemplo", "usuario", "s\xC3\xA9nha\"com aspas", "cliente-1", 1883, 7, false,
            false);
  TDBCfgFormData db;
  // fill takes the server, database, user, password and port.
  db.fill("db.exemplo", "dorv", "postgres", "p@ss;word", 5433);
  TJsonObject root = TJsonObject::object();
  root["mqtt"] = mqtt.toJsonObj();
  root["database"] = db.toJsonObj();
  // The api member is plain JSON outside any section; the compound passes it over and only
  // ApiBaseUrlFromConfig reads it.
  root["api"] = {{"server", "https://api.exemplo"}, {"port", 3031}};
  TJsonFuncs::saveToFile(conf(), root);

  const std::string text = readFile(conf());
  // The only line break is the last character, so the JSON is written compact.
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one compact line and its line break
  // rfind at position 0 tests how the text starts; mqtt coming first shows that the root keeps
  // insertion order.
  EXPECT_EQ(text.rfind(R"({"mqtt":{"broker_hostname":"broker.exemplo",)", 0), 0u);
  EXPECT_EQ(fs::status(conf()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  TModuleConfig module;
  // The file lists mqtt before database, the reverse of the Add order, so loading finds members by
  // key.
  module.compound.loadFromFile(conf());
  EXPECT_EQ(module.mqtt.brokerHostname, "broker.exemplo");
  EXPECT_EQ(module.mqtt.port, 1883);
  EXPECT_EQ(module.mqtt.username, "usuario");
  EXPECT_EQ(module.mqtt.password, "s\xC3\xA9nha\"com aspas");
  EXPECT_EQ(module.mqtt.clientID, "cliente-1");
  EXPECT_FALSE(module.mqtt.autoReconnect);
  EXPECT_EQ(module.mqtt.autoReconnectInterval, 7);
  EXPECT_FALSE(module.mqtt.useSSL);
  EXPECT_EQ(module.db.server, "db.exemplo");
  EXPECT_EQ(module.db.database, "dorv");
  EXPECT_EQ(module.db.username, "postgres");
  EXPECT_EQ(module.db.password, "p@ss;word");
  EXPECT_EQ(module.db.port, 5433);
  // The server, a colon, the port and then /api/v1 make up the base URL.
  EXPECT_EQ(ApiBaseUrlFromConfig(text), "https://api.exemplo:3031/api/v1");
}

TEST_F(FormDataTest, CompoundSavesItsMembersInItemOrderAndReloadsThem) {
  TModuleConfig saved;
  saved.db.fill("servidor", "base", "eu", "segredo", 6543);
  saved.mqtt.fill("mq", "u", "p", "id", 8884, 3, true, false);
  saved.compound.filename = conf();
  saved.compound.saveToFile();
  EXPECT_EQ(readFile(conf()),
            R"({"database":{"server":"servidor","database":"base","username":"eu",)"
            R"("password":"segredo","port":6543},"mqtt":{"broker_hostname":"mq","port":8884,)"
            R"("username":"u","password":"p","client_id":"id","auto_reconnect":true,)"
            R"("auto_reconnect_interval":3,"use_ssl":false}})"
            "\n");

  TModuleConfig loaded;
  loaded.compound.filename = conf();
  loaded.compound.loadFromFile();
  EXPECT_EQ(loaded.db.toJson(), saved.db.toJson());
  EXPECT_EQ(loaded.mqtt.toJson(), saved.mqtt.toJson());
}

TEST_F(FormDataTest, DatabasePortMayBeANumericString) {
  writeFile(conf(), R"({"database":{"server":"s","database":"d","username":"u",)"
                    R"("password":"p","port":"5432"}})");
  TModuleConfig module;
  module.compound.loadFromFile(conf());
  EXPECT_EQ(module.db.port, 5432);
  EXPECT_EQ(module.db.server, "s");
}

// Each member fails in a different way: a port with letters, an empty port, a fractional port, a
// port past the int range, a missing port or username, and an object where text belongs. Any one
// of them resets all five database values to the defaults, even the marker values set before, and
// loadFromFile itself does not throw.
TEST_F(FormDataTest, DatabaseSectionReturnsWholeToItsDefaultsOnAnyFailure) {
  const std::vector<std::string> members = {
      R"({"server":"s","database":"d","username":"u","password":"p","port":"54a2"})",
      R"({"server":"s","database":"d","username":"u","password":"p","port":""})",
      R"({"server":"s","database":"d","username":"u","password":"p","port":54.5})",
      R"({"server":"s","database":"d","username":"u","password":"p","port":99999999999})",
      R"({"server":"s","database":"d","username":"u","password":"p"})",
      R"({"server":"s","database":"d","password":"p","port":5432})",
      R"({"server":{"nested":1},"database":"d","username":"u","password":"p","port":5432})",
  };
  for (const std::string& member : members) {
    writeFile(conf(), R"({"database":)" + member +
                          R"(,"mqtt":{"broker_hostname":"ok","port":1,)"
                          R"("username":"u","password":"p","client_id":"c","auto_reconnect":false,)"
                          R"("auto_reconnect_interval":2}})");
    TModuleConfig module;
    module.db.fill("antes", "antes", "antes", "antes", 1);
    EXPECT_NO_THROW(module.compound.loadFromFile(conf())) << member;
    SCOPED_TRACE(member);
    expectDbDefaults(module.db);
    // The failure of one section does not stop the next.
    EXPECT_EQ(module.mqtt.brokerHostname, "ok");
  }
}

// Text values take the JSON text of a number or boolean, and null gives an empty string.
TEST_F(FormDataTest, DatabaseTextsTakeTheTextOfAnyScalar) {
  TDBCfgFormData db;
  db.loadFromJson(
      std::string(R"({"server":12,"database":true,"username":null,"password":"x","port":5432})"));
  EXPECT_EQ(db.server, "12");
  EXPECT_EQ(db.database, "true");
  EXPECT_EQ(db.username, "");
  EXPECT_EQ(db.port, 5432);
}

// "prepared_statements" is optional: only a boolean false turns them off.
TEST_F(FormDataTest, DatabasePreparedStatementsDefaultOn) {
  const std::string head = R"({"server":"s","database":"d","username":"u","password":"","port":1)";
  // Only the JSON boolean false turns prepared statements off; the string "false" is not a boolean
  // and leaves the default.
  for (const auto& [tail, expected] :
       {std::pair{std::string("}"), true},
        std::pair{std::string(R"(,"prepared_statements":false})"), false},
        std::pair{std::string(R"(,"prepared_statements":true})"), true},
        std::pair{std::string(R"(,"prepared_statements":"false"})"), true}}) {
    TDBCfgFormData db;
    db.loadFromJson(head + tail);
    EXPECT_EQ(db.preparedStatements, expected) << tail;
  }
}

// Keys are read in a fixed order and the first failure throws. Here client_id is missing: the
// host, the port (converted from the string "1884"), the user and the password were already taken.
// auto_reconnect, the interval and use_ssl, though present and valid, keep the values from fill.
TEST_F(FormDataTest, MqttReadStopsAtTheFirstBadKeyKeepingWhatWasRead) {
  TMQTTCfgFormData mqtt;
  mqtt.fill("h0", "u0", "p0", "c0", 1, 99, false, false);
  // No "client_id": the four keys before it are taken, the rest keep their values.
  EXPECT_THROW(mqtt.loadFromJson(std::string(
                   R"({"broker_hostname":"h1","port":"1884","username":"u1","password":"p1",)"
                   R"("auto_reconnect":true,"auto_reconnect_interval":5,"use_ssl":true})")),
               EConvertError);
  EXPECT_EQ(mqtt.brokerHostname, "h1");
  EXPECT_EQ(mqtt.port, 1884);
  EXPECT_EQ(mqtt.username, "u1");
  EXPECT_EQ(mqtt.password, "p1");
  EXPECT_EQ(mqtt.clientID, "c0");
  EXPECT_FALSE(mqtt.autoReconnect);
  EXPECT_EQ(mqtt.autoReconnectInterval, 99);
  EXPECT_FALSE(mqtt.useSSL);

  // An ill-typed key ends the read the same way.
  EXPECT_THROW(mqtt.loadFromJson(std::string(
                   R"({"broker_hostname":"h2","port":1,"username":"u","password":"p",)"
                   R"("client_id":"c","auto_reconnect":"yes","auto_reconnect_interval":5})")),
               EConvertError);
  // The string "yes" is not a boolean: client_id, read before it, is taken, and auto_reconnect
  // keeps false.
  EXPECT_EQ(mqtt.clientID, "c");
  EXPECT_FALSE(mqtt.autoReconnect);
  EXPECT_THROW(mqtt.loadFromJson(std::string(R"({"broker_hostname":"h3","port":"12x"})")),
               EConvertError);
  // The port fails right after the host, so it keeps the 1 from the read before.
  EXPECT_EQ(mqtt.brokerHostname, "h3");
  EXPECT_EQ(mqtt.port, 1);
}

TEST_F(FormDataTest, UseSslIsOptionalAndDefaultsToTrue) {
  const std::string head =
      R"({"broker_hostname":"h","port":1,"username":"u","password":"p","client_id":"c",)"
      R"("auto_reconnect":true,"auto_reconnect_interval":"15")";
  // use_ssl is taken only as a JSON boolean: a missing key, the string "false" or the number 0
  // each set it to true, even though it was false before the read. The interval, on the other
  // hand, accepts the numeric string "15".
  for (const std::string& tail :
       {std::string("}"), std::string(R"(,"use_ssl":"false"})"), std::string(R"(,"use_ssl":0})")}) {
    TMQTTCfgFormData mqtt;
    mqtt.useSSL = false;
    mqtt.loadFromJson(head + tail);
    EXPECT_TRUE(mqtt.useSSL) << tail;
    EXPECT_EQ(mqtt.autoReconnectInterval, 15);
  }
  TMQTTCfgFormData mqtt;
  mqtt.loadFromJson(head + R"(,"use_ssl":false})");
  EXPECT_FALSE(mqtt.useSSL);
}

TEST_F(FormDataTest, TextThatIsNotJsonFailsTheSectionRead) {
  TMQTTCfgFormData mqtt;
  EXPECT_THROW(mqtt.loadFromJson(std::string("not json")), EConvertError);
  expectMqttDefaults(mqtt);
  TDBCfgFormData db;
  db.fill("a", "b", "c", "d", 1);
  // An array is valid JSON but not an object; like text that is not JSON, it throws and resets the
  // filled section to its defaults.
  EXPECT_THROW(db.loadFromJson(std::string("[1,2]")), EConvertError);
  expectDbDefaults(db);
}

TEST_F(FormDataTest, CompoundLoadLeavesSectionsAloneWhenThereIsNothingToRead) {
  const std::vector<std::string> contents = {"not json at all", "[]", "\"text\"",
                                             R"({"database":"x","mqtt":[1]})", "{}"};
  // None of these gives an object member to read: text that is not JSON, an array, a string,
  // members of the wrong type, and an empty object. In each case the compound leaves every section
  // as it was and raises no error. A missing file leaves new sections at their defaults.
  for (const std::string& content : contents) {
    writeFile(conf(), content);
    TModuleConfig module;
    module.db.fill("mantido", "mantido", "mantido", "mantido", 77);
    module.compound.loadFromFile(conf());
    EXPECT_EQ(module.db.server, "mantido") << content;
    EXPECT_EQ(module.db.port, 77) << content;
    expectMqttDefaults(module.mqtt);
  }
  TModuleConfig module;
  module.compound.loadFromFile((fDir.path() / "missing.json").string());
  expectDbDefaults(module.db);
}

TEST_F(FormDataTest, CompoundWithoutItemsDoesNotTouchTheFile) {
  writeFile(conf(), "original");
  TCompoundFormData empty;
  // With no items nothing is written, so the existing file keeps its content.
  empty.saveToFile(conf());
  EXPECT_EQ(readFile(conf()), "original");
}

TEST_F(FormDataTest, CompoundSkipsItemsWithoutKeyOrSection) {
  TDBCfgFormData db;
  TCompoundFormData compound;
  // Items with an empty key or a null section stay in the collection at their indexes, but they
  // are left out of the saved object. An item without a key displays its class name, and Assign
  // copies the key and the section address.
  compound.Add("", &db);
  compound.Add("orphan", nullptr);
  compound.Add("database", &db);
  compound.saveToFile(conf());
  EXPECT_EQ(readFile(conf()), "{\"database\":" + db.toJson() + "}\n");
  EXPECT_EQ(compound.collection()[0]->DisplayName(), "TFormDataCollectionItem");
  EXPECT_EQ(compound.collection()[2]->DisplayName(), "database");
  TFormDataCollectionItem copy;
  copy.Assign(*compound.collection()[2]);
  EXPECT_EQ(copy.jsonKey, "database");
  EXPECT_EQ(copy.formData, &db);
}

TEST_F(FormDataTest, MissingFilenameIsAnArgumentError) {
  TCompoundFormData compound;
  try {
    // Both calls need the filename member set; without it, the message names the method that
    // failed.
    compound.loadFromFile();
    ADD_FAILURE() << "no error";
  } catch (const EArgumentError& e) {
    EXPECT_STREQ(e.what(),
                 "[TCompoundFormData::loadFromFile()]A propriedade \"filename\" precisa ser "
                 "preenchida.");
  }
  try {
    compound.saveToFile();
    ADD_FAILURE() << "no error";
  } catch (const EArgumentError& e) {
    EXPECT_STREQ(e.what(),
                 "[TCompoundFormData::saveToFile()]A propriedade \"filename\" precisa ser "
                 "preenchida.");
  }
}

TEST_F(FormDataTest, SectionFileRoundTripAndMissingFile) {
  TDBCfgFormData db;
  db.fill("s", "d", "u", "p", 5432);
  const std::string file = (fDir.path() / "sub" / "db.json").string();  // folder made on save
  db.saveToFile(file);
  EXPECT_EQ(readFile(file), db.toJson() + "\n");
  TDBCfgFormData other;
  other.loadFromFile(file);
  EXPECT_EQ(other.toJson(), db.toJson());
  // A missing file leaves the section as it was; it is not reset to defaults.
  other.loadFromFile((fDir.path() / "none.json").string());
  EXPECT_EQ(other.toJson(), db.toJson());
}

TEST_F(FormDataTest, SavingReplacesTheFileAndLeavesNoTemporaryFiles) {
  // The old file is larger and has mode 0644. After saving, no old bytes remain, the mode is owner
  // read and write only, and the folder holds only conf.json, so nothing temporary is left beside
  // it.
  writeFile(conf(), std::string(4096, '#'));
  ::chmod(conf().c_str(), 0644);
  TModuleConfig module;
  module.compound.saveToFile(conf());
  EXPECT_EQ(readFile(conf()).back(), '\n');
  EXPECT_EQ(readFile(conf()).find('#'), std::string::npos);
  EXPECT_EQ(fs::status(conf()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fDir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"conf.json"});
}

TEST_F(FormDataTest, SavingIntoAFolderThatCannotBeWrittenRaisesAnIoError) {
  // A file named blocker stands where the folder should be, so the folder cannot be created and
  // saving raises EInOutError.
  writeFile(fDir.path() / "blocker", "a file, not a folder");
  TModuleConfig module;
  EXPECT_THROW(module.compound.saveToFile((fDir.path() / "blocker" / "conf.json").string()),
               EInOutError);
}

TEST(JsonFuncs, BuildParsePrintAndFiles) {
  TJsonObject obj = TJsonObject::object();
  obj["b"] = TJsonFuncs::bool_(true);
  obj["n"] = TJsonFuncs::number(3030);
  obj["s"] = TJsonFuncs::string_("texto");
  EXPECT_EQ(TJsonFuncs::toJson(obj), R"({"b":true,"n":3030,"s":"texto"})");
  EXPECT_EQ(TJsonFuncs::encrypt("senha"), "senha");
  EXPECT_EQ(TJsonFuncs::decrypt("senha"), "senha");
  // loadFromJson gives an empty optional for text that is not JSON and for JSON that is not an
  // object; a parsed object keeps its member order.
  EXPECT_FALSE(TJsonFuncs::loadFromJson("{nope"));
  EXPECT_FALSE(TJsonFuncs::loadFromJson("[1]"));
  std::optional<TJsonObject> parsed = TJsonFuncs::loadFromJson(R"({"z":1,"a":2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(TJsonFuncs::toJson(*parsed), R"({"z":1,"a":2})");  // member order kept

  TempDir dir("dorv-jsonfuncs");
  const std::string file = (dir.path() / "f.json").string();
  EXPECT_EQ(TJsonFuncs::loadFromFile(file), "");
  TJsonFuncs::saveToFile(file, obj);
  EXPECT_EQ(TJsonFuncs::loadFromFile(file), R"({"b":true,"n":3030,"s":"texto"})"
                                            "\n");
}

TEST(ApiBaseUrl, ReadFromTheApiMember) {
  EXPECT_EQ(std::string(kDefaultApiBaseUrl), "https://web.dorv.com.br:3030/api/v1");
  EXPECT_EQ(ApiBaseUrlFromConfig(R"({"api":{"server":"https://s","port":3031}})"),
            "https://s:3031/api/v1");
  EXPECT_EQ(ApiBaseUrlFromConfig(R"({"api":{"server":"https://s","port":"3031"}})"),
            "https://s:3031/api/v1");
  // An empty server or port, a missing port, an api member that is not an object, a missing api
  // member, or text that is not JSON all give no URL.
  for (const char* text :
       {R"({"api":{"server":"","port":3031}})", R"({"api":{"server":"https://s","port":""}})",
        R"({"api":{"server":"https://s"}})", R"({"api":"x"})", "{}", "nada"})
    EXPECT_FALSE(ApiBaseUrlFromConfig(text)) << text;
}

TEST(ApiKeys, ComeFromTheApiMemberWithTheInstalledDefaults) {
  const TApiKeys defaults;
  struct Case {
    const char* text;
    std::string key1, key2;
  } cases[] = {
      {R"({"api":{"key1":"a1","key2":"b2"}})", "a1", "b2"},
      {R"({"api":{"key1":"a1"}})", "a1", defaults.key2},
      {R"({"api":{"key1":"","key2":7}})", defaults.key1, defaults.key2},
      {R"({"api":"x"})", defaults.key1, defaults.key2},
      {"not json", defaults.key1, defaults.key2},
  };
  // Each key is taken only when it is a non-empty string; otherwise that key keeps its installed
  // default, whatever the other key does.
  for (const auto& c : cases) {
    const TApiKeys keys = ApiKeysFromConfig(c.text);
    EXPECT_EQ(keys.key1, c.key1) << c.text;
    EXPECT_EQ(keys.key2, c.key2) << c.text;
  }
  EXPECT_EQ(defaults.key1, "8d3ac07e1f465ba2d9e");
  EXPECT_EQ(defaults.key2, "c7e20b9d5a84f13e6c0d2");
}

TEST(ApiCaFile, IsTheCaFileTextOfTheApiMemberOrEmpty) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"api":{"server":"https://x","ca_file":"/etc/dorv/ca.pem"}})", "/etc/dorv/ca.pem"},
      {R"({"api":{"server":"https://x"}})", ""},
      {R"({"api":{"ca_file":5}})", ""},
      {R"({"mqtt":{"ca_file":"/m.pem"}})", ""},
      {"not json", ""},
  };
  // ca_file counts only inside api and only as a string; anything else gives empty text.
  for (const auto& [text, file] : cases) EXPECT_EQ(ApiCaFileFromConfig(text), file) << text;
}

TEST(AppTitle, IsTheControlCaption) {
  EXPECT_EQ(AppTitle(),
            "Dorv-Requisi\xC3\xA7\xC3\xB5"
            "es (v 3.0.17)");
}

struct ParamCase {
  std::vector<std::string> params;
  std::string word;
  bool expected;
};

class HasParamTest : public ::testing::TestWithParam<ParamCase> {
 protected:
  // SetCommandLine sets the state that later HasParam calls read, so each case clears it for the
  // next.
  void TearDown() override { SetCommandLine(std::vector<std::string>{}); }
};

// HasParam matches a whole parameter and ignores case; a leading slash or dash, a space, or an
// extra digit each prevent a match.
TEST_P(HasParamTest, ComparesWholeParametersIgnoringCase) {
  SetCommandLine(GetParam().params);
  EXPECT_EQ(HasParam(GetParam().word), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Words, HasParamTest,
    ::testing::Values(ParamCase{{"CFG"}, "cfg", true}, ParamCase{{"cfg"}, "cfg", true},
                      ParamCase{{"x", "Cfg"}, "cfg", true}, ParamCase{{"/cfg"}, "cfg", false},
                      ParamCase{{"-cfg"}, "cfg", false}, ParamCase{{"cfg2"}, "cfg", false},
                      ParamCase{{" cfg"}, "cfg", false}, ParamCase{{}, "cfg", false},
                      ParamCase{{"logtela"}, "LogTela", true}));

TEST(CommandLine, ParametersFromArgvAndFromTheProcess) {
  const char* argv[] = {"/opt/dorv/dorv-requisicoes", "cfg", "LogTela"};
  SetCommandLine(3, argv);
  // ParamCount leaves out argv[0], which ParamStr(0) returns; an index past the end gives an empty
  // string.
  EXPECT_EQ(ParamCount(), 2);
  EXPECT_EQ(ParamStr(0), "/opt/dorv/dorv-requisicoes");
  EXPECT_EQ(ParamStr(1), "cfg");
  EXPECT_EQ(ParamStr(3), "");
  EXPECT_TRUE(HasParam("logtela"));
  SetCommandLine(std::vector<std::string>{});
  EXPECT_EQ(ParamCount(), 0);
  EXPECT_FALSE(HasParam("cfg"));
}

TEST(HomeDir, EnvironmentMovesTheHomeAwayFromTheExecutable) {
  ::unsetenv(kHomeEnvVar);
  // When the variable is unset or empty, the home is the executable's folder. When it is set, it
  // replaces that folder, and the config file and log folder are built under it. The variable is
  // unset at the end so that later tests see the default.
  EXPECT_EQ(HomeDir(), ExecutablePath().parent_path());
  EXPECT_EQ(ExecutableName(), "uFormData_test");
  ::setenv(kHomeEnvVar, "/srv/dorv", 1);
  EXPECT_EQ(HomeDir(), fs::path("/srv/dorv"));
  EXPECT_EQ(ConfigFilePath(), fs::path("/srv/dorv/Config/conf.json"));
  EXPECT_EQ(LogDir(), fs::path("/srv/dorv/Log"));
  ::setenv(kHomeEnvVar, "", 1);
  EXPECT_EQ(HomeDir(), ExecutablePath().parent_path());
  ::unsetenv(kHomeEnvVar);
}

}  // namespace
