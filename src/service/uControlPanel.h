#pragma once

#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/uLogView.h"
#include "loop/uMainLoop.h"
#include "service/uApplicationController.h"

namespace dorv {

// The control panel: the control window as one local web page served by the
// process started with "cfg". It listens on 127.0.0.1 only. Every request must
// carry the random token of this start (in the URL printed at start, then in an
// HttpOnly SameSite=Strict cookie), name 127.0.0.1:port or localhost:port as its
// Host, and, when it changes anything, be a POST carrying the token in the
// X-Panel-Token header. Stored passwords are never sent to the page.

// The port when none is given with --port.
inline constexpr int kControlPanelDefaultPort = 51880;
// Shown in a password field instead of a stored password; saved back unchanged,
// it keeps the stored value.
inline constexpr const char* kPasswordMask =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
inline constexpr const char* kPanelTokenHeader = "X-Panel-Token";

struct TControlPanelOptions {
  int port = kControlPanelDefaultPort;  // 0: any free port
  // The status text follows the module every 2 s only when the first parameter
  // is "cfg" (trimmed, any letter case), as the window's status timer did.
  bool statusTimer = true;
};

// Reads "--port N" or "--port=N" and the status timer rule from the parameters
// (without the program name). Throws EArgumentError for a port that is not an
// integer from 0 to 65535.
TControlPanelOptions ControlPanelOptionsFromParams(const std::vector<std::string>& pParams);

// What running the service host's /install or /uninstall gave.
struct TRegistrationResult {
  bool ran = false;  // false: the program could not be started at all
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

// Runs pExecutable with pSwitch ("/install" or "/uninstall") and waits for it.
TRegistrationResult RunServiceRegistration(const std::filesystem::path& pExecutable,
                                           const std::string& pSwitch);

// 32 bytes from the kernel's random source, as 64 hex digits.
std::string NewPanelToken();
// Compares in a time that does not depend on where the texts differ.
bool SameToken(const std::string& pGiven, const std::string& pExpected);
// True for "127.0.0.1:<port>" and "localhost:<port>" (host part in any letter case); on
// port 80, which browsers leave out of the Host header, also for the bare host.
bool HostAllowed(const std::string& pHost, int pPort);
// True for the origin of a page of the panel itself: "http://" and an allowed Host.
bool OriginAllowed(const std::string& pOrigin, int pPort);
// The value of cookie pName in a Cookie header, or empty text.
std::string CookieValue(const std::string& pCookieHeader, const std::string& pName);
// Every value of cookie pName in a Cookie header, in header order. A page served from
// another port of the same host can set a cookie of the same name (cookies do not keep
// ports apart), and the browser then sends both.
std::vector<std::string> CookieValues(const std::string& pCookieHeader, const std::string& pName);
// The settings as the page shows them: one member per field, named after the
// window's fields (brokerHostname_TextEdit, ...), numbers as their decimal
// text, a stored password as kPasswordMask (an empty one stays empty).
nlohmann::ordered_json SettingsToPage(const TSettings& pSettings);
// The settings the page sent, over pStored: fields it does not name keep their
// stored value, and so does a password sent back as kPasswordMask. Throws
// EArgumentError when the body is not an object or a field has the wrong type,
// and EConvertError when a port or interval field does not hold an integer (the
// API port is refused when it is saved).
TSettings SettingsFromPage(const nlohmann::json& pBody, const TSettings& pStored);

// "#rrggbb" of a colour in the platform's 0x00BBGGRR form.
std::string CssColor(TColor pColor);

class TControlPanel {
 public:
  // pOnExit runs when the page's Sair is accepted; it must end the process's
  // loop (which stops the module) without waiting for it.
  TControlPanel(TApplicationController& pController, std::shared_ptr<TLogView> pView,
                MainLoop& pLoop, TControlPanelOptions pOptions, std::function<void()> pOnExit);
  TControlPanel(const TControlPanel&) = delete;
  TControlPanel& operator=(const TControlPanel&) = delete;
  ~TControlPanel();

  // Binds 127.0.0.1 and serves from a thread of its own; returns once the
  // server runs. Throws EInOutError when the port cannot be bound.
  void Start();
  // Stops serving and waits for the server thread. Idempotent.
  void Stop();

  int Port() const;
  const std::string& Token() const;
  // The address to open: http://127.0.0.1:<port>/?token=<token>.
  std::string Url() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};

// The "cfg" role: serves the panel until Sair, SIGTERM or SIGINT (blocked by
// the caller in pStopSignals before any thread started), stops the module and
// returns the process's exit code.
int RunControlPanel(const std::vector<std::string>& pParams, const sigset_t& pStopSignals);

}  // namespace dorv
