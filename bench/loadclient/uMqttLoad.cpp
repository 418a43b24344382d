/*
 * Drives request load through an MQTT broker with libmosquitto. TExchangeClient wraps one
 * connection whose network loop runs on its own thread. Its connect, subscribe and message
 * callbacks share fMutex and fCv with the caller, so connect, subscribe and exchange can block
 * until the matching acknowledgement or reply arrives. An exchange publishes one request and waits
 * for one message on the expected topic; any other message counts as a stray. runServiceLoad
 * builds pConcurrency virtual clients, runs each on a thread through drive and merges their
 * results. runRoundTrip measures the broker alone by having a client publish to a topic it listens
 * to.
 */
#include "uMqttLoad.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace dorv::bench {

namespace {

using TClock = std::chrono::steady_clock;

std::runtime_error mqttError(const std::string& pWhat, int pRc) {
  return std::runtime_error(pWhat + ": " + mosquitto_strerror(pRc));
}

double millisBetween(TClock::time_point a, TClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A reply with no payload, or an empty JSON array, counts as an empty reply.
bool emptyReply(const std::string& pReply) { return pReply.empty() || pReply == "[]"; }

}  // namespace

// ---------------------------------------------------------------------------
// TExchangeClient

TExchangeClient::TExchangeClient(const TBrokerOptions& pBroker, const std::string& pClientId)
    : fMosq(mosquitto_new(pClientId.c_str(), true, this)), fBroker(pBroker) {
  // mosquitto_new receives this as user data, which each static callback casts back; a clean
  // session is requested.
  if (!fMosq) throw std::runtime_error("mosquitto_new failed");
  // Fixes the protocol at 3.1.1 and turns off Nagle's algorithm, so small requests leave at once
  // instead of waiting to be coalesced.
  mosquitto_int_option(fMosq.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(fMosq.get(), MOSQ_OPT_TCP_NODELAY, 1);
  if (!fBroker.user.empty()) {
    mosquitto_username_pw_set(fMosq.get(), fBroker.user.c_str(),
                              fBroker.password.empty() ? nullptr : fBroker.password.c_str());
  }
  mosquitto_connect_callback_set(fMosq.get(), &TExchangeClient::onConnect);
  mosquitto_subscribe_callback_set(fMosq.get(), &TExchangeClient::onSubscribe);
  mosquitto_message_callback_set(fMosq.get(), &TExchangeClient::onMessage);
}

TExchangeClient::~TExchangeClient() {
  // The loop thread exists only after connect has started it. Disconnecting first lets
  // mosquitto_loop_stop, called without force, join the thread once the loop sees the disconnect.
  if (fLoopRunning) {
    mosquitto_disconnect(fMosq.get());
    mosquitto_loop_stop(fMosq.get(), false);
  }
}

void TExchangeClient::connect(std::chrono::milliseconds pTimeout) {
  // Uses a 60-second keepalive. The connect is made before loop_start, so the loop thread
  // processes the CONNACK and reports it through onConnect.
  const int rc = mosquitto_connect(fMosq.get(), fBroker.host.c_str(), fBroker.port, 60);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw mqttError("cannot connect to " + fBroker.host + ":" + std::to_string(fBroker.port), rc);
  }
  const int lrc = mosquitto_loop_start(fMosq.get());
  if (lrc != MOSQ_ERR_SUCCESS) throw mqttError("mosquitto_loop_start", lrc);
  fLoopRunning = true;
  std::unique_lock lock(fMutex);
  // Waits until onConnect has stored a CONNACK code; 0 means accepted, and any other code is
  // turned into the broker's reason text.
  if (!fCv.wait_for(lock, pTimeout, [this] { return fConnRc >= 0; })) {
    throw std::runtime_error("no CONNACK from the broker");
  }
  if (fConnRc != 0) {
    throw std::runtime_error(std::string("broker refused the connection: ") +
                             mosquitto_connack_string(fConnRc));
  }
}

void TExchangeClient::subscribe(const std::vector<std::string>& pFilters,
                                std::chrono::milliseconds pTimeout) {
  // Filters are sent in SUBSCRIBE packets of at most 100 at QoS 0. For example, 250 filters give
  // three packets of 100, 100 and 50, each with its own message id.
  constexpr size_t kChunk = 100;
  std::vector<int> mids;
  for (size_t at = 0; at < pFilters.size(); at += kChunk) {
    std::vector<char*> subs;
    for (size_t i = at; i < std::min(pFilters.size(), at + kChunk); ++i) {
      subs.push_back(const_cast<char*>(pFilters[i].c_str()));
    }
    int mid = 0;
    const int rc = mosquitto_subscribe_multiple(fMosq.get(), &mid, static_cast<int>(subs.size()),
                                                subs.data(), 0, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) throw mqttError("subscribe", rc);
    mids.push_back(mid);
  }
  std::unique_lock lock(fMutex);
  // onSubscribe records every acknowledged id, including any that arrived before this wait, so the
  // wait ends only when each packet sent here is acknowledged.
  const bool acked = fCv.wait_for(lock, pTimeout, [&] {
    return std::all_of(mids.begin(), mids.end(), [&](int m) {
      return std::find(fPendingSubs.begin(), fPendingSubs.end(), m) != fPendingSubs.end();
    });
  });
  if (!acked) throw std::runtime_error("no SUBACK from the broker");
}

TExchangeClient::TExchange TExchangeClient::exchange(const std::string& pTopic,
                                                     const std::string& pPayload,
                                                     const std::string& pReplyTopic,
                                                     std::chrono::milliseconds pTimeout) {
  TExchange x;
  {
    std::lock_guard lock(fMutex);
    // Set before publishing, so a reply that arrives before the wait begins is already matched
    // instead of being counted as a stray.
    fExpected = pReplyTopic;
    fGot = false;
  }
  // Taken before the publish call, so the latency includes handing the packet to libmosquitto.
  const auto sentAt = TClock::now();
  const int rc = mosquitto_publish(fMosq.get(), nullptr, pTopic.c_str(),
                                   static_cast<int>(pPayload.size()), pPayload.data(), 0, false);
  std::unique_lock lock(fMutex);
  if (rc != MOSQ_ERR_SUCCESS) {
    fExpected.clear();
    x.outcome = TOutcome::PublishError;
    return x;
  }
  // Ends when onMessage accepts a reply; otherwise x is returned as constructed once pTimeout has
  // passed. fGotAt is the loop thread's receive time, so the time spent waking this thread is not
  // counted.
  if (fCv.wait_for(lock, pTimeout, [this] { return fGot; })) {
    x.outcome = TOutcome::Reply;
    x.millis = millisBetween(sentAt, fGotAt);
    x.reply = std::move(fReply);
  }
  // Clearing the expectation makes a reply that arrives before the next exchange count as a stray.
  fExpected.clear();
  return x;
}

int64_t TExchangeClient::strays() const {
  std::lock_guard lock(fMutex);
  return fStrays;
}

void TExchangeClient::onConnect(mosquitto*, void* pSelf, int pRc) {
  auto* self = static_cast<TExchangeClient*>(pSelf);
  std::lock_guard lock(self->fMutex);
  self->fConnRc = pRc;
  self->fCv.notify_all();
}

void TExchangeClient::onSubscribe(mosquitto*, void* pSelf, int pMid, int, const int*) {
  auto* self = static_cast<TExchangeClient*>(pSelf);
  std::lock_guard lock(self->fMutex);
  self->fPendingSubs.push_back(pMid);
  self->fCv.notify_all();
}

void TExchangeClient::onMessage(mosquitto*, void* pSelf, const mosquitto_message* pMsg) {
  // The time is taken before locking, so contention with the caller does not add to the measured
  // latency.
  const auto at = TClock::now();
  auto* self = static_cast<TExchangeClient*>(pSelf);
  std::lock_guard lock(self->fMutex);
  // A message is accepted only while an exchange is waiting, only the first time, and only on
  // exactly the expected topic. With IsAlive above concurrency 1, every client receives every
  // answer on the shared response topic, and the extras land here.
  if (self->fExpected.empty() || self->fGot || self->fExpected != pMsg->topic) {
    ++self->fStrays;
    return;
  }
  self->fGot = true;
  self->fGotAt = at;
  self->fReply.assign(static_cast<const char*>(pMsg->payload),
                      static_cast<size_t>(std::max(pMsg->payloadlen, 0)));
  self->fCv.notify_all();
}

// ---------------------------------------------------------------------------
// Load

std::vector<std::string> partition(const std::vector<std::string>& pSerials, int pIndex,
                                   int pCount) {
  // Round-robin split: 5 serials over 2 clients give index 0 the serials 0, 2 and 4 and index 1
  // the serials 1 and 3; an index at or past the size gets none.
  std::vector<std::string> out;
  for (size_t i = static_cast<size_t>(pIndex); i < pSerials.size();
       i += static_cast<size_t>(pCount)) {
    out.push_back(pSerials[i]);
  }
  return out;
}

namespace {

// One virtual app client: its connection, the serials it asks about and where replies come.
struct TVirtualClient {
  std::unique_ptr<TExchangeClient> conn;
  std::vector<std::string> serials;
  std::string replyPrefix;  // modes that name their reply topic: replyPrefix + sequence
  TLoadRun result;
};

std::unique_ptr<TVirtualClient> makeVirtualClient(const TBrokerOptions& pBroker,
                                                  const TRequestShape& pShape,
                                                  const TWorkload& pWork, int pIndex, int pCount,
                                                  const std::string& pRunId) {
  // Time allowed for the CONNACK and SUBACK while each client is set up.
  constexpr std::chrono::seconds kSetup{10};
  auto vc = std::make_unique<TVirtualClient>();
  // The run id, client count and index make each client id distinct within a run; an MQTT broker
  // drops an earlier session that shares a client id.
  const std::string id =
      "dorv-load-" + pRunId + "-" + std::to_string(pCount) + "-" + std::to_string(pIndex);
  vc->conn = std::make_unique<TExchangeClient>(pBroker, id);
  vc->conn->connect(kSetup);
  std::vector<std::string> filters;
  // Clients that name their reply topic all ask about every serial and listen under one private
  // prefix. The "+" wildcard matches the single level that holds the sequence number drive
  // appends.
  if (namesReplyTopic(pShape.mode)) {
    vc->serials = pWork.serials;
    vc->replyPrefix =
        "bench/" + pRunId + "/" + std::to_string(pCount) + "/" + std::to_string(pIndex) + "/";
    filters.push_back(vc->replyPrefix + "+");
  } else {
    // Fixed reply topics depend only on the serial, so the serials are split between clients to
    // give each reply topic a single listener. makeRequest is called with an empty period and
    // reply only to learn that topic.
    vc->serials = partition(pWork.serials, pIndex, pCount);
    for (const auto& s : vc->serials) filters.push_back(makeRequest(pShape, s, {}, "").replyTopic);
  }
  vc->conn->subscribe(filters, kSetup);
  return vc;
}

void drive(TVirtualClient& pVc, const TRequestShape& pShape, const TWorkload& pWork,
           const TLoadTiming& pTiming, TClock::time_point pBegin, uint64_t pSeed) {
  std::mt19937_64 rng(pSeed);
  std::uniform_int_distribution<size_t> pickSerial(0, pVc.serials.size() - 1);
  const auto measureFrom = pBegin + pTiming.warmup;
  const auto deadline = measureFrom + pTiming.duration;
  auto lastReply = measureFrom;
  // All threads wait for the common start so their phases line up. Requests then run back to back,
  // each waiting for its reply or timeout.
  std::this_thread::sleep_until(pBegin);
  // The deadline is checked only before each request, so the last exchange can run past it by up
  // to the timeout.
  for (uint64_t seq = 0; TClock::now() < deadline; ++seq) {
    const std::string reply = pVc.replyPrefix.empty() ? "" : pVc.replyPrefix + std::to_string(seq);
    const TRequest req = drawRequest(pShape, pWork, pVc.serials[pickSerial(rng)], reply, rng);
    const auto sentAt = TClock::now();
    const auto x = pVc.conn->exchange(req.topic, req.payload, req.replyTopic, pTiming.timeout);
    // Warmup requests are exchanged but not counted, including one sent just before measureFrom
    // whose reply lands after it.
    if (sentAt < measureFrom) continue;
    TLoadRun& r = pVc.result;
    switch (x.outcome) {
      case TExchangeClient::TOutcome::Reply:
        r.latency.add(x.millis);
        ++r.replies;
        r.emptyReplies += emptyReply(x.reply) ? 1 : 0;
        r.replyBytes += x.reply.size();
        lastReply = TClock::now();
        break;
      case TExchangeClient::TOutcome::Timeout:
        ++r.timeouts;
        break;
      case TExchangeClient::TOutcome::PublishError:
        ++r.errors;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no busy loop when down
        break;
    }
  }
  // The measured time runs from measureFrom to the last counted reply, not to the deadline; with
  // no counted reply it is 0.
  pVc.result.seconds = std::chrono::duration<double>(lastReply - measureFrom).count();
}

}  // namespace

TLoadRun runServiceLoad(const TBrokerOptions& pBroker, const TRequestShape& pShape,
                        const TWorkload& pWork, int pConcurrency, const TLoadTiming& pTiming,
                        uint64_t pSeed, const std::string& pRunId,
                        const std::vector<int>& pCpuPids) {
  // For fixed reply topics, partition gives each client its own serials, so fewer serials than
  // clients would leave some client with none.
  if (!namesReplyTopic(pShape.mode) && pWork.serials.size() < static_cast<size_t>(pConcurrency)) {
    throw std::runtime_error(
        "need at least as many serials as clients: " + std::to_string(pWork.serials.size()) +
        " serials, concurrency " + std::to_string(pConcurrency));
  }
  std::vector<std::unique_ptr<TVirtualClient>> clients;
  for (int i = 0; i < pConcurrency; ++i) {
    clients.push_back(makeVirtualClient(pBroker, pShape, pWork, i, pConcurrency, pRunId));
  }
  // The 100 ms lead gives every thread time to start before the common begin.
  const auto begin = TClock::now() + std::chrono::milliseconds(100);
  double cpuAtStart = -1;
  {
    // The jthreads join when this block ends, so every drive has returned before the results below
    // are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < pConcurrency; ++i) {
      // Each client gets its own seed, pSeed plus its index times 7919, so the clients draw
      // different sequences.
      threads.emplace_back(drive, std::ref(*clients[static_cast<size_t>(i)]), std::cref(pShape),
                           std::cref(pWork), std::cref(pTiming), begin,
                           pSeed + static_cast<uint64_t>(i) * 7919);
    }
    if (!pCpuPids.empty()) {
      // CPU is first sampled at the start of the measured phase, while the threads run. The end
      // sample comes after the join, so it also covers exchanges that ran past the deadline.
      std::this_thread::sleep_until(begin + pTiming.warmup);
      cpuAtStart = processesCpuSeconds(pCpuPids);
    }
  }
  TLoadRun total;
  total.concurrency = pConcurrency;
  if (cpuAtStart >= 0) {
    const double cpuAtEnd = processesCpuSeconds(pCpuPids);
    // Only a non-negative difference is stored; a failed read at the end gives -1 and is dropped
    // here.
    if (cpuAtEnd >= cpuAtStart) total.serviceCpuSeconds = cpuAtEnd - cpuAtStart;
  }
  for (auto& vc : clients) {
    const TLoadRun& r = vc->result;
    total.latency.merge(r.latency);
    total.replies += r.replies;
    total.emptyReplies += r.emptyReplies;
    total.timeouts += r.timeouts;
    total.errors += r.errors;
    total.replyBytes += r.replyBytes;
    // The phase length is the longest measured time of any client.
    total.seconds = std::max(total.seconds, r.seconds);
    total.strays += vc->conn->strays();
  }
  return total;
}

bool probeService(const TBrokerOptions& pBroker, const TRequestShape& pShape,
                  const TWorkload& pWork, std::chrono::milliseconds pTimeout,
                  const std::string& pRunId) {
  // A single client with count 1 and "p" added to the run id, so its client id and reply prefix
  // differ from those of the measured clients.
  auto vc = makeVirtualClient(pBroker, pShape, pWork, 0, 1, pRunId + "p");
  std::mt19937_64 rng(1);
  const std::string reply = vc->replyPrefix.empty() ? "" : vc->replyPrefix + "probe";
  const TRequest req = drawRequest(pShape, pWork, vc->serials.front(), reply, rng);
  // True only when a reply arrives within pTimeout; both a timeout and a publish error give false.
  return vc->conn->exchange(req.topic, req.payload, req.replyTopic, pTimeout).outcome ==
         TExchangeClient::TOutcome::Reply;
}

TRoundTrip runRoundTrip(const TBrokerOptions& pBroker, const std::string& pPayload,
                        const TLoadTiming& pTiming, const std::string& pRunId) {
  constexpr std::chrono::seconds kSetup{10};
  // The client subscribes to the topic it publishes on, so each message comes straight back from
  // the broker with no service in between.
  TExchangeClient c(pBroker, "dorv-load-" + pRunId + "-echo");
  c.connect(kSetup);
  const std::string topic = "bench/" + pRunId + "/echo";
  c.subscribe({topic}, kSetup);
  TRoundTrip rt;
  // Unlike drive, there is no start delay; the warmup counts from the moment subscribing ends.
  const auto begin = TClock::now();
  const auto measureFrom = begin + pTiming.warmup;
  const auto deadline = measureFrom + pTiming.duration;
  while (TClock::now() < deadline) {
    const auto sentAt = TClock::now();
    const auto x = c.exchange(topic, pPayload, topic, pTiming.timeout);
    if (sentAt < measureFrom) continue;
    if (x.outcome == TExchangeClient::TOutcome::Reply) {
      rt.latency.add(x.millis);
    } else {
      ++rt.timeouts;
    }
  }
  return rt;
}

}  // namespace dorv::bench
