// The chain the module builds, driven directly with a database and a recording
// publisher in place of the broker.
#include <gtest/gtest.h>

#include "../queries/SummaryDb.h"
#include "LoopDb.h"
#include "RecordingPublisher.h"
#include "TestEnv.h"
#include "dispatch/uMekRequisicoes.h"
#include "loop/uLoopHttpClient.h"
#include "loop/uMainLoop.h"

namespace dorv {
namespace {

class RequestChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DORV_REQUISICOES_HOME", home.path().c_str(), 1);
    db.sensor("SN001");
    db.snapshot(1, "SN001", "2024-09-05 09:00:00", {{"99", "POWER_OFF", "ACTIVE", 600, 1}});
    db.snapshot(2, "SN001", "2024-09-05 10:00:00", {{"99", "ACTIVE", "STOP", 3600, 1}});
    THandlerContext context;
    context.conn = &db.conn();
    context.db = &loopDb.pool();
    context.ordered = &loopDb.ordered();
    context.publisher = &publisher;
    context.http = &http;
    // The device event handlers feed the platform's workers, as in the module.
    platform.StartWorkers(db.conn(), publisher, loop);
    context.heartbeats = platform.HeartBeatReceiver();
    context.errorRecorder = platform.ErrorRecorder();
    BuildRequestChain(context, head);
    ASSERT_TRUE(head);
    // Building the chain starts the republication of the reference data, an ordered
    // request that ends once the pool's loop has run; the requests' replies come after.
    ASSERT_TRUE(loopDb.settle());
    publisher.clear();
  }

  test::TempDir home{"dorv-chain"};
  test::SummaryDb db;
  test::RecordingPublisher publisher;
  // The requests that wait on the database, the ordered ones included, run on this loop,
  // driven by the test's thread.
  test::LoopDb loopDb{db};
  MainLoop loop;
  TLoopHttpClient http{loop};  // used on the loop only, and gone after it stopped
  MainLoopThread loopThread{loop};
  // Declared before the chain, which points to its workers, so that the chain goes first.
  TPlatformServices platform;
  IMQTTReqHandlerPtr head;
};

TEST_F(RequestChainTest, EveryHandlerRepliesThroughThePublisherItWasGiven) {
  EXPECT_TRUE(
      head->handle("/IoT/SN001/GETRESUMO", "app/r1|99|2024-09-05T09:00:00|2024-09-05T10:30:00"));
  ASSERT_TRUE(loopDb.settle());
  EXPECT_TRUE(head->handle("/IoT/SN001/LAST_VALUES/GET", ""));
  ASSERT_TRUE(loopDb.settle());
  const auto sent = publisher.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, "app/r1");
  EXPECT_EQ(sent[0].payload,
            "ACTIVE|3600|2024-09-05T10:30:00.000Z\r\n"
            "STOP|1800|2024-09-05T10:30:00.000Z\r\n"
            "POWER_OFF|0|2024-09-05T10:30:00.000Z\r\n");
  EXPECT_EQ(sent[1].topic, "/IoT/SN001/LAST_VALUES");
  EXPECT_EQ(sent[1].payload,
            R"([{"regra":"Tag 99","valor":"STOP","datahora":"2024-09-05T10:00:00"}])");
  for (const auto& s : sent) {
    EXPECT_EQ(s.qos, 0) << s.topic;
    EXPECT_FALSE(s.retain) << s.topic;
  }
}

TEST_F(RequestChainTest, ATopicNoHandlerTakesSendsNothing) {
  EXPECT_FALSE(head->handle("/IoT/SN001/NOTHING", "x"));
  EXPECT_TRUE(publisher.sent().empty());
}

TEST(RequestHandlerTable, TheLastValuesHandlerIsLastBecauseItPassesNothingOn) {
  const auto& table = RequestHandlerTable();
  ASSERT_FALSE(table.empty());
  EXPECT_STREQ(table.back().name, "TLastValuesHandler");
}

}  // namespace
}  // namespace dorv
