/*
 * Tests how the JSON configuration is read, defaulted, checked and saved, along with the JSON
 * helpers, the command line and the home folder. The parameterized ConfRead suite is the core:
 * each case starts two settings objects from the same base. It applies the case's changes to the
 * expected one and runs the real read on the other. It then compares every field as text through
 * fieldsOf, so any field a read touches, keeps or resets shows up by name. The ConfSave fixture
 * writes under a Config folder in a temporary directory and checks file contents, permission bits
 * and round trips through the module's read and the window's read.
 */
#include "settings/uFormData.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <map>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "TestEnv.h"
#include "base/uErrors.h"
#include "base/uHomeDir.h"

namespace fs = std::filesystem;
using namespace dorv;
using dorv::test::readFile;
using dorv::test::TempDir;
using dorv::test::writeFile;

namespace {

// Joins each pair as "key=value;" in the map's sorted key order, so equal maps give equal text and
// an empty map gives "". For example, {{"a","1"},{"b","x"}} gives "a=1;b=x;".
std::string unread(const std::map<std::string, std::string>& pNumbers) {
  std::string text;
  for (const auto& [key, value] : pNumbers) text += key + "=" + value + ";";
  return text;
}

// Appends ";" after each line in the vector's order, so the order of the unread lines matters and
// an empty vector gives "".
std::string unread(const std::vector<std::string>& pLines) {
  std::string text;
  for (const auto& line : pLines) text += line + ";";
  return text;
}

// Every setting as "member/key" and its value as text, in the file's order.
std::vector<std::pair<std::string, std::string>> fieldsOf(const TSettings& s) {
  // Booleans become the words "true" and "false", so they compare as text beside the string
  // fields.
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  const TMQTTCfgFormData& m = s.mqtt;
  const TDBCfgFormData& d = s.database;
  const TApiCfgFormData& a = s.api;
  // The order here is load-bearing. expectSameSettings compares by position, and ConfDefaults
  // asserts that each key matches its table row by row, so a new field needs a row there too. The
  // derived ApiBaseUrl is listed so that a change in how the URL is built also shows up.
  return {
      {"mqtt/broker_hostname", m.brokerHostname},
      {"mqtt/port", std::to_string(m.port)},
      {"mqtt/username", m.username},
      {"mqtt/password", m.password},
      {"mqtt/client_id", m.clientID},
      {"mqtt/auto_reconnect", b(m.autoReconnect)},
      {"mqtt/auto_reconnect_interval", std::to_string(m.autoReconnectInterval)},
      {"mqtt/use_ssl", b(m.useSSL)},
      {"mqtt/ca_file", m.caFile},
      {"mqtt/cert_file", m.certFile},
      {"mqtt/key_file", m.keyFile},
      {"mqtt/request_connections", std::to_string(m.requestConnections)},
      {"mqtt/request_connections as written", m.requestConnectionsUnread},
      {"mqtt/share_group", m.shareGroup},
      {"database/server", d.server},
      {"database/database", d.database},
      {"database/username", d.username},
      {"database/password", d.password},
      {"database/port", std::to_string(d.port)},
      {"database/prepared_statements", b(d.preparedStatements)},
      {"database/ssl_mode", d.sslMode},
      {"database/ca_file", d.caFile},
      {"database/cert_file", d.certFile},
      {"database/key_file", d.keyFile},
      {"database/connections", std::to_string(s.databaseLoop.connections)},
      {"database/pipeline_depth", std::to_string(s.databaseLoop.pipelineDepth)},
      {"database/query_timeout_ms", std::to_string(s.databaseLoop.queryTimeoutMs)},
      {"database loop as written", unread(s.databaseLoop.unread)},
      {"api/server", a.server},
      {"api/port", a.port},
      {"api/key1", a.keys.key1},
      {"api/key2", a.keys.key2},
      {"api/ca_file", a.caFile},
      {"api base URL", a.ApiBaseUrl()},
      {"leader/server", s.leader.server},
      {"leader/port", std::to_string(s.leader.port)},
      {"metrics/port", std::to_string(s.metrics.port)},
      {"metrics/address", s.metrics.address},
      {"unread numbers", unread(s.unreadNumbers)},
  };
}

// Both lists come from fieldsOf, so they have the same length and the same keys at each index.
// Each mismatch is reported under the setting's key.
void expectSameSettings(const TSettings& pActual, const TSettings& pExpected) {
  const auto actual = fieldsOf(pActual);
  const auto expected = fieldsOf(pExpected);
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_EQ(actual[i].second, expected[i].second) << actual[i].first;
}

// What an earlier start read: every setting away from its default.
TSettings previousStart() {
  // From EveryKey, fill takes host, username, password, client id, port, reconnect interval, auto
  // reconnect and TLS flag, in that order. Every value differs from its default, so a read that
  // keeps a value can be told apart from one that resets it.
  TSettings s;
  s.mqtt.fill("h0", "u0", "p0", "c0", 1, 99, false, false);
  s.mqtt.caFile = "/antes/mqtt-ca.pem";
  s.mqtt.certFile = "/antes/mqtt-cert.pem";
  s.mqtt.keyFile = "/antes/mqtt-key.pem";
  s.mqtt.requestConnections = 3;
  s.mqtt.shareGroup = "antes";
  s.leader = {"antes", 1};
  s.metrics = {1, "antes"};
  // Connections, pipeline depth, timeout and the unread lines, in the order databaseLoopRead also
  // uses. They are all away from their defaults, so apiAfresh resetting them is visible.
  s.databaseLoop = {5, 4, 1234, {"antes"}};
  s.database.fill("antes", "antes", "antes", "antes", 1);
  s.database.preparedStatements = false;
  s.database.sslMode = "verify-ca";
  s.database.caFile = "/antes/pg-ca.pem";
  s.database.certFile = "/antes/pg-cert.pem";
  s.database.keyFile = "/antes/pg-key.pem";
  s.api.server = "https://antes";
  s.api.port = "1";
  s.api.keys = {"k1antes", "k2antes"};
  s.api.caFile = "/antes/api-ca.pem";
  return s;
}

// The window's defaults: the sections' own, but for the database login.
TSettings windowDefaults() {
  // Only the database login differs from the type defaults, matching the window column of the
  // ConfDefaults table.
  TSettings s;
  s.database.username = "dorv";
  s.database.password = "vqx";
  return s;
}

// Chooses both the settings a case starts from and which read function the test runs.
enum class TReader {
  FirstStart,  // the module's read (LoadSettings) over the defaults
  NextStart,   // the module's read over previousStart()
  Window,      // the control window's read (LoadWindowSettings)
};

// Called twice per case, once for the expected settings and once for the actual ones, so the two
// start equal and only the read can make them differ.
TSettings startOf(TReader pReader) {
  switch (pReader) {
    case TReader::FirstStart:
      return TSettings();
    case TReader::NextStart:
      return previousStart();
    case TReader::Window:
      break;
  }
  // Window breaks out of the switch and lands here, as does any value the switch does not list.
  return windowDefaults();
}

// One conf.json and what reading it gives: the settings the read starts from,
// with the changes the case names.
struct TConfCase {
  // Also used as the gtest test name, so it must be unique and use only letters and digits.
  const char* name;
  TReader reader;
  // With no value, the test writes no file, and the read meets a missing path.
  std::optional<std::string> text;  // none: no file
  // Applied to the expected settings only; it states everything the read should change.
  std::function<void(TSettings&)> changes;
};

// gtest finds this overload by argument-dependent lookup and prints only the case name in failure
// messages. Without it, gtest would dump the struct's bytes, which include a std::function.
void PrintTo(const TConfCase& pCase, std::ostream* pOut) { *pOut << pCase.name; }

// The TLS keys of "database", read afresh at every start.
void databaseTlsAfresh(TDBCfgFormData& d, std::string pMode = "prefer", std::string pCa = "",
                       std::string pCert = "", std::string pKey = "") {
  // The defaults, "prefer" and three empty paths, match the database TLS rows of the ConfDefaults
  // table.
  d.sslMode = std::move(pMode);
  d.caFile = std::move(pCa);
  d.certFile = std::move(pCert);
  d.keyFile = std::move(pKey);
}

// What every start reads afresh: the "api", "leader" and "metrics" members, the files and
// scale-out keys of "mqtt" and the TLS keys of "database" (their defaults without them,
// whatever else the member holds).
void apiAfresh(TSettings& s) {
  // Whole members go back to their type defaults. In "mqtt" only the file and scale-out keys are
  // cleared, so the connection keys a previous start read stay. Used directly as a case's changes
  // when the file yields nothing for those members.
  s.api = TApiCfgFormData();
  s.leader = TLeaderCfg();
  s.metrics = TMetricsCfg();
  s.databaseLoop = TDbLoopCfg();
  s.mqtt.caFile = "";
  s.mqtt.certFile = "";
  s.mqtt.keyFile = "";
  // A request_connections value of 1 is the default, per the ConfDefaults table.
  s.mqtt.requestConnections = 1;
  s.mqtt.requestConnectionsUnread = "";
  s.mqtt.shareGroup = "";
  databaseTlsAfresh(s.database);
}

// A file with only these scale-out settings, read over the previous start.
std::function<void(TSettings&)> scaleOutRead(int pConnections, std::string pGroup,
                                             TLeaderCfg pLeader = {}, std::string pUnread = "") {
  // Captures by copy because the lambda outlives this call. The values are set after apiAfresh,
  // since calling apiAfresh afterwards would wipe them.
  return [=](TSettings& s) {
    apiAfresh(s);
    s.mqtt.requestConnections = pConnections;
    s.mqtt.requestConnectionsUnread = pUnread;
    s.mqtt.shareGroup = pGroup;
    s.leader = pLeader;
  };
}

// A file with only a "metrics" member, read over the previous start.
std::function<void(TSettings&)> metricsRead(int32_t pPort, std::string pAddress) {
  // Set after apiAfresh for the same reason, since apiAfresh resets the whole metrics member.
  return [=](TSettings& s) {
    apiAfresh(s);
    s.metrics = {pPort, pAddress};
  };
}

// A "database" member that cannot be read, before a good "mqtt" member: the
// database section returns whole to its defaults and "mqtt" is read all the same.
std::string withMqttOk(const std::string& pDatabase) {
  // The database text comes first and a complete mqtt member follows it (auto_reconnect false,
  // interval 2). A failing database section must not stop the mqtt read.
  return R"({"database":)" + pDatabase +
         R"(,"mqtt":{"broker_hostname":"ok","port":1,"username":"u","password":"p",)"
         R"("client_id":"c","auto_reconnect":false,"auto_reconnect_interval":2}})";
}

// useSSL is true because the mqtt text carries no use_ssl, and a missing use_ssl turns TLS on (see
// MqttWithoutUseSsl).
void databaseDefaultsMqttOk(TSettings& s) {
  s.database = TDBCfgFormData();
  s.mqtt.fill("ok", "u", "p", "c", 1, 2, false, true);
  s.mqtt.caFile = "";
  apiAfresh(s);
}

// A whole "mqtt" member but "use_ssl", which each case adds or not.
std::string mqttWithSsl(const std::string& pUseSsl) {
  // The interval is written as the text "15", which the read still takes as the number 15. pUseSsl
  // is spliced before the closing braces, so a non-empty argument must start with a comma.
  return R"({"mqtt":{"broker_hostname":"h","port":1,"username":"u","password":"p","client_id":"c",)"
         R"("auto_reconnect":true,"auto_reconnect_interval":"15")" +
         pUseSsl + "}}";
}

std::function<void(TSettings&)> mqttReadWithSsl(bool pUseSSL) {
  return [pUseSSL](TSettings& s) {
    // The auto reconnect value true and the interval 15 come from the text above. Only the TLS
    // flag varies by case.
    s.mqtt.fill("h", "u", "p", "c", 1, 15, true, pUseSSL);
    s.mqtt.caFile = "";
    apiAfresh(s);
  };
}

// A complete database member with an empty password. pPrepared is spliced before the closing
// braces and must begin with a comma when given.
std::string databaseWith(const std::string& pPrepared) {
  return R"({"database":{"server":"s","database":"d","username":"u","password":"","port":1)" +
         pPrepared + "}}";
}

// Mirrors databaseWith: the same login and port, with only prepared_statements varying.
std::function<void(TSettings&)> databaseReadWith(bool pPrepared) {
  return [pPrepared](TSettings& s) {
    s.database.fill("s", "d", "u", "", 1);
    s.database.preparedStatements = pPrepared;
    apiAfresh(s);
  };
}

// A good "database" member with these keys of the database on the loop, read over the previous
// start: what they do not give is their default.
std::function<void(TSettings&)> databaseLoopRead(int pConnections, int pDepth, int64_t pTimeoutMs,
                                                 std::vector<std::string> pUnread = {}) {
  // preparedStatements is true because the loop cases' texts never carry prepared_statements,
  // whose absence means true.
  return [=](TSettings& s) {
    s.database.fill("s", "d", "u", "", 1);
    s.database.preparedStatements = true;
    apiAfresh(s);
    // Unread lines follow the key order connections, pipeline_depth, query_timeout_ms, each as
    // "key=as written: usando value used". For example, connections 17 is above the bound 16 and
    // gives "connections=17: usando 16". A text value keeps its quotes, as in
    // "pipeline_depth=\"x\"".
    s.databaseLoop = {pConnections, pDepth, pTimeoutMs, pUnread};
  };
}

// For cases where the read must leave the starting settings exactly as they were.
const auto kNoChange = [](TSettings&) {};

// One test instance per row, named by its first field. The comment above each group states the
// rule its rows pin down.
const TConfCase kConfCases[] = {
    // One read gives every member the service uses.
    {"EveryKey", TReader::FirstStart,
     R"({"mqtt":{"broker_hostname":"mq","port":1884,"username":"u","password":"p",)"
     R"("client_id":"c","auto_reconnect":false,"auto_reconnect_interval":7,"use_ssl":false,)"
     R"("ca_file":"/etc/ca.pem"},)"
     R"("database":{"server":"db","database":"plat","username":"du","password":"dp",)"
     R"("port":"5433"},)"
     R"("api":{"server":"https://api.ex","port":3031,"key1":"k1","key2":"k2",)"
     R"("ca_file":"/etc/api-ca.pem"}})",
     [](TSettings& s) {
       // Port 1884 comes from a JSON number. use_ssl false is taken because it is a real boolean.
       s.mqtt.fill("mq", "u", "p", "c", 1884, 7, false, false);
       s.mqtt.caFile = "/etc/ca.pem";
       // The database port is given as the string "5433" and is still read as the number 5433.
       s.database.fill("db", "plat", "du", "dp", 5433);
       s.api.server = "https://api.ex";
       // The API port is kept as text, even though the file holds it as a number.
       s.api.port = "3031";
       s.api.keys = {"k1", "k2"};
       s.api.caFile = "/etc/api-ca.pem";
     }},
    // Neither "mqtt" nor "database", and no API address: every default.
    {"OnlyAnEmptyApiServer", TReader::FirstStart, R"({"api":{"server":"","port":3030}})",
     kNoChange},

    // Nothing to read: "mqtt" and "database" keep what the previous start read;
    // "api" and the CA file of "mqtt" keep nothing from it.
    {"NoFile", TReader::NextStart, std::nullopt, apiAfresh},
    {"NotJson", TReader::NextStart, "not json at all", apiAfresh},
    {"RootIsAnArray", TReader::NextStart, "[]", apiAfresh},
    {"RootIsAText", TReader::NextStart, "\"text\"", apiAfresh},
    {"MembersAreNotObjects", TReader::NextStart, R"({"database":"x","mqtt":[1],"api":"x"})",
     apiAfresh},
    {"EmptyObject", TReader::NextStart, "{}", apiAfresh},
    // Each section by its own rule, in one read.
    {"EachSectionByItsRule", TReader::NextStart,
     R"({"mqtt":{"broker_hostname":"mq2","port":1885,"username":"u2","password":"p2"},)"
     R"("database":{"server":"db2","database":"x","username":"y","password":"z","port":"abc"},)"
     R"("api":{"server":"","port":3031}})",
     [](TSettings& s) {
       // The port "abc" sends the whole database section back to its defaults. The mqtt text lacks
       // client_id, so its read stops after password, and the client id, interval and flags from
       // previousStart stay. The empty API server leaves "api" at its defaults.
       s.database = TDBCfgFormData();
       s.mqtt.brokerHostname = "mq2";
       s.mqtt.port = 1885;
       s.mqtt.username = "u2";
       s.mqtt.password = "p2";
       s.mqtt.caFile = "";
       apiAfresh(s);
     }},

    // "database": texts from any scalar, the port from a number or a numeric string.
    {"DatabasePortAsNumericString", TReader::FirstStart,
     R"({"database":{"server":"s","database":"d","username":"u","password":"p","port":"5432"}})",
     [](TSettings& s) { s.database.fill("s", "d", "u", "p", 5432); }},
    {"DatabasePortWithPlusSign", TReader::FirstStart,
     R"({"database":{"server":"s","database":"d","username":"u","password":"p","port":"+5432"}})",
     [](TSettings& s) { s.database.fill("s", "d", "u", "p", 5432); }},
    {"DatabaseTextsFromAnyScalar", TReader::FirstStart,
     R"({"database":{"server":12,"database":true,"username":null,"password":"x","port":5432}})",
     [](TSettings& s) { s.database.fill("12", "true", "", "x", 5432); }},
    // A bad value anywhere: the whole section returns to its defaults.
    {"DatabasePortWithLetters", TReader::NextStart,
     withMqttOk(R"({"server":"s","database":"d","username":"u","password":"p","port":"54a2"})"),
     databaseDefaultsMqttOk},
    {"DatabasePortEmpty", TReader::NextStart,
     withMqttOk(R"({"server":"s","database":"d","username":"u","password":"p","port":""})"),
     databaseDefaultsMqttOk},
    {"DatabasePortFraction", TReader::NextStart,
     withMqttOk(R"({"server":"s","database":"d","username":"u","password":"p","port":54.5})"),
     databaseDefaultsMqttOk},
    {"DatabasePortBeyond32Bits", TReader::NextStart,
     withMqttOk(
         R"({"server":"s","database":"d","username":"u","password":"p","port":99999999999})"),
     databaseDefaultsMqttOk},
    {"DatabaseWithoutPort", TReader::NextStart,
     withMqttOk(R"({"server":"s","database":"d","username":"u","password":"p"})"),
     databaseDefaultsMqttOk},
    {"DatabaseWithoutUsername", TReader::NextStart,
     withMqttOk(R"({"server":"s","database":"d","password":"p","port":5432})"),
     databaseDefaultsMqttOk},
    {"DatabaseServerNotAScalar", TReader::NextStart,
     withMqttOk(
         R"({"server":{"nested":1},"database":"d","username":"u","password":"p","port":5432})"),
     databaseDefaultsMqttOk},
    // "prepared_statements" is optional: only a boolean false turns them off.
    {"PreparedStatementsMissing", TReader::NextStart, databaseWith(""), databaseReadWith(true)},
    {"PreparedStatementsFalse", TReader::NextStart, databaseWith(R"(,"prepared_statements":false)"),
     databaseReadWith(false)},
    {"PreparedStatementsTrue", TReader::NextStart, databaseWith(R"(,"prepared_statements":true)"),
     databaseReadWith(true)},
    {"PreparedStatementsAsText", TReader::NextStart,
     databaseWith(R"(,"prepared_statements":"false")"), databaseReadWith(true)},

    // "connections", "pipeline_depth", "query_timeout_ms": read afresh at every start; above
    // the range the bound, anything else the default, told as written with the value used.
    {"DatabaseLoopDefaults", TReader::NextStart, databaseWith(""), databaseLoopRead(2, 16, 30000)},
    {"DatabaseLoopSet", TReader::NextStart,
     databaseWith(R"(,"connections":4,"pipeline_depth":1,"query_timeout_ms":0)"),
     databaseLoopRead(4, 1, 0)},
    {"DatabaseLoopAsText", TReader::NextStart,
     databaseWith(R"(,"connections":"16","pipeline_depth":"256","query_timeout_ms":"1000")"),
     databaseLoopRead(16, 256, 1000)},
    {"DatabaseLoopAbove", TReader::NextStart,
     databaseWith(R"(,"connections":17,"pipeline_depth":1000)"),
     databaseLoopRead(16, 256, 30000,
                      {"connections=17: usando 16", "pipeline_depth=1000: usando 256"})},
    {"DatabaseLoopBelowOrNoNumber", TReader::NextStart,
     databaseWith(R"(,"connections":0,"pipeline_depth":"x","query_timeout_ms":-5)"),
     databaseLoopRead(2, 16, 30000,
                      {"connections=0: usando 2", "pipeline_depth=\"x\": usando 16",
                       "query_timeout_ms=-5: usando 30000"})},

    // "mqtt": the keys in order, each taken as it is read; the first missing or
    // ill-typed key ends the read and the rest keep their values.
    {"MqttWithoutClientId", TReader::NextStart,
     R"({"mqtt":{"broker_hostname":"h1","port":"1884","username":"u1","password":"p1",)"
     R"("auto_reconnect":true,"auto_reconnect_interval":5,"use_ssl":true}})",
     [](TSettings& s) {
       // client_id is missing, so the read stops there. auto_reconnect, the interval and use_ssl
       // in the file are ignored, and previousStart's values stay.
       s.mqtt.brokerHostname = "h1";
       s.mqtt.port = 1884;
       s.mqtt.username = "u1";
       s.mqtt.password = "p1";
       s.mqtt.caFile = "";
       apiAfresh(s);
     }},
    {"MqttAutoReconnectNotABoolean", TReader::NextStart,
     R"({"mqtt":{"broker_hostname":"h2","port":1,"username":"u","password":"p",)"
     R"("client_id":"c","auto_reconnect":"yes","auto_reconnect_interval":5}})",
     [](TSettings& s) {
       // auto_reconnect "yes" is not a boolean, so the read stops after client_id and the interval
       // 5 in the file is not taken.
       s.mqtt.brokerHostname = "h2";
       s.mqtt.port = 1;
       s.mqtt.username = "u";
       s.mqtt.password = "p";
       s.mqtt.clientID = "c";
       s.mqtt.caFile = "";
       apiAfresh(s);
     }},
    {"MqttPortNotAnInteger", TReader::NextStart,
     R"({"mqtt":{"broker_hostname":"h3","port":"12x"}})",
     [](TSettings& s) {
       // The port "12x" is not an integer, so only the hostname before it is taken.
       s.mqtt.brokerHostname = "h3";
       s.mqtt.caFile = "";
       apiAfresh(s);
     }},
    // "ca_file" does not depend on the keys before it.
    {"MqttOnlyCaFile", TReader::NextStart, R"({"mqtt":{"ca_file":"/m.pem"}})",
     [](TSettings& s) {
       // apiAfresh clears caFile, so the file's value must be set after it.
       apiAfresh(s);
       s.mqtt.caFile = "/m.pem";
     }},
    // "use_ssl" is optional: missing or not a boolean turns TLS on again.
    {"MqttWithoutUseSsl", TReader::NextStart, mqttWithSsl(""), mqttReadWithSsl(true)},
    {"MqttUseSslAsText", TReader::NextStart, mqttWithSsl(R"(,"use_ssl":"false")"),
     mqttReadWithSsl(true)},
    {"MqttUseSslAsNumber", TReader::NextStart, mqttWithSsl(R"(,"use_ssl":0)"),
     mqttReadWithSsl(true)},
    {"MqttUseSslFalse", TReader::NextStart, mqttWithSsl(R"(,"use_ssl":false)"),
     mqttReadWithSsl(false)},

    // The scale-out keys of "mqtt" and the "leader" member, whatever the rest holds.
    {"ScaleOut", TReader::NextStart,
     R"({"mqtt":{"request_connections":4,"share_group":"g1"},)"
     R"("leader":{"server":"pg-direct","port":"5433"}})",
     scaleOutRead(4, "g1", {"pg-direct", 5433})},
    {"ScaleOutConnectionsZero", TReader::NextStart,
     R"({"mqtt":{"request_connections":0},"leader":{"port":70000}})", scaleOutRead(1, "", {}, "0")},
    {"ScaleOutConnectionsAbove64", TReader::NextStart, R"({"mqtt":{"request_connections":65}})",
     scaleOutRead(64, "", {}, "65")},
    {"ScaleOutConnections64", TReader::NextStart, R"({"mqtt":{"request_connections":64}})",
     scaleOutRead(64, "")},
    {"ScaleOutConnectionsAsText", TReader::NextStart, R"({"mqtt":{"request_connections":"2"}})",
     scaleOutRead(2, "")},
    {"ScaleOutConnectionsNotANumber", TReader::NextStart,
     R"({"mqtt":{"request_connections":"dois","share_group":7},"leader":{"server":1,"port":"x"}})",
     scaleOutRead(1, "", {}, "\"dois\"")},
    {"ScaleOutConnectionsFraction", TReader::NextStart,
     R"({"mqtt":{"request_connections":2.5},"leader":[1]})", scaleOutRead(1, "", {}, "2.5")},

    // "metrics": a port from 1 to 65535 turns the page on; anything else leaves it off.
    {"Metrics", TReader::NextStart, R"({"metrics":{"port":9464,"address":"0.0.0.0"}})",
     metricsRead(9464, "0.0.0.0")},
    {"MetricsPortAsText", TReader::NextStart, R"({"metrics":{"port":"9464"}})",
     metricsRead(9464, "127.0.0.1")},
    {"MetricsPortOutOfRange", TReader::NextStart, R"({"metrics":{"port":65536,"address":"::1"}})",
     metricsRead(0, "::1")},
    {"MetricsPortNegative", TReader::NextStart, R"({"metrics":{"port":-1}})",
     metricsRead(0, "127.0.0.1")},
    {"MetricsPortNotANumber", TReader::NextStart, R"({"metrics":{"port":"x","address":""}})",
     metricsRead(0, "127.0.0.1")},
    {"MetricsAddressNotText", TReader::NextStart, R"({"metrics":{"port":1,"address":7}})",
     metricsRead(1, "127.0.0.1")},
    {"MetricsNotAnObject", TReader::NextStart, R"({"metrics":9464})", apiAfresh},
    // The window neither shows nor reads it.
    {"MetricsInTheWindow", TReader::Window, R"({"metrics":{"port":9464,"address":"0.0.0.0"}})",
     kNoChange},

    // "api": the address from "server" and "port" together, both non-empty.
    {"ApiAddress", TReader::NextStart, R"({"api":{"server":"https://s","port":3031}})",
     [](TSettings& s) {
       // Both server and port are non-empty, so together they replace the default address.
       apiAfresh(s);
       s.api.server = "https://s";
       s.api.port = "3031";
     }},
    {"ApiPortAsText", TReader::NextStart, R"({"api":{"server":"https://s","port":"3031"}})",
     [](TSettings& s) {
       // The port as the text "3031" is accepted just like the number.
       apiAfresh(s);
       s.api.server = "https://s";
       s.api.port = "3031";
     }},
    {"ApiServerEmpty", TReader::NextStart, R"({"api":{"server":"","port":3031}})", apiAfresh},
    {"ApiPortEmpty", TReader::NextStart, R"({"api":{"server":"https://s","port":""}})", apiAfresh},
    {"ApiWithoutPortButCaFile", TReader::NextStart,
     R"({"api":{"server":"https://x","ca_file":"/etc/dorv/ca.pem"}})",
     [](TSettings& s) {
       // Without a port, the default address stays, but ca_file is still read on its own.
       apiAfresh(s);
       s.api.caFile = "/etc/dorv/ca.pem";
     }},
    {"ApiCaFileNotText", TReader::NextStart, R"({"api":{"ca_file":5}})", apiAfresh},
    // The keys: each a non-empty text, or the key the platform was installed with.
    {"ApiKeys", TReader::NextStart, R"({"api":{"key1":"a1","key2":"b2"}})",
     [](TSettings& s) {
       // Both keys are non-empty texts, so both replace the installed ones.
       apiAfresh(s);
       s.api.keys = {"a1", "b2"};
     }},
    {"ApiKey1Only", TReader::NextStart, R"({"api":{"key1":"a1"}})",
     [](TSettings& s) {
       // Only key1 is given, so key2 keeps its default.
       apiAfresh(s);
       s.api.keys.key1 = "a1";
     }},
    {"ApiKeysEmptyOrNotText", TReader::NextStart, R"({"api":{"key1":"","key2":7}})", apiAfresh},

    // The TLS files and mode, read whatever the rest of their member holds; the database
    // section that lacks its login goes back to its defaults, "mqtt" keeps what it held.
    {"TlsKeysAlone", TReader::NextStart,
     R"({"mqtt":{"cert_file":"/m/c.pem","key_file":"/m/k.pem"},)"
     R"("database":{"ssl_mode":"verify-full","ca_file":"/d/ca.pem","cert_file":"/d/c.pem",)"
     R"("key_file":"/d/k.pem"}})",
     [](TSettings& s) {
       // The database member has no login, so the section goes back to its defaults, yet its TLS
       // keys are still read. In "mqtt" only the two file keys change, and previousStart's
       // connection keys stay.
       apiAfresh(s);
       s.mqtt.certFile = "/m/c.pem";
       s.mqtt.keyFile = "/m/k.pem";
       s.database = TDBCfgFormData();
       databaseTlsAfresh(s.database, "verify-full", "/d/ca.pem", "/d/c.pem", "/d/k.pem");
     }},
    {"TlsKeysBesideAWholeDatabase", TReader::NextStart,
     R"({"database":{"server":"s","database":"d","username":"u","password":"","port":1,)"
     R"("ssl_mode":"require","cert_file":7,"key_file":"/d/k.pem"}})",
     [](TSettings& s) {
       // First the whole database read, then the TLS keys. A cert_file of 7 is not text and
       // ca_file is absent, so both are empty.
       databaseReadWith(true)(s);
       databaseTlsAfresh(s.database, "require", "", "", "/d/k.pem");
     }},
    // An empty mode is libpq's default; one that is no text is kept as written, to be refused.
    {"SslModeEmpty", TReader::NextStart, R"({"database":{"ssl_mode":""}})",
     [](TSettings& s) {
       // An empty mode reads as the default "prefer", the same as an absent one.
       apiAfresh(s);
       s.database = TDBCfgFormData();
     }},
    {"SslModeNotText", TReader::NextStart, R"({"database":{"ssl_mode":true}})",
     [](TSettings& s) {
       // The non-text true is kept as the text "true", so SettingsProblems can refuse it later.
       apiAfresh(s);
       s.database = TDBCfgFormData();
       s.database.sslMode = "true";
     }},
    {"SslModeMisspelt", TReader::NextStart, R"({"database":{"ssl_mode":"verify_full"}})",
     [](TSettings& s) {
       // The misspelling is kept unchanged; it is for SettingsProblems to refuse, not for the
       // read.
       apiAfresh(s);
       s.database = TDBCfgFormData();
       s.database.sslMode = "verify_full";
     }},
    // The window shows them as the file holds them (read-only: a save keeps the file's).
    {"WindowShowsTlsKeys", TReader::Window,
     R"({"mqtt":{"cert_file":"/m/c.pem","key_file":"/m/k.pem"},)"
     R"("database":{"ssl_mode":"verify-full","ca_file":"/d/ca.pem","cert_file":"/d/c.pem",)"
     R"("key_file":"/d/k.pem"}})",
     [](TSettings& s) {
       // The window takes each key present over its own defaults, so the database login from
       // windowDefaults stays.
       s.mqtt.certFile = "/m/c.pem";
       s.mqtt.keyFile = "/m/k.pem";
       s.database.sslMode = "verify-full";
       s.database.caFile = "/d/ca.pem";
       s.database.certFile = "/d/c.pem";
       s.database.keyFile = "/d/k.pem";
     }},

    // The control window: its defaults, then each key present, whatever the others.
    {"WindowNoFile", TReader::Window, std::nullopt, kNoChange},
    {"WindowNotJson", TReader::Window, "not json", kNoChange},
    {"WindowRootIsAnArray", TReader::Window, "[1,2]", kNoChange},
    {"WindowMemberNotAnObject", TReader::Window, R"({"mqtt": 5})", kNoChange},
    {"WindowOnlyBrokerHostname", TReader::Window, R"({"mqtt":{"broker_hostname":"broker.local"}})",
     [](TSettings& s) { s.mqtt.brokerHostname = "broker.local"; }},
    {"WindowNumbersAndBooleans", TReader::Window,
     R"({"mqtt":{"port":1883,"auto_reconnect":false,"use_ssl":false,)"
     R"("auto_reconnect_interval":"7"},"database":{"port":"5432"},"api":{"port":3031}})",
     [](TSettings& s) {
       // The interval comes from the text "7" and the database port from "5432". The API port
       // number becomes the text "3031".
       s.mqtt.port = 1883;
       s.mqtt.autoReconnect = false;
       s.mqtt.useSSL = false;
       s.mqtt.autoReconnectInterval = 7;
       s.database.port = 5432;
       s.api.port = "3031";
     }},
    {"WindowTextsFromScalarsButNull", TReader::Window,
     R"({"mqtt":{"username":12,"client_id":true,"password":null},"api":{"server":"https://s"}})",
     [](TSettings& s) {
       // The number 12 and the boolean true become texts, and the null password is not taken, so
       // the window's password stays.
       s.mqtt.username = "12";
       s.mqtt.clientID = "true";
       s.api.server = "https://s";
     }},
    // A port that is not an integer cannot be shown as one: the default stays.
    // A number the file holds as something else keeps its text for the window.
    {"WindowPortNotAnInteger", TReader::Window,
     R"({"mqtt":{"port":"abc","auto_reconnect_interval":1.5},"database":{"port":"+5432"}})",
     [](TSettings& s) {
       // Each number that could not be taken is recorded under "member/key" with its text as
       // written. The module's read accepts "+5432" (DatabasePortWithPlusSign), but the window
       // keeps it as unread text and its port at the default.
       s.unreadNumbers = {{"mqtt/port", "abc"},
                          {"mqtt/auto_reconnect_interval", "1.5"},
                          {"database/port", "+5432"}};
     }},
};

// gtest builds a new fixture for each case, so each case gets its own TempDir.
class ConfRead : public ::testing::TestWithParam<TConfCase> {
 protected:
  TempDir fDir{"dorv-conf"};
};

TEST_P(ConfRead, GivesTheExpectedSettings) {
  const TConfCase& c = GetParam();
  const std::string file = (fDir.path() / "conf.json").string();
  // With no text, no file is written, so the no-file cases read a path that does not exist.
  if (c.text) writeFile(file, *c.text);
  TSettings expected = startOf(c.reader);
  c.changes(expected);
  TSettings actual = startOf(c.reader);
  // LoadWindowSettings returns fresh settings, while LoadSettings updates the object it is given.
  // This is why actual starts from the same base as expected.
  if (c.reader == TReader::Window)
    actual = LoadWindowSettings(file);
  else
    LoadSettings(file, actual);
  expectSameSettings(actual, expected);
}

// Test names come from the case names, so the names must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Conf, ConfRead, ::testing::ValuesIn(kConfCases),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

TEST(ConfDefaults, OfTheModuleAndOfTheWindow) {
  TempDir dir("dorv-conf");
  const auto module = fieldsOf(TSettings());
  // The window's defaults are whatever it reads from a file that does not exist.
  const auto window = fieldsOf(LoadWindowSettings((dir.path() / "none.json").string()));
  const struct {
    const char* key;
    const char* module;
    const char* window;
  } kDefaults[] = {
      {"mqtt/broker_hostname", "localhost", "localhost"},
      {"mqtt/port", "8883", "8883"},
      {"mqtt/username", "dorv", "dorv"},
      {"mqtt/password", "vqx", "vqx"},
      {"mqtt/client_id", "", ""},
      {"mqtt/auto_reconnect", "true", "true"},
      {"mqtt/auto_reconnect_interval", "10", "10"},
      {"mqtt/use_ssl", "true", "true"},
      {"mqtt/ca_file", "", ""},
      {"mqtt/cert_file", "", ""},
      {"mqtt/key_file", "", ""},
      {"mqtt/request_connections", "1", "1"},
      {"mqtt/request_connections as written", "", ""},
      {"mqtt/share_group", "", ""},
      {"database/server", "localhost", "localhost"},
      {"database/database", "my_database", "my_database"},
      {"database/username", "admin", "dorv"},
      {"database/password", "", "vqx"},
      {"database/port", "8080", "8080"},
      {"database/prepared_statements", "true", "true"},
      {"database/ssl_mode", "prefer", "prefer"},
      {"database/ca_file", "", ""},
      {"database/cert_file", "", ""},
      {"database/key_file", "", ""},
      {"database/connections", "2", "2"},
      {"database/pipeline_depth", "16", "16"},
      {"database/query_timeout_ms", "30000", "30000"},
      {"database loop as written", "", ""},
      {"api/server", "https://web.dorv.com.br", "https://web.dorv.com.br"},
      {"api/port", "3030", "3030"},
      {"api/key1", "8d3ac07e1f465ba2d9e", "8d3ac07e1f465ba2d9e"},
      {"api/key2", "c7e20b9d5a84f13e6c0d2", "c7e20b9d5a84f13e6c0d2"},
      {"api/ca_file", "", ""},
      {"api base URL", "https://web.dorv.com.br:3030/api/v1",
       "https://web.dorv.com.br:3030/api/v1"},
      {"leader/server", "", ""},
      {"leader/port", "0", "0"},
      {"metrics/port", "0", "0"},
      {"metrics/address", "127.0.0.1", "127.0.0.1"},
      {"unread numbers", "", ""},
  };
  // Fails if fieldsOf gains a field without a row here, so no default can go unchecked.
  ASSERT_EQ(module.size(), std::size(kDefaults));
  for (size_t i = 0; i < module.size(); ++i) {
    // ASSERT, not EXPECT: once the keys are out of step, every later row would compare the wrong
    // field.
    ASSERT_EQ(module[i].first, kDefaults[i].key);
    EXPECT_EQ(module[i].second, kDefaults[i].module) << kDefaults[i].key;
    EXPECT_EQ(window[i].second, kDefaults[i].window) << kDefaults[i].key;
  }
}

TEST(ConfScaleOut, SharedModeAndItsGroup) {
  const struct {
    int connections;
    const char* group;
    bool shared;
    const char* effectiveGroup;
    bool valid;
  } kCases[] = {
      {1, "", false, "dorv-requisicoes", true},
      {2, "", true, "dorv-requisicoes", true},
      {1, "g1", true, "g1", true},
      {1, "a/b", true, "a/b", false},
      {1, "a+", true, "a+", false},
      {1, "#", true, "#", false},
      {1, "um grupo", true, "um grupo", true},
  };
  // Per the table, sharing is on when there is more than one connection or a group is set. An
  // empty group falls back to a fixed name. Groups holding '/', '+' or '#' are invalid, and a
  // space is allowed.
  for (const auto& c : kCases) {
    TMQTTCfgFormData m;
    m.requestConnections = c.connections;
    m.shareGroup = c.group;
    EXPECT_EQ(m.Shared(), c.shared) << c.connections << c.group;
    EXPECT_EQ(m.ShareGroup(), c.effectiveGroup) << c.group;
    EXPECT_EQ(m.ShareGroupValid(), c.valid) << c.group;
  }
  TMQTTCfgFormData withNul;
  // The explicit length keeps the embedded NUL, which the C-string constructor would cut off.
  withNul.shareGroup = std::string("a\0b", 3);
  EXPECT_FALSE(withNul.ShareGroupValid());
}

// A section's own read raises where it fails (the compound load swallows it).
TEST(ConfSections, AFailedReadRaisesEConvertError) {
  // In order: a missing client_id, a non-boolean auto_reconnect, a non-integer port, and text that
  // is not JSON. Each must throw from the section's own read.
  for (const char* text :
       {R"({"broker_hostname":"h","port":"1884","username":"u","password":"p",)"
        R"("auto_reconnect":true,"auto_reconnect_interval":5})",
        R"({"broker_hostname":"h","port":1,"username":"u","password":"p","client_id":"c",)"
        R"("auto_reconnect":"yes","auto_reconnect_interval":5})",
        R"({"broker_hostname":"h","port":"12x"})", "not json"}) {
    TMQTTCfgFormData mqtt;
    EXPECT_THROW(mqtt.loadFromJson(std::string(text)), EConvertError) << text;
  }
  for (const char* text :
       {"[1,2]", R"({"server":"s","database":"d","username":"u","password":"p","port":"54a2"})"}) {
    TDBCfgFormData db;
    EXPECT_THROW(db.loadFromJson(std::string(text)), EConvertError) << text;
  }
  TApiCfgFormData api;
  // A root that is not an object throws from the API section too.
  EXPECT_THROW(api.loadFromJson(std::string("[1]")), EConvertError);
}

TEST(ConfSections, TextThatIsNotJsonKeepsTheMqttSectionAndResetsTheDatabase) {
  TMQTTCfgFormData mqtt;
  mqtt.fill("h0", "u0", "p0", "c0", 1, 99, false, false);
  // A failed mqtt read keeps the earlier values, as the two checks below show.
  EXPECT_THROW(mqtt.loadFromJson(std::string("not json")), EConvertError);
  EXPECT_EQ(mqtt.brokerHostname, "h0");
  EXPECT_EQ(mqtt.autoReconnectInterval, 99);
  TDBCfgFormData db;
  db.fill("a", "b", "c", "d", 1);
  // A failed database read resets the section, so its JSON equals a new section's.
  EXPECT_THROW(db.loadFromJson(std::string("[1,2]")), EConvertError);
  EXPECT_EQ(db.toJson(), TDBCfgFormData().toJson());
}

class ConfSave : public ::testing::Test {
 protected:
  // Creates the Config folder that conf() points into, so saves have a parent directory.
  void SetUp() override { fs::create_directories(fDir.path() / "Config"); }
  std::string conf() const { return (fDir.path() / "Config" / "conf.json").string(); }
  TempDir fDir{"dorv-conf"};
};

TEST_F(ConfSave, SectionsPrintTheirKeysInTheFileOrder) {
  // Each section prints its keys in a fixed order. The database section leaves out
  // prepared_statements and the TLS keys, and the API section leaves out keys and ca_file.
  EXPECT_EQ(TMQTTCfgFormData().toJson(),
            R"({"broker_hostname":"localhost","port":8883,"username":"dorv","password":"vqx",)"
            R"("client_id":"","auto_reconnect":true,"auto_reconnect_interval":10,"use_ssl":true})");
  EXPECT_EQ(TDBCfgFormData().toJson(),
            R"({"server":"localhost","database":"my_database","username":"admin","password":"",)"
            R"("port":8080})");
  EXPECT_EQ(TApiCfgFormData().toJson(), R"({"server":"https://web.dorv.com.br","port":3030})");
}

TEST_F(ConfSave, WritesOneCompactLineInKeyOrderWithMode0600) {
  TSettings s = windowDefaults();
  s.mqtt.brokerHostname = "b";
  s.mqtt.port = 1883;
  s.database.password = "p\"w";
  // Writes mqtt, database and api in that order on one line ending in a newline. The quote in the
  // password is escaped as \".
  SaveSettings(s, conf());
  EXPECT_EQ(readFile(conf()),
            R"({"mqtt":{"broker_hostname":"b","port":1883,"username":"dorv","password":"vqx",)"
            R"("client_id":"","auto_reconnect":true,"auto_reconnect_interval":10,"use_ssl":true},)"
            R"("database":{"server":"localhost","database":"my_database","username":"dorv",)"
            R"("password":"p\"w","port":8080},"api":{"server":"https://web.dorv.com.br",)"
            R"("port":3030}})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(conf().c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading back turns the escaped quote into a plain quote again.
  const TSettings back = LoadWindowSettings(conf());
  EXPECT_EQ(back.database.password, "p\"w");
  EXPECT_EQ(back.mqtt.port, 1883);
}

// Members and keys the panel does not edit stay as they stand, after the ones it writes.
TEST_F(ConfSave, KeepsWhatThePanelDoesNotEdit) {
  // The file holds keys the window never edits, a text prepared_statements and an unknown "extra"
  // member.
  writeFile(conf(), R"({"mqtt":{"ca_file":"/etc/ca.pem","port":1,"request_connections":4,)"
                    R"("share_group":"g"},"database":)"
                    R"({"prepared_statements":"false"},"api":{"key1":"k1","key2":""},)"
                    R"("leader":{"server":"pg","port":5432},"metrics":{"port":9464},)"
                    R"("extra":{"a":1}})");
  SaveSettings(LoadWindowSettings(conf()), conf());
  // In each member, the keys the window writes come first, and after them the file's other keys in
  // their original order. "prepared_statements":"false" stays as text even though the module reads
  // it as true.
  EXPECT_EQ(readFile(conf()),
            R"({"mqtt":{"broker_hostname":"localhost","port":1,"username":"dorv",)"
            R"("password":"vqx","client_id":"","auto_reconnect":true,)"
            R"("auto_reconnect_interval":10,"use_ssl":true,"ca_file":"/etc/ca.pem",)"
            R"("request_connections":4,"share_group":"g"},)"
            R"("database":{"server":"localhost","database":"my_database","username":"dorv",)"
            R"("password":"vqx","port":8080,"prepared_statements":"false"},)"
            R"("api":{"server":"https://web.dorv.com.br","port":3030,"key1":"k1","key2":""},)"
            R"("leader":{"server":"pg","port":5432},"metrics":{"port":9464},"extra":{"a":1}})"
            "\n");
}

// The TLS files and mode survive a save from the panel, and the next start reads them back.
TEST_F(ConfSave, KeepsTheTlsFilesAndMode) {
  writeFile(conf(), R"({"mqtt":{"use_ssl":true,"ca_file":"/m/ca.pem","cert_file":"/m/c.pem",)"
                    R"("key_file":"/m/k.pem"},"database":{"server":"pg","ssl_mode":"verify-full",)"
                    R"("ca_file":"/d/ca.pem","cert_file":"/d/c.pem","key_file":"/d/k.pem"}})");
  // The window reads the TLS keys but does not edit them. Only the client id and the database
  // server change before the save.
  TSettings window = LoadWindowSettings(conf());
  window.mqtt.clientID = "painel";
  window.database.server = "pg2";
  SaveSettings(window, conf());

  TSettings read;
  // The module's read, over the type defaults, must see both the two edits and the TLS keys the
  // save kept.
  LoadSettings(conf(), read);
  EXPECT_EQ(read.mqtt.clientID, "painel");
  EXPECT_EQ(read.database.server, "pg2");
  EXPECT_EQ(read.mqtt.caFile, "/m/ca.pem");
  EXPECT_EQ(read.mqtt.certFile, "/m/c.pem");
  EXPECT_EQ(read.mqtt.keyFile, "/m/k.pem");
  EXPECT_EQ(read.database.sslMode, "verify-full");
  EXPECT_EQ(read.database.caFile, "/d/ca.pem");
  EXPECT_EQ(read.database.certFile, "/d/c.pem");
  EXPECT_EQ(read.database.keyFile, "/d/k.pem");
}

TEST(ConfProblems, RefusesWhatTlsCannotUse) {
  // Appended to every ssl_mode line below, so each expected message ends with the accepted modes.
  const std::string modes =
      " (valores aceitos: disable, allow, prefer, require, verify-ca, verify-full)";
  const struct {
    const char* name;
    std::function<void(TSettings&)> change;
    std::vector<std::string> lines;
  } kCases[] = {
      {"defaults", [](TSettings&) {}, {}},
      {"every mode libpq knows",
       [](TSettings& s) {
         // Checks each mode inside the change itself. The outer comparison then sees only the last
         // mode, which is also valid.
         for (const char* mode : TDBCfgFormData::kSslModes) {
           s.database.sslMode = mode;
           EXPECT_TRUE(SettingsProblems(s).empty()) << mode;
         }
       },
       {}},
      {"both client files",
       [](TSettings& s) {
         // Chained assignment gives both sections a complete certificate and key pair.
         s.mqtt.certFile = s.database.certFile = "/c.pem";
         s.mqtt.keyFile = s.database.keyFile = "/k.pem";
       },
       {}},
      {"misspelt mode",
       [](TSettings& s) { s.database.sslMode = "verify_full"; },
       {"database.ssl_mode inválido: \"verify_full\"" + modes}},
      {"mode in capitals",
       [](TSettings& s) { s.database.sslMode = "Require"; },
       {"database.ssl_mode inválido: \"Require\"" + modes}},
      {"broker certificate without its key",
       [](TSettings& s) { s.mqtt.certFile = "/c.pem"; },
       {"mqtt.cert_file sem mqtt.key_file: o certificado do cliente precisa dos dois arquivos"}},
      {"broker key without its certificate",
       [](TSettings& s) { s.mqtt.keyFile = "/k.pem"; },
       {"mqtt.key_file sem mqtt.cert_file: o certificado do cliente precisa dos dois arquivos"}},
      {"all at once",
       [](TSettings& s) {
         // The expected lines list the mqtt file problem first, then the database mode, then the
         // database files, regardless of the order of the assignments here.
         s.mqtt.keyFile = "/k.pem";
         s.database.sslMode = "";
         s.database.certFile = "/c.pem";
       },
       {"mqtt.key_file sem mqtt.cert_file: o certificado do cliente precisa dos dois arquivos",
        "database.ssl_mode inválido: \"\"" + modes,
        "database.cert_file sem database.key_file: o certificado do cliente precisa dos dois "
        "arquivos"}},
  };
  // Each case starts from default settings, so only its own change can produce problems.
  for (const auto& c : kCases) {
    TSettings s;
    c.change(s);
    EXPECT_EQ(SettingsProblems(s), c.lines) << c.name;
  }
}

TEST_F(ConfSave, AnApiPortThatIsNotAnIntegerRefusesToSaveAndLeavesTheFile) {
  writeFile(conf(), "{\"previous\":true}\n");
  // "+80" is refused here, although the module's read accepts a database port written with a plus
  // sign.
  for (const char* port : {"80a", "", "+80"}) {
    TSettings s;
    s.api.port = port;
    EXPECT_THROW(SaveSettings(s, conf()), EConvertError) << port;
    // The file is unchanged after each failed save, so the port check must run before anything is
    // written.
    EXPECT_EQ(readFile(conf()), "{\"previous\":true}\n");
  }
}

// A file the panel wrote gives the module, at its next start, every value saved.
TEST_F(ConfSave, TheModuleReadsBackWhatThePanelSaved) {
  TSettings saved;
  // The password holds non-ASCII bytes and a quote, to test that escaping survives the round trip.
  saved.mqtt.fill("broker.exemplo", "usuario", "s\xC3\xA9nha\"com aspas", "cliente-1", 1883, 7,
                  false, false);
  saved.database.fill("db.exemplo", "dorv", "postgres", "p@ss;word", 5433);
  saved.api.server = "https://api.exemplo";
  saved.api.port = "3031";
  SaveSettings(saved, conf());
  const std::string text = readFile(conf());
  // The only newline is the last character: one compact line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one compact line and its line break
  EXPECT_EQ(fs::status(conf()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Reading over previousStart means every field the save does not carry must come back to its
  // default to match saved.
  TSettings read = previousStart();
  LoadSettings(conf(), read);
  expectSameSettings(read, saved);
  // The base URL is built as server, ":", port, then "/api/v1".
  EXPECT_EQ(read.api.ApiBaseUrl(), "https://api.exemplo:3031/api/v1");
}

// The sections as the service module's compound declares them: database, then mqtt.
struct TModuleConfig {
  // Declared before compound, so the sections are built before compound stores pointers to them
  // and are destroyed after it. Copying this struct would leave the copy's compound pointing at
  // the original's sections.
  TDBCfgFormData db;
  TMQTTCfgFormData mqtt;
  TCompoundFormData compound;
  TModuleConfig() {
    // Add order sets the order of members in the saved file: database, then mqtt.
    compound.Add("database", &db);
    compound.Add("mqtt", &mqtt);
  }
};

TEST_F(ConfSave, CompoundSavesItsMembersInItemOrderAndReloadsThem) {
  TModuleConfig saved;
  saved.db.fill("servidor", "base", "eu", "segredo", 6543);
  saved.mqtt.fill("mq", "u", "p", "id", 8884, 3, true, false);
  // saveToFile and loadFromFile without arguments use this filename.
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
  // A new object reads what the other wrote, so equal toJson output proves the round trip.
  loaded.compound.loadFromFile();
  EXPECT_EQ(loaded.db.toJson(), saved.db.toJson());
  EXPECT_EQ(loaded.mqtt.toJson(), saved.mqtt.toJson());
}

TEST_F(ConfSave, CompoundWithoutItemsDoesNotTouchTheFile) {
  writeFile(conf(), "original");
  TCompoundFormData empty;
  // With no items there is nothing to write, and the file keeps its old content.
  empty.saveToFile(conf());
  EXPECT_EQ(readFile(conf()), "original");
}

TEST_F(ConfSave, CompoundSkipsItemsWithoutKeyOrSection) {
  TDBCfgFormData db;
  TCompoundFormData compound;
  // An item with an empty key and one with a null section are both left out of the file.
  compound.Add("", &db);
  compound.Add("orphan", nullptr);
  compound.Add("database", &db);
  compound.saveToFile(conf());
  EXPECT_EQ(readFile(conf()), "{\"database\":" + db.toJson() + "}\n");
  // With no key, the display name falls back to the item's class name.
  EXPECT_EQ(compound.collection()[0]->DisplayName(), "TFormDataCollectionItem");
  EXPECT_EQ(compound.collection()[2]->DisplayName(), "database");
  TFormDataCollectionItem copy;
  // Assign copies the key and the section pointer, so the copy points to the same db object.
  copy.Assign(*compound.collection()[2]);
  EXPECT_EQ(copy.jsonKey, "database");
  EXPECT_EQ(copy.formData, &db);
}

TEST_F(ConfSave, MissingFilenameIsAnArgumentError) {
  TCompoundFormData compound;
  try {
    // Without a filename, both loading and saving throw an EArgumentError whose message names the
    // method.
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

TEST_F(ConfSave, SectionFileRoundTripAndMissingFile) {
  TDBCfgFormData db;
  db.fill("s", "d", "u", "p", 5432);
  const std::string file = (fDir.path() / "sub" / "db.json").string();  // folder made on save
  // The missing "sub" folder is created by the save.
  db.saveToFile(file);
  EXPECT_EQ(readFile(file), db.toJson() + "\n");
  TDBCfgFormData other;
  other.loadFromFile(file);
  EXPECT_EQ(other.toJson(), db.toJson());
  // Loading a file that does not exist leaves the section as it was.
  other.loadFromFile((fDir.path() / "none.json").string());
  EXPECT_EQ(other.toJson(), db.toJson());
}

TEST_F(ConfSave, SavingReplacesTheFileAndLeavesNoTemporaryFiles) {
  // A larger file with mode 0644 sits at the target. The save must replace it entirely and reset
  // the mode.
  writeFile(conf(), std::string(4096, '#'));
  ::chmod(conf().c_str(), 0644);
  TModuleConfig module;
  module.compound.saveToFile(conf());
  EXPECT_EQ(readFile(conf()).back(), '\n');
  // No '#' remains, so none of the old, longer content survives past the new line.
  EXPECT_EQ(readFile(conf()).find('#'), std::string::npos);
  EXPECT_EQ(fs::status(conf()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(conf()).parent_path()))
    names.push_back(entry.path().filename());
  // Only conf.json is left in the folder, so nothing written along the way remains.
  EXPECT_EQ(names, std::vector<std::string>{"conf.json"});
}

TEST_F(ConfSave, SavingIntoAFolderThatCannotBeWrittenRaisesAnIoError) {
  // A regular file where a folder is needed makes the target path impossible to create.
  writeFile(fDir.path() / "blocker", "a file, not a folder");
  TModuleConfig module;
  EXPECT_THROW(module.compound.saveToFile((fDir.path() / "blocker" / "conf.json").string()),
               EInOutError);
  // SaveSettings raises the same EInOutError as the compound save.
  EXPECT_THROW(SaveSettings(TSettings(), (fDir.path() / "blocker" / "conf.json").string()),
               EInOutError);
}

TEST(JsonFuncs, BuildParsePrintAndFiles) {
  TConfJson obj = TConfJson::object();
  obj["b"] = TJsonFuncs::bool_(true);
  obj["n"] = TJsonFuncs::number(3030);
  obj["s"] = TJsonFuncs::string_("texto");
  EXPECT_EQ(TJsonFuncs::toJson(obj), R"({"b":true,"n":3030,"s":"texto"})");
  // As shown, encrypt and decrypt return the text unchanged.
  EXPECT_EQ(TJsonFuncs::encrypt("senha"), "senha");
  EXPECT_EQ(TJsonFuncs::decrypt("senha"), "senha");
  // Both malformed JSON and a non-object root give an empty optional.
  EXPECT_FALSE(TJsonFuncs::loadFromJson("{nope"));
  EXPECT_FALSE(TJsonFuncs::loadFromJson("[1]"));
  std::optional<TConfJson> parsed = TJsonFuncs::loadFromJson(R"({"z":1,"a":2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(TJsonFuncs::toJson(*parsed), R"({"z":1,"a":2})");  // member order kept

  TempDir dir("dorv-jsonfuncs");
  const std::string file = (dir.path() / "f.json").string();
  // A file that does not exist loads as an empty string.
  EXPECT_EQ(TJsonFuncs::loadFromFile(file), "");
  TJsonFuncs::saveToFile(file, obj);
  EXPECT_EQ(TJsonFuncs::loadFromFile(file), R"({"b":true,"n":3030,"s":"texto"})"
                                            "\n");
}

TEST(AppTitle, IsTheControlCaption) {
  // The literal is split so that the hex escape does not absorb the hex-digit letter that follows
  // it.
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
  // The command line is process-wide, so it is cleared after each case to keep it from leaking
  // into other tests.
  void TearDown() override { SetCommandLine(std::vector<std::string>{}); }
};

// Per the cases, only a whole parameter matches, ignoring case: "/cfg", "-cfg", "cfg2" and " cfg"
// all fail.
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
  // ParamCount leaves out argv[0], so three entries count as 2. An index past the end,
  // ParamStr(3), gives "".
  SetCommandLine(3, argv);
  EXPECT_EQ(ParamCount(), 2);
  EXPECT_EQ(ParamStr(0), "/opt/dorv/dorv-requisicoes");
  EXPECT_EQ(ParamStr(1), "cfg");
  EXPECT_EQ(ParamStr(3), "");
  EXPECT_TRUE(HasParam("logtela"));
  // An empty vector clears the parameters, so ParamCount drops to 0 and HasParam fails.
  SetCommandLine(std::vector<std::string>{});
  EXPECT_EQ(ParamCount(), 0);
  EXPECT_FALSE(HasParam("cfg"));
}

TEST(HomeDir, EnvironmentMovesTheHomeAwayFromTheExecutable) {
  ::unsetenv(kHomeEnvVar);
  // With the variable unset or empty, the home folder is the executable's folder. When it is set,
  // Config/conf.json and Log sit under it.
  EXPECT_EQ(HomeDir(), ExecutablePath().parent_path());
  EXPECT_EQ(ExecutableName(), "uFormData_test");
  ::setenv(kHomeEnvVar, "/srv/dorv", 1);
  EXPECT_EQ(HomeDir(), fs::path("/srv/dorv"));
  EXPECT_EQ(ConfigFilePath(), fs::path("/srv/dorv/Config/conf.json"));
  EXPECT_EQ(LogDir(), fs::path("/srv/dorv/Log"));
  ::setenv(kHomeEnvVar, "", 1);
  // The variable is unset again so later tests see the executable's folder.
  EXPECT_EQ(HomeDir(), ExecutablePath().parent_path());
  ::unsetenv(kHomeEnvVar);
}

}  // namespace
