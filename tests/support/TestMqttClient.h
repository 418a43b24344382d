#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace dorv::test {

// A small MQTT 3.1.1 client for tests (libmosquitto, its own network thread, QoS 0). It connects
// in the constructor and throws when the broker refuses or cannot be reached; it collects every
// message it receives. It does not reconnect: after the broker went away, make a new client.
class TestMqttClient {
 public:
  struct Options {
    std::string username;  // empty: anonymous
    std::string password;
    std::string caFile;    // non-empty: TLS, the server certificate checked against this CA
    std::string clientId;  // empty: a unique one
  };
  struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
  };

  explicit TestMqttClient(int pPort, const std::string& pHost = "127.0.0.1");
  TestMqttClient(int pPort, const std::string& pHost, const Options& pOptions);
  TestMqttClient(const TestMqttClient&) = delete;
  TestMqttClient& operator=(const TestMqttClient&) = delete;
  ~TestMqttClient();

  // Subscribes at QoS 0 and waits for the broker's SUBACK; returns its return code for the
  // filter: the granted QoS, or 0x80 when the broker refused the filter.
  int subscribe(const std::string& pFilter);
  // QoS 0.
  void publish(const std::string& pTopic, const std::string& pPayload, bool pRetain = false);

  // Waits until at least pCount messages have arrived (since the start or the last clear()) or
  // pTimeout passes; returns everything received so far, in arrival order.
  std::vector<Message> waitMessages(size_t pCount,
                                    std::chrono::milliseconds pTimeout = std::chrono::seconds(5));
  // The same, counting only messages whose topic equals pTopic, and returning only those.
  std::vector<Message> waitTopic(const std::string& pTopic, size_t pCount = 1,
                                 std::chrono::milliseconds pTimeout = std::chrono::seconds(5));
  std::vector<Message> messages() const;
  void clear();
  // False once the broker went away or refused the connection.
  bool connected() const;

 private:
  static void onConnect(mosquitto* pMosq, void* pSelf, int pRc);
  static void onSubscribe(mosquitto* pMosq, void* pSelf, int pMid, int pQosCount,
                          const int* pGranted);
  static void onMessage(mosquitto* pMosq, void* pSelf, const mosquitto_message* pMsg);
  static void onDisconnect(mosquitto* pMosq, void* pSelf, int pRc);
  void runLoop();
  void shutdown();

  struct MosqDeleter {
    void operator()(mosquitto* p) const;
  };
  std::unique_ptr<mosquitto, MosqDeleter> fMosq;
  std::thread fLoop;
  std::atomic<bool> fStopping{false};

  mutable std::mutex fMutex;
  std::condition_variable fChanged;
  int fConnackRc = -1;  // -1 until the broker answered
  bool fDisconnected = false;
  std::map<int, int> fSubacks;  // packet id -> return code
  std::vector<Message> fMessages;
};

}  // namespace dorv::test
