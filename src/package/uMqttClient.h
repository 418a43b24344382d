#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/uMainLoop.h"
#include "package/uMqttPublisher.h"

struct mosquitto;

namespace dorv {

class TMQTTCfgFormData;  // settings/uFormData.h

// Connection status of TMqttClient, in this order (0 to 9). The type and its
// enumerators keep the names of the client component the module was first built on.
enum TTMSMQTTConnectionStatus : int {
  csNotConnected,
  csConnectionRejected_InvalidProtocolVersion,
  csConnectionRejected_InvalidIdentifier,
  csConnectionRejected_ServerUnavailable,
  csConnectionRejected_InvalidCredentials,
  csConnectionRejected_ClientNotAuthorized,
  csConnectionLost,
  csConnecting,
  csReconnecting,
  csConnected
};

// The enumerator's name, for logs and test messages.
const char* ConnectionStatusName(TTMSMQTTConnectionStatus AStatus);

// The status a CONNACK return code (MQTT 3.1.1: 0 accepted, 1 to 5 refused) leads to.
TTMSMQTTConnectionStatus ConnAckStatus(int AReturnCode);

// Topic checks applied by Publish and Subscribe: valid UTF-8 without U+0000, at
// most 65535 bytes, not empty; a publish topic has no wildcard, a filter uses "+"
// and "#" only as whole levels ("#" last).
bool IsValidPublishTopic(std::string_view ATopic);
bool IsValidSubscribeFilter(std::string_view AFilter);

// Initialises libmosquitto once for the process. The client calls it too, but the
// program should call it at start-up, before it starts any thread.
void MqttLibraryInit();

enum class TMqttPacketType { ConnAck, Publish, SubAck, UnsubAck };

struct TMqttPacketInfo {
  TMqttPacketType PacketType;
  int PacketID;  // message id of a PUBLISH, SUBACK or UNSUBACK; 0 for CONNACK
  // CONNACK: the broker kept the session of the client id (a connection made
  // without a clean session to a broker that had it).
  bool SessionPresent = false;
  // SUBACK: the broker's answer for each filter of the request, in its order:
  // the QoS granted, or 0x80 (128) where it refused the filter.
  std::vector<int> GrantedQos;
};

// An event slot that may be set, cleared and raised from different threads: a
// handler being replaced while it runs finishes its current call undisturbed.
template <class... A>
class TMqttEvent {
 public:
  using THandler = std::function<void(A...)>;

  TMqttEvent() = default;
  TMqttEvent(const TMqttEvent&) = delete;
  TMqttEvent& operator=(const TMqttEvent&) = delete;

  TMqttEvent& operator=(THandler pHandler) {
    std::shared_ptr<const THandler> next;
    if (pHandler) next = std::make_shared<const THandler>(std::move(pHandler));
    std::lock_guard<std::mutex> guard(fLock);
    fHandler.swap(next);
    return *this;
  }

  explicit operator bool() const { return current() != nullptr; }

  void operator()(A... pArgs) const {
    if (auto handler = current()) (*handler)(pArgs...);
  }

 private:
  std::shared_ptr<const THandler> current() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fHandler;
  }

  mutable std::mutex fLock;
  std::shared_ptr<const THandler> fHandler;
};

// Throws EMqttError carrying pCode unless it is MOSQ_ERR_SUCCESS. The message is
// pWhat, ": " and the library's text for the code (the system's text for errno
// when the code is MOSQ_ERR_ERRNO, the resolver's for MOSQ_ERR_EAI). Reads errno
// first, so call it straight after the library call.
void CheckMosq(int pCode, std::string_view pWhat);

// MQTT 3.1.1 client over libmosquitto, with optional TLS.
//
// Threads. The connection is driven by the MainLoop given at construction,
// through libmosquitto's external-loop calls: the loop watches the socket, and
// what arrives (the CONNACK and the status it sets, every PUBLISH, the end of a
// connection) is read and handled on the loop thread at once, one at a time in
// arrival order. A Publish or Subscribe made on the loop thread is written at
// once. Publish from any other thread is handed to the loop, in order; Subscribe
// from another thread waits for the loop to send it. Only the name resolution
// and the start of the TCP connect run on a helper thread, for one attempt at a
// time: a Connect made while an attempt still resolves waits for it, and of the
// attempts that wait only the newest is made. The helper ends when no attempt
// waits, and destruction waits for it. The TCP and TLS handshakes complete on
// the loop without blocking it.
//
// The status changes made by Connect (csConnecting) and Disconnect
// (csNotConnected) are raised on the calling thread before those calls return.
// Every other status change - connected, refused, server unavailable,
// connection lost - arrives on the MainLoop, so it never overlaps the handling
// of a publish.
//
// Reconnection is the owner's business: a connection that fails or is lost
// stays down until Connect is called again (csReconnecting is never raised).
//
// A connection ends cleanly with a DISCONNECT (so the broker drops the last
// will), after which the client half-closes the socket and reads until the
// broker closes its side, for 2 s at most. On the loop this runs as a watch of
// the socket with a timer, beside the loop's other work; Disconnect and
// destruction from another thread hand the end of the connection to the loop.
// When no thread runs the loop, Disconnect and destruction finish it before
// they return, and so does destruction for a goodbye the loop left unfinished.
//
// After Disconnect, or once a new Connect has begun, nothing more of the earlier
// connection is delivered. After destruction nothing is delivered at all. A
// handler may disconnect or destroy the client that called it.
class TMqttClient : public IMqttPublisher {
 public:
  struct TCredentials {
    std::string Username;  // empty: no user name is sent
    std::string Password;
  };

  using TConnectedStatusChangedEvent = TMqttEvent<TMqttClient& /*ASender*/, bool /*AConnected*/,
                                                  TTMSMQTTConnectionStatus /*AStatus*/>;
  using TPublishReceivedEvent =
      TMqttEvent<TMqttClient& /*ASender*/, int /*APacketID*/, const std::string& /*ATopic*/,
                 const std::string& /*APayload: raw bytes*/>;
  using TPacketReceivedEvent =
      TMqttEvent<TMqttClient& /*ASender*/, const TMqttPacketInfo& /*APacketInfo*/>;

  // pLoop drives the connection and delivers the events; it must outlive the client.
  explicit TMqttClient(MainLoop& pLoop);
  TMqttClient(const TMqttClient&) = delete;
  TMqttClient& operator=(const TMqttClient&) = delete;
  // Ends any connection (with a DISCONNECT when connected) without raising events.
  ~TMqttClient() override;

  // Settings, read when Connect is called.
  std::string BrokerHostName;
  int BrokerPort = 1883;
  TCredentials Credentials;
  bool UseSSL = false;
  // With UseSSL: the CA certificate file to trust; empty trusts the system's CA
  // store. The broker's certificate and host name are always verified.
  std::string CAFile;
  // With UseSSL: the client certificate (PEM) and its key, for a broker that asks
  // for one; both or neither, and the key unencrypted, or Connect raises EMqttError.
  std::string CertFile;
  std::string KeyFile;
  // Topic of the last will (empty message, QoS 0, not retained); empty: no will.
  std::string LastWillTopic;
  // Empty: a unique id is made up for every connection.
  std::string ClientID;
  int KeepAliveSeconds = 120;

  // The step of an attempt that may block: name resolution and the start of
  // the TCP connect (and TLS) on the attempt's libmosquitto object, returning
  // the library's code and leaving errno as the library does. Run on the helper
  // thread. Empty: mosquitto_connect_async. Tests replace it to hold an attempt.
  using TConnectStart =
      std::function<int(mosquitto* pMosq, const std::string& pHost, int pPort, int pKeepAlive)>;
  TConnectStart ConnectStart;

  TConnectedStatusChangedEvent OnConnectedStatusChanged;  // only on a change of status
  TPublishReceivedEvent OnPublishReceived;
  // CONNACK, PUBLISH, SUBACK and UNSUBACK, before the others.
  TPacketReceivedEvent OnPacketReceived;

  // Begins a connection and returns at once: csConnecting is raised here, the
  // outcome later on the MainLoop. An earlier connection is ended first. Settings
  // that cannot be applied (a CA file that cannot be read, for one) raise EMqttError
  // before any status change.
  void Connect(bool ACleanSession = true);

  // Ends the connection (a DISCONNECT when connected, so no last will) or the
  // attempt in progress; raises csNotConnected when that is a change.
  void Disconnect();

  bool IsConnected() const;
  TTMSMQTTConnectionStatus ConnectionStatus() const;

  // On the loop's thread: reads and hands on every packet the socket already
  // holds (up to a bound), as if the loop woke for them, before a Disconnect
  // that would throw them away. Nothing happens while not connected.
  void ReadWaiting();

  // Why the last connection attempt failed or the connection ended (library,
  // TLS or system text); empty while nothing went wrong.
  std::string LastError() const;

  // Both forms send one SUBSCRIBE and return its packet id. EMqttError when not
  // connected, on an invalid filter, on an empty list, or when the QoS levels of
  // the list differ (one request carries one level for all its filters).
  int Subscribe(const std::string& ATopic, int ATopicQosLevel = 0);
  int Subscribe(const std::vector<std::string>& ATopics, const std::vector<int>& ATopicQosLevels);

  // Sends one UNSUBSCRIBE for the filters and returns its packet id; the broker's
  // UNSUBACK arrives as an OnPacketReceived of type UnsubAck with that id, after
  // which the broker sends nothing more for those filters. EMqttError when not
  // connected, on an invalid filter or an empty list.
  int Unsubscribe(const std::vector<std::string>& ATopics);

  // Sends the payload bytes as they are. EMqttError when not connected or on an
  // invalid topic. On the loop thread it is written at once and its packet id
  // returned; from another thread it is handed to the loop and 0 is returned (it
  // is dropped if that connection has ended by the time the loop gets to it).
  // From another thread, EMqttError (code MOSQ_ERR_NOMEM) also when the
  // publishes this client has handed to the loop and the loop has not sent yet
  // are at the bound: the newest is refused, and one log line a second at most
  // says how many were refused.
  int Publish(const std::string& ATopic, const std::string& APayload, int AQos = 0,
              bool ARetain = false) override;

  // The bound on publishes waiting for the loop; kPostedPublishLimit by default.
  static constexpr size_t kPostedPublishLimit = 10000;
  void SetPostedPublishLimit(size_t ALimit);
  // Where the line about refused publishes goes: by default the service's log.
  void SetLog(std::function<void(const std::string&)> pLog);

 private:
  struct TAlive;
  struct TSession;
  class TConnector;
  struct TPostQueue;
  struct TPostedPublish;
  friend struct TSession;

  std::shared_ptr<TSession> newSession(bool ACleanSession);
  std::shared_ptr<TSession> takeSession();
  // Ends pSession: at once on the loop thread, otherwise on the loop.
  void retire(std::shared_ptr<TSession> pSession);
  // Remembers a session being ended or saying goodbye on the loop, so that the
  // destructor can finish it when no thread runs the loop any more.
  void keepUntilSettled(const std::shared_ptr<TSession>& pSession);
  void settleAll();
  void raiseStatus(TTMSMQTTConnectionStatus AStatus);
  int publishNow(const std::string& ATopic, const std::string& APayload, int AQos, bool ARetain);
  int subscribeNow(const std::vector<char*>& pFilters, int pQos);
  int unsubscribeNow(const std::vector<char*>& pFilters);

  // Called on the MainLoop with the attempt the news belongs to.
  void deliverStatus(uint64_t pAttempt, TTMSMQTTConnectionStatus AStatus,
                     const std::string& pError);
  bool isCurrent(uint64_t pAttempt) const;

  MainLoop& fLoop;
  std::shared_ptr<TAlive> fAlive;
  std::shared_ptr<TPostQueue> fPosted;

  // The status, the attempt and the last error change together under fStateLock;
  // the status and the attempt are read without it, as the loop does for every
  // packet and every publish.
  mutable std::mutex fStateLock;
  std::atomic<TTMSMQTTConnectionStatus> fStatus{csNotConnected};
  std::atomic<uint64_t> fAttempt{0};  // changed by every Connect and Disconnect
  std::string fLastError;

  mutable std::mutex fSessionLock;  // never held while calling out
  std::shared_ptr<TSession> fSession;
  std::vector<std::weak_ptr<TSession>> fUnsettled;
  // The session the loop drives, for the loop's own publishes and subscriptions:
  // read and written on the loop thread only (or while no thread runs the loop),
  // so it needs no lock. Set when the session is handed to the loop and cleared
  // when it ends there; its watch keeps it alive until then.
  TSession* fLoopSession = nullptr;

  // Declared last, so that its helper thread is joined before the rest goes.
  std::unique_ptr<TConnector> fConnector;
};

// True when the PEM key file is encrypted (it asks for a passphrase); false for
// any other file, or one that cannot be read.
bool ClientKeyEncrypted(const std::string& pKeyFile);
// The line that refuses the broker settings' client key when it is encrypted (no
// passphrase is ever asked for); none when TLS is off, no key is set, or the key
// is plain. It names the file, never what it holds.
std::optional<std::string> EncryptedBrokerKeyProblem(const TMQTTCfgFormData& pMqtt);
// The permission bits of the key file when group or others may use it; none when
// they may not, or when the file cannot be looked at.
std::optional<unsigned> LooseKeyFileMode(const std::string& pKeyFile);

// Gives pClient the broker address, login and TLS settings of the "mqtt" member
// (not the client id, which each owner decides, nor the last will).
void ApplyBrokerSettings(TMqttClient& pClient, const TMQTTCfgFormData& pMqtt);

}  // namespace dorv
