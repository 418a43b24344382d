#include "events/uAppTokenHandler.h"

#include <gtest/gtest.h>

#include "ChainEnd.h"
#include "TestDatabase.h"

namespace dorv {
namespace {

class AppTokenHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = MakeHandler<TAppTokenHandler>(&db.conn(), std::vector<std::string>{"/IoT/TOKEN"});
    handler->setNext(next);
  }

  bool request(const std::string& pPayload) { return handler->handle("/IoT/TOKEN", pPayload); }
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
  EXPECT_EQ(tokens(), "app1=tok");
}

}  // namespace
}  // namespace dorv
