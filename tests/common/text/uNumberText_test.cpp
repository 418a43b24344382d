/*
 * Checks that formatNumber prints a double in its shortest decimal form, with no trailing zeros or
 * decimal point, including percentages that roundTo2 has rounded to two places with ties going to
 * the even digit.
 */
#include "text/uNumberText.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

TEST(NumberText, NumbersInShortestFormRoundedHalfToEven) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {roundTo2(1800 * 100.0 / 3600), "50"},
      {roundTo2(1200 * 100.0 / 3600), "33.33"},
      {roundTo2(600 * 100.0 / 3600), "16.67"},
      {roundTo2(1 * 100.0 / 800), "0.12"},  // 0.125: tie goes to the even digit
      {roundTo2(3 * 100.0 / 800), "0.38"},  // 0.375
      {roundTo2(2.0 / 3.0), "0.67"},
      {1800, "1800"},
      {1234.5, "1234.5"},
      {3000000, "3000000"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace dorv
