/*
 * Owns the request module and builds it on the given loop with heartbeat timing from the
 * environment. It routes conf.json loading and saving to the settings functions and turns the
 * module's connection status into the enabled state of the panel's actions. SetMainForm configures
 * the log writer and the Config folder. Start and stop pass straight to the module, each with a
 * log line.
 */
#include "service/uApplicationController.h"

#include <filesystem>

#include "base/uHomeDir.h"
#include "log/uRegisterLog.h"

namespace dorv {

namespace {
constexpr int kKeptLogFiles = 30;
}

TApplicationController::TApplicationController()
    : TApplicationController(TBasePacote::kReconnectIntervalMs, MainLoop::instance()) {}

TApplicationController::TApplicationController(int pReconnectIntervalMs, MainLoop& pLoop)
    : fModule(std::make_unique<TMekRequisicoes>(pReconnectIntervalMs, pLoop)) {
  fModule->SetHeartBeatTiming(HeartBeatTimingFromEnvironment());
  FConfig.filename = ConfigFilePath().string();
}

TApplicationController::~TApplicationController() {
  // The module is freed first, while the log writer still exists; myFree runs last.
  fModule.reset();
  TRegisterLog::myFree();
}

void TApplicationController::SetMainForm(std::shared_ptr<ILogSink> pLogView) {
  TRegisterLog::SetProperties(std::move(pLogView), ExecutablePath().parent_path().string(),
                              kKeptLogFiles);
  // The folder is made only on the first call for this controller, and an error making it is
  // ignored.
  if (FPathFiles.empty()) {
    FPathFiles = ConfigFilePath().parent_path().string();
    std::error_code ec;
    std::filesystem::create_directories(FPathFiles, ec);
  }
}

TSettings TApplicationController::loadConfig() const {
  return LoadWindowSettings(FConfig.filename);
}

void TApplicationController::ConfigSave(const TSettings& pSettings) {
  SaveSettings(pSettings, FConfig.filename);
}

void TApplicationController::goStart() {
  TRegisterLog::Log("Iniciando serviço...", clBlack);
  fModule->StartService();
}

void TApplicationController::goStop() {
  fModule->StopService();
  TRegisterLog::Log("Parando serviço...", clRed);
}

void TApplicationController::IniciarServicoWindows() { goStart(); }

void TApplicationController::PararServicoWindows() {
  // stopEnabled equals "connected", so the module is stopped only when its status is ssConectado.
  if (ActionListUpdate().stopEnabled) goStop();
}

TControllerView TApplicationController::ActionListUpdate() const {
  TControllerView view;
  if (!fModule) return view;
  // Every flag follows from this one test: when connected only stop is enabled, otherwise start,
  // exit and save are. With no module all stay false and the indicator is 0.
  const bool connected = fModule->StatusServico() == ssConectado;
  view.indicator = connected ? clStatusGreen : clStatusRed;
  view.startEnabled = !connected;
  view.stopEnabled = connected;
  view.exitEnabled = !connected;
  view.saveEnabled = !connected;
  view.statusText = timerStatusTimer();
  return view;
}

std::string TApplicationController::timerStatusTimer() const {
  return StatusServicoName(fModule->StatusServico());
}

}  // namespace dorv
