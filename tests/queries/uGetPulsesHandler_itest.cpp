// The pulse totals handler against a local HTTPS server limited to one TLS version.
#include "queries/uGetPulsesHandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "ChainEnd.h"
#include "HttpsTestServer.h"
#include "RecordingPublisher.h"
#include "TestEnv.h"
#include "loop/uLoopHttpClient.h"
#include "loop/uMainLoop.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

using test::HttpsTestServer;

// The members mix JSON types, the string "3" and the number written 7.50; published values keep
// the text as written, so 7.50 is not shortened to 7.5.
const char* kAllTotals =
    R"([{"lastHour":1,"pastHour":2,"today":"3","yesterday":4,"last24hours":5,)"
    R"("past24hours":6,"last7days":7.50,"past7days":8,"last28days":9,"past28days":10}])";

// Wires a TGetPulsesHandler to a local HTTPS server, a recording publisher and a chain end that
// records the topics passed on to it. Handler calls are posted to the main loop, which loopThread
// drives.
class GetPulsesTest : public ::testing::Test {
 protected:
  // The handler writes its log under this temporary home, and log() reads it back from there.
  void SetUp() override { ::setenv("DORV_REQUISICOES_HOME", home.path().c_str(), 1); }

  std::shared_ptr<TGetPulsesHandler> makeHandler(const HttpsTestServer& pServer,
                                                 std::string pCaFile) {
    // The API base is the server's URL plus /api/v1, with the two keys as path segments, matching
    // the prefix the server checks. An empty pCaFile leaves only the system store to verify
    // against.
    auto h = MakeHandler<TGetPulsesHandler>(
        pServer.baseUrl() + "/api/v1", TApiKeys{"key1x", "key2y"}, publisher, http,
        std::vector<std::string>{"/IoT/+/GET"}, TPulsesHttpOptions{std::move(pCaFile)});
    h->setNext(next);
    return h;
  }
  // Offers the request on the loop, as the module does, and waits until the API
  // calls in flight have ended (the longest, one the server never answers,
  // after the request time-out).
  bool handle(const std::shared_ptr<TGetPulsesHandler>& pHandler, const std::string& pTopic,
              const std::string& pPayload) {
    bool taken = false;
    // postAndWait blocks until handle has run on the loop's thread, so taken is set before it is
    // read.
    loop.postAndWait([&] { taken = pHandler->handle(pTopic, pPayload); });
    waitForTheCalls();
    return taken;
  }
  void waitForTheCalls() {
    // Idle means no call in flight and none queued, checked on the loop's thread; 30 s covers a
    // call the server never answers, which ends only at the handler's time-out.
    EXPECT_TRUE(test::waitFor(
        [&] {
          bool idle = false;
          loop.postAndWait([&] { idle = http.inFlight() == 0 && http.waiting() == 0; });
          return idle;
        },
        30s));
  }
  // The flag is set under the lock, so the server's waiting predicate cannot miss it.
  void openGate() {
    std::lock_guard<std::mutex> guard(gateLock);
    gateOpen = true;
    gateChanged.notify_all();
  }
  std::string log() {
    const auto file = test::todayLogFile(home.path() / "Log", "TMekRequisicoes");
    // No file yet means nothing was logged, which reads as the empty string.
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }

  test::TempDir home{"dorv-pulses"};
  std::map<std::string, std::string> answers;  // serial -> body
  // Holds the answers to "gate" until it opens.
  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool gateOpen = false;
  // Answers by the serial after the expected prefix. Unknown targets get 404, and "hang" returns
  // nothing, so the call is never answered. "gate" waits up to 30 s for openGate and then sends
  // all totals, "status N" answers N with an empty array, and any other entry is sent as the body.
  HttpsTestServer server{
      [this](const std::string& pTarget) -> std::optional<HttpsTestServer::Response> {
        const std::string prefix = "/api/v1/key1x/key2y/totalpulses?serial=";
        if (!pTarget.starts_with(prefix)) return HttpsTestServer::Response{404, ""};
        const auto it = answers.find(pTarget.substr(prefix.size()));
        if (it == answers.end()) return HttpsTestServer::Response{404, ""};
        if (it->second == "hang") return std::nullopt;
        if (it->second == "gate") {
          std::unique_lock<std::mutex> guard(gateLock);
          gateChanged.wait_for(guard, 30s, [&] { return gateOpen; });
          return HttpsTestServer::Response{200, kAllTotals};
        }
        if (it->second.starts_with("status "))
          return HttpsTestServer::Response{std::stoi(it->second.substr(7)), "[]"};
        return HttpsTestServer::Response{200, it->second};
      }};
  MainLoop loop;
  TLoopHttpClient http{loop};
  test::RecordingPublisher publisher;
  std::shared_ptr<test::TChainEnd> next = MakeHandler<test::TChainEnd>();
  // Built in its initializer, after server, publisher, http and next, which it uses; members are
  // initialized in declaration order.
  std::shared_ptr<TGetPulsesHandler> handler = makeHandler(server, server.caFile());
  // "<topic> <payload>" of each message published, every one at QoS 0 and not retained.
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    for (const auto& m : publisher.sent()) {
      EXPECT_EQ(m.qos, 0);
      EXPECT_FALSE(m.retain);
      lines.push_back(m.topic + " " + m.payload);
    }
    return lines;
  }
  // Declared last, so that the loop stops before anything it may touch goes.
  MainLoopThread loopThread{loop};
};

// One API call; the ten totals go out in a fixed order as NAME|value on the DADOS topic, and
// nothing goes down the chain.
TEST_F(GetPulsesTest, EmptyPayloadPublishesTheTenTotalsInOrder) {
  answers["S0001"] = kAllTotals;
  EXPECT_TRUE(handle(handler, "/IoT/S0001/GET", ""));
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "/IoT/S0001/DADOS TOTALPULSESLASTHOUR|1",
                        "/IoT/S0001/DADOS TOTALPULSESPASTHOUR|2",
                        "/IoT/S0001/DADOS TOTALPULSESTODAY|3",
                        "/IoT/S0001/DADOS TOTALPULSESYESTERDAY|4",
                        "/IoT/S0001/DADOS TOTALPULSESLAST24HOURS|5",
                        "/IoT/S0001/DADOS TOTALPULSESPAST24HOURS|6",
                        "/IoT/S0001/DADOS TOTALPULSESLAST7DAYS|7.50",
                        "/IoT/S0001/DADOS TOTALPULSESPAST7DAYS|8",
                        "/IoT/S0001/DADOS TOTALPULSESLAST28DAYS|9",
                        "/IoT/S0001/DADOS TOTALPULSESPAST28DAYS|10",
                    }));
  EXPECT_EQ(server.targets(),
            std::vector<std::string>{"/api/v1/key1x/key2y/totalpulses?serial=S0001"});
  EXPECT_TRUE(next->topics.empty());
}

TEST_F(GetPulsesTest, PayloadNamingOneTotalPublishesThatOne) {
  answers["S0001"] = kAllTotals;
  const std::pair<const char*, const char*> cases[] = {
      {"TOTALPULSESTODAY", "TOTALPULSESTODAY|3"},
      {"TOTALPULSESLASTHOUR", "TOTALPULSESLASTHOUR|1"},
      {"TOTALPULSESPASTHOUR", "TOTALPULSESPASTHOUR|2"},
      {"TOTALPULSESLAST24HOURS", "TOTALPULSESLAST24HOURS|5"},
  };
  // The recordings are cleared before each case, so sent() holds only that request's message.
  for (const auto& [payload, message] : cases) {
    publisher.clear();
    EXPECT_TRUE(handle(handler, "/IoT/S0001/GET", payload));
    EXPECT_EQ(sent(), std::vector<std::string>{std::string("/IoT/S0001/DADOS ") + message})
        << payload;
  }
}

// These requests are still taken: handle returns true, yet no API call is made and nothing is
// passed on. Only an upper-case S serial and an upper-case TOTALPULSES name are served.
TEST_F(GetPulsesTest, RequestsNotServedAreTakenWithoutCallingTheApi) {
  answers["S0001"] = kAllTotals;
  answers["X0001"] = kAllTotals;
  EXPECT_TRUE(handle(handler, "/IoT/X0001/GET", ""));  // serial not beginning with S
  EXPECT_TRUE(handle(handler, "/IoT/s0001/GET", ""));  // lower-case s
  EXPECT_TRUE(handle(handler, "/IoT/S0001/GET", "totalpulsestoday"));  // prefix in lower case
  EXPECT_TRUE(handle(handler, "/IoT/S0001/GET", "TODAY"));
  EXPECT_TRUE(server.targets().empty());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(next->topics.empty());
}

// Topics outside the handler's pattern make handle return false and reach next, which records all
// four.
TEST_F(GetPulsesTest, OtherTopicsGoDownTheChain) {
  for (const char* topic :
       {"/IoT/S0001/GETRESUMO", "/IoT/S0001/GET/x", "/IoT/S01/GET", "/IoT/S0001/get"})
    EXPECT_FALSE(handle(handler, topic, "")) << topic;
  EXPECT_EQ(next->topics.size(), 4u);
  EXPECT_TRUE(server.targets().empty());
}

// An empty array is no error: nothing is published and nothing is logged.
TEST_F(GetPulsesTest, EmptyAnswerPublishesAndLogsNothing) {
  answers["S0001"] = "[]";
  EXPECT_TRUE(handle(handler, "/IoT/S0001/GET", ""));
  EXPECT_EQ(server.targets().size(), 1u);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(log(), "");
}

// Totals are published in order up to the first missing member, here today, the third, so only the
// two before it go out. A bare TOTALPULSES names the empty member, which is not found either.
TEST_F(GetPulsesTest, MissingMemberStopsPublishingThereAndIsLogged) {
  answers["S0001"] = R"([{"lastHour":1,"pastHour":2,"yesterday":4}])";
  EXPECT_TRUE(handle(handler, "/IoT/S0001/GET", ""));
  EXPECT_EQ(sent(), (std::vector<std::string>{"/IoT/S0001/DADOS TOTALPULSESLASTHOUR|1",
                                              "/IoT/S0001/DADOS TOTALPULSESPASTHOUR|2"}));
  EXPECT_NE(log().find("  uGetPulsesHandler: [TOTALPULSES] Erro ao buscar chave no JSON: Value "
                       "'today' not found\r\n"),
            std::string::npos)
      << log();
  publisher.clear();
  EXPECT_TRUE(handle(handler, "/IoT/S0001/GET", "TOTALPULSES"));
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(log().find("Erro ao buscar chave no JSON: Value '' not found"), std::string::npos);
}

// The answer arrives after the request was taken, so the error cannot leave handle: it is logged
// as the module logs a request that failed, with the topic and payload.
TEST_F(GetPulsesTest, AnswerThatIsNoArrayIsLoggedAsAFailedRequest) {
  answers["S0001"] = R"({"today":1})";
  EXPECT_TRUE(handle(handler, "/IoT/S0001/GET", "TOTALPULSESTODAY"));
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(
      log().find("  [MqttClientPublishReceived] uGetPulsesHandler: [TOTALPULSES] Resposta da "
                 "API não é um array JSONTopico: /IoT/S0001/GETPayload: TOTALPULSESTODAY\r\n"),
      std::string::npos)
      << log();
}

// The server holds the answer until the gate opens, and waiting for its one target ensures the
// call is in flight first. The handler and chain are released in the same loop task, yet the
// answer is still published.
TEST_F(GetPulsesTest, AnswerArrivingAfterTheChainWasReleasedIsStillPublished) {
  answers["S0001"] = "gate";
  loop.postAndWait([&] {
    EXPECT_TRUE(handler->handle("/IoT/S0001/GET", "TOTALPULSESTODAY"));
    // A lost broker connection releases the chain while the call is in flight.
    handler.reset();
    next.reset();
  });
  ASSERT_TRUE(test::waitFor([&] { return server.targets().size() == 1; }, 10s));
  openGate();
  waitForTheCalls();
  EXPECT_EQ(sent(), std::vector<std::string>{"/IoT/S0001/DADOS TOTALPULSESTODAY|3"});
}

TEST_F(GetPulsesTest, ErrorStatusesAndRedirectsAreLoggedWithNothingPublished) {
  // Each status, the redirect and the 204 included, is taken and logged, and publishes nothing.
  for (const char* status : {"404", "500", "302", "204"}) {
    answers["S0001"] = std::string("status ") + status;
    EXPECT_TRUE(handle(handler, "/IoT/S0001/GET", "")) << status;
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(log().find("uGetPulsesHandler: [TOTALPULSES] Erro ao consultar API: HTTP 404"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("Erro ao consultar API: HTTP 302"), std::string::npos);
  EXPECT_EQ(server.targets().size(), 4u);  // the redirect was not followed
}

// A server that speaks only TLS 1.3 fails the connection before any target reaches it, and the
// error is logged.
TEST_F(GetPulsesTest, ServerRefusingTls12IsAnErrorWithNothingPublished) {
  HttpsTestServer tls13(
      [](const std::string&) -> std::optional<HttpsTestServer::Response> {
        return HttpsTestServer::Response{200, kAllTotals};
      },
      HttpsTestServer::Tls::Only13);
  auto h = makeHandler(tls13, tls13.caFile());
  EXPECT_TRUE(handle(h, "/IoT/S0001/GET", ""));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(tls13.targets().empty());
  EXPECT_NE(log().find("uGetPulsesHandler: [TOTALPULSES] Erro ao consultar API: "),
            std::string::npos)
      << log();
}

// Three handlers are refused: the stranger with its CA file, the stranger with the system store,
// and the main server with the system store. No target reaches either server.
TEST_F(GetPulsesTest, CertificateFromAnUnknownCAIsRefused) {
  HttpsTestServer stranger(
      [](const std::string&) -> std::optional<HttpsTestServer::Response> {
        return HttpsTestServer::Response{200, kAllTotals};
      },
      HttpsTestServer::Tls::Only12, true);
  // Neither against the configured CA file, nor against the system store.
  for (const std::string& ca : {stranger.caFile(), std::string()}) {
    auto h = makeHandler(stranger, ca);
    EXPECT_TRUE(handle(h, "/IoT/S0001/GET", ""));
  }
  auto h = makeHandler(server, "");
  answers["S0001"] = kAllTotals;
  EXPECT_TRUE(handle(h, "/IoT/S0001/GET", ""));  // the throwaway CA is no system CA
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(stranger.targets().empty());
  EXPECT_TRUE(server.targets().empty());
  EXPECT_EQ(test::countOf(log(), "Erro ao consultar API: "), 3u) << log();
}

// The first request ends only at the time-out and is logged; the next one, to another serial, is
// answered, so a hung call does not block later ones.
TEST_F(GetPulsesTest, ServerThatNeverAnswersIsGivenUpAndTheNextRequestIsServed) {
  answers["S0001"] = "hang";
  answers["S0002"] = kAllTotals;
  EXPECT_TRUE(handle(handler, "/IoT/S0001/GET", ""));  // returns after the request time-out
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(log().find("uGetPulsesHandler: [TOTALPULSES] Erro ao consultar API: "),
            std::string::npos)
      << log();
  EXPECT_TRUE(handle(handler, "/IoT/S0002/GET", "TOTALPULSESTODAY"));
  EXPECT_EQ(sent(), std::vector<std::string>{"/IoT/S0002/DADOS TOTALPULSESTODAY|3"});
}

}  // namespace
}  // namespace dorv
