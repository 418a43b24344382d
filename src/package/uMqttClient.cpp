#include "package/uMqttClient.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "common/uErrors.h"

namespace dorv {

namespace {

// Trusted when UseSSL is on and no CA file is given.
constexpr const char* SystemCAPath = "/etc/ssl/certs";

// How long the network thread waits in one select: the longest a Disconnect waits
// for the thread to notice it, when no traffic wakes the thread sooner.
constexpr int LoopTimeoutMs = 100;

// How long a closing connection may take to hand its DISCONNECT to the socket.
constexpr std::chrono::seconds DisconnectFlushLimit(2);

std::string describe(int pCode, int pErrno) {
  if (pCode == MOSQ_ERR_ERRNO) return std::strerror(pErrno);
  return mosquitto_strerror(pCode);
}

std::string makeClientId() {
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::lock_guard<std::mutex> guard(lock);
  uint64_t value = generator();
  std::string id = "dorv";
  for (int i = 0; i < 16; ++i, value >>= 4) id += digits[value & 0xF];
  return id;
}

bool isValidTopicText(std::string_view pTopic) {
  if (pTopic.empty() || pTopic.size() > 65535) return false;
  if (pTopic.find('\0') != std::string_view::npos) return false;
  return mosquitto_validate_utf8(pTopic.data(), static_cast<int>(pTopic.size())) ==
         MOSQ_ERR_SUCCESS;
}

struct TMosquittoFree {
  void operator()(mosquitto* pMosq) const { mosquitto_destroy(pMosq); }
};

}  // namespace

const char* ConnectionStatusName(TTMSMQTTConnectionStatus AStatus) {
  switch (AStatus) {
    case csNotConnected:
      return "csNotConnected";
    case csConnectionRejected_InvalidProtocolVersion:
      return "csConnectionRejected_InvalidProtocolVersion";
    case csConnectionRejected_InvalidIdentifier:
      return "csConnectionRejected_InvalidIdentifier";
    case csConnectionRejected_ServerUnavailable:
      return "csConnectionRejected_ServerUnavailable";
    case csConnectionRejected_InvalidCredentials:
      return "csConnectionRejected_InvalidCredentials";
    case csConnectionRejected_ClientNotAuthorized:
      return "csConnectionRejected_ClientNotAuthorized";
    case csConnectionLost:
      return "csConnectionLost";
    case csConnecting:
      return "csConnecting";
    case csReconnecting:
      return "csReconnecting";
    case csConnected:
      return "csConnected";
  }
  return "?";
}

TTMSMQTTConnectionStatus ConnAckStatus(int AReturnCode) {
  switch (AReturnCode) {
    case 0:
      return csConnected;
    case 1:
      return csConnectionRejected_InvalidProtocolVersion;
    case 2:
      return csConnectionRejected_InvalidIdentifier;
    case 3:
      return csConnectionRejected_ServerUnavailable;
    case 4:
      return csConnectionRejected_InvalidCredentials;
    case 5:
      return csConnectionRejected_ClientNotAuthorized;
    default:
      // Not a 3.1.1 code: the broker cannot be used.
      return csConnectionRejected_ServerUnavailable;
  }
}

bool IsValidPublishTopic(std::string_view ATopic) {
  return isValidTopicText(ATopic) &&
         mosquitto_pub_topic_check2(ATopic.data(), ATopic.size()) == MOSQ_ERR_SUCCESS;
}

bool IsValidSubscribeFilter(std::string_view AFilter) {
  return isValidTopicText(AFilter) &&
         mosquitto_sub_topic_check2(AFilter.data(), AFilter.size()) == MOSQ_ERR_SUCCESS;
}

void MqttLibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Lets tasks queued on the MainLoop find out whether their client still exists.
// The lock is held while such a task runs, so destruction waits for it; it is
// recursive so that a handler may destroy the client that called it.
struct TTMSMQTTClient::TAlive {
  std::recursive_mutex fLock;
  TTMSMQTTClient* fClient;
};

// One connection: its libmosquitto object and the network thread that drives it.
struct TTMSMQTTClient::TSession {
  TSession(MainLoop& pLoop, std::shared_ptr<TAlive> pAlive)
      : fLoop(pLoop), fAlive(std::move(pAlive)) {}
  ~TSession() {
    if (fThread.joinable()) fThread.join();
  }

  // Runs pWork on the MainLoop, holding the liveness lock; pWork checks fClient.
  template <class F>
  void post(F pWork) {
    fLoop.post([alive = fAlive, work = std::move(pWork)]() {
      std::lock_guard<std::recursive_mutex> guard(alive->fLock);
      work(alive);
    });
  }

  void postStatus(TTMSMQTTConnectionStatus pStatus, std::string pError) {
    uint64_t attempt = fAttempt;
    post([attempt, pStatus, error = std::move(pError)](const std::shared_ptr<TAlive>& alive) {
      if (alive->fClient) alive->fClient->deliverStatus(attempt, pStatus, error);
    });
  }

  void postPacket(TMQTTPacketInfo pInfo) {
    uint64_t attempt = fAttempt;
    post([attempt, pInfo](const std::shared_ptr<TAlive>& alive) {
      TTMSMQTTClient* client = alive->fClient;
      if (client && client->isCurrent(attempt)) client->OnPacketReceived(*client, pInfo);
    });
  }

  std::string takeErrorLog() {
    std::lock_guard<std::mutex> guard(fErrorLock);
    return std::exchange(fErrorLog, std::string());
  }

  // --- libmosquitto callbacks, all on the network thread ---

  static void onConnect(mosquitto*, void* pSession, int pCode) {
    auto* self = static_cast<TSession*>(pSession);
    self->fConnAckSeen = true;
    self->fAccepted = pCode == 0;
    self->postPacket({TMQTTPacketType::ConnAck, 0});
    self->postStatus(ConnAckStatus(pCode), pCode == 0 ? "" : mosquitto_connack_string(pCode));
  }

  static void onMessage(mosquitto*, void* pSession, const mosquitto_message* pMessage) {
    auto* self = static_cast<TSession*>(pSession);
    uint64_t attempt = self->fAttempt;
    int packetId = pMessage->mid;
    std::string topic(pMessage->topic ? pMessage->topic : "");
    std::string payload(static_cast<const char*>(pMessage->payload),
                        static_cast<size_t>(pMessage->payloadlen));
    self->post([attempt, packetId, topic = std::move(topic),
                payload = std::move(payload)](const std::shared_ptr<TAlive>& alive) {
      TTMSMQTTClient* client = alive->fClient;
      if (!client || !client->isCurrent(attempt)) return;
      client->OnPacketReceived(*client, TMQTTPacketInfo{TMQTTPacketType::Publish, packetId});
      client = alive->fClient;  // the handler may have destroyed it
      if (client && client->isCurrent(attempt)) {
        client->OnPublishReceived(*client, packetId, topic, payload);
      }
    });
  }

  static void onSubscribe(mosquitto*, void* pSession, int pPacketId, int, const int*) {
    static_cast<TSession*>(pSession)->postPacket({TMQTTPacketType::SubAck, pPacketId});
  }

  static void onLog(mosquitto*, void* pSession, int pLevel, const char* pText) {
    if (!(pLevel & MOSQ_LOG_ERR) || !pText) return;
    auto* self = static_cast<TSession*>(pSession);
    std::lock_guard<std::mutex> guard(self->fErrorLock);
    if (!self->fErrorLog.empty()) self->fErrorLog += "; ";
    self->fErrorLog += pText;
  }

  // --- the network thread ---

  void run(const std::string& pHost, int pPort, int pKeepAlive) {
    int code = mosquitto_connect_async(fMosq.get(), pHost.c_str(), pPort, pKeepAlive);
    int savedErrno = errno;
    // Driving mosquitto_loop here, instead of mosquitto_loop_forever, is what keeps
    // the library from reconnecting on its own.
    while (code == MOSQ_ERR_SUCCESS && !fStop.load()) {
      code = mosquitto_loop(fMosq.get(), LoopTimeoutMs, 1);
      savedErrno = errno;
    }
    if (fStop.load()) {
      if (code == MOSQ_ERR_SUCCESS && fAccepted) sayGoodbye();
      return;
    }
    // A refusal was already reported with its CONNACK.
    if (fConnAckSeen && !fAccepted) return;
    std::string error = takeErrorLog();
    if (error.empty()) error = describe(code, savedErrno);
    postStatus(fAccepted ? csConnectionLost : csConnectionRejected_ServerUnavailable,
               std::move(error));
  }

  // Sends DISCONNECT, so that the broker drops the last will, and closes. Only
  // writes: libmosquitto treats a PUBLISH read after mosquitto_disconnect as a
  // protocol error and closes the socket before the DISCONNECT leaves, which is
  // also why the disconnect is made here and not by the thread that asks for it.
  void sayGoodbye() {
    mosquitto* mosq = fMosq.get();
    if (mosquitto_disconnect(mosq) != MOSQ_ERR_SUCCESS) return;
    auto until = std::chrono::steady_clock::now() + DisconnectFlushLimit;
    while (mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd writable{mosquitto_socket(mosq), POLLOUT, 0};
      if (::poll(&writable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
      if (mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS) return;
    }
    // Closing a socket that still holds unread publishes makes the kernel send a
    // reset, and a broker that sees the reset first drops the DISCONNECT waiting
    // in its buffer and publishes the will. So half-close and read until the
    // broker closes its side.
    const int fd = mosquitto_socket(mosq);
    if (fd < 0 || ::shutdown(fd, SHUT_WR) != 0) return;
    char discard[4096];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd readable{fd, POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      const ssize_t n = ::recv(fd, discard, sizeof discard, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }

  MainLoop& fLoop;
  std::shared_ptr<TAlive> fAlive;
  uint64_t fAttempt = 0;
  std::unique_ptr<mosquitto, TMosquittoFree> fMosq;
  std::thread fThread;
  std::atomic<bool> fStop{false};

  // Network thread only.
  bool fConnAckSeen = false;
  bool fAccepted = false;

  std::mutex fErrorLock;
  std::string fErrorLog;  // error lines the library logged for this connection
};

TTMSMQTTClient::TTMSMQTTClient(MainLoop& pLoop) : fLoop(pLoop), fAlive(std::make_shared<TAlive>()) {
  MqttLibraryInit();
  fAlive->fClient = this;
}

TTMSMQTTClient::~TTMSMQTTClient() {
  {
    std::lock_guard<std::recursive_mutex> guard(fAlive->fLock);
    fAlive->fClient = nullptr;
  }
  std::lock_guard<std::mutex> op(fOpLock);
  stopSession(takeSession());
}

std::unique_ptr<TTMSMQTTClient::TSession> TTMSMQTTClient::newSession(bool ACleanSession) {
  auto session = std::make_unique<TSession>(fLoop, fAlive);
  std::string id = ClientID.empty() ? makeClientId() : ClientID;
  session->fMosq.reset(mosquitto_new(id.c_str(), ACleanSession, session.get()));
  if (!session->fMosq) {
    throw EMqttError(std::string("MQTT client could not be created: ") + std::strerror(errno));
  }
  mosquitto* mosq = session->fMosq.get();
  auto check = [](int pCode, const char* pWhat) {
    if (pCode != MOSQ_ERR_SUCCESS) {
      throw EMqttError(std::string("MQTT ") + pWhat + ": " + describe(pCode, errno));
    }
  };
  // Publish and subscribe are called from other threads than the network thread.
  check(mosquitto_threaded_set(mosq, true), "threads");
  check(mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "protocol");
  check(mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY");
  if (!Credentials.Username.empty()) {
    check(
        mosquitto_username_pw_set(mosq, Credentials.Username.c_str(), Credentials.Password.c_str()),
        "credentials");
  }
  if (!LastWillTopic.empty()) {
    if (!IsValidPublishTopic(LastWillTopic)) {
      throw EMqttError("MQTT last will: invalid topic \"" + LastWillTopic + "\"");
    }
    check(mosquitto_will_set(mosq, LastWillTopic.c_str(), 0, nullptr, 0, false), "last will");
  }
  if (UseSSL) {
    if (CAFile.empty()) {
      check(mosquitto_tls_set(mosq, nullptr, SystemCAPath, nullptr, nullptr, nullptr),
            "TLS CA path");
    } else {
      check(mosquitto_tls_set(mosq, CAFile.c_str(), nullptr, nullptr, nullptr, nullptr),
            ("TLS CA file \"" + CAFile + "\"").c_str());
    }
    check(mosquitto_tls_opts_set(mosq, SSL_VERIFY_PEER, nullptr, nullptr), "TLS options");
    check(mosquitto_tls_insecure_set(mosq, false), "TLS host name check");
  }
  mosquitto_connect_callback_set(mosq, &TSession::onConnect);
  mosquitto_message_callback_set(mosq, &TSession::onMessage);
  mosquitto_subscribe_callback_set(mosq, &TSession::onSubscribe);
  mosquitto_log_callback_set(mosq, &TSession::onLog);
  return session;
}

std::unique_ptr<TTMSMQTTClient::TSession> TTMSMQTTClient::takeSession() {
  std::lock_guard<std::mutex> guard(fSessionLock);
  return std::move(fSession);
}

void TTMSMQTTClient::stopSession(std::unique_ptr<TSession> pSession) {
  if (!pSession) return;
  pSession->fStop.store(true);
  if (pSession->fThread.joinable()) pSession->fThread.join();
}

void TTMSMQTTClient::Connect(bool ACleanSession) {
  std::unique_lock<std::mutex> op(fOpLock);
  // Settings that cannot be applied leave the current connection alone.
  std::unique_ptr<TSession> session = newSession(ACleanSession);
  stopSession(takeSession());
  uint64_t attempt = 0;
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(fStateLock);
    attempt = ++fAttempt;
    changed = fStatus != csConnecting;
    fStatus = csConnecting;
    fLastError.clear();
  }
  session->fAttempt = attempt;
  // Raised before the network thread exists, so csConnecting always comes first.
  op.unlock();
  if (changed) raiseStatus(csConnecting);
  op.lock();
  if (!isCurrent(attempt)) return;  // the handler disconnected or connected again
  TSession* started = session.get();
  session->fThread =
      std::thread([started, host = BrokerHostName, port = BrokerPort,
                   keepAlive = KeepAliveSeconds] { started->run(host, port, keepAlive); });
  std::lock_guard<std::mutex> guard(fSessionLock);
  fSession = std::move(session);
}

void TTMSMQTTClient::Disconnect() {
  std::unique_lock<std::mutex> op(fOpLock);
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(fStateLock);
    ++fAttempt;
    changed = fStatus != csNotConnected;
    fStatus = csNotConnected;
  }
  stopSession(takeSession());
  op.unlock();
  if (changed) raiseStatus(csNotConnected);
}

bool TTMSMQTTClient::IsConnected() const { return ConnectionStatus() == csConnected; }

TTMSMQTTConnectionStatus TTMSMQTTClient::ConnectionStatus() const {
  std::lock_guard<std::mutex> guard(fStateLock);
  return fStatus;
}

std::string TTMSMQTTClient::LastError() const {
  std::lock_guard<std::mutex> guard(fStateLock);
  return fLastError;
}

int TTMSMQTTClient::Subscribe(const std::string& ATopic, int ATopicQosLevel) {
  return Subscribe(std::vector<std::string>{ATopic}, std::vector<int>{ATopicQosLevel});
}

int TTMSMQTTClient::Subscribe(const std::vector<std::string>& ATopics,
                              const std::vector<int>& ATopicQosLevels) {
  if (ATopics.empty()) throw EMqttError("Subscribe: no topic filter given");
  if (ATopics.size() != ATopicQosLevels.size()) {
    throw EMqttError("Subscribe: " + std::to_string(ATopics.size()) + " filters but " +
                     std::to_string(ATopicQosLevels.size()) + " QoS levels");
  }
  for (int qos : ATopicQosLevels) {
    if (qos != ATopicQosLevels.front()) {
      throw EMqttError("Subscribe: one request takes one QoS level for all its filters");
    }
  }
  std::vector<char*> filters;
  for (const std::string& topic : ATopics) {
    if (!IsValidSubscribeFilter(topic)) {
      throw EMqttError("Subscribe: invalid topic filter \"" + topic + "\"");
    }
    // The library does not write through these pointers.
    filters.push_back(const_cast<char*>(topic.c_str()));
  }
  std::lock_guard<std::mutex> guard(fSessionLock);
  if (!fSession || !IsConnected()) throw EMqttError("Subscribe: not connected");
  int packetId = 0;
  int code = mosquitto_subscribe_multiple(fSession->fMosq.get(), &packetId,
                                          static_cast<int>(filters.size()), filters.data(),
                                          ATopicQosLevels.front(), 0, nullptr);
  if (code != MOSQ_ERR_SUCCESS) throw EMqttError("Subscribe: " + describe(code, errno));
  return packetId;
}

int TTMSMQTTClient::Publish(const std::string& ATopic, const std::string& APayload, int AQos,
                            bool ARetain) {
  if (!IsValidPublishTopic(ATopic)) {
    throw EMqttError("Publish: invalid topic \"" + ATopic + "\"");
  }
  if (APayload.size() > static_cast<size_t>(INT_MAX))
    throw EMqttError("Publish: payload too large");
  std::lock_guard<std::mutex> guard(fSessionLock);
  if (!fSession || !IsConnected()) throw EMqttError("Publish: not connected");
  int packetId = 0;
  int code = mosquitto_publish(fSession->fMosq.get(), &packetId, ATopic.c_str(),
                               static_cast<int>(APayload.size()), APayload.data(), AQos, ARetain);
  if (code != MOSQ_ERR_SUCCESS) throw EMqttError("Publish: " + describe(code, errno));
  return packetId;
}

void TTMSMQTTClient::raiseStatus(TTMSMQTTConnectionStatus AStatus) {
  OnConnectedStatusChanged(*this, AStatus == csConnected, AStatus);
}

bool TTMSMQTTClient::isCurrent(uint64_t pAttempt) const {
  std::lock_guard<std::mutex> guard(fStateLock);
  return fAttempt == pAttempt;
}

void TTMSMQTTClient::deliverStatus(uint64_t pAttempt, TTMSMQTTConnectionStatus AStatus,
                                   const std::string& pError) {
  {
    std::lock_guard<std::mutex> guard(fStateLock);
    if (fAttempt != pAttempt) return;
    if (!pError.empty()) fLastError = pError;
    if (fStatus == AStatus) return;
    fStatus = AStatus;
  }
  raiseStatus(AStatus);
}

}  // namespace dorv
