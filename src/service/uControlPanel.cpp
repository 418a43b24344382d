#include "service/uControlPanel.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <variant>

#include "base/uCommandLine.h"
#include "base/uErrors.h"
#include "base/uHomeDir.h"
#include "base/uProcess.h"
#include "log/uRegisterLog.h"
#include "service/uControlPanelPage.h"
#include "settings/uFormData.h"
#include "text/uTextUtils.h"

namespace dorv {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// Request bodies above 64 KiB are refused by the server; see Start.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// A field of the window and the setting it edits.
struct TPageField {
  const char* name;
  // Points into the TSettings given to pageFields, so the fields are valid only while that object
  // lives.
  std::variant<std::string*, int32_t*, bool*> setting;
  bool secret = false;
  // Looked up in unreadNumbers; the number fields that have a key are the only ones whose unread
  // text is used.
  const char* confKey = "";  // a number's key in conf.json ("mqtt/port")
  // Shown, never taken from the page: the file keeps what it holds (the TLS
  // files and mode, edited in conf.json only).
  bool readOnly = false;
};

// The window's fields bound to pSettings, in the order of the configuration
// file: the edits, then the check boxes.
std::vector<TPageField> pageFields(TSettings& pSettings) {
  TMQTTCfgFormData& mqtt = pSettings.mqtt;
  TDBCfgFormData& db = pSettings.database;
  // Two fields are secret (the passwords) and six are readOnly (the TLS files and the database SSL
  // mode).
  return {
      {"brokerHostname_TextEdit", &mqtt.brokerHostname},
      {"Port_TextEdit", &mqtt.port, false, "mqtt/port"},
      {"Username_TextEdit", &mqtt.username},
      {"Password_TextEdit", &mqtt.password, true},
      {"ClientID_TextEdit", &mqtt.clientID},
      {"AutoReconnectInterval_TextEdit", &mqtt.autoReconnectInterval, false,
       "mqtt/auto_reconnect_interval"},
      {"CertFile_TextEdit", &mqtt.certFile, false, "", true},
      {"KeyFile_TextEdit", &mqtt.keyFile, false, "", true},
      {"DBServer_TextEdit", &db.server},
      {"DBDataBase_TextEdit", &db.database},
      {"DBUser_TextEdit", &db.username},
      {"DBPassword_TextEdit", &db.password, true},
      {"DBPort_TextEdit", &db.port, false, "database/port"},
      {"DBSslMode_TextEdit", &db.sslMode, false, "", true},
      {"DBCaFile_TextEdit", &db.caFile, false, "", true},
      {"DBCertFile_TextEdit", &db.certFile, false, "", true},
      {"DBKeyFile_TextEdit", &db.keyFile, false, "", true},
      {"APIServer_TextEdit", &pSettings.api.server},
      {"APIPort_TextEdit", &pSettings.api.port},
      {"AutoReconnect_CheckBox", &mqtt.autoReconnect},
      {"UseSSL_CheckBox", &mqtt.useSSL},
  };
}

json toPage(const std::string& pValue, const TPageField& pField) {
  // The mask replaces a secret only when it holds text, so an empty password still shows as empty.
  return (pField.secret && !pValue.empty()) ? std::string(kPasswordMask) : pValue;
}
// Numbers go to the page as text, e.g. 1883 becomes "1883", and fromPage reads them back with
// FieldTextToInt.
json toPage(int32_t pValue, const TPageField&) { return std::to_string(pValue); }
json toPage(bool pValue, const TPageField&) { return pValue; }

const std::string& textFromPage(const nlohmann::json& pValue, const TPageField& pField) {
  if (!pValue.is_string())
    throw EArgumentError(std::string("Configurações: ") + pField.name + " não é texto");
  return pValue.get_ref<const std::string&>();
}

void fromPage(const nlohmann::json& pValue, const TPageField& pField, std::string& pSetting) {
  const std::string& text = textFromPage(pValue, pField);
  // The page sends the mask back when the secret was not retyped, and then the stored secret
  // stays. Any other text, the empty text included, replaces it.
  if (!(pField.secret && text == kPasswordMask)) pSetting = text;
}

void fromPage(const nlohmann::json& pValue, const TPageField& pField, int32_t& pSetting) {
  // Non-text values are refused first; FieldTextToInt decides which texts are numbers, and its
  // error goes on to the caller.
  pSetting = FieldTextToInt(textFromPage(pValue, pField));
}

void fromPage(const nlohmann::json& pValue, const TPageField& pField, bool& pSetting) {
  // A JSON boolean is required, so the text "true" is refused.
  if (!pValue.is_boolean())
    throw EArgumentError(std::string("Configurações: ") + pField.name + " não é verdadeiro/falso");
  pSetting = pValue.get<bool>();
}

int parsePort(const std::string& pText) {
  int port = -1;
  const char* end = pText.data() + pText.size();
  const auto [ptr, ec] = std::from_chars(pText.data(), end, port);
  // ptr must reach the end, so trailing text fails: "80x", "", "-1" and "70000" are refused, while
  // "080" gives 80.
  if (pText.empty() || ec != std::errc() || ptr != end || port < 0 || port > 65535)
    throw EArgumentError("--port: '" + pText + "' is not a port number (0 to 65535)");
  return port;
}

// Escapes all five characters that matter in HTML text and attribute values.
std::string htmlEscaped(const std::string& pText) {
  std::string out;
  for (char c : pText) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string replaced(std::string pText, const std::string& pMarker, const std::string& pValue) {
  // The search resumes after the inserted value, so a value that itself contains the marker is not
  // replaced again.
  for (auto at = pText.find(pMarker); at != std::string::npos;
       at = pText.find(pMarker, at + pValue.size()))
    pText.replace(at, pMarker.size(), pValue);
  return pText;
}

void sendJson(httplib::Response& pRes, int pStatus, const json& pBody) {
  pRes.status = pStatus;
  // error_handler_t::replace makes dump put replacement characters in place of invalid UTF-8 in
  // settings or log text instead of throwing.
  pRes.set_content(pBody.dump(-1, ' ', false, json::error_handler_t::replace),
                   "application/json; charset=utf-8");
}

void sendError(httplib::Response& pRes, int pStatus, const std::string& pMessage) {
  sendJson(pRes, pStatus, json{{"error", pMessage}});
}

// Refusals are plain text, not JSON, with status 403.
void refuse(httplib::Response& pRes, const std::string& pWhy) {
  pRes.status = 403;
  pRes.set_content("Acesso negado: " + pWhy + "\n", "text/plain; charset=utf-8");
}

}  // namespace

TControlPanelOptions ControlPanelOptionsFromParams(const std::vector<std::string>& pParams) {
  TControlPanelOptions options;
  // The status text is shown only when the first parameter is cfg after trimming control
  // characters, in any case. For "LogTela cfg" the panel still runs but statusTimer is false.
  options.statusTimer = !pParams.empty() && AsciiLower(TrimControls(pParams.front())) == "cfg";
  for (std::size_t i = 0; i < pParams.size(); ++i) {
    const std::string& param = pParams[i];
    if (param == "--port") {
      if (i + 1 >= pParams.size()) throw EArgumentError("--port needs a port number");
      // Both "--port 8080" and "--port=8080" are read, and the last one on the line wins.
      options.port = parsePort(pParams[++i]);
    } else if (param.rfind("--port=", 0) == 0) {
      options.port = parsePort(param.substr(7));
    }
  }
  return options;
}

TRegistrationResult RunServiceRegistration(const std::filesystem::path& pExecutable,
                                           const std::string& pSwitch) {
  TRegistrationResult result;
  try {
    // Runs this program again with the switch and captures its output. An exception leaves ran
    // false with its message in output, and exitCode keeps its default.
    result.exitCode = RunAndWait({pExecutable.string(), pSwitch}, &result.output);
    result.ran = true;
  } catch (const std::exception& e) {
    result.ran = false;
    result.output = e.what();
  }
  return result;
}

std::string NewPanelToken() {
  // Fills 32 bytes, looping over short reads and retrying after EINTR; any other getrandom error
  // throws. The token is 64 hex digits.
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EInOutError(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  // High nibble first: the byte 0xA7 gives "a7".
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  return token;
}

bool SameToken(const std::string& pGiven, const std::string& pExpected) {
  // An empty expected token never matches. Lengths are compared first; the bytes are then OR-ed
  // together after XOR over the whole length, so the loop does not stop at the first difference.
  if (pExpected.empty() || pGiven.size() != pExpected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < pExpected.size(); ++i)
    diff |= static_cast<unsigned char>(pGiven[i] ^ pExpected[i]);
  return diff == 0;
}

bool HostAllowed(const std::string& pHost, int pPort) {
  const std::string host = AsciiLower(pHost);
  const std::string port = ":" + std::to_string(pPort);
  if (host == kLoopback + port || host == "localhost" + port) return true;
  // http's default port is not written in Host (nor in Origin).
  return pPort == 80 && (host == kLoopback || host == "localhost");
}

bool OriginAllowed(const std::string& pOrigin, int pPort) {
  const std::string scheme = "http://";
  if (AsciiLower(pOrigin.substr(0, scheme.size())) != scheme) return false;
  return HostAllowed(pOrigin.substr(scheme.size()), pPort);
}

std::vector<std::string> CookieValues(const std::string& pCookieHeader, const std::string& pName) {
  std::vector<std::string> values;
  std::size_t at = 0;
  while (at < pCookieHeader.size()) {
    // Pairs are split on ';' and trimmed, and the name must match exactly, case included. Every
    // match is kept: "a=1; dorv_panel_51880=x; dorv_panel_51880=y" gives {x, y}.
    std::size_t end = pCookieHeader.find(';', at);
    if (end == std::string::npos) end = pCookieHeader.size();
    const std::string pair = TrimControls(pCookieHeader.substr(at, end - at));
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == pName)
      values.push_back(pair.substr(eq + 1));
    at = end + 1;
  }
  return values;
}

std::string CookieValue(const std::string& pCookieHeader, const std::string& pName) {
  const std::vector<std::string> values = CookieValues(pCookieHeader, pName);
  return values.empty() ? std::string() : values.front();
}

std::string CssColor(TColor pColor) {
  static const char kHex[] = "0123456789abcdef";
  // TColor keeps red in its low byte, so 0x009B00 gives "#009b00" and 0x0000CC gives "#cc0000".
  const unsigned channels[] = {pColor & 0xFF, (pColor >> 8) & 0xFF, (pColor >> 16) & 0xFF};
  std::string css = "#";
  for (unsigned c : channels) {
    css += kHex[c >> 4];
    css += kHex[c & 0x0F];
  }
  return css;
}

json SettingsToPage(const TSettings& pSettings) {
  // pageFields needs a non-const TSettings, so it binds to this copy and pSettings is left as it
  // was.
  TSettings settings = pSettings;  // the fields bind to settings they could change
  json page = json::object();
  for (const TPageField& field : pageFields(settings)) {
    // A number the file holds as something else is shown as it stands.
    const auto unread = pSettings.unreadNumbers.find(field.confKey);
    if (unread != pSettings.unreadNumbers.end())
      page[field.name] = unread->second;
    else
      std::visit([&](auto* pSetting) { page[field.name] = toPage(*pSetting, field); },
                 field.setting);
  }
  return page;
}

TSettings SettingsFromPage(const nlohmann::json& pBody, const TSettings& pStored) {
  if (!pBody.is_object()) throw EArgumentError("Configurações: o corpo não é um objeto JSON");
  TSettings settings = pStored;
  for (const TPageField& field : pageFields(settings)) {
    // A readOnly field keeps the stored value even when the body holds one for it.
    if (field.readOnly) continue;
    const auto it = pBody.find(field.name);
    if (it != pBody.end()) {
      std::visit([&](auto* pSetting) { fromPage(*it, field, *pSetting); }, field.setting);
    } else if (const auto unread = pStored.unreadNumbers.find(field.confKey);
               unread != pStored.unreadNumbers.end()) {
      // Not on the page, and no number in the file: refused as if typed.
      FieldTextToInt(unread->second);
    }
  }
  // Once every field has passed, the settings hold real numbers only, so no unread text is written
  // back.
  settings.unreadNumbers.clear();
  return settings;
}

struct TControlPanel::TImpl {
  TImpl(TApplicationController& pController, std::shared_ptr<TLogView> pView, MainLoop& pLoop,
        TControlPanelOptions pOptions, std::function<void()> pOnExit)
      : controller(pController),
        view(std::move(pView)),
        loop(pLoop),
        options(pOptions),
        onExit(std::move(pOnExit)),
        token(NewPanelToken()) {}

  TApplicationController& controller;
  std::shared_ptr<TLogView> view;
  MainLoop& loop;
  TControlPanelOptions options;
  std::function<void()> onExit;
  const std::string token;
  // Stays 0 until Start binds. cookieName includes it, so each port has its own cookie, e.g.
  // "dorv_panel_51880".
  int port = 0;
  httplib::Server server;
  std::thread thread;
  // Set by the listen thread when listen_after_bind returns, so Start can stop waiting for a
  // server that never ran.
  std::atomic<bool> listenEnded{false};
  // Lets only one /install or /uninstall run at a time.
  std::atomic<bool> registrationBusy{false};
  // Carries the exit decision out of the loop callback to the HTTP handler.
  std::atomic<bool> exitAccepted{false};

  std::string cookieName() const { return "dorv_panel_" + std::to_string(port); }

  // Every request passes here before it is routed.
  httplib::Server::HandlerResponse Guard(const httplib::Request& pReq, httplib::Response& pRes) {
    using R = httplib::Server::HandlerResponse;
    // The Host is checked before anything else, even the token address, so a page reached under
    // another host name gets no answer from the panel.
    if (!HostAllowed(pReq.get_header_value("Host"), port)) {
      refuse(pRes, "endereço (Host) não permitido");
      return R::Handled;
    }
    // Only a GET of "/" carrying a token takes this branch, and a wrong token is refused without
    // looking at cookies.
    if (pReq.method == "GET" && pReq.path == "/" && pReq.has_param("token")) {
      if (!SameToken(pReq.get_param_value("token"), token)) {
        refuse(pRes, "token inválido");
        return R::Handled;
      }
      // The token moves into a cookie and out of the address bar. The page then
      // navigates itself to "/": a navigation the panel's own page starts is
      // same-site, so the SameSite=Strict cookie goes with it even when the
      // address was opened from a link on another site. (After an HTTP redirect
      // the browser would still count that other site as the initiator, refuse
      // to send the cookie, and keep refusing on reload.)
      pRes.status = 200;
      pRes.set_header("Set-Cookie",
                      cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      const std::string title = htmlEscaped(AppTitle());
      pRes.set_content(
          "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
          "<meta http-equiv=\"refresh\" content=\"0; url=/\"><title>" +
              title + "</title></head><body><a href=\"/\">" + title + "</a></body></html>\n",
          "text/html; charset=utf-8");
      return R::Handled;
    }
    // A decoy of the same name set from another port must not lock the operator out.
    const auto cookies = CookieValues(pReq.get_header_value("Cookie"), cookieName());
    // One matching value among the cookies of this name is enough.
    if (std::none_of(cookies.begin(), cookies.end(),
                     [this](const std::string& v) { return SameToken(v, token); })) {
      refuse(pRes, "abra o endereço com o token mostrado no console ao iniciar o painel");
      return R::Handled;
    }
    // GET and HEAD need only the cookie. POST also needs the token in kPanelTokenHeader, and every
    // other method is refused. Origin is checked only when the request carries one.
    if (pReq.method != "GET" && pReq.method != "HEAD") {
      if (pReq.method != "POST" || !SameToken(pReq.get_header_value(kPanelTokenHeader), token)) {
        refuse(pRes, "pedido sem o cabeçalho " + std::string(kPanelTokenHeader));
        return R::Handled;
      }
      if (pReq.has_header("Origin") && !OriginAllowed(pReq.get_header_value("Origin"), port)) {
        refuse(pRes, "origem não permitida");
        return R::Handled;
      }
    }
    return R::Unhandled;
  }

  json State() const {
    const TControllerView v = controller.ActionListUpdate();
    // Install and uninstall are enabled whenever no registration is running, whatever the module's
    // state.
    const bool registrationFree = !registrationBusy;
    return json{{"indicator", CssColor(v.indicator)},
                {"statusTimer", options.statusTimer},
                {"statusText", options.statusTimer ? v.statusText : std::string()},
                {"actions",
                 {{"start", v.startEnabled},
                  {"stop", v.stopEnabled},
                  {"exit", v.exitEnabled},
                  {"save", v.saveEnabled},
                  {"install", registrationFree},
                  {"uninstall", registrationFree}}},
                {"log", {{"enabled", HasParam("LogTela")}, {"revision", view->Revision()}}}};
  }

  json Log() const {
    json lines = json::array();
    const std::uint64_t revision = view->Revision();
    for (const TLogViewLine& line : view->Lines())
      lines.push_back(json{{"text", line.text}, {"color", CssColor(line.color)}});
    return json{{"revision", revision}, {"lines", lines}};
  }

  // Runs one of the window's actions on the main loop, where the window ran
  // them: its enabled state is refreshed first and a disabled action does
  // nothing (answered 409).
  void Action(httplib::Response& pRes, const char* pCaption,
              bool (*pEnabled)(const TControllerView&), const std::function<void()>& pRun) {
    bool enabled = false;
    try {
      // The enabled check and the action run in one loop callback, so the state cannot change
      // between them. A false return from postAndWait gives 503.
      const bool ran = loop.postAndWait([&] {
        enabled = pEnabled(controller.ActionListUpdate());
        if (enabled) pRun();
      });
      if (!ran) return sendError(pRes, 503, "O painel está sendo encerrado");
    } catch (const EConvertError& e) {
      return sendError(pRes, 400, e.what());
    } catch (const EArgumentError& e) {
      return sendError(pRes, 400, e.what());
    } catch (const std::exception& e) {
      return sendError(pRes, 500, e.what());
    }
    // A disabled action gives 409; a completed one is answered with the state as it is now.
    if (!enabled) return sendError(pRes, 409, std::string(pCaption) + ": ação desabilitada");
    sendJson(pRes, 200, json{{"ok", true}, {"state", State()}});
  }

  void Registration(httplib::Response& pRes, const std::string& pSwitch) {
    bool expected = false;
    // compare_exchange_strong lets only the request that finds the flag false go on; a concurrent
    // second request gets 409 at once.
    if (!registrationBusy.compare_exchange_strong(expected, true))
      return sendError(pRes, 409, "Outra instalação está em andamento");
    // Off the loop: the module keeps serving while the program runs.
    const TRegistrationResult result = RunServiceRegistration(ExecutablePath(), pSwitch);
    registrationBusy = false;
    sendJson(pRes, 200,
             json{{"ran", result.ran},
                  {"exitCode", result.exitCode},
                  {"output", result.ran ? result.output : std::string()}});
  }

  void Routes() {
    server.set_pre_routing_handler(
        [this](const httplib::Request& q, httplib::Response& r) { return Guard(q, r); });
    server.Get("/", [this](const httplib::Request&, httplib::Response& r) {
      // The token goes into the page so its script can send it in kPanelTokenHeader. The title is
      // escaped; the token is hex digits only.
      std::string page(PanelPageTemplate());
      page = replaced(std::move(page), "{{TITLE}}", htmlEscaped(AppTitle()));
      page = replaced(std::move(page), "{{TOKEN}}", token);
      r.set_content(page, "text/html; charset=utf-8");
    });
    server.Get("/panel.css", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(PanelStyleSheet()), "text/css; charset=utf-8");
    });
    server.Get("/panel.js", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(PanelScript()), "text/javascript; charset=utf-8");
    });
    server.Get("/api/state", [this](const httplib::Request&, httplib::Response& r) {
      sendJson(r, 200, State());
    });
    server.Get("/api/log",
               [this](const httplib::Request&, httplib::Response& r) { sendJson(r, 200, Log()); });
    server.Get("/api/config", [this](const httplib::Request&, httplib::Response& r) {
      sendJson(r, 200, SettingsToPage(controller.loadConfig()));
    });
    server.Post("/api/config", [this](const httplib::Request& q, httplib::Response& r) {
      // Parsing does not throw: bad JSON gives a discarded value, which SettingsFromPage refuses
      // as not an object, answered with 400 through Action.
      const nlohmann::json body = nlohmann::json::parse(q.body, nullptr, false);
      Action(
          r, "Gravar configurações", [](const TControllerView& v) { return v.saveEnabled; },
          [&] { controller.ConfigSave(SettingsFromPage(body, controller.loadConfig())); });
    });
    server.Post("/api/start", [this](const httplib::Request&, httplib::Response& r) {
      Action(
          r, "INICIAR", [](const TControllerView& v) { return v.startEnabled; },
          [this] { controller.goStart(); });
    });
    server.Post("/api/stop", [this](const httplib::Request&, httplib::Response& r) {
      Action(
          r, "PARAR", [](const TControllerView& v) { return v.stopEnabled; },
          [this] { controller.goStop(); });
    });
    server.Post("/api/install", [this](const httplib::Request&, httplib::Response& r) {
      Registration(r, "/install");
    });
    server.Post("/api/uninstall", [this](const httplib::Request&, httplib::Response& r) {
      Registration(r, "/uninstall");
    });
    server.Post("/api/exit", [this](const httplib::Request&, httplib::Response& r) {
      // Closing stops the module first (onExit), after this answer is sent.
      Action(
          r, "Sair", [](const TControllerView& v) { return v.exitEnabled; },
          [this] { exitAccepted = true; });
      // onExit runs after Action has prepared the answer and outside the loop callback; exchange
      // resets the flag for the next request.
      if (exitAccepted.exchange(false)) onExit();
    });
  }
};

TControlPanel::TControlPanel(TApplicationController& pController, std::shared_ptr<TLogView> pView,
                             MainLoop& pLoop, TControlPanelOptions pOptions,
                             std::function<void()> pOnExit)
    : fImpl(std::make_unique<TImpl>(pController, std::move(pView), pLoop, pOptions,
                                    std::move(pOnExit))) {}

TControlPanel::~TControlPanel() { Stop(); }

void TControlPanel::Start() {
  TImpl& p = *fImpl;
  httplib::Server& server = p.server;
  // SO_REUSEADDR only: no second process may share the port (SO_REUSEPORT would allow it).
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Bodies above kMaxBodyBytes are refused by the server before any handler runs.
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_keep_alive_timeout(1);
  // Sent on every response: no caching, no framing, and scripts and styles only from the panel's
  // own /panel.js and /panel.css.
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  });
  // Routes, with the Guard, are in place before the socket is bound.
  p.Routes();

  if (p.options.port == 0) {
    // bind_to_any_port returns the port it chose, or a negative value on failure; bind_to_port's
    // false is mapped to -1, so the check below covers both.
    p.port = server.bind_to_any_port(kLoopback);
  } else {
    p.port = server.bind_to_port(kLoopback, p.options.port) ? p.options.port : -1;
  }
  if (p.port <= 0)
    throw EInOutError("Painel de controle: não foi possível escutar em " + std::string(kLoopback) +
                      ":" + std::to_string(p.options.port) + " (porta em uso?)");
  // The server listens on its own thread; listenEnded lets the wait below end when listening
  // returns at once.
  p.thread = std::thread([&p] {
    p.server.listen_after_bind();
    p.listenEnded = true;
  });
  // cpp-httplib 0.11 has no wait_until_ready.
  while (!server.is_running() && !p.listenEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thread is joined before throwing, so the std::thread is never destroyed while still
  // joinable.
  if (!server.is_running()) {
    p.thread.join();
    throw EInOutError("Painel de controle: o servidor não iniciou");
  }
}

void TControlPanel::Stop() {
  TImpl& p = *fImpl;
  // After the first call the thread is no longer joinable, so the destructor's call returns at
  // once.
  if (!p.thread.joinable()) return;
  p.server.stop();
  p.thread.join();
}

int TControlPanel::Port() const { return fImpl->port; }

const std::string& TControlPanel::Token() const { return fImpl->token; }

std::string TControlPanel::Url() const {
  return "http://" + std::string(kLoopback) + ":" + std::to_string(fImpl->port) +
         "/?token=" + fImpl->token;
}

int RunControlPanel(const std::vector<std::string>& pParams, const sigset_t& pStopSignals) {
  TControlPanelOptions options;
  try {
    // A bad --port ends with exit 2 before any controller exists.
    options = ControlPanelOptionsFromParams(pParams);
  } catch (const EArgumentError& e) {
    std::cerr << "dorv-requisicoes: " << e.what() << "\n";
    return 2;
  }

  MainLoop& loop = MainLoop::instance();
  auto view = std::make_shared<TLogView>();
  auto controller = std::make_unique<TApplicationController>();
  controller->SetMainForm(view);

  // The window's close rule: the module is stopped first, then the process ends.
  std::once_flag closing;
  auto close = [&loop, &controller, &closing] {
    // call_once makes a signal and /api/exit together post only one stop. A goStop error is logged
    // and the loop quits anyway.
    std::call_once(closing, [&loop, &controller] {
      loop.post([&loop, &controller] {
        try {
          controller->goStop();
        } catch (const std::exception& e) {
          TRegisterLog::Log(TMekRequisicoes::kLogSender, e.what(), true);
        }
        loop.quit();
      });
    });
  };

  TControlPanel panel(*controller, view, loop, options, close);
  try {
    // A bind or start failure ends with exit 1; the controller is then freed by its unique_ptr.
    panel.Start();
  } catch (const std::exception& e) {
    std::cerr << "dorv-requisicoes: " << e.what() << "\n";
    return 1;
  }
  std::cout << AppTitle() << "\n"
            << "Painel de controle: " << panel.Url() << "\n"
            << (HasParam("LogTela") ? "" : "(sem LogTela a tela de log do painel fica vazia)\n")
            << std::flush;

  // SIGUSR2 ends the signal thread once the loop has ended; one sent from outside
  // before that is ignored.
  std::atomic<bool> loopEnded{false};
  std::thread signalThread([&close, &loopEnded, stopSignals = pStopSignals] {
    int signal = 0;
    do {
      sigwait(&stopSignals, &signal);
      // Only a SIGUSR2 that arrives after loopEnded is set ends the thread without closing;
      // SIGTERM or SIGINT leave the loop and close.
      if (signal == SIGUSR2 && loopEnded) return;
    } while (signal == SIGUSR2);
    close();
  });

  loop.run();
  // The panel stops before the controller is freed, since its handlers use the controller. The
  // SIGUSR2 then wakes the signal thread, which returns because loopEnded is already set.
  panel.Stop();
  loopEnded = true;
  pthread_kill(signalThread.native_handle(), SIGUSR2);
  signalThread.join();
  // Freed last, which also frees the log writer.
  controller.reset();
  return 0;
}

}  // namespace dorv
