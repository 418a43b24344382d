/*
 * Tests the installer and uninstaller of the systemd unit against a fake systemctl. The fake is a
 * shell script that appends its arguments, one call per line, to a calls file and exits with
 * FAKE_SYSTEMCTL_RC, or 0 when that is unset. The tests read back the unit file and the calls file
 * to check the unit's text, the order of systemctl commands, the status and messages on failure,
 * and the refusal of values holding line breaks. Two more tests run real programs: systemd-analyze
 * on the written unit, and the executable's --print-unit, compared with ServiceUnitText.
 */
#include "service/UService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestEnv.h"

using dorv::TServiceInstallOptions;
using dorv::test::readFile;
using dorv::test::TempDir;
using dorv::test::writeFile;

class ServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(fUnits);
    // The script appends rather than overwrites, so the calls file shows every command in order;
    // the file does not exist until the first call.
    writeFile(fSystemctl, "#!/bin/sh\necho \"$@\" >> \"" + fCalls.string() +
                              "\"\nexit ${FAKE_SYSTEMCTL_RC:-0}\n");
    ::chmod(fSystemctl.c_str(), 0755);
    fOptions.unitDir = fUnits;
    fOptions.systemctl = fSystemctl.string();
    fOptions.executable = "/opt/dorv/bin/dorv-requisicoes";
    // A home with a space checks that the unit quotes it in Environment and ReadWritePaths.
    fOptions.home = "/var/lib/dorv requisicoes";
  }
  void TearDown() override { unsetenv("FAKE_SYSTEMCTL_RC"); }

  // fDir is declared first because the paths below are built from it, and members are initialised
  // in declaration order.
  TempDir fDir{"dorv-unit"};
  std::filesystem::path fUnits = fDir.path() / "units";
  std::filesystem::path fSystemctl = fDir.path() / "systemctl";
  std::filesystem::path fCalls = fDir.path() / "calls";
  TServiceInstallOptions fOptions;
  std::ostringstream fOut, fErr;
};

TEST_F(ServiceInstall, WritesTheUnitThenReloadsAndEnables) {
  fOptions.user = "dorv";
  ASSERT_EQ(dorv::InstallService(fOptions, fOut, fErr), 0) << fErr.str();
  const std::string unit = readFile(fUnits / "DorvRequisicoesSvc.service");
  for (const char* line :
       {"Description=Dorv Requisicoes Svc\nDocumentation=man:dorv-requisicoes(8)\n",
        "Type=notify\nWatchdogSec=30s\n", "ExecStart=\"/opt/dorv/bin/dorv-requisicoes\"\n",
        "Environment=\"DORV_REQUISICOES_HOME=/var/lib/dorv requisicoes\"\n", "Restart=on-failure\n",
        "User=dorv\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
        "ReadWritePaths=\"/var/lib/dorv requisicoes\"\n", "PrivateTmp=yes\n",
        "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // The daemon is reloaded before the unit is enabled, each exactly once.
  EXPECT_EQ(readFile(fCalls), "daemon-reload\nenable DorvRequisicoesSvc.service\n");
  EXPECT_NE(fOut.str().find("installed"), std::string::npos);
}

TEST_F(ServiceInstall, UninstallDisablesRemovesAndReloads) {
  ASSERT_EQ(dorv::InstallService(fOptions, fOut, fErr), 0);
  // The install's calls are removed, so the file holds only what the uninstall runs.
  std::filesystem::remove(fCalls);
  ASSERT_EQ(dorv::UninstallService(fOptions, fOut, fErr), 0) << fErr.str();
  EXPECT_FALSE(std::filesystem::exists(fUnits / "DorvRequisicoesSvc.service"));
  EXPECT_EQ(readFile(fCalls), "disable --now DorvRequisicoesSvc.service\ndaemon-reload\n");
}

TEST_F(ServiceInstall, FailuresAreReportedWithANonZeroExit) {
  // fErr collects every message of this test, so each find below shows only that the message was
  // written at some point.
  EXPECT_EQ(dorv::UninstallService(fOptions, fOut, fErr), 1);  // nothing installed
  EXPECT_NE(fErr.str().find("not installed"), std::string::npos);

  setenv("FAKE_SYSTEMCTL_RC", "3", 1);
  EXPECT_EQ(dorv::InstallService(fOptions, fOut, fErr), 1);
  EXPECT_NE(fErr.str().find("daemon-reload failed with exit status 3"), std::string::npos);
  unsetenv("FAKE_SYSTEMCTL_RC");

  // A systemctl path that does not exist must fail as a run error, not as an exit status.
  fOptions.systemctl = (fDir.path() / "missing").string();
  EXPECT_EQ(dorv::InstallService(fOptions, fOut, fErr), 1);
  EXPECT_NE(fErr.str().find("Cannot run"), std::string::npos);

  fOptions.systemctl = fSystemctl.string();
  // SetUp created only units, so this folder is missing and the unit cannot be written.
  fOptions.unitDir = fDir.path() / "no" / "such" / "dir";
  EXPECT_EQ(dorv::InstallService(fOptions, fOut, fErr), 1);
  EXPECT_NE(fErr.str().find("Cannot write the unit file"), std::string::npos);
}

TEST_F(ServiceInstall, RefusesValuesThatWouldInjectDirectives) {
  TServiceInstallOptions bad = fOptions;
  bad.user = "root\nExecStartPre=/bin/evil";
  EXPECT_EQ(dorv::InstallService(bad, fOut, fErr), 1);
  bad = fOptions;
  bad.home = "/tmp/x\nExecStartPre=/bin/evil";
  EXPECT_EQ(dorv::InstallService(bad, fOut, fErr), 1);
  // Neither refusal wrote a unit or called systemctl; the calls file is made only by a first call.
  EXPECT_FALSE(std::filesystem::exists(fUnits / "DorvRequisicoesSvc.service"));
  EXPECT_FALSE(std::filesystem::exists(fCalls));
}

// systemd's own review of the sandbox the unit asks for. Without the hardening directives the
// unit scores 9.0 ("UNSAFE"); a score above 2.5 means a directive was lost or weakened.
TEST_F(ServiceInstall, UnitSandboxKeepsSystemdsExposureScoreLow) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  fOptions.executable = "/usr/bin/true";  // the offline check wants an existing program
  ASSERT_EQ(dorv::InstallService(fOptions, fOut, fErr), 0) << fErr.str();
  const auto unit = fUnits / "DorvRequisicoesSvc.service";
  const std::string command =
      "/usr/bin/systemd-analyze security --offline=true --no-pager '" + unit.string() + "' 2>&1";
  std::string output;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    ::pclose(p);
  }
  const std::string marker = "Overall exposure level for DorvRequisicoesSvc.service: ";
  const auto at = output.find(marker);
  ASSERT_NE(at, std::string::npos) << output;
  // The score is read from the text after the marker: a line ending in 1.9 OK gives 1.9. The
  // ASSERT above keeps stod from running when the marker is missing.
  const double score = std::stod(output.substr(at + marker.size()));
  EXPECT_LE(score, 2.5) << output;
}

// The package makes its unit file with --print-unit; it must be byte for byte the text /install
// writes for the same paths and user, and refuse what /install refuses.
TEST(ServiceUnitPrint, ExecutablePrintsTheUnitInstallWouldWrite) {
  TempDir home{"dorv-print-unit"};
  TServiceInstallOptions expected;
  expected.executable = "/usr/bin/dorv-requisicoes";
  expected.home = "/var/lib/dorv-requisicoes";
  expected.user = "dorv-requisicoes";
  // The executable runs under timeout with its home in a temporary folder. What it prints must
  // equal ServiceUnitText for the same options, byte for byte.
  const std::vector<std::string> command{
      "timeout",       "10",
      "env",           "DORV_REQUISICOES_HOME=" + home.path().string(),
      DORV_EXECUTABLE, "--print-unit",
      "--executable",  expected.executable.string(),
      "--home",        expected.home.string(),
      "--user",        expected.user};
  std::string output;
  ASSERT_EQ(dorv::test::runCommand(command, &output), 0) << output;
  EXPECT_EQ(output, dorv::ServiceUnitText(expected));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  // Refused values exit with 1 and a switch without its value with 2. Each prints the error prefix
  // and no unit text.
  for (const Case& c : std::vector<Case>{
           {"relative program", {"--executable", "bin/dorv-requisicoes"}, 1},
           {"line break in the home", {"--home", "/var/lib/x\nExecStartPre=/bin/evil"}, 1},
           {"invalid user", {"--user", "root\nExecStartPre=/bin/evil"}, 1},
           {"switch without its value", {"--user"}, 2}}) {
    std::vector<std::string> bad{"timeout", "10", DORV_EXECUTABLE, "--print-unit"};
    bad.insert(bad.end(), c.args.begin(), c.args.end());
    std::string text;
    EXPECT_EQ(dorv::test::runCommand(bad, &text), c.status) << c.what << ": " << text;
    EXPECT_NE(text.find("Cannot make the unit: "), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find("[Unit]"), std::string::npos) << c.what;
  }
}
