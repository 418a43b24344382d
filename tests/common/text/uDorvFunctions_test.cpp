/*
 * Tests TDorvGuid, which writes clock units in a 34-symbol alphabet. The alphabet is the digits
 * and capitals without W and Y. The tests check the encoding of chosen unit counts and that fresh
 * identifiers are unique, 15 characters long and rise with time.
 */
#include "text/uDorvFunctions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace dorv;

namespace {

TEST(DorvGuid, EncodesTheClockUnitsInBase34WithoutTheLastQuotient) {
  EXPECT_EQ(TDorvGuid::EncodeUnits(34), "");
  EXPECT_EQ(TDorvGuid::EncodeUnits(35), "1");
  // 34*34+5 has low digit 5 and final quotient 34, and only the 5 is written.
  EXPECT_EQ(TDorvGuid::EncodeUnits(34 * 34 + 5), "5");  // the last quotient, 34, is not written
  EXPECT_EQ(TDorvGuid::EncodeUnits(35 * 34), "10");
  // 33 is the last alphabet symbol, Z.
  EXPECT_EQ(TDorvGuid::EncodeUnits(35 * 34 + 33), "1Z");
  EXPECT_EQ(TDorvGuid::EncodeUnits(0), "");
}

TEST(DorvGuid, NewTextsAreFifteenAlphabetCharactersAndDiffer) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVXZ";
  std::set<std::string> texts;
  std::string previous;
  for (int k = 0; k < 50; ++k) {
    const std::string text = TDorvGuid::New();
    EXPECT_EQ(text.size(), 15u) << text;
    EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("WY"), std::string::npos) << text;
    // The clock part (8 characters today) grows from one call to the next.
    if (!previous.empty()) {
      // Comparing the first 8 characters as strings works because the characters keep the
      // alphabet's order and the length stays fixed.
      EXPECT_GT(text.substr(0, 8), previous.substr(0, 8));
    }
    previous = text;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), 50u);
}

}  // namespace
