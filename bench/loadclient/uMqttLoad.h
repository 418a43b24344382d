#pragma once

// The MQTT side of the load client: virtual app clients, each on its own connection,
// sending one request at a time and waiting for its reply; and the bare publish/subscribe
// round trip through the same broker.

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uLoadRequests.h"
#include "uLoadStats.h"
#include "uSqlBaseline.h"

namespace dorv::bench {

struct TBrokerOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string user;
  std::string password;
};

struct TMosqDeleter {
  void operator()(mosquitto* p) const { mosquitto_destroy(p); }
};

// One MQTT connection (clean session, QoS 0, TCP_NODELAY) that exchanges one request at a time.
class TExchangeClient {
 public:
  TExchangeClient(const TBrokerOptions& pBroker, const std::string& pClientId);
  TExchangeClient(const TExchangeClient&) = delete;
  TExchangeClient& operator=(const TExchangeClient&) = delete;
  ~TExchangeClient();

  // Both throw std::runtime_error when the broker refuses or does not answer in time.
  void connect(std::chrono::milliseconds pTimeout);
  void subscribe(const std::vector<std::string>& pFilters, std::chrono::milliseconds pTimeout);

  enum class TOutcome { Reply, Timeout, PublishError };
  struct TExchange {
    TOutcome outcome = TOutcome::Timeout;
    double millis = 0;  // publish to arrival of the reply
    std::string reply;
  };
  // Publishes pPayload on pTopic and waits for the next message on pReplyTopic.
  TExchange exchange(const std::string& pTopic, const std::string& pPayload,
                     const std::string& pReplyTopic, std::chrono::milliseconds pTimeout);

  // Messages that arrived on no awaited topic (late replies after a timeout, for instance).
  int64_t strays() const;

 private:
  static void onConnect(mosquitto*, void* pSelf, int pRc);
  static void onSubscribe(mosquitto*, void* pSelf, int pMid, int, const int*);
  static void onMessage(mosquitto*, void* pSelf, const mosquitto_message* pMsg);

  std::unique_ptr<mosquitto, TMosqDeleter> fMosq;
  TBrokerOptions fBroker;
  bool fLoopRunning = false;

  mutable std::mutex fMutex;
  std::condition_variable fCv;
  int fConnRc = -1;  // CONNACK code; -1 until it arrives
  std::vector<int> fPendingSubs;
  std::string fExpected;  // reply topic awaited; empty when not waiting
  bool fGot = false;
  std::chrono::steady_clock::time_point fGotAt;
  std::string fReply;
  int64_t fStrays = 0;
};

struct TLoadRun {
  int concurrency = 0;
  TLatencies latency;
  int64_t replies = 0;
  int64_t emptyReplies = 0;  // "[]" or an empty payload: nothing found
  int64_t timeouts = 0;
  int64_t errors = 0;
  int64_t strays = 0;
  uint64_t replyBytes = 0;
  double seconds = 0;  // from the end of the warm-up to the last measured reply
  // CPU seconds the given service processes used from the end of the warm-up until every
  // client had its last reply; -1 when not asked for or not readable.
  double serviceCpuSeconds = -1;
  double requestsPerSecond() const {
    return seconds > 0 ? static_cast<double>(replies) / seconds : 0;
  }
};

struct TLoadTiming {
  std::chrono::milliseconds warmup{1000};
  std::chrono::milliseconds duration{10000};
  std::chrono::milliseconds timeout{5000};
};

// pRunId keeps client ids and reply topics of concurrent runs apart. pCpuPids: the service's
// processes, whose CPU time is read around the measured part.
TLoadRun runServiceLoad(const TBrokerOptions& pBroker, const TRequestShape& pShape,
                        const TWorkload& pWork, int pConcurrency, const TLoadTiming& pTiming,
                        uint64_t pSeed, const std::string& pRunId,
                        const std::vector<int>& pCpuPids = {});

// One request to see whether anything answers; true when a reply came.
bool probeService(const TBrokerOptions& pBroker, const TRequestShape& pShape,
                  const TWorkload& pWork, std::chrono::milliseconds pTimeout,
                  const std::string& pRunId);

struct TRoundTrip {
  TLatencies latency;
  int64_t timeouts = 0;
  void merge(const TRoundTrip& pOther) {
    latency.merge(pOther.latency);
    timeouts += pOther.timeouts;
  }
};

// A client publishing pPayload to a topic it is subscribed to, one message at a time.
TRoundTrip runRoundTrip(const TBrokerOptions& pBroker, const std::string& pPayload,
                        const TLoadTiming& pTiming, const std::string& pRunId);

// Serials of virtual client pIndex out of pCount: every pCount-th one, so that no two
// clients wait on the same reply topic.
std::vector<std::string> partition(const std::vector<std::string>& pSerials, int pIndex,
                                   int pCount);

}  // namespace dorv::bench
