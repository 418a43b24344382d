// The request service module without servers: what it reports before any start.
#include "dispatch/uMekRequisicoes.h"

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "common/uHomeDir.h"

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

}  // namespace
}  // namespace dorv
