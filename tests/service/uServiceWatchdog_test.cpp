// The watchdog's rounds on real loops: it pings at every round while each loop turns, withholds
// the ping while any loop (the main one or another unit's) is held, says which unit once, and
// pings again when the loop is released. A loop is held by a task that waits on the test.
#include "service/uServiceWatchdog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "TestEnv.h"
#include "loop/uMainLoop.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  int held;  // 0: the main loop, 1 or 2: the (n+1)th unit's loop, 3: the led connection's
};

void PrintTo(const Case& pCase, std::ostream* pOut) { *pOut << pCase.name; }

class ServiceWatchdog : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ::setenv("DORV_REQUISICOES_HOME", fHome.path().c_str(), 1); }

  std::string log() const {
    const auto file = test::todayLogFile(fHome.path() / "Log", "TMekRequisicoes");
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }
  // Pings counted from now on, over pFor.
  int pingsDuring(std::chrono::milliseconds pFor) {
    const int before = fPings.load();
    std::this_thread::sleep_for(pFor);
    return fPings.load() - before;
  }

  test::TempDir fHome{"dorv-watchdog"};
  std::atomic<int> fPings{0};
};

TEST_P(ServiceWatchdog, APingWaitsForEveryLoopToTurn) {
  const Case c = GetParam();
  MainLoop main, second, third, led;
  MainLoopThread mainThread(main), secondThread(second), thirdThread(third), ledThread(led);
  std::unique_ptr<TServiceWatchdog> watchdog;
  // A round every 50 ms.
  ASSERT_TRUE(main.postAndWait([&] {
    watchdog = std::make_unique<TServiceWatchdog>(
        main, 100ms,
        [&] {
          return std::vector<MainLoop*>{&second, &third};
        },
        [this] { ++fPings; }, [&] { return &led; });
  }));
  EXPECT_GE(pingsDuring(500ms), 5);

  MainLoop* held = c.held == 0 ? &main : c.held == 1 ? &second : c.held == 2 ? &third : &led;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  held->post([released] { released.wait(); });
  // A round that began before the hold may still ping; none after it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pingsDuring(500ms), 0);
  if (c.held > 0) {
    const std::string what =
        c.held == 3 ? "conexão do líder" : "unidade " + std::to_string(c.held + 1);
    EXPECT_NE(
        log().find("uMekRequisicoes: [Watchdog] " + what + " sem responder; WATCHDOG=1 suspenso"),
        std::string::npos)
        << log();
  }

  release.set_value();
  EXPECT_TRUE(test::waitFor([&] { return fPings.load() > 0 && pingsDuring(200ms) >= 2; }, 5s));
  if (c.held > 0) {
    EXPECT_NE(log().find("uMekRequisicoes: [Watchdog] todas as unidades respondem; WATCHDOG=1 "
                         "retomado"),
              std::string::npos)
        << log();
    // One line for the stall, however many rounds it lasted.
    EXPECT_EQ(test::countOf(log(), "sem responder"), 1u);
  }
  ASSERT_TRUE(main.postAndWait([&] { watchdog.reset(); }));
}

INSTANTIATE_TEST_SUITE_P(Loops, ServiceWatchdog,
                         ::testing::Values(Case{"MainLoop", 0}, Case{"SecondUnit", 1},
                                           Case{"ThirdUnit", 2}, Case{"LedConnection", 3}),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

}  // namespace
}  // namespace dorv
