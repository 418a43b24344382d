/*
 * Tests the Q9 interpreter's state names and summary text, then the heartbeat handler wired to a
 * real receiver. StateFromValue and StateFromCode map device values to state names, and
 * ResumoRegToText formats a summary record with the server's UTC offset for that moment. The
 * heartbeat fixture chains the handler to a receiver whose clock is a test-controlled counter,
 * with a chain end behind it that records every topic the handler passes on. Each handler test
 * feeds topics and payloads, then reads the receiver's entry or the chain end's topics.
 */
#include "events/Q9Interpreter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "ChainEnd.h"
#include "base/uErrors.h"
#include "events/ThQ9Receiver.h"
#include "events/uQ9HeartBeatHandle.h"
#include "package/uDBConn.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

// Pins the process's time zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* pZone) {
    // The earlier TZ is kept so the destructor can put it back; when TZ was unset, the destructor
    // unsets it instead of setting it to anything.
    if (const char* old = ::getenv("TZ")) fOld = old;
    ::setenv("TZ", pZone, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (fOld)
      ::setenv("TZ", fOld->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> fOld;
};

TEST(Q9Interpreter, StateFromValueKnowsCodesAndNames) {
  // Only the exact texts "-1", "0", "POWER_OFF" and "STOP" give other states; anything else,
  // including empty, "2", lowercase or a trailing space, reads as ACTIVE.
  const std::pair<const char*, const char*> cases[] = {
      {"-1", "POWER_OFF"}, {"0", "STOP"},        {"1", "ACTIVE"},
      {"", "ACTIVE"},      {"2", "ACTIVE"},      {"POWER_OFF", "POWER_OFF"},
      {"STOP", "STOP"},    {"ACTIVE", "ACTIVE"}, {"stop", "ACTIVE"},
      {"-1 ", "ACTIVE"}};
  for (const auto& [value, state] : cases) EXPECT_EQ(StateFromValue(value), state) << value;
}

TEST(Q9Interpreter, StateFromCode) {
  EXPECT_EQ(StateFromCode(0), "STOP");
  EXPECT_EQ(StateFromCode(1), "ACTIVE");
  EXPECT_EQ(StateFromCode(-1), "POWER_OFF");
  // Unlike StateFromValue, where "2" reads ACTIVE, a code other than 0 or 1 gives POWER_OFF here.
  EXPECT_EQ(StateFromCode(2), "POWER_OFF");
}

TEST(Q9Interpreter, ResumoRegTextCarriesTheServersOffset) {
  TResumoReg reg;
  reg.sensorId = "A1B2C3";
  reg.dataHora = TDateTime::encode(2024, 9, 12, 10, 15, 30);
  reg.tag = "Q9";
  reg.tagId = "99";
  reg.valor = "POWER_OFF";
  reg.valorAnterior = "ACTIVE";
  reg.alterouEstado = "1";
  reg.tempoAcumulado = 3600;
  {
    // The POSIX zone "<-03>3" lies three hours west of UTC, so the text ends in -03:00, while UTC0
    // below gives "Z".
    ScopedTZ tz("<-03>3");
    EXPECT_EQ(ResumoRegToText(reg),
              "A1B2C3|2024-09-12T10:15:30.000-03:00|Q9|99|POWER_OFF|3600|1|ACTIVE");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(ResumoRegToText(reg),
              "A1B2C3|2024-09-12T10:15:30.000Z|Q9|99|POWER_OFF|3600|1|ACTIVE");
  }
  {
    // Half-hour zones, and the offset of the moment itself (summer time).
    ScopedTZ tz("<+0530>-5:30");
    EXPECT_EQ(LocalOffsetText(reg.dataHora), "+05:30");
    // The offset is that of the given moment: 1 July falls inside the CEST rule, giving +02:00,
    // and 1 January does not, giving +01:00.
    ScopedTZ cet("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(LocalOffsetText(TDateTime::encode(2024, 7, 1, 12)), "+02:00");
    EXPECT_EQ(LocalOffsetText(TDateTime::encode(2024, 1, 1, 12)), "+01:00");
  }
}

// The heartbeat handler feeding a receiver that never passes (no database needed).
class HeartBeatHandleTest : public ::testing::Test {
 protected:
  // The receiver never passes within a test: nothing is ever sent.
  class TNoSender : public IPowerOffSender {
   public:
    // Reports completion at once with code 0 and empty text.
    void Send(std::vector<TOutMessage>, std::function<bool()>, TDone pDone) override {
      pDone(0, "");
    }
  };

  // Server time in seconds as the receiver reads it through the lambda below; tests add to it to
  // move the receive time.
  std::atomic<int64_t> now{1'000'000};
  // The hour-long check interval keeps any pass from running during a test; 180 is the silence
  // timeout in seconds.
  TThQ9Receiver receiver{std::make_unique<TDBConnection>(), std::make_unique<TNoSender>(),
                         TQ9ReceiverTiming{std::chrono::hours(1), 180},
                         [this] { return now.load(); }};
  std::shared_ptr<test::TChainEnd> next = MakeHandler<test::TChainEnd>(true);
  std::shared_ptr<TQ9HeartBeatHandle> handler = [this] {
    auto h = MakeHandler<TQ9HeartBeatHandle>(nullptr, std::vector<std::string>{"/IoT/+/Q9DATAHORA"},
                                             &receiver);
    h->setNext(next);
    return h;
  }();
};

TEST_F(HeartBeatHandleTest, FirstHeartbeatCreatesTheEntryAndLaterOnesShiftTheTimes) {
  EXPECT_TRUE(handler->handle("/IoT/SER01/Q9DATAHORA", "1|100"));
  auto e = receiver.Entry("SER01");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, "1");
  EXPECT_EQ(e->remoteTS, 100);
  EXPECT_EQ(e->oldRemoteTS, 0);
  EXPECT_EQ(e->srvTS, 1'000'000);
  now += 60;
  // After the clock moves by 60, the entry takes the new device time 160, shifts 100 into
  // oldRemoteTS and takes srvTS 1'000'060; fields after the second are ignored.
  EXPECT_TRUE(handler->handle("/IoT/SER01/Q9DATAHORA", "1|160|ignored|fields"));
  e = receiver.Entry("SER01");
  EXPECT_EQ(e->remoteTS, 160);
  EXPECT_EQ(e->oldRemoteTS, 100);
  EXPECT_EQ(e->srvTS, 1'000'060);
  EXPECT_FALSE(receiver.Entry("ser01"));  // serials are case-sensitive
  EXPECT_TRUE(next->topics.empty());
}

TEST_F(HeartBeatHandleTest, DeviceTimeZeroTakesTheReceiveTime) {
  // A device time of 0 is replaced by the server's receive time, here 1'000'000.
  EXPECT_TRUE(handler->handle("/IoT/SER01/Q9DATAHORA", "0|0"));
  const auto e = receiver.Entry("SER01");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, "0");
  EXPECT_EQ(e->remoteTS, 1'000'000);
}

TEST_F(HeartBeatHandleTest, UnreadableOrMissingTimeRaisesAndRecordsNothing) {
  // Each payload lacks a whole-number time, so the handler throws before storing anything.
  for (const char* payload : {"1|", "1", "1|abc", "1|1.5", "|"}) {
    EXPECT_THROW(handler->handle("/IoT/SER01/Q9DATAHORA", payload), EConvertError) << payload;
  }
  EXPECT_FALSE(receiver.Entry("SER01"));
  handler->handle("/IoT/SER01/Q9DATAHORA", "1|100");
  // A failed read leaves the entry of the earlier good heartbeat as it was.
  EXPECT_THROW(handler->handle("/IoT/SER01/Q9DATAHORA", "0|x"), EConvertError);
  EXPECT_EQ(receiver.Entry("SER01")->value, "1");  // the earlier heartbeat stands
}

TEST_F(HeartBeatHandleTest, EmptyPayloadIsDroppedWithoutAskingTheChain) {
  EXPECT_FALSE(handler->handle("/IoT/SER01/Q9DATAHORA", ""));
  EXPECT_TRUE(next->topics.empty());
  EXPECT_FALSE(receiver.Entry("SER01"));
}

TEST_F(HeartBeatHandleTest, OtherTopicsGoDownTheChain) {
  // A two-letter serial, an extra topic level, another last level, a hyphen in the serial and a
  // 26-letter serial are all passed on, while an underscore is accepted below.
  for (const char* topic : {"/IoT/AB/Q9DATAHORA", "/IoT/SER01/Q9DATAHORA/x", "/IoT/SER01/Q9",
                            "/IoT/SER-01/Q9DATAHORA", "/IoT/ABCDEFGHIJKLMNOPQRSTUVWXYZ/Q9DATAHORA"})
    EXPECT_TRUE(handler->handle(topic, "1|100")) << topic;
  EXPECT_EQ(next->topics.size(), 5u);
  EXPECT_TRUE(handler->handle("/IoT/SER_01/Q9DATAHORA", "1|100"));
  EXPECT_TRUE(receiver.Entry("SER_01"));
}

}  // namespace
}  // namespace dorv
