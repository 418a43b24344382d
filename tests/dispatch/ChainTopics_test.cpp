// Which link of the module's chain takes a topic: every handler of the handler table, built as the
// module builds it, on a database connection that is not open, a database pool whose loop never
// runs and a recording publisher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ChainEnd.h"
#include "RecordingPublisher.h"
#include "TestEnv.h"
#include "dispatch/uHandlerTable.h"
#include "dispatch/uPlatformServices.h"
#include "loop/uLoopHttpClient.h"
#include "loop/uMainLoop.h"
#include "loop/uTask.h"
#include "package/uDBConn.h"
#include "package/uDbPool.h"

namespace dorv {
namespace {

// Each handler of the table, each followed by a chain end of its own, so that a test can ask every
// handler alone whether it takes a topic. A handler takes a topic when the walk stops at it: it
// answers true without passing the topic on, or it raises (the walk stops there too).
class ChainTopicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DORV_REQUISICOES_HOME", home.path().c_str(), 1);
    platform.StartWorkers(conn, publisher, loop);
    THandlerContext context;
    context.conn = &conn;
    context.db = &pool;
    context.ordered = &ordered;
    context.publisher = &publisher;
    context.http = &http;
    context.heartbeats = platform.HeartBeatReceiver();
    context.errorRecorder = platform.ErrorRecorder();
    for (const auto& entry : RequestHandlerTable()) {
      Link link{entry.name, entry.make(context, entry.topics), MakeHandler<test::TChainEnd>()};
      link.handler->setNext(link.end);
      links.push_back(std::move(link));
    }
  }

  bool takes(size_t pLink, const std::string& pTopic) {
    Link& link = links.at(pLink);
    const size_t passedOn = link.end->topics.size();
    bool taken = false;
    try {
      taken = link.handler->handle(pTopic, "x");
    } catch (const std::exception&) {
      taken = true;
    }
    return taken && link.end->topics.size() == passedOn;
  }

  // The name of the first handler of the table that takes pTopic, or "none".
  std::string takenBy(const std::string& pTopic) {
    for (size_t i = 0; i < links.size(); ++i)
      if (takes(i, pTopic)) return links[i].name;
    return "none";
  }

  struct Link {
    std::string name;
    IMQTTReqHandlerPtr handler;
    std::shared_ptr<test::TChainEnd> end;
  };

  test::TempDir home{"dorv-chain-topics"};
  TDBConnection conn;
  test::RecordingPublisher publisher;
  MainLoop loop;
  TLoopHttpClient http{loop};
  // Never run: a request it was handed fails when the pool goes, after the chain.
  TDbPool pool{loop, conn.params(), TDbSettings{}};
  // Goes before the pool: the ordered request running (the republication) fails with it.
  TTaskSequence ordered{1000};
  TPlatformServices platform;
  std::vector<Link> links;
};

TEST_F(ChainTopicsTest, EachTopicIsTakenByTheFirstLinkWhosePatternFitsIt) {
  struct Case {
    std::string topic;
    const char* handler;
  };
  const std::string serial25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  const std::vector<Case> cases = {
      {"/IoT/AB12/Q9DATAHORA", "TQ9HeartBeatHandle"},
      {"/IoT/AB12/GET", "TGetPulsesHandler"},
      {"/IoT/AB12/GETRESUMO", "TReqDadosHandler"},
      {"/IoT/AB12/GETCONSOLIDADO", "TReqDadosHandler"},
      {"/IoT/AB12/GETPROGRAMA", "TReqDadosHandler"},
      {"/IoT/AB12/GETALARME", "TReqDadosHandler"},
      {"/IoT/AB12/ERRO", "TErroScriptHandler"},
      {"/IoT/SRV/UPDATE", "TUpdateRequestHandler"},
      {"/IoT/AB12/MODELO", "TLegacyHandler"},
      {"/IoT/AB12/VERSAOEQUIP", "none"},
      {"/IoT/TOKEN", "TAppTokenHandler"},
      {"/IoT/SRV/RESUMOCONSOLIDADO", "TSrvOnOffHandler"},
      {"/IoT/SRV/DADOSBRUTOS", "TSrvOnOffHandler"},
      {"/IoT/AB12/INFOv2", "TInfoV2Handler"},
      {"/IoT/AB12/LAST_VALUES/GET", "TLastValuesHandler"},
      // The serial: 4 to 25 word characters, ASCII only.
      {"/IoT/ABC/GET", "none"},
      {"/IoT/" + serial25 + "/GET", "TGetPulsesHandler"},
      {"/IoT/" + serial25 + "Z/GET", "none"},
      {"/IoT/ABC/ERRO", "none"},
      {"/IoT/" + serial25 + "Z/INFOv2", "none"},
      {"/IoT/AB_1/MODELO", "TLegacyHandler"},
      {"/IoT/AB-1/MODELO", "none"},
      {"/IoT/AB.1/Q9DATAHORA", "none"},
      {"/IoT/\xc3\x87"
       "AB1/ERRO",
       "none"},
      {"/IoT//GET", "none"},
      {"/IoT//GETRESUMO", "none"},
      // The last-values pattern takes any serial, a short one or one of several levels.
      {"/IoT/AB/LAST_VALUES/GET", "TLastValuesHandler"},
      {"/IoT/a/b/LAST_VALUES/GET", "TLastValuesHandler"},
      {"/IoT/AB-1/LAST_VALUES/GET", "TLastValuesHandler"},
      {"/IoT//LAST_VALUES/GET", "none"},
      {"/IoT///LAST_VALUES/GET", "TLastValuesHandler"},
      // Case matters.
      {"/iot/AB12/GET", "none"},
      {"/IoT/AB12/get", "none"},
      {"/IoT/AB12/GetResumo", "none"},
      {"/IoT/AB12/INFOV2", "none"},
      {"/IoT/token", "none"},
      {"/IoT/srv/UPDATE", "none"},
      {"/IoT/AB12/last_values/get", "none"},
      // Extra levels, and "$" anchors (which also take one final line feed).
      {"/IoT/AB12/GET/x", "none"},
      {"/IoT/AB12/GETX", "none"},
      {"/IoT/AB12/GET\n", "TGetPulsesHandler"},
      {"/IoT/AB12/GET\n\n", "none"},
      {"/IoT/AB12/ERRO/x", "none"},
      {"/IoT/AB12/ERRO\n", "TErroScriptHandler"},
      {"/IoT/AB12/Q9DATAHORA\n", "TQ9HeartBeatHandle"},
      {"/IoT/AB12/MODELO\n", "TLegacyHandler"},
      {"/IoT/AB12/INFOv2\n", "TInfoV2Handler"},
      {"/IoT/AB12/INFOv2/x", "none"},
      {"/IoT/AB12/LAST_VALUES/GET/x", "none"},
      {"/IoT/AB12/LAST_VALUES/GET\n", "TLastValuesHandler"},
      {"/IoT/AB12/LAST_VALUES", "none"},
      {"x/IoT/AB12/GET", "none"},
      {"IoT/AB12/GET", "none"},
      // The data requests' pattern is anchored at the start only.
      {"/IoT/AB12/GETRESUMOX", "TReqDadosHandler"},
      {"/IoT/AB12/GETALARME/x", "TReqDadosHandler"},
      {"/IoT/AB12/GETRESUM", "none"},
      // Topics that are not a device's.
      {"/IoT/SRV/UPDATE\n", "none"},
      {"/IoT/SRV/UPDATE/x", "none"},
      {"/IoT/SRV/DADOSBRUTOS\n", "TSrvOnOffHandler"},
      {"/IoT/SRV/DADOSBRUTOS/x", "none"},
      {"/x/IoT/SRV/DADOSBRUTOS", "none"},
      {"/IoT/SRVX/DADOSBRUTOS", "none"},
      {"/IoT/TOKEN\n", "TAppTokenHandler"},
      {"/IoT/TOKEN/x", "none"},
      {"x/IoT/TOKEN", "TAppTokenHandler"},
      {"/IoT/AB12/IoT/TOKEN", "TAppTokenHandler"},
      {"/IoT/TOKENX", "none"},
      {"/IoT/SRV/REQUISICOES", "none"},
      {"/IoT", "none"},
      {"/IoT/", "none"},
      {"", "none"},
      // A subject that is not UTF-8 matches no pattern.
      {"/IoT/AB12/GET\xff", "none"},
      {"/IoT/AB12/GETRESUMO\xff", "none"},
      {"/IoT/\xff/LAST_VALUES/GET", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(takenBy(c.topic), c.handler) << "topic: " << c.topic;
}

}  // namespace
}  // namespace dorv
