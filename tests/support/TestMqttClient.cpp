/*
 * Turns asynchronous libmosquitto into a blocking test client. The constructor connects, starts a
 * private thread that runs mosquitto_loop, and waits for the CONNACK. The static callbacks run on
 * that thread. Under fMutex they record the CONNACK code, a disconnect, SUBACK codes and received
 * messages, then notify fChanged. subscribe() and the wait functions block on fChanged until their
 * condition holds. shutdown() queues a DISCONNECT, sets fStopping and joins the thread. It must
 * happen before fMosq is destroyed, which member order alone would not ensure, so the destructor
 * calls it.
 */
#include "TestMqttClient.h"

#include <mosquitto.h>
#include <unistd.h>

#include <stdexcept>

namespace dorv::test {

namespace {

// mosquitto_lib_init once per process, before the first client; cleaned up at exit.
void ensureLibInit() {
  struct LibInit {
    LibInit() { mosquitto_lib_init(); }
    ~LibInit() { mosquitto_lib_cleanup(); }
  };
  // A function-local static is built once, thread-safely, on the first call, and destroyed at
  // process exit.
  static LibInit init;
}

std::string uniqueClientId() {
  static std::atomic<int> counter{0};
  // The pid separates processes and the counter separates clients within one, e.g.
  // "dorv-test-4242-1" for the first client of process 4242.
  return "dorv-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

void check(int pRc, const std::string& pWhat) {
  if (pRc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("TestMqttClient: " + pWhat + ": " + mosquitto_strerror(pRc));
}

}  // namespace

void TestMqttClient::MosqDeleter::operator()(mosquitto* p) const { mosquitto_destroy(p); }

TestMqttClient::TestMqttClient(int pPort, const std::string& pHost)
    : TestMqttClient(pPort, pHost, Options{}) {}

TestMqttClient::TestMqttClient(int pPort, const std::string& pHost, const Options& pOptions) {
  ensureLibInit();
  const std::string id = pOptions.clientId.empty() ? uniqueClientId() : pOptions.clientId;
  // this is the userdata, which each static callback casts back to reach the object. true asks for
  // a clean session.
  fMosq.reset(mosquitto_new(id.c_str(), true, this));
  if (!fMosq) throw std::runtime_error("TestMqttClient: mosquitto_new failed");
  mosquitto* m = fMosq.get();
  check(mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "protocol");
  check(mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY");
  // Our own thread runs mosquitto_loop, so publishes from the test thread must wake it.
  check(mosquitto_threaded_set(m, true), "threaded_set");
  mosquitto_connect_callback_set(m, &TestMqttClient::onConnect);
  mosquitto_disconnect_callback_set(m, &TestMqttClient::onDisconnect);
  mosquitto_subscribe_callback_set(m, &TestMqttClient::onSubscribe);
  mosquitto_message_callback_set(m, &TestMqttClient::onMessage);
  if (!pOptions.username.empty())
    check(mosquitto_username_pw_set(m, pOptions.username.c_str(), pOptions.password.c_str()),
          "username_pw_set");
  if (!pOptions.caFile.empty())
    check(mosquitto_tls_set(m, pOptions.caFile.c_str(), nullptr, nullptr, nullptr, nullptr),
          "tls_set");
  // Keepalive is 30 s. The broker's CONNACK arrives later, on the loop thread started next.
  check(mosquitto_connect(m, pHost.c_str(), pPort, 30),
        "connect to " + pHost + ":" + std::to_string(pPort));
  fLoop = std::thread([this] { runLoop(); });

  std::unique_lock lock(fMutex);
  // Returns early on a disconnect as well as on a CONNACK, so a refused or failed TLS connection
  // fails fast instead of after 10 s.
  const bool answered = fChanged.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return fConnackRc >= 0 || fDisconnected; });
  const int rc = fConnackRc;
  lock.unlock();
  if (answered && rc == 0) return;
  // The destructor does not run when a constructor throws, so the thread must be joined here;
  // destroying a joinable std::thread would call std::terminate.
  shutdown();
  if (!answered) throw std::runtime_error("TestMqttClient: no CONNACK within 10 s");
  // rc is still -1 only when the disconnect arrived without any CONNACK.
  if (rc < 0) throw std::runtime_error("TestMqttClient: connection closed before CONNACK");
  throw std::runtime_error(std::string("TestMqttClient: connection refused: ") +
                           mosquitto_connack_string(rc));
}

TestMqttClient::~TestMqttClient() { shutdown(); }

void TestMqttClient::runLoop() {
  // After disconnect() the loop keeps going until the DISCONNECT (and whatever was queued before
  // it) has been written and the socket closed, or for two seconds at most.
  std::chrono::steady_clock::time_point deadline{};
  while (true) {
    // Waits at most 20 ms for socket activity and handles at most one packet per call, so
    // fStopping is checked often.
    const int rc = mosquitto_loop(fMosq.get(), 20, 1);
    if (fStopping) {
      const auto now = std::chrono::steady_clock::now();
      // The two-second limit starts at the first pass after fStopping is seen.
      if (deadline == std::chrono::steady_clock::time_point{})
        deadline = now + std::chrono::seconds(2);
      if (rc != MOSQ_ERR_SUCCESS || now >= deadline) break;
    } else if (rc != MOSQ_ERR_SUCCESS) {
      // Connection gone (or a TLS handshake failed before any callback): no reconnect, but
      // whoever waits for the broker must learn it now rather than at its timeout.
      {
        std::lock_guard lock(fMutex);
        fDisconnected = true;
        fChanged.notify_all();
      }
      // Without a connection mosquitto_loop fails immediately, so this pause keeps the thread from
      // spinning until shutdown.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void TestMqttClient::shutdown() {
  // Not joinable means the thread already stopped, so a second call does nothing.
  if (!fLoop.joinable()) return;
  // The DISCONNECT is queued before fStopping is set, so the loop writes it before it may exit.
  mosquitto_disconnect(fMosq.get());
  fStopping = true;
  fLoop.join();
}

void TestMqttClient::onConnect(mosquitto*, void* pSelf, int pRc) {
  auto* self = static_cast<TestMqttClient*>(pSelf);
  std::lock_guard lock(self->fMutex);
  // 0 means accepted; any other value is the broker's refusal code.
  self->fConnackRc = pRc;
  self->fChanged.notify_all();
}

void TestMqttClient::onDisconnect(mosquitto*, void* pSelf, int) {
  auto* self = static_cast<TestMqttClient*>(pSelf);
  std::lock_guard lock(self->fMutex);
  self->fDisconnected = true;
  self->fChanged.notify_all();
}

void TestMqttClient::onSubscribe(mosquitto*, void* pSelf, int pMid, int pQosCount,
                                 const int* pGranted) {
  auto* self = static_cast<TestMqttClient*>(pSelf);
  std::lock_guard lock(self->fMutex);
  // Each subscribe() sends one filter, so only the first granted code is kept; -1 when the SUBACK
  // carried none.
  self->fSubacks[pMid] = pQosCount > 0 ? pGranted[0] : -1;
  self->fChanged.notify_all();
}

void TestMqttClient::onMessage(mosquitto*, void* pSelf, const mosquitto_message* pMsg) {
  auto* self = static_cast<TestMqttClient*>(pSelf);
  Message msg;
  msg.topic = pMsg->topic;
  // A zero-length payload is left empty without touching pMsg->payload.
  if (pMsg->payloadlen > 0)
    msg.payload.assign(static_cast<const char*>(pMsg->payload),
                       static_cast<size_t>(pMsg->payloadlen));
  msg.retained = pMsg->retain;
  std::lock_guard lock(self->fMutex);
  self->fMessages.push_back(std::move(msg));
  self->fChanged.notify_all();
}

int TestMqttClient::subscribe(const std::string& pFilter) {
  int mid = 0;
  // The SUBACK may be recorded before this thread takes the lock, so the wait's predicate checks
  // the map rather than waiting for a notification.
  check(mosquitto_subscribe(fMosq.get(), &mid, pFilter.c_str(), 0), "subscribe " + pFilter);
  std::unique_lock lock(fMutex);
  // Fails both on timeout and on a disconnect that came before the SUBACK.
  if (!fChanged.wait_for(lock, std::chrono::seconds(10),
                         [&] { return fSubacks.count(mid) > 0 || fDisconnected; }) ||
      fSubacks.count(mid) == 0)
    throw std::runtime_error("TestMqttClient: no SUBACK for " + pFilter);
  return fSubacks[mid];
}

void TestMqttClient::publish(const std::string& pTopic, const std::string& pPayload, bool pRetain) {
  check(mosquitto_publish(fMosq.get(), nullptr, pTopic.c_str(), static_cast<int>(pPayload.size()),
                          pPayload.data(), 0, pRetain),
        "publish " + pTopic);
}

std::vector<TestMqttClient::Message> TestMqttClient::waitMessages(
    size_t pCount, std::chrono::milliseconds pTimeout) {
  std::unique_lock lock(fMutex);
  // The wait's result is ignored: on timeout the caller gets whatever has arrived, possibly fewer
  // than pCount.
  fChanged.wait_for(lock, pTimeout, [&] { return fMessages.size() >= pCount; });
  return fMessages;
}

std::vector<TestMqttClient::Message> TestMqttClient::waitTopic(const std::string& pTopic,
                                                               size_t pCount,
                                                               std::chrono::milliseconds pTimeout) {
  std::vector<Message> found;
  // Rebuilds found from scratch on each evaluation, so repeated checks do not duplicate matches.
  auto collect = [&] {
    found.clear();
    for (const auto& m : fMessages)
      if (m.topic == pTopic) found.push_back(m);
    return found.size() >= pCount;
  };
  std::unique_lock lock(fMutex);
  fChanged.wait_for(lock, pTimeout, collect);
  // Runs again under the still-held lock, so found matches the final state of fMessages whatever
  // wait_for last evaluated.
  collect();
  return found;
}

std::vector<TestMqttClient::Message> TestMqttClient::messages() const {
  std::lock_guard lock(fMutex);
  return fMessages;
}

bool TestMqttClient::connected() const {
  std::lock_guard lock(fMutex);
  // A refused connection has a nonzero code and a lost one sets fDisconnected; either makes this
  // false.
  return fConnackRc == 0 && !fDisconnected;
}

void TestMqttClient::clear() {
  std::lock_guard lock(fMutex);
  // Only messages are dropped, so later counts in waitMessages start from zero. SUBACK codes and
  // the connection state are kept.
  fMessages.clear();
}

}  // namespace dorv::test
