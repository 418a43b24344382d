#include "events/uAppTokenHandler.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ChainEnd.h"
#include "LoopDb.h"
#include "RecordingPublisher.h"
#include "TestDatabase.h"
#include "package/uDBConn.h"

namespace dorv {
namespace {

// Several sessions, each with statements in flight: what the ordered requests
// must not be reordered by.
TDbSettings PipelinedPool() {
  TDbSettings settings;
  settings.connections = 2;
  settings.pipelineDepth = 16;
  return settings;
}

class AppTokenHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = MakeHandler<TAppTokenHandler>(&loopDb.pool(), &loopDb.ordered(), &publisher,
                                            std::vector<std::string>{"/IoT/TOKEN"});
    handler->setNext(next);
  }
  void TearDown() override { EXPECT_TRUE(publisher.sent().empty()) << "the handler publishes"; }

  // Handles the request as the unit does, then runs the loop until it has ended.
  bool request(const std::string& pPayload) {
    const bool taken = handler->handle("/IoT/TOKEN", pPayload);
    EXPECT_TRUE(loopDb.settle());
    return taken;
  }
  std::string tokens() { return db.query("select id || '=' || token from app_token order by id"); }
  std::string follows() {
    return db.query("select app_id || '>' || serial_id from token_serial order by 1");
  }
  // Moves an installation's last activity back by an interval text.
  void age(const std::string& pId, const std::string& pInterval) {
    db.exec("update app_token set data = now()::timestamp - interval '" + pInterval +
            "' where id = '" + pId + "'");
  }
  std::string dataOf(const std::string& pId) {
    return db.query("select data from app_token where id = '" + pId + "'");
  }

  test::TestDatabase db;
  test::RecordingPublisher publisher;
  test::LoopDb loopDb{db, PipelinedPool()};
  std::shared_ptr<test::TChainEnd> next = MakeHandler<test::TChainEnd>();
  std::shared_ptr<TAppTokenHandler> handler;
};

TEST_F(AppTokenHandlerTest, SameRegistrationTwiceKeepsOneRowAndRefreshesIt) {
  EXPECT_TRUE(request("tok1|app1|0"));
  age("app1", "1 day");
  const std::string before = dataOf("app1");
  EXPECT_TRUE(request("tok1|app1|0"));
  EXPECT_EQ(tokens(), "app1=tok1");
  EXPECT_GT(dataOf("app1"), before);
}

TEST_F(AppTokenHandlerTest, NewTokenWithMinusOneReplacesTheTokenAndDropsEverySerial) {
  request("tok1|app1|0");
  request("ADD|app1|SER123");
  request("ADD|app1|SER456");
  request("ADD|app2|SER123");
  request("tok2|app1|-1");
  EXPECT_EQ(tokens(), "app1=tok2");
  EXPECT_EQ(follows(), "app2>SER123");
}

TEST_F(AppTokenHandlerTest, AddTwiceFollowsOnceAndTouchesTheInstallation) {
  request("tok1|app1|0");
  age("app1", "1 day");
  const std::string before = dataOf("app1");
  request("ADD|app1|SER123");
  request("ADD|app1|SER123");
  EXPECT_EQ(follows(), "app1>SER123");
  EXPECT_GT(dataOf("app1"), before);
}

TEST_F(AppTokenHandlerTest, DeleteDropsTheSerialAndCreatesNoInstallation) {
  request("ADD|app1|SER123");
  request("ADD|app1|SER456");
  EXPECT_EQ(tokens(), "");  // following does not register an installation
  request("DELETE|app1|SER123");
  EXPECT_EQ(follows(), "app1>SER456");
  EXPECT_EQ(tokens(), "");

  request("tok1|app1|0");
  age("app1", "1 day");
  const std::string before = dataOf("app1");
  request("DELETE|app1|SER456");
  EXPECT_EQ(follows(), "");
  EXPECT_GT(dataOf("app1"), before);
}

TEST_F(AppTokenHandlerTest, DeleteWithMinusOneStoresNoTokenAndDropsEverySerial) {
  request("ADD|app1|SER123");
  request("ADD|app1|SER456");
  request("DELETE|app1|-1");
  EXPECT_EQ(tokens(), "");
  EXPECT_EQ(follows(), "");
}

TEST_F(AppTokenHandlerTest, AddWithZeroIsATokenRegistration) {
  request("ADD|app1|0");
  EXPECT_EQ(tokens(), "app1=ADD");
  EXPECT_EQ(follows(), "");
}

TEST_F(AppTokenHandlerTest, LowerCaseOperationDoesNothingButThePurge) {
  request("tok1|old|0");
  age("old", "3 months");
  request("add|app1|SER123");
  EXPECT_EQ(follows(), "");
  EXPECT_EQ(tokens(), "");
}

TEST_F(AppTokenHandlerTest, EmptyAppIdOrMissingFieldsChangeNothingNotEvenThePurge) {
  request("tok1|old|0");
  request("ADD|old|SER1");
  age("old", "3 months");
  for (const char* payload : {"x||0", "ADD||SER1", "tok|app1", "", "tok"}) {
    EXPECT_TRUE(request(payload)) << payload;
  }
  EXPECT_EQ(tokens(), "old=tok1");
  EXPECT_EQ(follows(), "old>SER1");
}

TEST_F(AppTokenHandlerTest, InstallationsOlderThanTwoMonthsArePurgedWithTheirSerials) {
  request("tok1|old|0");
  request("ADD|old|SER1");
  request("tok2|recent|0");
  request("ADD|recent|SER2");
  // A day either side of the cutoff.
  age("old", "2 months 1 day");
  age("recent", "2 months -1 day");
  // Another installation's request purges.
  request("tok3|other|0");
  EXPECT_EQ(tokens(), "other=tok3\nrecent=tok2");
  EXPECT_EQ(follows(), "recent>SER2");
}

TEST_F(AppTokenHandlerTest, QuotesInValuesAreStoredAsSent) {
  request("to'k|app'1|0");
  request("ADD|app'1|S'1");
  EXPECT_EQ(tokens(), "app'1=to'k");
  EXPECT_EQ(follows(), "app'1>S'1");
}

TEST_F(AppTokenHandlerTest, OtherTopicsGoDownTheChain) {
  EXPECT_FALSE(handler->handle("/IoT/TOKEN/x", "tok|app1|0"));
  EXPECT_FALSE(handler->handle("/IoT/TOKENS", "tok|app1|0"));
  EXPECT_EQ(next->topics, (std::vector<std::string>{"/IoT/TOKEN/x", "/IoT/TOKENS"}));
  // The pattern is anchored at the end only.
  EXPECT_TRUE(handler->handle("/x/IoT/TOKEN", "tok|app1|0"));
  ASSERT_TRUE(loopDb.settle());
  EXPECT_EQ(tokens(), "app1=tok");
}

TEST_F(AppTokenHandlerTest, TheFollowStatementRunTwiceStoresOneRow) {
  // As the pool sends it again when its session was lost after the server ran it.
  for (int run = 0; run < 2; ++run) {
    TQuery insert(db.conn());
    insert.setSql(TAppTokenHandler::kInsertSerialSql);
    insert.setParam("APP_ID", "app1");
    insert.setParam("SERIAL", "SER123");
    EXPECT_EQ(insert.execSql(), run == 0 ? 1 : 0);
  }
  EXPECT_EQ(follows(), "app1>SER123");
}

// The follows that applying pPayloads one by one, in order, leaves.
std::string FollowsAppliedOneByOne(const std::vector<std::string>& pPayloads) {
  std::map<std::string, std::set<std::string>> follows;
  for (const std::string& payload : pPayloads) {
    const TAppTokenRequest r = ReadAppTokenRequest(payload);
    if (r.operation == "ADD") follows[r.appId].insert(r.serial);
    if (r.operation == "DELETE") follows[r.appId].erase(r.serial);
    if (r.flag == "-1") follows[r.appId].clear();
  }
  std::string out;
  for (const auto& [app, serials] : follows)
    for (const auto& serial : serials) out += (out.empty() ? "" : "\n") + app + ">" + serial;
  return out;
}

struct OrderCase {
  const char* name;
  // The request at position i of 2,000.
  std::string (*payload)(int i);
  const char* follows;  // what applying them one by one leaves
};

// 2,000 requests (1,000 follow and unfollow pairs) handed over at once, as a
// burst from the broker: the pool has two sessions, each taking 16 statements
// at a time, and the requests of the same app still end as if applied one by
// one.
class AppTokenOrderTest : public AppTokenHandlerTest,
                          public ::testing::WithParamInterface<OrderCase> {};

TEST_P(AppTokenOrderTest, ABurstOfRequestsEndsAsAppliedOneByOne) {
  request("tok|app1|0");
  std::vector<std::string> payloads;
  for (int i = 0; i < 2000; ++i) payloads.push_back(GetParam().payload(i));
  ASSERT_EQ(FollowsAppliedOneByOne(payloads), GetParam().follows);
  for (const std::string& payload : payloads) ASSERT_TRUE(handler->handle("/IoT/TOKEN", payload));
  ASSERT_TRUE(loopDb.settle(std::chrono::seconds(60)));
  EXPECT_EQ(follows(), GetParam().follows);
  EXPECT_EQ(tokens(), "app1=tok");
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, AppTokenOrderTest,
    ::testing::Values(
        OrderCase{"FollowLast",
                  [](int i) { return std::string(i % 2 ? "ADD" : "DELETE") + "|app1|S1"; },
                  "app1>S1"},
        OrderCase{"UnfollowLast",
                  [](int i) { return std::string(i % 2 ? "DELETE" : "ADD") + "|app1|S1"; }, ""},
        // A registration that drops every serial, then follows: each request's
        // statements must all end before the next request's begin.
        OrderCase{"DropAllThenFollow",
                  [](int i) {
                    static const char* const kCycle[] = {"tok|app1|-1", "ADD|app1|S1",
                                                         "ADD|app1|S2", "DELETE|app1|S1"};
                    return std::string(kCycle[i % 4]);
                  },
                  "app1>S2"}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

}  // namespace
}  // namespace dorv
