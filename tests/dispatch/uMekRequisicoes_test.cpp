// The request service module without servers: what it reports before any start, and how it
// retries a start whose database does not answer.
#include "dispatch/uMekRequisicoes.h"

#include <gtest/gtest.h>

#include <thread>

#include "ServiceProcess.h"
#include "TestEnv.h"
#include "base/uHomeDir.h"

namespace dorv {
namespace {

class MekRequisicoesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(kHomeEnvVar, fHome.path().c_str(), 1); }
  void TearDown() override { ::unsetenv(kHomeEnvVar); }

  test::TempDir fHome{"dorv-mek"};
  MainLoop fLoop;
};

TEST_F(MekRequisicoesTest, VersionIsTheOneTheBuildWasMadeWith) {
  TMekRequisicoes module(5000, fLoop);
  EXPECT_EQ(module.Versao(), DORV_VERSION);
  EXPECT_EQ(module.Versao(), "2.4.1");
}

// Nothing listens on the database's port: every start fails at its database step and is tried
// again one interval later, until the service is stopped. A later start tries again.
TEST_F(MekRequisicoesTest, StopEndsTheRetriesOfAStartWhoseDatabaseIsDown) {
  TDBConnParams db;
  db.server = "127.0.0.1";
  db.port = test::freeLoopbackPort();
  db.userName = "u";
  db.password = "p";
  db.database = "d";
  test::writeServiceConfig(fHome.path(), test::ServiceConfig(test::freeLoopbackPort(), db));
  const auto attempts = [&] {
    return test::countOf(
        test::readFile(test::todayLogFile(fHome.path() / "Log", "TMekRequisicoes")),
        "uMekRequisicoes: [PreStartService] ");
  };
  constexpr int kIntervalMs = 100;
  MainLoopThread loopThread(fLoop);
  auto module = std::make_unique<TMekRequisicoes>(kIntervalMs, fLoop);
  fLoop.postAndWait([&] { module->StartService(); });
  ASSERT_TRUE(test::waitFor([&] { return attempts() >= 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(module->StatusServico(), ssServicoParado);

  fLoop.postAndWait([&] { module->StopService(); });
  const size_t stoppedAt = attempts();
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * kIntervalMs));
  EXPECT_EQ(attempts(), stoppedAt);

  fLoop.postAndWait([&] { module->StartService(); });
  EXPECT_EQ(attempts(), stoppedAt + 1);
  EXPECT_TRUE(test::waitFor([&] { return attempts() >= stoppedAt + 3; }, std::chrono::seconds(10)));
  fLoop.postAndWait([&] { module.reset(); });
}

}  // namespace
}  // namespace dorv
