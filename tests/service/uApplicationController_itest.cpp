/*
 * Runs TApplicationController in process against a per-test broker and database, with its MainLoop
 * turning on a thread of its own. Actions go through postAndWait, so they run on the loop's thread
 * and are done when the call returns. The results are read from the view ActionListUpdate returns,
 * from the module, and from the lines the log view collected with their colours. The tests cover
 * start and stop, an unreachable database, settings saved while running, and the log files kept
 * when a new day begins.
 */
#include "service/uApplicationController.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "base/uCommandLine.h"
#include "log/uLogView.h"
#include "log/uRegisterLog.h"
#include "text/uDateTime.h"

using namespace std::chrono_literals;
using dorv::MainLoop;
using dorv::MainLoopThread;
using dorv::TApplicationController;
using dorv::test::MosquittoServer;
using dorv::test::PgServer;
using dorv::test::TempDir;
using dorv::test::waitFor;

namespace {

class ApplicationController : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points DORV_REQUISICOES_HOME at the test's temporary home, where writeSettings writes and
    // the Log folder is looked for.
    setenv("DORV_REQUISICOES_HOME", fHome.path().c_str(), 1);
    setenv("DORV_RAWDATA_RESTART_CMD", "true", 1);
    // The view receives the lines only with the LogTela switch.
    dorv::SetCommandLine(std::vector<std::string>{"dorv-requisicoes", "logtela"});
    fDb = PgServer::shared().createDatabase(true);
  }
  void TearDown() override {
    PgServer::shared().dropDatabase(fDb);
    unsetenv("DORV_RAWDATA_RESTART_CMD");
  }
  // The database port is a parameter, so a test can point the settings at a port nothing listens
  // on.
  void writeSettings(int pDbPort) {
    dorv::test::ServiceConfig config(fBroker.port(), fDb);
    config.dbPort = pDbPort;
    dorv::test::writeServiceConfig(fHome.path(), config);
  }
  // A line matches only when its text contains pText and its colour is pColor; the same text in
  // another colour does not count.
  bool viewHas(const std::string& pText, dorv::TColor pColor) const {
    for (const auto& line : fView->Lines())
      if (line.text.find(pText) != std::string::npos && line.color == pColor) return true;
    return false;
  }

  TempDir fHome{"dorv-ctl"};
  MosquittoServer fBroker;
  std::string fDb;
  // fLoopThread is built from fLoop, so fLoop is declared first. Members are destroyed in reverse,
  // so the thread goes before the loop it was given.
  MainLoop fLoop;
  MainLoopThread fLoopThread{fLoop};
  std::shared_ptr<dorv::TLogView> fView = std::make_shared<dorv::TLogView>();
};

TEST_F(ApplicationController, StartAndStopDriveTheModuleAndTheActions) {
  writeSettings(PgServer::shared().port());
  TApplicationController controller(300, fLoop);
  controller.SetMainForm(fView);
  // Before any start the view shows the undefined status in red, with Start enabled and Stop not.
  auto view = controller.ActionListUpdate();
  EXPECT_EQ(view.statusText, "ssIndefinido");
  EXPECT_TRUE(view.startEnabled);
  EXPECT_FALSE(view.stopEnabled);
  EXPECT_EQ(view.indicator, dorv::clStatusRed);

  // Stop is refused while nothing runs.
  fLoop.postAndWait([&] { controller.PararServicoWindows(); });
  EXPECT_FALSE(viewHas("Parando serviço...", dorv::clRed));

  fLoop.postAndWait([&] { controller.IniciarServicoWindows(); });
  EXPECT_TRUE(viewHas("Iniciando serviço...", dorv::clBlack));
  // The module comes online only some time after the start returns, hence the wait.
  ASSERT_TRUE(waitFor([&] { return controller.Module().Online(); }));
  view = controller.ActionListUpdate();
  EXPECT_EQ(view.statusText, "ssConectado");
  EXPECT_EQ(view.indicator, dorv::clStatusGreen);
  EXPECT_FALSE(view.startEnabled);
  EXPECT_TRUE(view.stopEnabled);
  // While the service runs, neither Exit nor saving the settings is offered.
  EXPECT_FALSE(view.exitEnabled);
  EXPECT_FALSE(view.saveEnabled);

  fLoop.postAndWait([&] { controller.PararServicoWindows(); });
  EXPECT_TRUE(viewHas("Parando serviço...", dorv::clRed));
  EXPECT_FALSE(controller.Module().Online());
  view = controller.ActionListUpdate();
  EXPECT_EQ(view.statusText, "ssServicoParado");
  EXPECT_TRUE(view.startEnabled && view.exitEnabled && view.saveEnabled);
  EXPECT_FALSE(view.stopEnabled);
}

TEST_F(ApplicationController, UnreachableDatabaseLeavesTheModuleStopped) {
  writeSettings(dorv::test::freeLoopbackPort());
  TApplicationController controller(300, fLoop);
  controller.SetMainForm(fView);
  fLoop.postAndWait([&] { controller.IniciarServicoWindows(); });
  // With nothing listening on the database port, the status is already stopped when postAndWait
  // returns, and the reason is logged in the danger colour.
  EXPECT_EQ(controller.timerStatusTimer(), "ssServicoParado");
  EXPECT_TRUE(viewHas("uMekRequisicoes: [PreStartService] ", dorv::clLogDanger));
  EXPECT_FALSE(controller.Module().Online());
}

TEST_F(ApplicationController, SavedSettingsApplyAtTheNextStartOnly) {
  writeSettings(PgServer::shared().port());
  TApplicationController controller(300, fLoop);
  controller.SetMainForm(fView);
  fLoop.postAndWait([&] { controller.IniciarServicoWindows(); });
  ASSERT_TRUE(waitFor([&] { return controller.Module().Online(); }));

  // Settings saved while running: the live module keeps its broker port and API address until it
  // is restarted.
  const std::string apiBefore = controller.Module().Settings().api.ApiBaseUrl();
  MosquittoServer other;
  auto settings = controller.loadConfig();
  settings.mqtt.port = other.port();
  settings.api.server = "https://outra.plataforma";
  settings.api.port = "3031";
  controller.ConfigSave(settings);
  EXPECT_EQ(controller.Module().MqttClient().BrokerPort, fBroker.port());
  EXPECT_EQ(controller.Module().Settings().api.ApiBaseUrl(), apiBefore);

  fLoop.postAndWait([&] { controller.PararServicoWindows(); });
  fLoop.postAndWait([&] { controller.IniciarServicoWindows(); });
  ASSERT_TRUE(waitFor([&] { return controller.Module().Online(); }));
  EXPECT_EQ(controller.Module().MqttClient().BrokerPort, other.port());
  // The API address is read at each start too, not only when the process began.
  EXPECT_EQ(controller.Module().Settings().api.ApiBaseUrl(),
            "https://outra.plataforma:3031/api/v1");
  fLoop.postAndWait([&] { controller.PararServicoWindows(); });
}

// Retention as the service runs it: the controller sets the kept count, and the
// first line of a new day of the service's sender leaves exactly that many
// older files of it, whatever other files lie in the folder.
TEST_F(ApplicationController, FirstLineOfANewDayKeepsThirtyOlderFilesOfTheService) {
  // As in a fresh process: no sender has written and the writer keeps nothing
  // until the controller says otherwise.
  dorv::TRegisterLog::SetProperties(nullptr, "", "", 0);
  // The files are made before the controller exists, so the retention it sets meets a folder with
  // 36 older files of the service.
  const auto logDir = fHome.path() / "Log";
  std::filesystem::create_directories(logDir);
  const auto now = std::filesystem::file_time_type::clock::now();
  std::vector<std::string> service;  // oldest first
  // 36 files, one per day, dated from 40 days ago for k 0 to 5 days ago for k 35. Name order and
  // age order agree, and service holds them oldest first.
  for (int k = 0; k < 36; ++k) {
    const std::string name = "TMekRequisicoes_" +
                             dorv::TDateTime::encode(2024, 7, 1).addDays(k).format("yyyymmdd") +
                             ".log";
    dorv::test::writeFile(logDir / name, "old\r\n");
    std::filesystem::last_write_time(logDir / name, now - std::chrono::hours(24 * (40 - k)));
    service.push_back(name);
  }
  // Files of another sender, older than all of the service's, must survive: retention removes only
  // the service's own files.
  for (const char* other : {"Outro_20240601.log", "Outro_20240602.log"}) {
    dorv::test::writeFile(logDir / other, "old\r\n");
    std::filesystem::last_write_time(logDir / other, now - std::chrono::hours(24 * 90));
  }

  TApplicationController controller(300, fLoop);
  controller.SetMainForm(fView);
  // Without conf.json the start writes one line for the service's sender and stops.
  fLoop.postAndWait([&] { controller.IniciarServicoWindows(); });

  // Today's file is the one the start writes, so it is left out of the kept set.
  const std::string today = dorv::test::todayLogFile(logDir, "TMekRequisicoes").filename();
  std::set<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("TMekRequisicoes") && name != today) kept.insert(name);
  }
  // Of the 36 older files the six oldest, k 0 to 5, are removed and the last 30 stay.
  EXPECT_EQ(kept, std::set<std::string>(service.end() - 30, service.end()));
  EXPECT_TRUE(std::filesystem::exists(logDir / today));
  EXPECT_TRUE(std::filesystem::exists(logDir / "Outro_20240601.log"));
  EXPECT_TRUE(std::filesystem::exists(logDir / "Outro_20240602.log"));
}

}  // namespace
