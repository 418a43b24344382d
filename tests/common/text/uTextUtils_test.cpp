/*
 * Tests small string helpers by input and exact output: splitting on a separator, taking the
 * serial from a topic, trimming control bytes, strict integer parsing, and case changes that touch
 * ASCII letters only.
 */
#include "text/uTextUtils.h"

#include <gtest/gtest.h>

#include "base/uErrors.h"

namespace dorv {
namespace {

using Fields = std::vector<std::string>;

TEST(TextUtils, SplitFieldsCountsEveryBar) {
  // Every separator adds a field, so a lone bar gives two empty fields, while empty text gives no
  // fields at all.
  EXPECT_EQ(SplitFields(""), Fields{});
  EXPECT_EQ(SplitFields("1"), Fields{"1"});
  EXPECT_EQ(SplitFields("1|"), (Fields{"1", ""}));
  EXPECT_EQ(SplitFields("|"), (Fields{"", ""}));
  EXPECT_EQ(SplitFields("x||0"), (Fields{"x", "", "0"}));
  EXPECT_EQ(SplitFields("/IoT/AB12/ERRO", '/'), (Fields{"", "IoT", "AB12", "ERRO"}));
}

TEST(TextUtils, SerialIsTheThirdPieceOfTheTopic) {
  // A topic starts with its separator, so the first piece is empty and the serial is the piece at
  // index 2.
  EXPECT_EQ(SerialOfTopic("/IoT/ABCD1234/ERRO"), "ABCD1234");
  EXPECT_EQ(SerialOfTopic("/IoT/AB12/MODELO"), "AB12");
  EXPECT_EQ(SerialOfTopic("/IoT/123/MODELO"), "123");
  // Too few pieces give an empty serial, not an error.
  EXPECT_EQ(SerialOfTopic("/IoT"), "");
}

TEST(TextUtils, TrimControlsRemovesCodesUpTo32AtBothEnds) {
  EXPECT_EQ(TrimControls(" \t\r\n a b \x01"), "a b");
  EXPECT_EQ(TrimControls("   "), "");
}

TEST(TextUtils, StrToInt64TakesWholeNumbersOnly) {
  EXPECT_EQ(StrToInt64("100"), 100);
  EXPECT_EQ(StrToInt64("-1"), -1);
  EXPECT_EQ(StrToInt64("+7"), 7);
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  // Spaces, a fraction, a doubled or lone sign and one past INT64_MAX all throw EConvertError;
  // overflow is refused like any other bad text.
  for (const char* bad : {"", " 1", "1 ", "1.5", "abc", "+-1", "9223372036854775808", "+"}) {
    EXPECT_THROW(StrToInt64(bad), EConvertError) << bad;
  }
  try {
    StrToInt64("");
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'' is not a valid integer value");
  }
}

TEST(TextUtils, CaseChangesTouchOnlyAsciiLetters) {
  const struct {
    const char *text, *lower, *upper;
  } cases[] = {
      {"", "", ""},
      {"DateStyle", "datestyle", "DATESTYLE"},
      {"lastHour_24", "lasthour_24", "LASTHOUR_24"},
      // "@[`{" border the letters; the bytes of "ÇÃo" and of an invalid sequence stay as they are.
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
      {"ÃÃoÿ", "ÃÃoÿ", "ÃÃOÿ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiLower(c.text), c.lower) << c.text;
    EXPECT_EQ(AsciiUpper(c.text), c.upper) << c.text;
  }
}

}  // namespace
}  // namespace dorv
