#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/uCommandLine.h"
#include "base/uHomeDir.h"
#include "base/uStderr.h"
#include "log/uRegisterLog.h"
#include "loop/uMainLoop.h"
#include "package/uMqttClient.h"
#include "service/UService.h"
#include "service/uApplicationController.h"
#include "service/uControlPanel.h"
#include "service/uHealthCheck.h"
#include "service/uServiceWatchdog.h"
#include "settings/uFormData.h"

namespace {

void PrintHelp() {
  std::cout
      << "Usage: dorv-requisicoes [cfg [--port N]] [LogTela] [/install | /uninstall] "
         "[check [--timeout S]] [--help] [--version]\n"
         "       dorv-requisicoes --print-unit [--executable PATH] [--home PATH] [--user NAME]\n"
         "\n"
         "Request service of the Dorv machine-monitoring platform. Without a switch it runs\n"
         "as the service: it reads Config/conf.json under its home folder, opens the\n"
         "database, connects to the broker and answers requests until SIGTERM or SIGINT.\n"
         "\n"
         "  cfg          serve the control panel on 127.0.0.1 (any letter case, any position);\n"
         "               it prints the address to open, which carries the access token\n"
         "  --port N     port of the control panel (default 51880; 0 picks a free one)\n"
         "  LogTela      also send log lines to the control panel's log view\n"
         "  /install     write and enable the systemd unit DorvRequisicoesSvc.service\n"
         "  /uninstall   disable and remove the systemd unit\n"
         "  check        health check: reads the same settings, asks the running service\n"
         "               ISALIVE through the broker and runs a query on the database; exits\n"
         "               0 when both answer, else prints one line per failed part and exits\n"
         "               with the sum of 4 (broker unreachable), 8 (no answer from the\n"
         "               service) and 16 (database unreachable); 3 when conf.json is missing\n"
         "               or unreadable, 1 on a bad command line\n"
         "  --timeout S  how long check waits, in seconds (default 5)\n"
         "  --print-unit print the unit /install would write; --executable, --home and --user\n"
         "               replace this program's path, the home folder and DORV_SERVICE_USER\n"
         "  --help       show this text\n"
         "  --version    show the version\n"
         "\n"
         "Environment: DORV_REQUISICOES_HOME (home folder; default the executable's folder),\n"
         "DORV_RAWDATA_RESTART_CMD, DORV_HEARTBEAT_CHECK_MS, DORV_HEARTBEAT_TIMEOUT_S,\n"
         "DORV_SYSTEMD_UNIT_DIR, DORV_SYSTEMCTL, DORV_SERVICE_USER.\n";
}

bool HasExactArg(int argc, char** argv, const char* pWord) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], pWord) == 0) return true;
  return false;
}

// The text after the switch pWord; none when the switch is absent. A switch
// without its text is an error.
std::optional<std::string> ArgValue(int argc, char** argv, const char* pWord) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], pWord) != 0) continue;
    if (i + 1 >= argc) throw std::invalid_argument(std::string(pWord) + " needs a value");
    return argv[i + 1];
  }
  return std::nullopt;
}

// --print-unit: the unit text for the paths and user given, each defaulting to
// what /install would use.
int PrintUnit(int argc, char** argv, dorv::TServiceInstallOptions pOptions) {
  try {
    if (auto value = ArgValue(argc, argv, "--executable")) pOptions.executable = *value;
    if (auto value = ArgValue(argc, argv, "--home")) pOptions.home = *value;
    if (auto value = ArgValue(argc, argv, "--user")) pOptions.user = *value;
  } catch (const std::invalid_argument& e) {
    std::cerr << "Cannot make the unit: " << e.what() << "\n";
    return 2;
  }
  return dorv::PrintServiceUnit(pOptions, std::cout, std::cerr);
}

// The service role: start the module on the main loop, tell systemd, run the
// loop until SIGTERM or SIGINT, then stop the module and leave.
int RunService(const sigset_t& stopSignals) {
  using namespace dorv;

  // Under systemd the copy carries each line's priority, so the journal shows the levels.
  TRegisterLog::SetEchoToStderr(StderrIsJournal() ? TStderrEcho::Journal : TStderrEcho::Plain);
  MainLoop& loop = MainLoop::instance();
  auto controller = std::make_unique<TApplicationController>();
  controller->SetMainForm(nullptr);

  // SIGUSR2 ends the signal thread once the loop has ended; one sent from outside
  // before that is ignored, so that SIGTERM still stops the service afterwards.
  std::atomic<bool> loopEnded{false};
  std::thread signalThread([&loop, &controller, &loopEnded, stopSignals] {
    int signal = 0;
    do {
      sigwait(&stopSignals, &signal);
      if (signal == SIGUSR2 && loopEnded) return;
    } while (signal == SIGUSR2);
    loop.post([&loop, &controller] {
      sd_notify(0, "STOPPING=1");
      // A shared process first leaves its shared subscriptions and answers what
      // it already received, so that a rolling restart loses no request.
      controller->Module().DrainRequests([&loop, &controller] {
        try {
          controller->PararServicoWindows();
        } catch (const std::exception& e) {
          TRegisterLog::Log(TMekRequisicoes::kLogSender, e.what(), true);
        }
        loop.quit();
      });
    });
  });

  // Made on the loop once the service is up, and freed after the loop ended.
  std::unique_ptr<TServiceWatchdog> watchdog;
  loop.post([&loop, &controller, &watchdog] {
    try {
      controller->IniciarServicoWindows();
    } catch (const std::exception& e) {
      TRegisterLog::Log(TMekRequisicoes::kLogSender, e.what(), true);
    }
    sd_notify(0, "READY=1");
    if (const auto interval = TServiceWatchdog::SystemdInterval()) {
      // The request units beside unit 0, and the led connection, are made and freed on this
      // loop, like the rounds.
      watchdog = std::make_unique<TServiceWatchdog>(
          loop, *interval,
          [&controller] {
            std::vector<MainLoop*> loops;
            TMekRequisicoes& module = controller->Module();
            for (size_t i = 0; i < module.ExtraUnitCount(); ++i)
              loops.push_back(&module.ExtraUnit(i).Loop());
            return loops;
          },
          TServiceWatchdog::NotifySystemd,
          [&controller] { return controller->Module().LedLoop(); });
    }
  });
  loop.run();

  watchdog.reset();
  loopEnded = true;
  pthread_kill(signalThread.native_handle(), SIGUSR2);
  signalThread.join();
  controller.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dorv;
  SetCommandLine(argc, argv);

  if (HasExactArg(argc, argv, "--help") || HasExactArg(argc, argv, "-h")) {
    PrintHelp();
    return 0;
  }
  if (HasExactArg(argc, argv, "--version")) {
    std::cout << "dorv-requisicoes " << DORV_VERSION << " (" << AppTitle() << ")\n";
    return 0;
  }
  // "cfg" wins over every other switch, as the control window did.
  const bool panelRole = HasParam("cfg");
  const auto options = TServiceInstallOptions::FromEnvironment(ExecutablePath(), HomeDir());
  if (!panelRole && HasParam("check")) {
    MqttLibraryInit();
    return HealthCheckCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                              std::cerr);
  }
  if (HasExactArg(argc, argv, "--print-unit")) return PrintUnit(argc, argv, options);
  if (!panelRole && HasParam("/install")) return InstallService(options, std::cout, std::cerr);
  if (!panelRole && HasParam("/uninstall")) return UninstallService(options, std::cout, std::cerr);

  // Blocked before any thread exists, so that every thread inherits the mask and
  // only the signal thread of the service receives a stop request.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR2);  // ends the signal thread when the loop ends first
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  MqttLibraryInit();
  if (panelRole) {
    std::vector<std::string> params;
    for (int i = 1; i < argc; ++i) params.emplace_back(argv[i]);
    return RunControlPanel(params, stopSignals);
  }
  return RunService(stopSignals);
}
