// The control panel's server in process, against a throwaway PostgreSQL and mosquitto: pages
// polled from several client threads while the module starts and stops on the loop (this test
// also runs under ThreadSanitizer).
#include "service/uControlPanel.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ServiceProcess.h"
#include "TestEnv.h"
#include "base/uCommandLine.h"
#include "base/uErrors.h"

using namespace std::chrono_literals;
using dorv::MainLoop;
using dorv::MainLoopThread;
using dorv::TApplicationController;
using dorv::TControlPanel;
using dorv::test::MosquittoServer;
using dorv::test::PgServer;
using dorv::test::TempDir;
using dorv::test::waitFor;
using json = nlohmann::json;

namespace {

// Each test gets its own temporary home, broker and database. fLoopThread is declared after fLoop,
// so it is constructed after the loop and destroyed before it.
class ControlPanelServer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DORV_REQUISICOES_HOME", fHome.path().c_str(), 1);
    setenv("DORV_RAWDATA_RESTART_CMD", "true", 1);
    dorv::SetCommandLine(std::vector<std::string>{"dorv-requisicoes", "cfg", "LogTela"});
    // The database is created before the config is written, because writeServiceConfig records its
    // name together with the broker's port.
    fDb = PgServer::shared().createDatabase(true);
    dorv::test::writeServiceConfig(fHome.path(), fBroker.port(), fDb);
  }
  void TearDown() override {
    PgServer::shared().dropDatabase(fDb);
    // Only the restart command is unset here; the next SetUp overwrites DORV_REQUISICOES_HOME.
    unsetenv("DORV_RAWDATA_RESTART_CMD");
  }

  TempDir fHome{"dorv-panel"};
  MosquittoServer fBroker;
  std::string fDb;
  MainLoop fLoop;
  MainLoopThread fLoopThread{fLoop};
};

// A client of the panel that already passed the token.
class PanelClient {
 public:
  // The cookie name includes the port, so a token is tied to one panel instance. GETs rely on the
  // cookie alone, while POSTs also send the token in kPanelTokenHeader.
  explicit PanelClient(const TControlPanel& pPanel)
      : fClient("127.0.0.1", pPanel.Port()), fToken(pPanel.Token()) {
    fClient.set_default_headers(
        {{"Cookie", "dorv_panel_" + std::to_string(pPanel.Port()) + "=" + fToken}});
  }
  // Returns a null json when there is no response or the status is not 200. The body is parsed
  // without exceptions, so malformed text becomes a discarded value; callers check is_object()
  // instead of catching.
  json get(const std::string& pPath) {
    auto res = fClient.Get(pPath.c_str());
    if (!res || res->status != 200) return json();
    return json::parse(res->body, nullptr, false);
  }
  int post(const std::string& pPath, const std::string& pBody = "{}") {
    auto res =
        fClient.Post(pPath.c_str(), {{dorv::kPanelTokenHeader, fToken}}, pBody, "application/json");
    // -1 means no response came back at all.
    return res ? res->status : -1;
  }

 private:
  httplib::Client fClient;
  std::string fToken;
};

TEST_F(ControlPanelServer, ActionsRunOnTheLoopWhilePagesPollFromOtherThreads) {
  TApplicationController controller(300, fLoop);
  auto view = std::make_shared<dorv::TLogView>();
  controller.SetMainForm(view);
  std::atomic<int> exits{0};
  // Port 0 lets Start pick a free port, which Port() then reports, and true turns the status timer
  // on. The callback counts exit requests.
  TControlPanel panel(controller, view, fLoop, dorv::TControlPanelOptions{0, true},
                      [&] { ++exits; });
  panel.Start();
  ASSERT_GT(panel.Port(), 0);

  std::atomic<bool> polling{true};
  std::atomic<int> polls{0};
  std::vector<std::thread> pollers;
  // Three threads poll state and log continuously while the actions below run on the loop, so
  // ThreadSanitizer can see the reads race against module changes.
  for (int i = 0; i < 3; ++i)
    pollers.emplace_back([&] {
      PanelClient client(panel);
      while (polling) {
        const json state = client.get("/api/state");
        const json log = client.get("/api/log");
        // A round counts only when both replies parsed as objects.
        if (state.is_object() && log.is_object()) ++polls;
      }
    });

  PanelClient client(panel);
  // 409 means the action is currently disabled.
  EXPECT_EQ(client.post("/api/stop"), 409);  // PARAR is disabled while nothing runs
  EXPECT_EQ(client.post("/api/start"), 200);
  // Start replies before the connection is made, so the status is polled for up to 15 s.
  ASSERT_TRUE(
      waitFor([&] { return client.get("/api/state")["statusText"] == "ssConectado"; }, 15s));
  json state = client.get("/api/state");
  EXPECT_EQ(state["indicator"], "#009b00");
  EXPECT_EQ(state["actions"], json::parse(R"({"start":false,"stop":true,"exit":false,"save":false,)"
                                          R"("install":true,"uninstall":true})"));
  // While connected, saving and exiting are refused, and the exit callback is not called.
  EXPECT_EQ(client.post("/api/config"), 409);  // Gravar is disabled while connected
  EXPECT_EQ(client.post("/api/exit"), 409);
  EXPECT_EQ(exits, 0);

  // The state read right after the stop already shows the module stopped, so the stop has finished
  // by the time the reply arrives.
  EXPECT_EQ(client.post("/api/stop"), 200);
  state = client.get("/api/state");
  EXPECT_EQ(state["statusText"], "ssServicoParado");
  EXPECT_EQ(state["indicator"], "#cc0000");

  const json log = client.get("/api/log");
  ASSERT_TRUE(log.is_object());
  bool started = false, stopped = false;
  for (const json& line : log["lines"]) {
    const std::string text = line["text"];
    if (text.find("Iniciando serviço...") != std::string::npos)
      started = line["color"] == "#000000";
    if (text.find("Parando serviço...") != std::string::npos) stopped = line["color"] == "#ff0000";
  }
  EXPECT_TRUE(started) << log.dump();
  EXPECT_TRUE(stopped) << log.dump();

  // An accepted exit calls the callback exactly once.
  EXPECT_EQ(client.post("/api/exit"), 200);
  EXPECT_EQ(exits, 1);

  // The pollers are joined before panel.Stop, so no client is still requesting while the server
  // shuts down.
  polling = false;
  for (auto& t : pollers) t.join();
  EXPECT_GT(polls, 0);
  panel.Stop();
}

// Starting on a port already in use throws EInOutError instead of sharing it. Each panel draws its
// own token.
TEST_F(ControlPanelServer, ASecondPanelCannotTakeABusyPort) {
  TApplicationController controller(300, fLoop);
  auto view = std::make_shared<dorv::TLogView>();
  TControlPanel first(controller, view, fLoop, dorv::TControlPanelOptions{0, true}, [] {});
  first.Start();
  TControlPanel second(controller, view, fLoop, dorv::TControlPanelOptions{first.Port(), true},
                       [] {});
  EXPECT_THROW(second.Start(), dorv::EInOutError);
  EXPECT_NE(first.Token(), second.Token());
}

}  // namespace
