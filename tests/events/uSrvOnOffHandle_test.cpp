/*
 * Tests of the service on/off handler through a recording publisher, with no database. Each
 * announcement on /IoT/SRV/<service> must be taken by the handler and must publish one retained
 * QoS 0 message on /IoT/SRV carrying the combined state. That state is "1" only after both
 * services last announced exactly "1". Any other topic goes down the chain and publishes nothing.
 */
#include "events/uSrvOnOffHandle.h"

#include <gtest/gtest.h>

#include "RecordingPublisher.h"

namespace dorv {
namespace {

class SrvOnOffTest : public ::testing::Test {
 protected:
  std::string announce(const std::string& pService, const std::string& pPayload) {
    const size_t before = publisher.sent().size();
    EXPECT_TRUE(handler->handle("/IoT/SRV/" + pService, pPayload));
    const auto sent = publisher.sent();
    EXPECT_EQ(sent.size(), before + 1) << pService << " " << pPayload;
    if (sent.size() != before + 1) return "<none>";
    EXPECT_EQ(sent.back().topic, "/IoT/SRV");
    EXPECT_EQ(sent.back().qos, 0);
    EXPECT_TRUE(sent.back().retain);
    return sent.back().payload;
  }

  test::RecordingPublisher publisher;
  std::shared_ptr<TSrvOnOffHandler> handler = MakeHandler<TSrvOnOffHandler>(
      nullptr, std::vector<std::string>{"/IoT/SRV/RESUMOCONSOLIDADO", "/IoT/SRV/DADOSBRUTOS"},
      publisher);
};

TEST_F(SrvOnOffTest, BothRunningInEitherOrderGivesZeroThenOne) {
  EXPECT_EQ(announce("RESUMOCONSOLIDADO", "1"), "0");
  EXPECT_EQ(announce("DADOSBRUTOS", "1"), "1");

  // A fresh handler starts with neither service seen, so the reverse order is checked from a clean
  // state. It is built with an empty topic list, yet announce still requires it to take both
  // services' topics.
  auto other = MakeHandler<TSrvOnOffHandler>(nullptr, std::vector<std::string>{}, publisher);
  handler = other;
  EXPECT_EQ(announce("DADOSBRUTOS", "1"), "0");
  EXPECT_EQ(announce("RESUMOCONSOLIDADO", "1"), "1");
}

TEST_F(SrvOnOffTest, EitherStoppingTurnsTheStateOffAndEveryAnnouncementRepublishes) {
  announce("RESUMOCONSOLIDADO", "1");
  announce("DADOSBRUTOS", "1");
  EXPECT_EQ(announce("DADOSBRUTOS", "1"), "1");  // unchanged, published again
  EXPECT_EQ(announce("RESUMOCONSOLIDADO", "0"), "0");
  EXPECT_EQ(announce("RESUMOCONSOLIDADO", "1"), "1");
  EXPECT_EQ(announce("DADOSBRUTOS", "0"), "0");
  EXPECT_EQ(announce("DADOSBRUTOS", "0"), "0");
}

TEST_F(SrvOnOffTest, OnlyExactlyOneMeansRunning) {
  announce("RESUMOCONSOLIDADO", "1");
  // Surrounding spaces, "true", empty and "01" all count as not running, so the state stays "0"
  // even though the other service is on.
  for (const char* payload : {"1 ", " 1", "true", "", "01"})
    EXPECT_EQ(announce("DADOSBRUTOS", payload), "0") << '"' << payload << '"';
}

TEST_F(SrvOnOffTest, OtherTopicsGoDownTheChainWithoutPublishing) {
  // Only /IoT/SRV/ followed by a listed name, in exactly that case, is taken. An extra level, the
  // bare prefix, text in front or lower case are all refused.
  for (const char* topic : {"/IoT/SRV/UPDATE", "/IoT/SRV/DADOSBRUTOS/x", "/IoT/SRV",
                            "x/IoT/SRV/DADOSBRUTOS", "/IoT/SRV/dadosbrutos"})
    EXPECT_FALSE(handler->handle(topic, "1")) << topic;
  EXPECT_TRUE(publisher.sent().empty());
}

}  // namespace
}  // namespace dorv
