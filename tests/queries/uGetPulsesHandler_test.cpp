/*
 * Unit tests of the pulse-answer parser, of the mapping from a request payload to a JSON member
 * name, and of the API URL the handler builds, all without a server.
 */
#include "queries/uGetPulsesHandler.h"

#include <gtest/gtest.h>

#include "RecordingPublisher.h"
#include "base/uErrors.h"

namespace dorv {
namespace {

// Only the first element counts. Scalars come as their JSON text, with strings unquoted and
// numbers as written, while null, objects and arrays have no value. For the duplicate key today,
// the first value, 7, is kept.
TEST(PulsesAnswer, FirstElementsMembersAsWritten) {
  const auto totals = ReadPulsesAnswer(
      R"([{"lastHour":12,"today":"7","yesterday":12.50,"big":18446744073709551615,)"
      R"("neg":-3,"on":true,"none":null,"obj":{"a":1},"list":[1],"today":"dup"},{"lastHour":99}])");
  ASSERT_TRUE(totals);
  const TPulsesTotals expected = {{"lastHour", "12"},     {"today", "7"},
                                  {"yesterday", "12.50"}, {"big", "18446744073709551615"},
                                  {"neg", "-3"},          {"on", "true"},
                                  {"none", std::nullopt}, {"obj", std::nullopt},
                                  {"list", std::nullopt}};
  EXPECT_EQ(*totals, expected);
}

// An empty array gives no totals at all, unlike a first element that is no object, which gives an
// empty set.
TEST(PulsesAnswer, EmptyArrayIsNoneAndOtherShapesAreNoTotals) {
  EXPECT_FALSE(ReadPulsesAnswer("[]"));
  EXPECT_FALSE(ReadPulsesAnswer(" [ ] "));
  // A first element that is no object has no members.
  const auto first = ReadPulsesAnswer(R"([1,{"today":5}])");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  const auto nested = ReadPulsesAnswer(R"([[{"today":5}]])");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->empty());
}

TEST(PulsesAnswer, BodyThatIsNoJsonArrayRaises) {
  for (const char* body :
       {"{}", R"({"today":1})", "5", "\"x\"", "null", "[", "[1,", "<html>", "[1] x"})
    EXPECT_THROW(ReadPulsesAnswer(body), EConvertError) << body;
}

// Each TOTALPULSES is removed once and known names map to their member spelling. In the
// single-pass case the remainder, TOTALPULSESTODAY, is no known name and comes back in lower case.
TEST(PulsesRequest, MemberNamedByThePayload) {
  const std::pair<const char*, const char*> cases[] = {
      {"TOTALPULSESTODAY", "today"},
      {"TOTALPULSESLASTHOUR", "lastHour"},
      {"TOTALPULSESPASTHOUR", "pastHour"},
      {"TOTALPULSESLAST24HOURS", "last24hours"},
      {"TOTALPULSESPAST28DAYS", "past28days"},
      {"TOTALPULSES", ""},
      {"TOTALPULSESTOTALPULSESTODAY", "today"},
      {"TOTALPULSESLastHour", "lastHour"},
      // Removal is a single pass: the pieces around a removed word do not join
      // into a word that is removed in turn.
      {"TOTALPULSESTOTOTALPULSESTALPULSESTODAY", "totalpulsestoday"},
      {"TOTALPULSESxTOTALPULSES", "x"},
  };
  for (const auto& [payload, member] : cases)
    EXPECT_EQ(PulsesMemberOfRequest(payload), member) << payload;
}

// The URL is the base, then both keys, then totalpulses with the serial as its query.
TEST(PulsesRequest, UrlJoinsBaseKeysAndSerial) {
  MainLoop loop;
  TLoopHttpClient http(loop);
  test::RecordingPublisher publisher;
  TGetPulsesHandler handler("https://web.example:3030/api/v1", TApiKeys{"k1", "k2"}, publisher,
                            http, {});
  EXPECT_EQ(handler.totalPulsesUrl("S0001"),
            "https://web.example:3030/api/v1/k1/k2/totalpulses?serial=S0001");
}

}  // namespace
}  // namespace dorv
