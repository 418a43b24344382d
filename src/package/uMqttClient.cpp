#include "package/uMqttClient.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "base/uErrors.h"
#include "log/uRegisterLog.h"
#include "metrics/uMetrics.h"
#include "settings/uFormData.h"

namespace dorv {

namespace {

// Trusted when UseSSL is on and no CA file is given.
constexpr const char* SystemCAPath = "/etc/ssl/certs";

// How long a closing connection may take to hand its DISCONNECT to the socket
// and to see the broker close its side.
constexpr std::chrono::seconds DisconnectLimit(2);

// The service's log, where the database layer writes too.
constexpr const char* LogSender = "TMekRequisicoes";

// The process's count of broker connections follows every change to or from connected.
void CountStatusChange(TTMSMQTTConnectionStatus pFrom, TTMSMQTTConnectionStatus pTo) {
  if (pFrom == pTo) return;
  if (pTo == csConnected)
    metrics::BrokerConnected();
  else if (pFrom == csConnected)
    metrics::BrokerDisconnected(pTo == csConnectionLost);
}

// At most one line a second about publishes refused at the bound.
constexpr std::chrono::seconds RefusalReportInterval(1);

// How often the loop lets the library check the keep-alive (PINGREQ, and the
// end of a connection whose broker stopped answering).
constexpr std::chrono::seconds KeepAliveCheck(1);

// Packets read in one wake of the loop at most. Under load the broker queues
// many requests on the socket, and reading them all in one go spares a trip
// through the loop and an epoll_wait per packet; the bound keeps a socket that
// never runs dry from holding back the loop's tasks, timers and other sockets.
constexpr int PacketsPerWake = 64;
// ReadWaiting's bound: a socket's buffer of small packets, and a little more.
constexpr int kMaxWaitingPackets = 100000;

std::string describe(int pCode, int pErrno) {
  if (pCode == MOSQ_ERR_ERRNO) return std::strerror(pErrno);
  if (pCode == MOSQ_ERR_EAI) return gai_strerror(pErrno);
  return mosquitto_strerror(pCode);
}

// OpenSSL's passphrase callback: there is never one to give.
int refusePassphrase(char*, int, int, void*) { return 0; }

[[noreturn]] void throwMqtt(const std::string& pMessage, int pCode) {
  throw EMqttError(pMessage, pCode);
}

// A descriptor this code owns.
class TOwnedFd {
 public:
  TOwnedFd() = default;
  explicit TOwnedFd(int pFd) : fFd(pFd) {}
  TOwnedFd(TOwnedFd&& pOther) noexcept : fFd(std::exchange(pOther.fFd, -1)) {}
  TOwnedFd& operator=(TOwnedFd&& pOther) noexcept {
    if (this != &pOther) {
      reset();
      fFd = std::exchange(pOther.fFd, -1);
    }
    return *this;
  }
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;
  ~TOwnedFd() { reset(); }
  int get() const { return fFd; }
  explicit operator bool() const { return fFd >= 0; }
  void reset() {
    if (fFd >= 0) ::close(fFd);
    fFd = -1;
  }

 private:
  int fFd = -1;
};

int millisLeft(std::chrono::steady_clock::time_point pUntil) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      pUntil - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits, up to pUntil, for pFd to become ready for pEvents. For the goodbye
// made while no thread runs the loop.
bool waitReady(int pFd, short pEvents, std::chrono::steady_clock::time_point pUntil) {
  while (true) {
    pollfd wanted{pFd, pEvents, 0};
    const int ready = ::poll(&wanted, 1, millisLeft(pUntil));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Reads and discards what the broker still sends after the half-close. True
// once the broker has closed its side (or the socket failed); false while it
// may send more. Reads a bounded amount per call, so that a broker that keeps
// sending does not keep the loop to itself.
bool drainedToEnd(int pFd) {
  char discard[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(pFd, discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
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

void CheckMosq(int pCode, std::string_view pWhat) {
  const int savedErrno = errno;
  if (pCode == MOSQ_ERR_SUCCESS) return;
  throwMqtt(std::string(pWhat) + ": " + describe(pCode, savedErrno), pCode);
}

// Lets the loop find out whether its client still exists. The lock is held
// while the loop uses the client, so a destruction on another thread waits for
// that use to end; it is recursive so that a handler may destroy the client
// that called it. A wake of the connection's socket takes it once for all the
// packets it reads.
struct TMqttClient::TAlive {
  std::recursive_mutex fLock;
  TMqttClient* fClient = nullptr;

  // Runs pWork with the client when it still exists; false when it does not.
  template <class F>
  bool with(F&& pWork) {
    std::lock_guard<std::recursive_mutex> guard(fLock);
    if (!fClient) return false;
    pWork(*fClient);
    return true;
  }
};

// One connection: its libmosquitto object, driven on the MainLoop. Only the
// loop thread touches it once the helper thread has handed it over (or the
// thread that drops the last reference, when nothing else can).
struct TMqttClient::TSession : std::enable_shared_from_this<TSession> {
  // What the library's callbacks collected during one read, delivered after
  // the read returns (so that handlers run outside the library).
  struct TInbound {
    TMqttPacketType type;
    int code;  // CONNACK return code, or packet id
    std::string topic;
    std::string payload;
    bool sessionPresent = false;  // CONNACK
    std::vector<int> granted;     // SUBACK
  };

  TSession(MainLoop& pLoop, std::shared_ptr<TAlive> pAlive)
      : fLoop(pLoop), fAlive(std::move(pAlive)) {}
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;
  // Dropped without having been ended on the loop, or with its goodbye still
  // under way there (the loop went first: its watch and timer held the last
  // references): the goodbye is finished here, where nothing else can reach
  // the connection any more. The loop is not touched.
  ~TSession() {
    fGoodbyeWatch = 0;
    fGoodbyeTimer = 0;
    if (!fEnded) {
      fEnded = true;
      if (beginGoodbye()) finishGoodbyeNow();
    } else if (goodbyeUnderWay()) {
      finishGoodbyeNow();
    }
  }

  mosquitto* mosq() const { return fMosq.get(); }

  // Still of use: not ended, its client alive and on this attempt.
  bool wanted() {
    std::lock_guard<std::recursive_mutex> alive(fAlive->fLock);
    return wantedLocked();
  }

  // The same, with fAlive's lock held by the caller.
  bool wantedLocked() const {
    if (fEnded) return false;
    const TMqttClient* client = fAlive->fClient;
    return client && client->isCurrent(fAttempt);
  }

  std::string takeErrorLog() {
    std::lock_guard<std::mutex> guard(fErrorLock);
    return std::exchange(fErrorLog, std::string());
  }

  // --- libmosquitto callbacks: record only ---

  static void onConnect(mosquitto*, void* pSession, int pCode, int pFlags) {
    auto* self = static_cast<TSession*>(pSession);
    self->fConnAckSeen = true;
    self->fAccepted = pCode == 0;
    // The CONNACK's first flag: the broker kept the session of this client id.
    self->fInbox.push_back({TMqttPacketType::ConnAck, pCode, {}, {}, (pFlags & 1) != 0, {}});
  }

  static void onMessage(mosquitto*, void* pSession, const mosquitto_message* pMessage) {
    auto* self = static_cast<TSession*>(pSession);
    self->fInbox.push_back({TMqttPacketType::Publish,
                            pMessage->mid,
                            pMessage->topic ? pMessage->topic : "",
                            std::string(static_cast<const char*>(pMessage->payload),
                                        static_cast<size_t>(pMessage->payloadlen)),
                            false,
                            {}});
  }

  static void onSubscribe(mosquitto*, void* pSession, int pPacketId, int pCount,
                          const int* pGranted) {
    std::vector<int> granted;
    if (pGranted && pCount > 0) granted.assign(pGranted, pGranted + pCount);
    static_cast<TSession*>(pSession)->fInbox.push_back(
        {TMqttPacketType::SubAck, pPacketId, {}, {}, false, std::move(granted)});
  }

  static void onUnsubscribe(mosquitto*, void* pSession, int pPacketId) {
    static_cast<TSession*>(pSession)->fInbox.push_back(
        {TMqttPacketType::UnsubAck, pPacketId, {}, {}, false, {}});
  }

  static void onLog(mosquitto*, void* pSession, int pLevel, const char* pText) {
    if (!(pLevel & MOSQ_LOG_ERR) || !pText) return;
    auto* self = static_cast<TSession*>(pSession);
    std::lock_guard<std::mutex> guard(self->fErrorLock);
    if (!self->fErrorLog.empty()) self->fErrorLog += "; ";
    self->fErrorLog += pText;
  }

  // --- the helper thread ---

  // Resolves the name and starts the TCP connect (and TLS), then hands the
  // session to the loop. The client joins this thread before it goes, and its
  // loop outlives it, so the loop is still there to post to.
  static void startConnect(std::shared_ptr<TSession> pSelf, const TConnectStart& pStart,
                           const std::string& pHost, int pPort, int pKeepAlive) {
    errno = 0;
    const int code = pStart
                         ? pStart(pSelf->mosq(), pHost, pPort, pKeepAlive)
                         : mosquitto_connect_async(pSelf->mosq(), pHost.c_str(), pPort, pKeepAlive);
    const int savedErrno = errno;
    MainLoop& loop = pSelf->fLoop;
    loop.post([self = std::move(pSelf), code, savedErrno] { self->attach(code, savedErrno); });
  }

  // --- the loop thread ---

  void attach(int pCode, int pErrno) {
    if (!wanted()) {
      fEnded = true;  // never connected for anyone: no goodbye to say
      return;
    }
    if (pCode != MOSQ_ERR_SUCCESS) {
      fail(pCode, pErrno);
      return;
    }
    // The loop watches a descriptor of its own: the library closes its own when
    // a connection fails, and a closed descriptor cannot be removed from epoll.
    fSocket = TOwnedFd(::fcntl(mosquitto_socket(mosq()), F_DUPFD_CLOEXEC, 0));
    if (!fSocket) {
      fail(MOSQ_ERR_ERRNO, errno);
      return;
    }
    std::shared_ptr<TSession> self = shared_from_this();
    fInterest = interest();
    try {
      fWatch =
          fLoop.watch(fSocket.get(), fInterest, [self](uint32_t pReady) { self->onReady(pReady); });
    } catch (const std::system_error& e) {
      fail(MOSQ_ERR_ERRNO, e.code().value());
      return;
    }
    fTimer = fLoop.addTimer(
        KeepAliveCheck, [self] { self->onTick(); }, KeepAliveCheck);
    fAlive->with([&](TMqttClient& pClient) {
      pClient.fLoopSession = this;
      std::lock_guard<std::mutex> guard(pClient.fSessionLock);
      pClient.fSession = self;
    });
  }

  uint32_t interest() const {
    return MainLoop::kReadable | (mosquitto_want_write(mosq()) ? MainLoop::kWritable : 0);
  }

  void updateInterest() {
    if (fEnded) return;
    const uint32_t wanted = interest();
    if (wanted == fInterest) return;
    fLoop.setInterest(fWatch, wanted);
    fInterest = wanted;
  }

  void onReady(uint32_t pReady) {
    // Held for the call: a handler may drop the client's reference.
    std::shared_ptr<TSession> self = shared_from_this();
    // Once for every packet of this wake, handlers included.
    std::lock_guard<std::recursive_mutex> alive(fAlive->fLock);
    if (!wantedLocked()) {
      end();
      return;
    }
    if ((pReady & MainLoop::kFailed) && !fAccepted) {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fSocket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
        fail(MOSQ_ERR_ERRNO, error);
        return;
      }
    }
    // While connecting, a writable socket may also mean that the TLS handshake
    // can go on, which only the read side of the library does.
    if ((pReady & (MainLoop::kReadable | MainLoop::kFailed)) ||
        ((pReady & MainLoop::kWritable) && !fConnAckSeen)) {
      if (!readPackets()) return;
    }
    if (pReady & MainLoop::kWritable) {
      errno = 0;
      const int code = mosquitto_loop_write(mosq(), 1);
      if (code != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq()) < 0) {
        fail(code, errno);
        return;
      }
    }
    updateInterest();
  }

  void onTick() {
    std::shared_ptr<TSession> self = shared_from_this();
    if (!wanted()) {
      end();
      return;
    }
    errno = 0;
    const int code = mosquitto_loop_misc(mosq());
    if (code != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq()) < 0) {
      fail(code, errno);
      return;
    }
    updateInterest();
  }

  // Reads packets until the socket has nothing more, PacketsPerWake at most,
  // handing each to the client as soon as it is read. libmosquitto reads one
  // packet per call (more while TLS holds decrypted bytes) and leaves errno at
  // EAGAIN when the socket ran dry. Until the CONNACK only one step is taken
  // per wake, as the handshake wants. A socket left holding bytes wakes the
  // loop again (level-triggered). False once the session has ended.
  bool readPackets() {
    for (int packet = 0; packet < PacketsPerWake; ++packet) {
      errno = 0;
      const int code = mosquitto_loop_read(mosq(), 1);
      const int savedErrno = errno;
      if (!deliver()) return false;
      if (code != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq()) < 0) {
        fail(code, savedErrno);
        return false;
      }
      if (fEnded) return false;
      if (!fConnAckSeen || savedErrno == EAGAIN || savedErrno == EWOULDBLOCK) break;
    }
    return true;
  }

  // What the socket holds now, up to a bound: the packets a broker has sent
  // already. Stops on an empty socket, an ended session or a failure.
  void readWaiting() {
    std::shared_ptr<TSession> self = shared_from_this();
    std::lock_guard<std::recursive_mutex> alive(fAlive->fLock);
    if (fEnded || !fConnAckSeen) return;
    if (!wantedLocked()) {
      end();
      return;
    }
    for (int packet = 0; packet < kMaxWaitingPackets; ++packet) {
      errno = 0;
      const int code = mosquitto_loop_read(mosq(), 1);
      const int savedErrno = errno;
      if (!deliver()) return;
      if (code != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq()) < 0) {
        fail(code, savedErrno);
        return;
      }
      if (fEnded || savedErrno == EAGAIN || savedErrno == EWOULDBLOCK) return;
    }
  }

  // Raises the events of what was read, with fAlive's lock held. False once the
  // session has ended (a handler may have disconnected or destroyed the client).
  bool deliver() {
    while (!fInbox.empty()) {
      TInbound item = std::move(fInbox.front());
      fInbox.pop_front();
      if (wantedLocked()) raise(*fAlive->fClient, item);
      if (!wantedLocked()) {
        fInbox.clear();
        end();
        return false;
      }
    }
    return true;
  }

  // The events of one packet, on its client, with fAlive's lock held.
  void raise(TMqttClient& pClient, const TInbound& pItem) {
    switch (pItem.type) {
      case TMqttPacketType::ConnAck:
        pClient.OnPacketReceived(
            pClient, TMqttPacketInfo{TMqttPacketType::ConnAck, 0, pItem.sessionPresent, {}});
        // The handler may have destroyed the client (the lock is recursive).
        if (TMqttClient* same = fAlive->fClient) {
          same->deliverStatus(fAttempt, ConnAckStatus(pItem.code),
                              pItem.code == 0 ? "" : mosquitto_connack_string(pItem.code));
        }
        break;
      case TMqttPacketType::Publish:
        metrics::MessageIn();
        pClient.OnPacketReceived(pClient,
                                 TMqttPacketInfo{TMqttPacketType::Publish, pItem.code, false, {}});
        // The handler may have ended the connection or destroyed the client.
        if (wantedLocked()) {
          TMqttClient& same = *fAlive->fClient;
          same.OnPublishReceived(same, pItem.code, pItem.topic, pItem.payload);
        }
        break;
      case TMqttPacketType::SubAck:
        pClient.OnPacketReceived(pClient,
                                 TMqttPacketInfo{pItem.type, pItem.code, false, pItem.granted});
        break;
      case TMqttPacketType::UnsubAck:
        pClient.OnPacketReceived(pClient, TMqttPacketInfo{pItem.type, pItem.code, false, {}});
        break;
    }
  }

  // The connection failed or was lost: report it (a refusal was reported with
  // its CONNACK already) and let it go.
  void fail(int pCode, int pErrno) {
    if (fEnded) return;
    const bool report = !(fConnAckSeen && !fAccepted);
    const bool accepted = fAccepted;
    fAccepted = false;  // nothing to say goodbye to
    end();
    if (!report) return;
    std::string error = takeErrorLog();
    if (error.empty()) error = describe(pCode, pErrno);
    fAlive->with([&](TMqttClient& pClient) {
      pClient.deliverStatus(
          fAttempt, accepted ? csConnectionLost : csConnectionRejected_ServerUnavailable, error);
    });
  }

  // Stops watching, says goodbye when the broker accepted the connection, and
  // lets the client forget it. On the loop thread, or while no thread runs the loop.
  void end() {
    if (fEnded) return;
    fEnded = true;
    if (fWatch) fLoop.unwatch(std::exchange(fWatch, 0));
    if (fTimer) fLoop.cancelTimer(std::exchange(fTimer, 0));
    sayGoodbye();
    std::shared_ptr<TSession> forgotten;  // released after the lock
    fAlive->with([&](TMqttClient& pClient) {
      if (pClient.fLoopSession == this) pClient.fLoopSession = nullptr;
      std::lock_guard<std::mutex> guard(pClient.fSessionLock);
      if (pClient.fSession.get() == this) forgotten = std::move(pClient.fSession);
    });
  }

  // Off the loop, while no thread runs it: ends the session, or finishes the
  // goodbye it was saying on the loop, before returning.
  void settleNow() {
    if (!fEnded) {
      end();
      return;
    }
    if (!goodbyeUnderWay()) return;
    if (fGoodbyeWatch) fLoop.unwatch(std::exchange(fGoodbyeWatch, 0));
    if (fGoodbyeTimer) fLoop.cancelTimer(std::exchange(fGoodbyeTimer, 0));
    finishGoodbyeNow();
  }

  // --- the goodbye ---
  //
  // DISCONNECT tells the broker to drop the last will. The library closes its
  // own descriptor right after writing it, but this session's duplicate keeps
  // the connection open: the session half-closes it and reads until the broker
  // closes its side, and only then closes. Closing a socket that still holds
  // unread bytes makes the kernel send a reset, and a broker that sees the reset
  // first drops the DISCONNECT waiting in its buffer and publishes the will.
  // The whole goodbye is bounded by DisconnectLimit.

  // On the loop thread the goodbye is a watch of the socket with a timer, so
  // the loop goes on meanwhile; elsewhere (no thread runs the loop) it is done
  // before this returns.
  void sayGoodbye() {
    fEnded = true;
    if (!beginGoodbye()) return;
    if (fLoop.isLoopThread()) {
      watchGoodbye();
    } else {
      finishGoodbyeNow();
    }
  }

  // Queues the DISCONNECT behind what is still unsent; the library writes it
  // at once as far as the socket takes it. False when there is no goodbye to say.
  bool beginGoodbye() {
    mosquitto* mosq = fMosq.get();
    if (!mosq || !fAccepted || !fSocket || mosquitto_socket(mosq) < 0) return false;
    fAccepted = false;
    if (mosquitto_disconnect(mosq) != MOSQ_ERR_SUCCESS) {
      fSocket.reset();
      return false;
    }
    fGoodbyeBegun = true;
    return true;
  }

  // Begun and the socket not yet closed.
  bool goodbyeUnderWay() const { return fGoodbyeBegun && fSocket; }

  bool goodbyeUnwritten() const {
    return mosquitto_socket(mosq()) >= 0 && mosquitto_want_write(mosq());
  }

  // False when the socket refuses the half-close: nothing more can be done.
  bool halfClose() {
    if (fHalfClosed) return true;
    fHalfClosed = true;
    return ::shutdown(fSocket.get(), SHUT_WR) == 0;
  }

  void watchGoodbye() {
    std::shared_ptr<TSession> self = shared_from_this();
    const bool writing = goodbyeUnwritten();
    if (!writing && !halfClose()) {
      fSocket.reset();
      return;
    }
    try {
      fGoodbyeWatch =
          fLoop.watch(fSocket.get(), writing ? MainLoop::kWritable : MainLoop::kReadable,
                      [self](uint32_t) { self->onGoodbyeReady(); });
    } catch (const std::system_error&) {
      fSocket.reset();
      return;
    }
    fGoodbyeTimer = fLoop.addTimer(DisconnectLimit, [self] { self->closeGoodbye(); });
    fAlive->with([&](TMqttClient& pClient) { pClient.keepUntilSettled(self); });
  }

  void onGoodbyeReady() {
    if (!goodbyeUnderWay()) return;
    if (goodbyeUnwritten()) {
      if (mosquitto_loop_write(mosq(), 1) != MOSQ_ERR_SUCCESS) return closeGoodbye();
      if (goodbyeUnwritten()) return;
      if (!halfClose()) return closeGoodbye();
      fLoop.setInterest(fGoodbyeWatch, MainLoop::kReadable);
      return;
    }
    if (drainedToEnd(fSocket.get())) closeGoodbye();
  }

  // The broker closed its side, or the time is up. Loop thread only.
  void closeGoodbye() {
    if (fGoodbyeWatch) fLoop.unwatch(std::exchange(fGoodbyeWatch, 0));
    if (fGoodbyeTimer) fLoop.cancelTimer(std::exchange(fGoodbyeTimer, 0));
    fSocket.reset();
  }

  // The rest of the goodbye, done on this thread within DisconnectLimit.
  void finishGoodbyeNow() {
    const auto until = std::chrono::steady_clock::now() + DisconnectLimit;
    while (fSocket && goodbyeUnwritten()) {
      if (!waitReady(fSocket.get(), POLLOUT, until)) break;
      if (mosquitto_loop_write(mosq(), 1) != MOSQ_ERR_SUCCESS) break;
    }
    if (fSocket && halfClose()) {
      while (waitReady(fSocket.get(), POLLIN, until) && !drainedToEnd(fSocket.get())) {
      }
    }
    fSocket.reset();
  }

  MainLoop& fLoop;
  std::shared_ptr<TAlive> fAlive;
  uint64_t fAttempt = 0;
  // Declared after fMosq's users above; destroyed before fSocket closes.
  TOwnedFd fSocket;
  std::unique_ptr<mosquitto, TMosquittoFree> fMosq;
  MainLoop::TWatchId fWatch = 0;
  MainLoop::TTimerId fTimer = 0;
  uint32_t fInterest = 0;
  MainLoop::TWatchId fGoodbyeWatch = 0;
  MainLoop::TTimerId fGoodbyeTimer = 0;
  bool fGoodbyeBegun = false;
  bool fHalfClosed = false;
  bool fConnAckSeen = false;
  bool fAccepted = false;
  bool fEnded = false;
  bool fTls = false;  // UseSSL when it was made
  std::deque<TInbound> fInbox;

  std::mutex fErrorLock;  // the helper thread may log too
  std::string fErrorLog;  // error lines the library logged for this connection
};

// The publishes other threads have handed to the loop and the loop has not run
// yet, the bound on them, and the count of those refused at the bound. Shared
// with the posted tasks, which may outlive the client.
struct TMqttClient::TPostQueue {
  using TClock = std::chrono::steady_clock;

  std::atomic<size_t> fWaiting{0};
  std::atomic<size_t> fLimit{kPostedPublishLimit};

  std::mutex fLock;  // guards what follows
  std::function<void(const std::string&)> fLog;
  size_t fRefused = 0;  // not yet told in a line
  std::optional<TClock::time_point> fLastLine;
  bool fReportPending = false;  // a loop timer will tell the rest

  // Takes a place for one more publish; false at the bound.
  bool reserve() {
    size_t waiting = fWaiting.load();
    do {
      if (waiting >= fLimit.load()) return false;
    } while (!fWaiting.compare_exchange_weak(waiting, waiting + 1));
    return true;
  }

  // Counts a refusal. The line goes out at once when the last one is a second
  // old (on the refusing thread, since the loop may be the thing that is held);
  // otherwise the loop tells the count once that second is up.
  static void refuse(const std::shared_ptr<TPostQueue>& pSelf, MainLoop& pLoop) {
    std::string line;
    std::function<void(const std::string&)> log;
    bool schedule = false;
    {
      std::lock_guard<std::mutex> guard(pSelf->fLock);
      ++pSelf->fRefused;
      line = pSelf->takeLineLocked();
      if (line.empty() && !pSelf->fReportPending) {
        pSelf->fReportPending = true;
        schedule = true;
      }
      log = pSelf->fLog;
    }
    if (!line.empty() && log) log(line);
    if (schedule) pLoop.post([pSelf, &pLoop] { scheduleReport(pSelf, pLoop); });
  }

  // Loop thread.
  static void scheduleReport(const std::shared_ptr<TPostQueue>& pSelf, MainLoop& pLoop) {
    std::chrono::milliseconds delay(0);
    {
      std::lock_guard<std::mutex> guard(pSelf->fLock);
      if (pSelf->fLastLine) {
        delay = std::max(delay, std::chrono::ceil<std::chrono::milliseconds>(
                                    *pSelf->fLastLine + RefusalReportInterval - TClock::now()));
      }
    }
    pLoop.addTimer(delay, [pSelf, &pLoop] { report(pSelf, pLoop); });
  }

  static void report(const std::shared_ptr<TPostQueue>& pSelf, MainLoop& pLoop) {
    std::string line;
    std::function<void(const std::string&)> log;
    bool again = false;
    {
      std::lock_guard<std::mutex> guard(pSelf->fLock);
      line = pSelf->takeLineLocked();
      // A refusing thread wrote a line meanwhile: the rest waits its second.
      again = line.empty() && pSelf->fRefused > 0;
      pSelf->fReportPending = again;
      log = pSelf->fLog;
    }
    if (!line.empty() && log) log(line);
    if (again) scheduleReport(pSelf, pLoop);
  }

  // The line for the refusals not yet told, when the last line is a second
  // old; empty otherwise.
  std::string takeLineLocked() {
    const auto now = TClock::now();
    if (fRefused == 0 || (fLastLine && now - *fLastLine < RefusalReportInterval)) return {};
    fLastLine = now;
    // The origin keeps the client's former class name: the log line stays as operators know it.
    return "[TTMSMQTTClient.Publish] fila de publicações para o loop cheia (" +
           std::to_string(fLimit.load()) + "): " + std::to_string(std::exchange(fRefused, 0)) +
           " descartadas";
  }
};

// One publish handed to the loop; its place in the bound is given back when
// the loop has run it, or dropped it.
struct TMqttClient::TPostedPublish {
  TPostedPublish(std::shared_ptr<TPostQueue> pQueue, uint64_t pAttempt, std::string pTopic,
                 std::string pPayload, int pQos, bool pRetain)
      : fQueue(std::move(pQueue)),
        fAttempt(pAttempt),
        fTopic(std::move(pTopic)),
        fPayload(std::move(pPayload)),
        fQos(pQos),
        fRetain(pRetain) {}
  TPostedPublish(const TPostedPublish&) = delete;
  TPostedPublish& operator=(const TPostedPublish&) = delete;
  ~TPostedPublish() { fQueue->fWaiting.fetch_sub(1); }

  std::shared_ptr<TPostQueue> fQueue;
  uint64_t fAttempt;
  std::string fTopic;
  std::string fPayload;
  int fQos;
  bool fRetain;
};

// Runs the blocking step of connection attempts on one helper thread, one
// attempt at a time. An attempt handed in while another is under way waits; a
// newer one replaces it, since only the newest attempt is of use (an older one
// would be dropped by the loop anyway). The thread ends when nothing waits.
class TMqttClient::TConnector {
 public:
  using TJob = std::function<void()>;

  TConnector() = default;
  TConnector(const TConnector&) = delete;
  TConnector& operator=(const TConnector&) = delete;
  ~TConnector() { stop(); }

  // pAttempt orders the jobs: one older than the job waiting is dropped.
  void submit(uint64_t pAttempt, TJob pJob) {
    TJob replaced;  // released after the lock: it may hold the last reference to a session
    std::lock_guard<std::mutex> guard(fLock);
    if (fStopped) return;
    if (fWaiting && fWaitingAttempt > pAttempt) return;
    replaced = std::exchange(fWaiting, std::move(pJob));
    fWaitingAttempt = pAttempt;
    if (fRunning) return;
    // A helper that found nothing more to do has left run() or is about to:
    // joining it here takes no longer than its return.
    if (fThread.joinable()) fThread.join();
    fThread = std::thread([this] { run(); });
    fRunning = true;
  }

  // Drops the job waiting; the one under way runs to its end.
  void cancel() {
    TJob dropped;
    std::lock_guard<std::mutex> guard(fLock);
    dropped = std::exchange(fWaiting, nullptr);
  }

  // Drops the job waiting and waits for the one under way.
  void stop() {
    TJob dropped;
    {
      std::lock_guard<std::mutex> guard(fLock);
      fStopped = true;
      dropped = std::exchange(fWaiting, nullptr);
    }
    // Nothing starts a thread once stopped.
    if (fThread.joinable()) fThread.join();
  }

 private:
  void run() {
    while (true) {
      TJob job;
      {
        std::lock_guard<std::mutex> guard(fLock);
        if (fStopped || !fWaiting) {
          fRunning = false;
          return;
        }
        job = std::exchange(fWaiting, nullptr);
      }
      try {
        job();
      } catch (...) {
        // Only the posting can fail (memory): the attempt is lost as if dropped.
      }
    }
  }

  std::mutex fLock;
  TJob fWaiting;
  uint64_t fWaitingAttempt = 0;
  bool fRunning = false;
  bool fStopped = false;
  std::thread fThread;
};

TMqttClient::TMqttClient(MainLoop& pLoop)
    : fLoop(pLoop),
      fAlive(std::make_shared<TAlive>()),
      fPosted(std::make_shared<TPostQueue>()),
      fConnector(std::make_unique<TConnector>()) {
  MqttLibraryInit();
  fAlive->fClient = this;
  fPosted->fLog = [](const std::string& pLine) { TRegisterLog::Log(LogSender, pLine, true); };
}

void TMqttClient::SetPostedPublishLimit(size_t ALimit) { fPosted->fLimit.store(ALimit); }

void TMqttClient::SetLog(std::function<void(const std::string&)> pLog) {
  std::lock_guard<std::mutex> guard(fPosted->fLock);
  fPosted->fLog = std::move(pLog);
}

TMqttClient::~TMqttClient() {
  {
    // Waits for a use of this client in progress on the loop.
    std::lock_guard<std::recursive_mutex> guard(fAlive->fLock);
    fAlive->fClient = nullptr;
  }
  // An attempt still resolving is waited for (the loop drops its outcome): no
  // thread of this client outlives it.
  fConnector->stop();
  retire(takeSession());
  // Goodbyes that no thread will drive any more are finished here.
  if (!fLoop.running()) settleAll();
  std::lock_guard<std::mutex> guard(fStateLock);
  CountStatusChange(fStatus.load(), csNotConnected);
}

std::shared_ptr<TMqttClient::TSession> TMqttClient::newSession(bool ACleanSession) {
  auto session = std::make_shared<TSession>(fLoop, fAlive);
  std::string id = ClientID.empty() ? makeClientId() : ClientID;
  session->fMosq.reset(mosquitto_new(id.c_str(), ACleanSession, session.get()));
  if (!session->fMosq) {
    throwMqtt(std::string("MQTT client could not be created: ") + std::strerror(errno),
              errno == ENOMEM ? MOSQ_ERR_NOMEM : MOSQ_ERR_INVAL);
  }
  mosquitto* mosq = session->fMosq.get();
  // Not threaded: the loop is the only thread that drives this object, so a
  // publish made on it is written at once instead of being queued for a
  // network thread.
  CheckMosq(mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311),
            "MQTT protocol");
  CheckMosq(mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1), "MQTT TCP_NODELAY");
  if (!Credentials.Username.empty()) {
    CheckMosq(
        mosquitto_username_pw_set(mosq, Credentials.Username.c_str(), Credentials.Password.c_str()),
        "MQTT credentials");
  }
  if (!LastWillTopic.empty()) {
    if (!IsValidPublishTopic(LastWillTopic)) {
      throwMqtt("MQTT last will: invalid topic \"" + LastWillTopic + "\"", MOSQ_ERR_INVAL);
    }
    CheckMosq(mosquitto_will_set(mosq, LastWillTopic.c_str(), 0, nullptr, 0, false),
              "MQTT last will");
  }
  session->fTls = UseSSL;
  if (UseSSL) {
    if (CertFile.empty() != KeyFile.empty()) {
      throwMqtt(std::string("MQTT TLS: ") + (CertFile.empty() ? "key_file" : "cert_file") +
                    " without " + (CertFile.empty() ? "cert_file" : "key_file") +
                    ": a client certificate needs both",
                MOSQ_ERR_INVAL);
    }
    if (!KeyFile.empty() && ClientKeyEncrypted(KeyFile)) {
      throwMqtt("MQTT TLS key file \"" + KeyFile +
                    "\": the key is encrypted, and no passphrase is ever asked for; "
                    "give the key without one",
                MOSQ_ERR_INVAL);
    }
    const char* cert = CertFile.empty() ? nullptr : CertFile.c_str();
    const char* key = KeyFile.empty() ? nullptr : KeyFile.c_str();
    const std::string certText =
        cert ? ", certificate \"" + CertFile + "\", key \"" + KeyFile + "\"" : std::string();
    // A key that turns out to be encrypted all the same fails to load instead of
    // making OpenSSL ask for a passphrase on a terminal the service does not have.
    if (CAFile.empty()) {
      CheckMosq(mosquitto_tls_set(mosq, nullptr, SystemCAPath, cert, key, &refusePassphrase),
                "MQTT TLS CA path" + certText);
    } else {
      CheckMosq(mosquitto_tls_set(mosq, CAFile.c_str(), nullptr, cert, key, &refusePassphrase),
                "MQTT TLS CA file \"" + CAFile + "\"" + certText);
    }
    CheckMosq(mosquitto_tls_opts_set(mosq, SSL_VERIFY_PEER, nullptr, nullptr), "MQTT TLS options");
    CheckMosq(mosquitto_tls_insecure_set(mosq, false), "MQTT TLS host name check");
  }
  mosquitto_connect_with_flags_callback_set(mosq, &TSession::onConnect);
  mosquitto_message_callback_set(mosq, &TSession::onMessage);
  mosquitto_subscribe_callback_set(mosq, &TSession::onSubscribe);
  mosquitto_unsubscribe_callback_set(mosq, &TSession::onUnsubscribe);
  mosquitto_log_callback_set(mosq, &TSession::onLog);
  return session;
}

std::shared_ptr<TMqttClient::TSession> TMqttClient::takeSession() {
  std::lock_guard<std::mutex> guard(fSessionLock);
  return std::move(fSession);
}

void TMqttClient::retire(std::shared_ptr<TSession> pSession) {
  if (!pSession) return;
  // A loop that no thread runs cannot end it, and its watch and timer keep the
  // session alive until the loop itself goes (for the process-wide loop, at
  // exit): the goodbye is said here instead, where nothing else touches it.
  if (fLoop.isLoopThread() || !fLoop.running()) {
    pSession->end();
    return;
  }
  keepUntilSettled(pSession);
  fLoop.post([session = std::move(pSession)] { session->end(); });
}

void TMqttClient::keepUntilSettled(const std::shared_ptr<TSession>& pSession) {
  std::lock_guard<std::mutex> guard(fSessionLock);
  std::erase_if(fUnsettled, [](const std::weak_ptr<TSession>& pOld) { return pOld.expired(); });
  fUnsettled.push_back(pSession);
}

void TMqttClient::settleAll() {
  std::vector<std::weak_ptr<TSession>> sessions;
  {
    std::lock_guard<std::mutex> guard(fSessionLock);
    sessions.swap(fUnsettled);
  }
  for (const std::weak_ptr<TSession>& weak : sessions) {
    if (std::shared_ptr<TSession> session = weak.lock()) session->settleNow();
  }
}

void TMqttClient::Connect(bool ACleanSession) {
  // Settings that cannot be applied leave the current connection alone.
  std::shared_ptr<TSession> session = newSession(ACleanSession);
  uint64_t attempt = 0;
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(fStateLock);
    attempt = ++fAttempt;
    changed = fStatus.load() != csConnecting;
    CountStatusChange(fStatus.load(), csConnecting);
    fStatus = csConnecting;
    fLastError.clear();
  }
  session->fAttempt = attempt;
  retire(takeSession());
  // Raised before the attempt goes to the helper thread, so csConnecting always comes first.
  if (changed) raiseStatus(csConnecting);
  if (!isCurrent(attempt)) return;  // the handler disconnected or connected again
  fConnector->submit(attempt,
                     [session = std::move(session), start = ConnectStart, host = BrokerHostName,
                      port = BrokerPort, keepAlive = KeepAliveSeconds]() mutable {
                       TSession::startConnect(std::move(session), start, host, port, keepAlive);
                     });
}

void TMqttClient::Disconnect() {
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(fStateLock);
    ++fAttempt;
    changed = fStatus.load() != csNotConnected;
    CountStatusChange(fStatus.load(), csNotConnected);
    fStatus = csNotConnected;
  }
  fConnector->cancel();
  retire(takeSession());
  if (changed) raiseStatus(csNotConnected);
}

bool TMqttClient::IsConnected() const { return ConnectionStatus() == csConnected; }

TTMSMQTTConnectionStatus TMqttClient::ConnectionStatus() const {
  return fStatus.load(std::memory_order_acquire);
}

std::string TMqttClient::LastError() const {
  std::lock_guard<std::mutex> guard(fStateLock);
  return fLastError;
}

int TMqttClient::Subscribe(const std::string& ATopic, int ATopicQosLevel) {
  return Subscribe(std::vector<std::string>{ATopic}, std::vector<int>{ATopicQosLevel});
}

int TMqttClient::Subscribe(const std::vector<std::string>& ATopics,
                           const std::vector<int>& ATopicQosLevels) {
  if (ATopics.empty()) throwMqtt("Subscribe: no topic filter given", MOSQ_ERR_INVAL);
  if (ATopics.size() != ATopicQosLevels.size()) {
    throwMqtt("Subscribe: " + std::to_string(ATopics.size()) + " filters but " +
                  std::to_string(ATopicQosLevels.size()) + " QoS levels",
              MOSQ_ERR_INVAL);
  }
  for (int qos : ATopicQosLevels) {
    if (qos != ATopicQosLevels.front()) {
      throwMqtt("Subscribe: one request takes one QoS level for all its filters", MOSQ_ERR_INVAL);
    }
  }
  std::vector<char*> filters;
  for (const std::string& topic : ATopics) {
    if (!IsValidSubscribeFilter(topic)) {
      throwMqtt("Subscribe: invalid topic filter \"" + topic + "\"", MOSQ_ERR_INVAL);
    }
    // The library does not write through these pointers.
    filters.push_back(const_cast<char*>(topic.c_str()));
  }
  if (!IsConnected()) throwMqtt("Subscribe: not connected", MOSQ_ERR_NO_CONN);
  if (fLoop.isLoopThread()) return subscribeNow(filters, ATopicQosLevels.front());
  std::optional<int> packetId;
  const bool ran =
      fLoop.postAndWait([&] { packetId = subscribeNow(filters, ATopicQosLevels.front()); });
  if (!ran || !packetId) throwMqtt("Subscribe: not connected", MOSQ_ERR_NO_CONN);
  return *packetId;
}

int TMqttClient::Unsubscribe(const std::vector<std::string>& ATopics) {
  if (ATopics.empty()) throwMqtt("Unsubscribe: no topic filter given", MOSQ_ERR_INVAL);
  std::vector<char*> filters;
  for (const std::string& topic : ATopics) {
    if (!IsValidSubscribeFilter(topic)) {
      throwMqtt("Unsubscribe: invalid topic filter \"" + topic + "\"", MOSQ_ERR_INVAL);
    }
    // The library does not write through these pointers.
    filters.push_back(const_cast<char*>(topic.c_str()));
  }
  if (!IsConnected()) throwMqtt("Unsubscribe: not connected", MOSQ_ERR_NO_CONN);
  if (fLoop.isLoopThread()) return unsubscribeNow(filters);
  std::optional<int> packetId;
  const bool ran = fLoop.postAndWait([&] { packetId = unsubscribeNow(filters); });
  if (!ran || !packetId) throwMqtt("Unsubscribe: not connected", MOSQ_ERR_NO_CONN);
  return *packetId;
}

void TMqttClient::ReadWaiting() {
  if (!fLoop.isLoopThread()) return;
  if (TSession* session = fLoopSession) session->readWaiting();
}

int TMqttClient::unsubscribeNow(const std::vector<char*>& pFilters) {
  TSession* session = fLoopSession;
  if (!session || session->fEnded || !IsConnected()) {
    throwMqtt("Unsubscribe: not connected", MOSQ_ERR_NO_CONN);
  }
  int packetId = 0;
  CheckMosq(
      mosquitto_unsubscribe_multiple(session->mosq(), &packetId, static_cast<int>(pFilters.size()),
                                     pFilters.data(), nullptr),
      "Unsubscribe");
  session->updateInterest();
  return packetId;
}

int TMqttClient::subscribeNow(const std::vector<char*>& pFilters, int pQos) {
  TSession* session = fLoopSession;
  if (!session || session->fEnded || !IsConnected()) {
    throwMqtt("Subscribe: not connected", MOSQ_ERR_NO_CONN);
  }
  int packetId = 0;
  CheckMosq(
      mosquitto_subscribe_multiple(session->mosq(), &packetId, static_cast<int>(pFilters.size()),
                                   pFilters.data(), pQos, 0, nullptr),
      "Subscribe");
  session->updateInterest();
  return packetId;
}

int TMqttClient::Publish(const std::string& ATopic, const std::string& APayload, int AQos,
                         bool ARetain) {
  if (!IsValidPublishTopic(ATopic)) {
    throwMqtt("Publish: invalid topic \"" + ATopic + "\"", MOSQ_ERR_INVAL);
  }
  if (APayload.size() > static_cast<size_t>(INT_MAX)) {
    throwMqtt("Publish: payload too large", MOSQ_ERR_PAYLOAD_SIZE);
  }
  if (fLoop.isLoopThread()) return publishNow(ATopic, APayload, AQos, ARetain);
  uint64_t attempt = 0;
  {
    // Both under the lock: the status and the attempt it belongs to.
    std::lock_guard<std::mutex> guard(fStateLock);
    if (fStatus.load() != csConnected) throwMqtt("Publish: not connected", MOSQ_ERR_NO_CONN);
    attempt = fAttempt.load();
  }
  // A loop that cannot keep up (or is held) must not let the queue grow
  // without end: the newest is refused, and the caller hears of it.
  if (!fPosted->reserve()) {
    TPostQueue::refuse(fPosted, fLoop);
    throwMqtt("Publish: " + std::to_string(fPosted->fLimit.load()) +
                  " publishes already wait for the loop; this one is dropped",
              MOSQ_ERR_NOMEM);
  }
  auto posted = std::make_shared<TPostedPublish>(fPosted, attempt, ATopic, APayload, AQos, ARetain);
  // In this thread's order, behind whatever the loop has queued already.
  fLoop.post([alive = fAlive, posted = std::move(posted)] {
    alive->with([&](TMqttClient& pClient) {
      if (!pClient.isCurrent(posted->fAttempt)) return;
      try {
        pClient.publishNow(posted->fTopic, posted->fPayload, posted->fQos, posted->fRetain);
      } catch (const EMqttError&) {
        // The connection ended meanwhile; the message goes with it.
      }
    });
  });
  return 0;
}

int TMqttClient::publishNow(const std::string& ATopic, const std::string& APayload, int AQos,
                            bool ARetain) {
  TSession* session = fLoopSession;
  if (!session || session->fEnded || !IsConnected()) {
    throwMqtt("Publish: not connected", MOSQ_ERR_NO_CONN);
  }
  mosquitto* mosq = session->mosq();
  // With a log callback set, libmosquitto formats a debug line for every publish it
  // queues ("Client ... sending PUBLISH ..."), which costs more than the rest of the
  // publish. onLog keeps only error lines, and over plain TCP nothing on the way out
  // logs one (over TLS a failed write logs the OpenSSL error), so there the callback is
  // left out for the call.
  const bool quiet = !session->fTls;
  if (quiet) mosquitto_log_callback_set(mosq, nullptr);
  int packetId = 0;
  const int code =
      mosquitto_publish(mosq, &packetId, ATopic.c_str(), static_cast<int>(APayload.size()),
                        APayload.data(), AQos, ARetain);
  const int savedErrno = errno;
  if (quiet) mosquitto_log_callback_set(mosq, &TSession::onLog);
  errno = savedErrno;
  CheckMosq(code, "Publish");
  metrics::MessageOut();
  session->updateInterest();
  return packetId;
}

void TMqttClient::raiseStatus(TTMSMQTTConnectionStatus AStatus) {
  OnConnectedStatusChanged(*this, AStatus == csConnected, AStatus);
}

bool TMqttClient::isCurrent(uint64_t pAttempt) const {
  return fAttempt.load(std::memory_order_acquire) == pAttempt;
}

void TMqttClient::deliverStatus(uint64_t pAttempt, TTMSMQTTConnectionStatus AStatus,
                                const std::string& pError) {
  {
    std::lock_guard<std::mutex> guard(fStateLock);
    if (fAttempt.load() != pAttempt) return;
    if (!pError.empty()) fLastError = pError;
    if (fStatus.load() == AStatus) return;
    CountStatusChange(fStatus.load(), AStatus);
    fStatus = AStatus;
  }
  raiseStatus(AStatus);
}

bool ClientKeyEncrypted(const std::string& pKeyFile) {
  std::ifstream in(pKeyFile, std::ios::binary);
  if (!in) return false;
  // A key file is a few kilobytes; the headers come before the body.
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

std::optional<std::string> EncryptedBrokerKeyProblem(const TMQTTCfgFormData& pMqtt) {
  if (!pMqtt.useSSL || pMqtt.keyFile.empty() || !ClientKeyEncrypted(pMqtt.keyFile))
    return std::nullopt;
  return "mqtt.key_file \"" + pMqtt.keyFile +
         "\": a chave está cifrada e nenhuma senha é pedida; use a chave sem senha";
}

std::optional<unsigned> LooseKeyFileMode(const std::string& pKeyFile) {
  struct stat st {};
  if (::stat(pKeyFile.c_str(), &st) != 0) return std::nullopt;
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::nullopt;
  return mode;
}

void ApplyBrokerSettings(TMqttClient& pClient, const TMQTTCfgFormData& pMqtt) {
  pClient.BrokerHostName = pMqtt.brokerHostname;
  pClient.BrokerPort = pMqtt.port;
  pClient.Credentials.Username = pMqtt.username;
  pClient.Credentials.Password = pMqtt.password;
  pClient.UseSSL = pMqtt.useSSL;
  pClient.CAFile = pMqtt.caFile;
  pClient.CertFile = pMqtt.certFile;
  pClient.KeyFile = pMqtt.keyFile;
}

}  // namespace dorv
