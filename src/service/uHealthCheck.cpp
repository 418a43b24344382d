/*
 * Runs the `check` command: it loads the configuration as the service does, then probes the MQTT
 * broker and the PostgreSQL database concurrently under one timeout. Each failure is reported as
 * one masked, single-line message plus a bit in the exit status. The broker probe runs its own
 * MainLoop on the calling thread and steps through a stage machine driven by client callbacks:
 * connect, subscribe to the response topic, publish ISALIVE after the SubAck, then wait for
 * "ISALIVE|YES". The database probe uses libpq's asynchronous connect and query calls with poll
 * against a single deadline.
 */
#include "service/uHealthCheck.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <future>
#include <ostream>

#include "base/uHomeDir.h"
#include "dispatch/uMekRequisicoes.h"
#include "loop/uMainLoop.h"
#include "package/uDBConn.h"
#include "package/uMqttClient.h"

namespace dorv {

namespace {

using TClock = std::chrono::steady_clock;

std::string Seconds(std::chrono::milliseconds pTimeout) {
  const auto ms = pTimeout.count();
  // 5000 ms gives "5 s"; 1500 ms gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The broker part as it goes on the check's loop.
class TIsAliveProbe {
 public:
  // All three callbacks capture this, which is why copying is deleted and the destructor clears
  // them before the client can call into a destroyed probe.
  TIsAliveProbe(MainLoop& pLoop, TMqttClient& pClient) : fLoop(pLoop), fClient(pClient) {
    fClient.OnConnectedStatusChanged = [this](TMqttClient&, bool AConnected,
                                              TTMSMQTTConnectionStatus AStatus) {
      statusChanged(AConnected, AStatus);
    };
    fClient.OnPacketReceived = [this](TMqttClient&, const TMqttPacketInfo& AInfo) {
      // Matching the packet ID ties the step to the acknowledgement of this probe's own
      // subscription.
      if (AInfo.PacketType == TMqttPacketType::SubAck && fStage == Stage::Subscribing &&
          AInfo.PacketID == fSubscribeId)
        askIsAlive();
    };
    fClient.OnPublishReceived = [this](TMqttClient&, int, const std::string& ATopic,
                                       const std::string& APayload) {
      // Only what arrives after the question counts; no answer of the service is retained.
      if (fStage == Stage::Asked && ATopic == TMekRequisicoes::kResponseTopic &&
          APayload == "ISALIVE|YES")
        finish(Stage::Answered);
    };
  }
  TIsAliveProbe(const TIsAliveProbe&) = delete;
  TIsAliveProbe& operator=(const TIsAliveProbe&) = delete;
  ~TIsAliveProbe() {
    fClient.OnConnectedStatusChanged = nullptr;
    fClient.OnPacketReceived = nullptr;
    fClient.OnPublishReceived = nullptr;
  }

  THealthCheckPart run(std::chrono::milliseconds pTimeout) {
    // This timer is the only bound on the loop. When it fires, quit leaves whatever stage was
    // reached, and the switch below turns that stage into a failure.
    fLoop.addTimer(pTimeout, [this] { fLoop.quit(); });
    try {
      // A synchronous throw means the connection never started, so the loop is skipped entirely.
      fClient.Connect(true);
    } catch (const std::exception& e) {
      fError = e.what();
      fStage = Stage::Refused;
    }
    if (fStage != Stage::Refused) fLoop.run();
    // Cleared before Disconnect so the disconnect's own status change cannot turn a timed-out
    // Asked or Subscribing stage into Refused, which would report the broker instead of the
    // service.
    fClient.OnConnectedStatusChanged = nullptr;
    fClient.Disconnect();

    const std::string broker = fClient.BrokerHostName + ":" + std::to_string(fClient.BrokerPort);
    // The stages map as follows: Answered is success, Connecting or Refused is hcBrokerUnreachable
    // (4), and Subscribing or Asked is hcServiceSilent (8). A 5 s timeout hit while still
    // connecting reads "no connection within 5 s".
    switch (fStage) {
      case Stage::Answered:
        return {};
      case Stage::Connecting:
      case Stage::Refused: {
        // An exception text caught here takes priority over the client's own last error.
        std::string why = fError.empty() ? fClient.LastError() : fError;
        if (fStage == Stage::Connecting)
          why = "no connection within " + Seconds(pTimeout) + (why.empty() ? "" : " (" + why + ")");
        return {hcBrokerUnreachable, "broker unreachable: " + broker + ": " + why};
      }
      case Stage::Subscribing:
      case Stage::Asked:
        break;
    }
    return {hcServiceSilent, std::string("no answer from the service: no ISALIVE|YES on ") +
                                 TMekRequisicoes::kResponseTopic + " within " + Seconds(pTimeout) +
                                 " (broker " + broker + ")"};
  }

 private:
  enum class Stage { Connecting, Refused, Subscribing, Asked, Answered };

  void statusChanged(bool AConnected, TTMSMQTTConnectionStatus AStatus) {
    if (AConnected) {
      // Connected events after the first are ignored, so a reconnect cannot subscribe a second
      // time.
      if (fStage != Stage::Connecting) return;
      fStage = Stage::Subscribing;
      try {
        fSubscribeId = fClient.Subscribe(TMekRequisicoes::kResponseTopic, 0);
      } catch (const std::exception& e) {
        fError = e.what();
        finish(Stage::Refused);
      }
      return;
    }
    // A csConnecting status is an attempt still in progress, not a failure.
    if (AStatus == csConnecting) return;
    // Refused, or lost before the answer came: the broker is what failed.
    if (fStage != Stage::Answered) finish(Stage::Refused);
  }

  void askIsAlive() {
    // The stage moves before publishing, so only replies from now on are accepted; a failed
    // publish counts against the broker.
    fStage = Stage::Asked;
    try {
      fClient.Publish(TMekRequisicoes::kIsAliveTopic, "ISALIVE");
    } catch (const std::exception& e) {
      fError = e.what();
      finish(Stage::Refused);
    }
  }

  void finish(Stage pStage) {
    fStage = pStage;
    // quit makes run() return to its stage switch.
    fLoop.quit();
  }

  MainLoop& fLoop;
  TMqttClient& fClient;
  Stage fStage = Stage::Connecting;
  int fSubscribeId = -1;
  std::string fError;
};

// Waits until the descriptor is ready for pEvents or the deadline passes; false on the deadline.
bool WaitSocket(int pFd, short pEvents, TClock::time_point pDeadline) {
  for (;;) {
    // The remaining time is recomputed on each pass, so an EINTR retry never waits past the
    // deadline. With 5000 ms left and an interrupt after 1200 ms, the next poll waits about 3800
    // ms, and less than 1 ms left counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(pDeadline - TClock::now()).count();
    if (left <= 0) return false;
    pollfd p{pFd, pEvents, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let libpq find and report the fault
  }
}

// libpq's text for the connection's last failure.
std::string ConnError(PGconn* pConn, const std::string& pFallback) {
  const char* text = pConn ? PQerrorMessage(pConn) : nullptr;
  // An empty libpq message falls back to pFallback, so a failure never yields an empty reason.
  return text && *text ? std::string(text) : pFallback;
}

// Why the database did not answer; empty when it did.
std::string ProbeDatabase(const TDBCfgFormData& pDb, std::chrono::milliseconds pTimeout) {
  // One deadline covers connecting, sending and reading, so pTimeout bounds the whole probe rather
  // than each step.
  const TClock::time_point deadline = TClock::now() + pTimeout;
  const std::string late = "no answer within " + Seconds(pTimeout);
  const std::string port = std::to_string(pDb.port);
  // The service's connection values, given one by one so nothing in them is read as syntax.
  pg::TConnectKeywords k;
  k.pairs = {{"host", pDb.server},
             {"port", port},
             {"user", pDb.username},
             {"password", pDb.password},
             {"dbname", pDb.database},
             {"client_encoding", "UTF8"},
             {"application_name", "DorvRequisicoes check"}};
  pg::AddTlsKeywords(k.pairs, DbConnParams(pDb));
  // expand_dbname is 0, so libpq treats the dbname value as a name and never parses it as a
  // connection string.
  TPGconnPtr conn(PQconnectStartParams(k.Keys().data(), k.Values().data(), 0));
  if (!conn) return "out of memory";
  if (PQstatus(conn.get()) == CONNECTION_BAD) return ConnError(conn.get(), "connection failed");

  // Starting at WRITING follows libpq's connect loop: wait until the socket is writable before the
  // first PQconnectPoll, then wait on whichever direction each poll asks for.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return ConnError(conn.get(), "connection failed");
    if (!WaitSocket(PQsocket(conn.get()), state == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                    deadline))
      return late;
    state = PQconnectPoll(conn.get());
  }

  if (!PQsendQuery(conn.get(), "SELECT 1")) return ConnError(conn.get(), "query not sent");
  for (;;) {
    // PQflush returns 1 while queued data remains, so the loop waits for writability between calls
    // until everything is sent or the deadline passes.
    const int flushed = PQflush(conn.get());
    if (flushed < 0) return ConnError(conn.get(), "query not sent");
    if (flushed == 0) break;
    if (!WaitSocket(PQsocket(conn.get()), POLLOUT, deadline)) return late;
  }
  // PQisBusy stays true until a complete result is buffered; each readable wake-up feeds it
  // through PQconsumeInput.
  while (PQisBusy(conn.get())) {
    if (!WaitSocket(PQsocket(conn.get()), POLLIN, deadline)) return late;
    if (!PQconsumeInput(conn.get())) return ConnError(conn.get(), "connection lost");
  }
  std::string error;
  bool answered = false;
  // Results are drained until null, each one freed by its holder. The first error message is kept,
  // and success needs at least one tuples result. With neither, the connection's own message or
  // "no result" is returned.
  while (TPGresultPtr result{PQgetResult(conn.get())}) {
    if (PQresultStatus(result.get()) == PGRES_TUPLES_OK)
      answered = true;
    else if (error.empty())
      error = PQresultErrorMessage(result.get());
  }
  if (!error.empty()) return error;
  return answered ? std::string() : ConnError(conn.get(), "no result");
}

}  // namespace

std::string HealthCheckLine(const std::string& pText, const std::vector<std::string>& pSecrets) {
  std::string text = pText;
  for (const std::string& secret : pSecrets) {
    if (secret.empty()) continue;
    // The search resumes at at + 3, past the inserted "***", so a secret made of asterisks cannot
    // match its own replacement forever. With the secret "abc", the text "pw=abc abc" becomes
    // "pw=*** ***".
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  std::string line;
  bool space = false;
  // A whitespace run becomes one space only between two pieces of text, so leading and trailing
  // runs vanish: "  a\n\n b \n" gives "a b".
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !line.empty();
      continue;
    }
    if (space) line += ' ';
    space = false;
    line += c;
  }
  return line;
}

THealthCheckPart CheckBroker(const TMQTTCfgFormData& pMqtt, std::chrono::milliseconds pTimeout) {
  // The declaration order sets the destruction order: the probe goes first and clears its
  // callbacks, then the client, then the loop it is bound to.
  MainLoop loop;
  TMqttClient client(loop);
  ApplyBrokerSettings(client, pMqtt);
  // No last will: the service's status topic must not hear of the check's leaving.
  TIsAliveProbe probe(loop, client);
  return probe.run(pTimeout);
}

THealthCheckPart CheckDatabase(const TDBCfgFormData& pDb, std::chrono::milliseconds pTimeout) {
  const std::string why = ProbeDatabase(pDb, pTimeout);
  if (why.empty()) return {};
  return {hcDatabaseUnreachable, "database unreachable: " + pDb.server + ":" +
                                     std::to_string(pDb.port) + "/" + pDb.database + ": " + why};
}

int RunHealthCheck(const std::filesystem::path& pConfigFile, std::chrono::milliseconds pTimeout,
                   std::ostream& pOut) {
  TSettings settings;
  try {
    // A missing file is reported without calling LoadSettings.
    if (!std::filesystem::exists(pConfigFile)) {
      pOut << "configuration: " << pConfigFile.string() << " not found\n";
      return hcConfiguration;
    }
    LoadSettings(pConfigFile.string(), settings);
  } catch (const std::exception& e) {
    // No secrets are known at this point, so the message is only flattened.
    pOut << HealthCheckLine(std::string("configuration: ") + e.what(), {}) << "\n";
    return hcConfiguration;
  }
  // Every configuration problem is printed, and any of them stops the check before the network is
  // touched.
  std::vector<std::string> problems = SettingsProblems(settings);
  if (const auto encrypted = EncryptedBrokerKeyProblem(settings.mqtt))
    problems.push_back(*encrypted);
  if (!problems.empty()) {
    for (const std::string& problem : problems)
      pOut << HealthCheckLine("configuration: " + problem, {}) << "\n";
    return hcConfiguration;
  }
  const std::vector<std::string> secrets{settings.mqtt.password, settings.database.password};

  // The lambda takes settings by reference; the future's get below joins the thread before
  // settings leaves scope.
  auto database =
      std::async(std::launch::async, [&] { return CheckDatabase(settings.database, pTimeout); });
  THealthCheckPart parts[2];
  try {
    parts[0] = CheckBroker(settings.mqtt, pTimeout);
  } catch (const std::exception& e) {
    // An exception from the broker probe becomes its failure line instead of escaping the command.
    parts[0] = {hcBrokerUnreachable, std::string("broker unreachable: ") + e.what()};
  }
  try {
    parts[1] = database.get();
  } catch (const std::exception& e) {
    parts[1] = {hcDatabaseUnreachable, std::string("database unreachable: ") + e.what()};
  }

  // The failure bits are ORed together: an unreachable broker (4) plus an unreachable database
  // (16) gives 20. Lines print broker first, then database.
  int status = hcOk;
  for (const THealthCheckPart& part : parts) {
    if (part.status == hcOk) continue;
    status |= part.status;
    pOut << HealthCheckLine(part.line, secrets) << "\n";
  }
  return status;
}

int HealthCheckCommand(const std::vector<std::string>& pArgs, std::ostream& pOut,
                       std::ostream& pErr) {
  std::chrono::milliseconds timeout = kHealthCheckDefaultTimeout;
  // Every "--timeout" is read and the last valid one wins; an invalid one returns hcUsage at once.
  // A missing value, or text FieldTextToInt rejects, falls to 0 and so to the range error:
  // "--timeout 30" gives 30 s, while "--timeout 0" gives 1.
  for (size_t i = 0; i < pArgs.size(); ++i) {
    if (pArgs[i] != "--timeout") continue;
    const std::string value = i + 1 < pArgs.size() ? pArgs[i + 1] : std::string();
    int seconds = 0;
    try {
      seconds = FieldTextToInt(value);
    } catch (const std::exception&) {
      seconds = 0;
    }
    if (seconds < 1 || seconds > 600) {
      pErr << "check: --timeout takes whole seconds from 1 to 600, not '" << value << "'\n";
      return hcUsage;
    }
    timeout = std::chrono::seconds(seconds);
  }
  return RunHealthCheck(ConfigFilePath(), timeout, pOut);
}

}  // namespace dorv
