/*
 * Unit tests for the control panel's free helper functions, with no server running. The request
 * checks are Host, Origin, the token comparison and cookie parsing, which together decide whether
 * a request is let through. The option tests read the port and status timer from the command-line
 * parameters. The settings tests convert to and from the page's JSON, including password masking
 * and fields kept from the file, and check that a bad save leaves the file unchanged. The last
 * test runs an external registration program and reports its output and exit code.
 */
#include "service/uControlPanel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestEnv.h"
#include "base/uErrors.h"

using dorv::TSettings;
using dorv::test::readFile;
using dorv::test::TempDir;
using dorv::test::writeFile;

// Host must be exactly a loopback name plus the panel's port. The name is compared
// case-insensitively, so "LocalHost" passes. A suffix domain, an IPv6 literal, an extra digit in
// the port or an empty header all fail.
TEST(ControlPanelRequests, HostMustNameTheLoopbackAndThePanelPort) {
  const struct {
    const char* host;
    int port;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:51880", 51880, true},
      {"localhost:51880", 51880, true},
      {"LocalHost:51880", 51880, true},
      {"127.0.0.1", 51880, false},
      {"localhost", 51880, false},
      {"127.0.0.1:51881", 51880, false},
      {"evil.example:51880", 51880, false},
      {"127.0.0.1.evil.example:51880", 51880, false},
      {"localhost:518800", 51880, false},
      {"[::1]:51880", 51880, false},
      {"", 51880, false},
      // On port 80 a browser leaves the port out of Host.
      {"127.0.0.1", 80, true},
      {"localhost", 80, true},
      {"127.0.0.1:80", 80, true},
      {"evil.example", 80, false},
      {"127.0.0.1:8080", 80, false},
  };
  // For port 80 a bare name is also accepted, but any other explicit port is refused.
  for (const auto& c : cases)
    EXPECT_EQ(dorv::HostAllowed(c.host, c.port), c.allowed) << c.host << " on " << c.port;
}

// Origin must use the http scheme and name the panel's own host and port. The literal "null" and
// an empty origin are refused, as is https on the same port.
TEST(ControlPanelRequests, OriginMustBeThePanelItself) {
  const struct {
    const char* origin;
    int port;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:51880", 51880, true},
      {"http://localhost:51880", 51880, true},
      {"http://127.0.0.1", 80, true},  // a browser leaves out the default port
      {"http://localhost", 80, true},
      {"http://127.0.0.1", 51880, false},
      {"https://127.0.0.1:51880", 51880, false},
      {"http://evil.example:51880", 51880, false},
      {"http://evil.example", 80, false},
      {"null", 51880, false},
      {"", 51880, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dorv::OriginAllowed(c.origin, c.port), c.allowed) << c.origin << " on " << c.port;
}

// Only the full token passes. Prefixes, extensions and a one-character change are all refused.
TEST(ControlPanelRequests, TokenMustMatchWhole) {
  const std::string token = dorv::NewPanelToken();
  EXPECT_TRUE(dorv::SameToken(token, token));
  // 63 characters is the 64-character token minus its last character.
  EXPECT_FALSE(dorv::SameToken(token.substr(0, 63), token));
  EXPECT_FALSE(dorv::SameToken(token + "0", token));
  std::string flipped = token;
  // Changes only the last character, so an early-exit comparison would still have to scan the
  // whole string to tell the two apart.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_FALSE(dorv::SameToken(flipped, token));
  // Two empty strings compare unequal, so a panel with no token can never be entered with an empty
  // cookie.
  EXPECT_FALSE(dorv::SameToken("", ""));  // no token configured never matches
}

TEST(ControlPanelRequests, TokensAreLongAndFreshAtEveryStart) {
  const std::string a = dorv::NewPanelToken(), b = dorv::NewPanelToken();
  // 64 lowercase hex characters; a second call yields a different token.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(ControlPanelRequests, CookieIsFoundByExactName) {
  // The spaces around separators are skipped, and the trailing space before ";x=y" is trimmed. The
  // value may itself contain '=', since only the first '=' splits name from value.
  const std::string header = "other=1; dorv_panel_5188=short;  dorv_panel_51880=abc=d ;x=y";
  EXPECT_EQ(dorv::CookieValue(header, "dorv_panel_51880"), "abc=d");
  EXPECT_EQ(dorv::CookieValue(header, "dorv_panel_5188"), "short");
  // A name that is only a prefix of a cookie name matches nothing and returns "".
  EXPECT_EQ(dorv::CookieValue(header, "dorv_panel"), "");
  EXPECT_EQ(dorv::CookieValue("", "dorv_panel_51880"), "");
}

// Returns every value for the exact name, in header order, so the caller can check each one
// instead of trusting the first.
TEST(ControlPanelRequests, EveryCookieOfTheNameIsFound) {
  using V = std::vector<std::string>;
  const struct {
    const char* header;
    V values;
  } cases[] = {
      {"dorv_panel_51880=decoy; other=1; dorv_panel_51880=real", V{"decoy", "real"}},
      {"dorv_panel_51880=only", V{"only"}},
      {"dorv_panel_518800=x; xdorv_panel_51880=y", V{}},
      {"", V{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dorv::CookieValues(c.header, "dorv_panel_51880"), c.values) << c.header;
}

// Colour constants become lowercase #rrggbb strings. The integration test expects these same
// strings in /api/state and /api/log.
TEST(ControlPanelView, ColoursOfTheLogAndTheIndicator) {
  EXPECT_EQ(dorv::CssColor(dorv::clBlack), "#000000");
  EXPECT_EQ(dorv::CssColor(dorv::clRed), "#ff0000");
  EXPECT_EQ(dorv::CssColor(dorv::clLogDanger), "#ff5b5b");
  EXPECT_EQ(dorv::CssColor(dorv::clStatusGreen), "#009b00");
  EXPECT_EQ(dorv::CssColor(dorv::clStatusRed), "#cc0000");
}

// With no --port the default port is used. The port can come as a separate argument or as
// "--port=N", and 0 is accepted.
TEST(ControlPanelOptions, PortSwitchAndStatusTimer) {
  using dorv::ControlPanelOptionsFromParams;
  auto o = ControlPanelOptionsFromParams({"cfg"});
  EXPECT_EQ(o.port, dorv::kControlPanelDefaultPort);
  EXPECT_TRUE(o.statusTimer);
  // " CFG " still counts as cfg, because the first parameter is trimmed and compared
  // case-insensitively.
  o = ControlPanelOptionsFromParams({" CFG ", "--port", "8123"});
  EXPECT_EQ(o.port, 8123);
  EXPECT_TRUE(o.statusTimer);
  o = ControlPanelOptionsFromParams({"LogTela", "cfg", "--port=0"});
  EXPECT_EQ(o.port, 0);
  // The status text follows the module only when "cfg" is the first parameter.
  EXPECT_FALSE(o.statusTimer);
  // A missing value, non-numeric text, values outside 0..65535 and trailing garbage all throw
  // EArgumentError.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"cfg", "--port"},
                                              {"cfg", "--port", "http"},
                                              {"cfg", "--port=65536"},
                                              {"cfg", "--port=-1"},
                                              {"cfg", "--port", "80x"}})
    EXPECT_THROW(ControlPanelOptionsFromParams(bad), dorv::EArgumentError) << bad.back();
}

// Only the first parameter decides. Leading and trailing control characters and spaces are
// trimmed, but a leading '-' or an inner space means it is not cfg.
TEST(ControlPanelOptions, StatusTimerRunsWhenTheTrimmedFirstParameterIsCfg) {
  const struct {
    std::vector<std::string> params;
    bool timer;
  } cases[] = {
      {{"cfg"}, true},
      {{"CfG", "LogTela"}, true},
      {{" cfg\t"}, true},
      {{"\vcfg\f", "cfg"}, true},  // every control character is trimmed
      {{"\x01"
        "cfg\x1f",
        "cfg"},
       true},
      {{"LogTela", "cfg"}, false},
      {{"--port", "0", "cfg"}, false},
      {{"-cfg", "cfg"}, false},
      {{"c fg", "cfg"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dorv::ControlPanelOptionsFromParams(c.params).statusTimer, c.timer)
        << ::testing::PrintToString(c.params);
}

// A stored password is replaced by kPasswordMask. An empty one stays empty, so the page shows that
// no password is set.
TEST(ControlPanelSettings, StoredPasswordsNeverReachThePage) {
  TSettings stored;
  stored.mqtt.password = "mqtt-secret";
  stored.database.password = "";
  const auto page = dorv::SettingsToPage(stored);
  EXPECT_EQ(page["Password_TextEdit"], dorv::kPasswordMask);
  EXPECT_EQ(page["DBPassword_TextEdit"], "");  // nothing stored: nothing to hide
  EXPECT_EQ(page.dump().find("mqtt-secret"), std::string::npos);
  EXPECT_EQ(page["brokerHostname_TextEdit"], "localhost");
  // Numeric settings go to the page as strings, and the SSL flag stays a boolean.
  EXPECT_EQ(page["Port_TextEdit"], "8883");  // every edit field holds text
  EXPECT_EQ(page["UseSSL_CheckBox"], true);
}

// SettingsFromPage starts from the stored settings. Each key in the body overwrites its field,
// except a password equal to the mask, which keeps the stored value.
TEST(ControlPanelSettings, UnchangedMaskKeepsTheStoredPasswordAndNewTextReplacesIt) {
  TSettings stored;
  stored.mqtt.password = "mqtt-secret";
  stored.database.password = "db-secret";
  stored.mqtt.brokerHostname = "broker.local";
  const auto fromPage =
      dorv::SettingsFromPage(nlohmann::json{{"Password_TextEdit", dorv::kPasswordMask},
                                            {"DBPassword_TextEdit", "new-db-secret"},
                                            {"Port_TextEdit", "1883"},
                                            {"UseSSL_CheckBox", false}},
                             stored);
  EXPECT_EQ(fromPage.mqtt.password, "mqtt-secret");
  EXPECT_EQ(fromPage.database.password, "new-db-secret");
  EXPECT_EQ(fromPage.mqtt.port, 1883);
  EXPECT_FALSE(fromPage.mqtt.useSSL);
  EXPECT_EQ(fromPage.mqtt.brokerHostname, "broker.local");  // not sent: stays as stored

  // An empty password string is a real change, so it clears the stored password.
  const auto cleared = dorv::SettingsFromPage(nlohmann::json{{"Password_TextEdit", ""}}, stored);
  EXPECT_EQ(cleared.mqtt.password, "");
}

// The TLS files and mode are edited in conf.json only: the page shows them, and a save keeps what
// the file holds whatever the page sends.
TEST(ControlPanelSettings, TheTlsFilesAndModeAreShownAndKept) {
  using Member = std::string* (*)(TSettings&);
  // Each case pairs a page key with an accessor for the matching TSettings field, so one loop
  // checks all six fields.
  const std::vector<std::pair<const char*, Member>> cases = {
      {"CertFile_TextEdit", [](TSettings& s) { return &s.mqtt.certFile; }},
      {"KeyFile_TextEdit", [](TSettings& s) { return &s.mqtt.keyFile; }},
      {"DBSslMode_TextEdit", [](TSettings& s) { return &s.database.sslMode; }},
      {"DBCaFile_TextEdit", [](TSettings& s) { return &s.database.caFile; }},
      {"DBCertFile_TextEdit", [](TSettings& s) { return &s.database.certFile; }},
      {"DBKeyFile_TextEdit", [](TSettings& s) { return &s.database.keyFile; }},
  };
  for (const auto& [field, member] : cases) {
    TSettings stored;
    *member(stored) = std::string("/etc/dorv/") + field;
    EXPECT_EQ(dorv::SettingsToPage(stored)[field], std::string("/etc/dorv/") + field) << field;
    // The page sends a new path, but the result still holds the stored one.
    TSettings edited = dorv::SettingsFromPage(nlohmann::json{{field, "/srv/new.pem"}}, stored);
    EXPECT_EQ(*member(edited), std::string("/etc/dorv/") + field) << field;
  }
  // With nothing stored the database SSL mode shows as "prefer".
  EXPECT_EQ(dorv::SettingsToPage(TSettings())["DBSslMode_TextEdit"], "prefer");
}

// What Gravar configurações does with the page's fields: a port or interval
// field that does not hold an integer is refused and the file keeps its content.
TEST(ControlPanelSettings, ANonIntegerPortRefusesToSaveAndLeavesTheFile) {
  TempDir dir("dorv-panel");
  const std::string file = (dir.path() / "conf.json").string();
  writeFile(file, "{\"previous\":true}\n");
  // All four integer fields are tried with trailing text and with empty text. The conversion error
  // is raised inside SaveSettings, before the file is written.
  for (const char* field :
       {"Port_TextEdit", "AutoReconnectInterval_TextEdit", "DBPort_TextEdit", "APIPort_TextEdit"}) {
    for (const char* text : {"80a", ""}) {
      const nlohmann::json body{{field, text}};
      EXPECT_THROW(dorv::SaveSettings(dorv::SettingsFromPage(body, TSettings()), file),
                   dorv::EConvertError)
          << body.dump();
      EXPECT_EQ(readFile(file), "{\"previous\":true}\n");
    }
  }
}

// A number the file holds as something else is shown as it stands, and a save
// refuses it, whether the page sends it back or leaves it out.
TEST(ControlPanelSettings, ANumberTheFileHoldsAsTextIsShownAndRefusedAsTyped) {
  TempDir dir("dorv-panel");
  const std::string file = (dir.path() / "conf.json").string();
  const std::string text = R"({"mqtt":{"port":"abc"},"database":{"port":1.5}})"
                           "\n";
  writeFile(file, text);
  // Loading tolerates a port held as a string or as 1.5. SettingsToPage shows the raw text, and
  // the save then refuses it.
  const TSettings stored = dorv::LoadWindowSettings(file);
  const nlohmann::ordered_json page = dorv::SettingsToPage(stored);
  EXPECT_EQ(page["Port_TextEdit"], "abc");
  EXPECT_EQ(page["DBPort_TextEdit"], "1.5");
  // Both the full page sent back and a body without any port field lead to EConvertError, because
  // the stored bad value is kept.
  for (const auto& body : {nlohmann::json(page), nlohmann::json{{"Username_TextEdit", "u"}}}) {
    EXPECT_THROW(dorv::SaveSettings(dorv::SettingsFromPage(body, stored), file),
                 dorv::EConvertError)
        << body.dump();
    EXPECT_EQ(readFile(file), text);
  }
}

// The body must be a JSON object. Within it an edit field must be a string and a checkbox a
// boolean, so the number 1883 and the string "true" are refused.
TEST(ControlPanelSettings, MalformedBodiesAreRefused) {
  const TSettings stored;
  for (const auto& body :
       {nlohmann::json::array(), nlohmann::json("text"), nlohmann::json{{"Port_TextEdit", 1883}},
        nlohmann::json{{"UseSSL_CheckBox", "true"}}})
    EXPECT_THROW(dorv::SettingsFromPage(body, stored), dorv::EArgumentError) << body.dump();
}

TEST(ControlPanelRegistration, ReportsOutputExitCodeOrThatItCouldNotRun) {
  TempDir dir("dorv-panel");
  const auto program = dir.path() / "fake-service";
  // The script prints its argument to stdout and "oops" to stderr, then exits 3. Both streams end
  // up in output.
  writeFile(program, "#!/bin/sh\necho \"registering $1\"\necho oops >&2\nexit 3\n");
  ::chmod(program.c_str(), 0755);
  const auto ran = dorv::RunServiceRegistration(program, "/install");
  EXPECT_TRUE(ran.ran);
  EXPECT_EQ(ran.exitCode, 3);
  EXPECT_NE(ran.output.find("registering /install"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("oops"), std::string::npos) << ran.output;

  // A program that does not exist reports ran == false instead of throwing.
  const auto missing = dorv::RunServiceRegistration(dir.path() / "absent", "/uninstall");
  EXPECT_FALSE(missing.ran);
}
