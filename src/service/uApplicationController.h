#pragma once

#include <memory>
#include <string>

#include "dispatch/uMekRequisicoes.h"
#include "log/uLogSink.h"
#include "loop/uMainLoop.h"
#include "settings/uFormData.h"

namespace dorv {

// What the control panel shows of the module's state: the indicator colour,
// which of its four actions are enabled, and the status name.
struct TControllerView {
  TColor indicator = 0;
  bool startEnabled = false;
  bool stopEnabled = false;
  bool exitEnabled = false;
  bool saveEnabled = false;
  std::string statusText;
};

inline constexpr TColor clStatusGreen = 0x009B00;  // red 0, green 155, blue 0
inline constexpr TColor clStatusRed = 0x0000CC;    // red 204, green 0, blue 0

// The one object both roles go through: it owns the request service module,
// starts and stops it, reads and writes the settings of conf.json and derives
// the state shown to an operator. Start and stop run on the main loop.
class TApplicationController {
 public:
  TApplicationController();
  TApplicationController(int pReconnectIntervalMs, MainLoop& pLoop);
  TApplicationController(const TApplicationController&) = delete;
  TApplicationController& operator=(const TApplicationController&) = delete;
  ~TApplicationController();

  // Binds a log view (may be null), configures the log writer (30 older files
  // kept) and makes sure the Config folder exists.
  void SetMainForm(std::shared_ptr<ILogSink> pLogView);

  // The settings of conf.json as the window shows them (LoadWindowSettings).
  TSettings loadConfig() const;
  // Writes them back (SaveSettings); EConvertError for an API port that is not
  // an integer, and the file is then left as it was. The running module reads
  // them at its next start.
  void ConfigSave(const TSettings& pSettings);

  void goStart();
  void goStop();
  void IniciarServicoWindows();
  // Stops the module when it is running (status ssConectado).
  void PararServicoWindows();

  TControllerView ActionListUpdate() const;
  // The status name shown in the status bar, e.g. "ssConectado".
  std::string timerStatusTimer() const;

  TMekRequisicoes& Module() { return *fModule; }
  const std::string& ConfigFileName() const { return FConfig.filename; }

 private:
  std::unique_ptr<TMekRequisicoes> fModule;
  TCompoundFormData FConfig;
  std::string FPathFiles;
};

}  // namespace dorv
