// The control panel in headless Chromium: this fixture starts a throwaway PostgreSQL and
// mosquitto, then runs tests/browser/panel.test.mjs (node's test runner with playwright-core)
// against the built executable. Screenshots of failed scenarios are kept in
// <build>/tests/browser/artifacts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "TestEnv.h"

namespace fs = std::filesystem;
using dorv::test::MosquittoServer;
using dorv::test::PgServer;

namespace {

const char* chromiumPath() {
  const char* configured = std::getenv("DORV_CHROMIUM");
  return (configured && *configured) ? configured : "/usr/bin/chromium";
}

}  // namespace

TEST(PanelBrowser, ScenariosInChromium) {
  const fs::path dir = fs::path(DORV_SOURCE_DIR) / "tests" / "browser";
  ASSERT_TRUE(fs::exists(dir / "node_modules" / "playwright-core" / "package.json"))
      << "playwright-core is missing: scripts/install-deps installs it (npm ci in " << dir << ")";
  ASSERT_TRUE(fs::exists(chromiumPath()))
      << chromiumPath() << " is missing: scripts/install-deps installs Debian's chromium";

  MosquittoServer broker;
  PgServer& pg = PgServer::shared();
  const std::string db = pg.createDatabase(true);
  const fs::path artifacts = fs::path(DORV_BINARY_DIR) / "tests" / "browser" / "artifacts";
  fs::create_directories(artifacts);
  // Screenshots of an earlier run's failures would mislead.
  for (const auto& entry : fs::directory_iterator(artifacts))
    if (entry.path().filename().string().rfind("failed-", 0) == 0) fs::remove(entry.path());

  const std::pair<const char*, std::string> settings[] = {
      {"PANEL_EXE", DORV_EXECUTABLE},
      {"PANEL_ARTIFACTS", artifacts.string()},
      {"PANEL_CHROMIUM", chromiumPath()},
      {"MQTT_PORT", std::to_string(broker.authPort())},
      {"MQTT_USER", broker.authUser()},
      {"MQTT_PASSWORD", broker.authPassword()},
      {"PG_HOST", pg.host()},
      {"PG_PORT", std::to_string(pg.port())},
      {"PG_USER", pg.user()},
      {"PG_PASSWORD", pg.password()},
      {"PG_DATABASE", db},
  };
  for (const auto& [name, value] : settings) setenv(name, value.c_str(), 1);

  // node's output goes straight to ctest's log: one line per scenario.
  const int rc = dorv::test::runCommand({"node", (dir / "panel.test.mjs").string()});
  EXPECT_EQ(rc, 0) << "panel.test.mjs failed; screenshots of failed scenarios are in " << artifacts;
  pg.dropDatabase(db);
}
