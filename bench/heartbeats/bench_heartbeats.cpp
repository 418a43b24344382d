// Heartbeats of many devices through the broker into the service.
//
//   bench_heartbeats [--serials N] [--batch B] [--passes P]
//
// Starts a throwaway PostgreSQL and mosquitto, runs the service executable on them and
// measures, in the same run:
//   - ingestion: N heartbeats (one per serial) published in batches of B, each batch followed
//     by an ISALIVE request whose answer shows that the service has handled the batch;
//     baseline: the same messages on a topic the service does not take, each batch followed by
//     a marker, received by a bare subscriber (half of the baseline before, half after);
//   - the service's peak resident memory (VmHWM) once the heartbeats are in;
//   - in process: how long one pass of the heartbeat receiver holds its lock over N entries
//     when no device is silent; baseline: the same walk over a plain map without the lock.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "MosquittoServer.h"
#include "PgServer.h"
#include "ProcessUtil.h"
#include "TestEnv.h"
#include "TestMqttClient.h"
#include "events/ThQ9Receiver.h"
#include "package/uDBConn.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = dorv::test;

namespace {

struct Options {
  int serials = 100000;
  int batch = 1000;
  int passes = 7;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--serials") o.serials = value;
    if (name == "--batch") o.batch = value;
    if (name == "--passes") o.passes = value;
  }
  return o;
}

std::string serialOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "HB%07d", i);
  return text;
}

// A subscriber that only counts: the baseline of what the broker delivers.
class BareSubscriber {
 public:
  explicit BareSubscriber(int pPort) : fMosq(mosquitto_new(nullptr, true, this)) {
    mosquitto_int_option(fMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(fMosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(fMosq, &BareSubscriber::onMessage);
    mosquitto_subscribe_callback_set(fMosq, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<BareSubscriber*>(self)->fSubscribed = true;
    });
    if (mosquitto_connect(fMosq, "127.0.0.1", pPort, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(fMosq) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("bare subscriber cannot connect");
    mosquitto_subscribe(fMosq, nullptr, "/IoB/#", 0);
    if (!t::waitFor([&] { return fSubscribed.load(); }, 10s))
      throw std::runtime_error("bare subscriber: no SUBACK");
  }
  ~BareSubscriber() {
    mosquitto_disconnect(fMosq);
    mosquitto_loop_stop(fMosq, false);
    mosquitto_destroy(fMosq);
  }
  // Waits for the next marker; false after 60 s.
  bool waitMarker() {
    std::unique_lock<std::mutex> lock(fLock);
    const bool got = fWake.wait_for(lock, 60s, [&] { return fMarkers > 0; });
    if (got) --fMarkers;
    return got;
  }
  long received() const { return fReceived.load(); }

 private:
  static void onMessage(mosquitto*, void* pSelf, const mosquitto_message* pMsg) {
    auto* self = static_cast<BareSubscriber*>(pSelf);
    ++self->fReceived;
    if (std::strcmp(pMsg->topic, "/IoB/marker") == 0) {
      std::lock_guard<std::mutex> guard(self->fLock);
      ++self->fMarkers;
      self->fWake.notify_all();
    }
  }
  mosquitto* fMosq;
  std::atomic<bool> fSubscribed{false};
  std::atomic<long> fReceived{0};
  std::mutex fLock;
  std::condition_variable fWake;
  int fMarkers = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Publishes heartbeats [pFrom, pTo) on pPrefix + serial + "/Q9DATAHORA" in batches, each batch
// closed by pClose (which returns once the receiver has everything before it).
template <class F>
double feed(t::TestMqttClient& pPub, const std::string& pPrefix, int pFrom, int pTo, int pBatch,
            F pClose) {
  const auto start = Clock::now();
  for (int i = pFrom; i < pTo;) {
    const int end = std::min(pTo, i + pBatch);
    for (; i < end; ++i)
      pPub.publish(pPrefix + serialOf(i) + "/Q9DATAHORA", "1|" + std::to_string(1726136130 + i));
    pClose();
  }
  return seconds(Clock::now() - start);
}

long peakRssKb(pid_t pPid) {
  std::ifstream status("/proc/" + std::to_string(pPid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  t::PgServer& pg = t::PgServer::shared();
  const std::string db = pg.createDatabase(true);
  t::MosquittoServer broker;
  t::TempDir home("dorv-hb-bench");
  std::filesystem::create_directories(home.path() / "Config");
  t::writeFile(home.path() / "Config" / "conf.json",
               R"({"mqtt":{"broker_hostname":"127.0.0.1","port":)" + std::to_string(broker.port()) +
                   R"(,"username":"","password":"","client_id":"","auto_reconnect":true,)"
                   R"("auto_reconnect_interval":10,"use_ssl":false},"database":{"server":")" +
                   pg.host() + R"(","database":")" + db + R"(","username":")" + pg.user() +
                   R"(","password":")" + pg.password() + R"(","port":)" +
                   std::to_string(pg.port()) + "}}\n");
  ::setenv("DORV_REQUISICOES_HOME", home.path().c_str(), 1);
  ::setenv("DORV_RAWDATA_RESTART_CMD", "true", 1);
  const pid_t service =
      t::spawnDaemon({DORV_EXECUTABLE}, home.path(), home.path() / "service-output.txt");

  t::TestMqttClient pub(broker.port());
  BareSubscriber bare(broker.port());
  t::TestMqttClient app(broker.port());
  app.subscribe("/IoT/REQUISICOES/RESPONSE");
  const bool up = t::waitFor(
      [&] {
        app.publish("/IoT/REQUISICOES/ISALIVE", "x");
        return !app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 300ms).empty();
      },
      30s, 0ms);
  if (!up) {
    std::fprintf(stderr, "the service did not answer ISALIVE\n");
    ::kill(service, SIGKILL);
    return 1;
  }
  app.clear();

  auto bareClose = [&] {
    pub.publish("/IoB/marker", "m");
    if (!bare.waitMarker()) throw std::runtime_error("marker lost");
  };
  // The closing message comes from the same publisher: the broker keeps one client's order.
  auto serviceClose = [&] {
    pub.publish("/IoT/REQUISICOES/ISALIVE", "x");
    if (app.waitTopic("/IoT/REQUISICOES/RESPONSE", 1, 60s).empty())
      throw std::runtime_error("ISALIVE lost");
    app.clear();
  };
  const int half = o.serials / 2;
  const double bare1 = feed(pub, "/IoB/", 0, half, o.batch, bareClose);
  const double svc = feed(pub, "/IoT/", 0, o.serials, o.batch, serviceClose);
  const double bare2 = feed(pub, "/IoB/", half, o.serials, o.batch, bareClose);
  const double bareRate = o.serials / (bare1 + bare2);
  const double svcRate = o.serials / svc;
  const long rssKb = peakRssKb(service);
  const auto batches = [&](int pCount) { return (pCount + o.batch - 1) / o.batch; };
  const long bareLost =
      static_cast<long>(o.serials) + batches(half) + batches(o.serials - half) - bare.received();
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  pg.dropDatabase(db);

  // One pass over N entries when nobody is silent, in process: nothing is ever sent.
  class TNoSender : public dorv::IPowerOffSender {
   public:
    void Send(std::vector<dorv::TOutMessage>, std::function<bool()>, TDone pDone) override {
      pDone(0, "");
    }
  };
  std::atomic<int64_t> now{2'000'000'000};
  dorv::TThQ9Receiver receiver(
      std::make_unique<dorv::TDBConnection>(), std::make_unique<TNoSender>(),
      dorv::TQ9ReceiverTiming{std::chrono::milliseconds(100), 180}, [&] { return now.load(); });
  std::unordered_map<std::string, dorv::TQ9Cache> plain;
  for (int i = 0; i < o.serials; ++i) {
    receiver.update(serialOf(i), "1", 1726136130 + i);
    plain[serialOf(i)] = dorv::TQ9Cache{now.load(), 1726136130 + i, 0, "1"};
  }
  std::vector<double> passMs, plainMs;
  uint64_t seen = receiver.PassCount();
  while (static_cast<int>(passMs.size()) < o.passes) {
    t::waitFor([&] { return receiver.PassCount() > seen; }, 10s, 1ms);
    seen = receiver.PassCount();
    passMs.push_back(
        std::chrono::duration<double, std::milli>(receiver.LastPassLockTime()).count());
    const auto start = Clock::now();
    int64_t silent = 0;
    for (const auto& [serial, entry] : plain)
      if (entry.value != "-1" && entry.srvTS != 0 && now.load() - entry.srvTS >= 180) ++silent;
    plainMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (silent != 0) std::fprintf(stderr, "unexpected silent devices\n");
  }

  std::printf("heartbeats: %d serials, batches of %d\n", o.serials, o.batch);
  std::printf("  bare subscriber   %10.0f msg/s (%ld lost)\n", bareRate, bareLost);
  std::printf("  service ingestion %10.0f msg/s   ratio %.2f (target >= 0.8)\n", svcRate,
              svcRate / bareRate);
  std::printf("  service peak RSS  %10.1f MB (target <= 60)\n", rssKb / 1024.0);
  std::printf("  pass lock time    %10.2f ms median of %d (target <= 20), plain walk %.2f ms\n",
              median(passMs), o.passes, median(plainMs));
  std::printf(
      "RESULT serials=%d bare_rate=%.0f service_rate=%.0f ratio=%.3f peak_rss_kb=%ld "
      "pass_lock_ms=%.3f plain_walk_ms=%.3f\n",
      o.serials, bareRate, svcRate, svcRate / bareRate, rssKb, median(passMs), median(plainMs));
  return 0;
}
