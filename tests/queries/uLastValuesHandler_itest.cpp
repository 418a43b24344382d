// The last values handler against a real database: each request is a task on the database pool,
// answered once the loop has run until no statement is pending.
#include "queries/uLastValuesHandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "ChainEnd.h"
#include "LoopDb.h"
#include "RecordingPublisher.h"
#include "SummaryDb.h"
#include "TestEnv.h"

namespace dorv {
namespace {

using test::SummaryDb;

const char* const kSN001 = R"([{"regra":"Tag 99","valor":"STOP","datahora":"2024-09-05T10:00:00"},)"
                           R"({"regra":"Tag prog","valor":"P2","datahora":"2024-09-05T10:00:00"}])";

class LastValuesHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DORV_REQUISICOES_HOME", home.path().c_str(), 1);
    db.snapshot(1, "SN001", "2024-09-05 09:00:00",
                {{"99", "POWER_OFF", "ACTIVE", 600, 1}, {"prog", "", "P1", 0, 0}});
    db.snapshot(2, "SN001", "2024-09-05 10:00:00",
                {{"99", "ACTIVE", "STOP", 3600, 1}, {"prog", "P1", "P2", 3600, 1}});
    db.snapshot(3, "a/b", "2024-09-05 10:00:00", {{"t", "", "x\"y", 0, 0}});
    handler = MakeHandler<TLastValuesHandler>(&loopDb.pool(), &publisher,
                                              std::vector<std::string>{"/IoT/+/LAST_VALUES/GET"});
    handler->setNext(next);
  }

  // Every message published on pTopic: each must be a plain one (QoS 0, not retained).
  std::vector<std::string> payloadsOn(const std::string& pTopic) {
    std::vector<std::string> out;
    for (const auto& m : publisher.sent()) {
      if (m.topic != pTopic) continue;
      EXPECT_EQ(m.qos, 0);
      EXPECT_FALSE(m.retain);
      out.push_back(m.payload);
    }
    return out;
  }

  // The lines of the requests that failed, without their time stamps.
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    const auto dir = home.path() / "Log";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::istringstream in(test::readFile(entry.path()));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 16 && line.compare(16, 28, "[MqttClientPublishReceived] ") == 0)
          out.push_back(line.substr(16));
      }
    }
    return out;
  }

  test::TempDir home{"dorv-lastvalues"};
  SummaryDb db;
  test::RecordingPublisher publisher;
  test::LoopDb loopDb{db};
  std::shared_ptr<test::TChainEnd> next = MakeHandler<test::TChainEnd>(true);
  std::shared_ptr<TLastValuesHandler> handler;
};

TEST_F(LastValuesHandlerTest, EachTagOfTheLatestSnapshotAsJson) {
  const struct {
    const char* serial;
    std::string reply;
  } cases[] = {
      {"SN001", kSN001},
      // A serial of several levels; the JSON is the database's own.
      {"a/b", R"([{"regra":"Tag t","valor":"x\"y","datahora":"2024-09-05T10:00:00"}])"},
      // No snapshot: an empty array.
      {"NOPE01", "[]"},
  };
  for (const auto& c : cases) {
    const std::string prefix = std::string("/IoT/") + c.serial;
    EXPECT_TRUE(handler->handle(prefix + "/LAST_VALUES/GET", "ignored"));
    ASSERT_TRUE(loopDb.settle());
    EXPECT_EQ(payloadsOn(prefix + "/LAST_VALUES"), std::vector<std::string>{c.reply}) << c.serial;
  }
  EXPECT_EQ(publisher.sent().size(), std::size(cases));
  // Not its topic: not taken, and, as the chain's last link, not passed on either.
  EXPECT_FALSE(handler->handle("/IoT/SN001/LAST_VALUES", ""));
  EXPECT_TRUE(next->topics.empty());
  EXPECT_TRUE(loopDb.pool().Idle());
}

TEST_F(LastValuesHandlerTest, ManyRequestsAtOnceAreAnsweredOnceEachAfterTheChainIsGone) {
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(handler->handle("/IoT/SN001/LAST_VALUES/GET", ""));
    EXPECT_TRUE(handler->handle("/IoT/NOPE" + std::to_string(i) + "/LAST_VALUES/GET", ""));
  }
  // The chain goes whenever the broker connection is lost; its requests go on.
  handler.reset();
  next.reset();
  EXPECT_TRUE(publisher.sent().empty()) << "answered before the database was";
  ASSERT_TRUE(loopDb.settle());
  EXPECT_EQ(payloadsOn("/IoT/SN001/LAST_VALUES"), std::vector<std::string>(kRounds, kSN001));
  for (int i = 0; i < kRounds; ++i)
    EXPECT_EQ(payloadsOn("/IoT/NOPE" + std::to_string(i) + "/LAST_VALUES"),
              std::vector<std::string>{"[]"});
  EXPECT_EQ(publisher.sent().size(), 2u * kRounds);
  EXPECT_TRUE(failures().empty());
}

TEST_F(LastValuesHandlerTest, AFailingStatementIsLoggedOnceWithTheRequest) {
  db.exec("alter table resumo rename to resumo_x;");
  EXPECT_TRUE(handler->handle("/IoT/SN001/LAST_VALUES/GET", "x|y"));
  ASSERT_TRUE(loopDb.settle());
  EXPECT_EQ(failures(), std::vector<std::string>{
                            "[MqttClientPublishReceived] ERROR: relation \"resumo\" does not "
                            "existTopico: /IoT/SN001/LAST_VALUES/GETPayload: x|y"});
  EXPECT_TRUE(publisher.sent().empty());
}

}  // namespace
}  // namespace dorv
