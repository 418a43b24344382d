#include "text/uUtf8.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

struct TUtf8Case {
  const char* name;
  std::string bytes;
  std::string text;
};

void PrintTo(const TUtf8Case& pCase, std::ostream* pOut) { *pOut << pCase.name; }

class Utf8WithReplacementTest : public ::testing::TestWithParam<TUtf8Case> {};

TEST_P(Utf8WithReplacementTest, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  EXPECT_EQ(Utf8WithReplacement(GetParam().bytes), GetParam().text);
}

// U+FFFD, written out so that each expected text shows where the replacements are.
const std::string R = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8WithReplacementTest,
    ::testing::Values(
        // Valid text comes back byte for byte.
        TUtf8Case{"Empty", "", ""}, TUtf8Case{"Ascii", "falha no script", "falha no script"},
        TUtf8Case{"Nul", std::string("a\0b", 3), std::string("a\0b", 3)},
        TUtf8Case{"TwoThreeAndFourBytes", "fun\xC3\xA7\xC3\xA3o \xE2\x82\xAC \xF0\x9D\x84\x9E",
                  "fun\xC3\xA7\xC3\xA3o \xE2\x82\xAC \xF0\x9D\x84\x9E"},
        TUtf8Case{"Limits",
                  "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                  "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                  "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                  "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        // Latin-1: every accented letter is one byte that starts no valid sequence.
        TUtf8Case{"Latin1", "falha na fun\xE7\xE3o", "falha na fun" + R + R + "o"},
        TUtf8Case{"Latin1AtBothEnds", "\xC9rro \xE0", R + "rro " + R},
        // Continuation bytes alone: one replacement each.
        TUtf8Case{"LoneContinuations",
                  "a\x80\xBF"
                  "b",
                  "a" + R + R + "b"},
        // A sequence cut short is one replacement, and what follows is read again.
        TUtf8Case{"TruncatedTwo", "a\xC3", "a" + R},
        TUtf8Case{"TruncatedThree",
                  "\xE2\x82"
                  "A",
                  R + "A"},
        TUtf8Case{"TruncatedFour",
                  "\xF0\x9D\x84"
                  "A",
                  R + "A"},
        TUtf8Case{"TruncatedBeforeALead", "\xE2\x82\xC3\xA7", R + "\xC3\xA7"},
        // Overlong forms: the lead byte (C0, C1) or the second byte is refused.
        TUtf8Case{"OverlongTwo", "\xC0\xAF\xC1\xBF", R + R + R + R},
        TUtf8Case{"OverlongThree", "\xE0\x80\xAF", R + R + R},
        TUtf8Case{"OverlongFour", "\xF0\x80\x80\xAF", R + R + R + R},
        // Surrogates (U+D800..U+DFFF) are no characters.
        TUtf8Case{"Surrogates", "\xED\xA0\x80\xED\xBF\xBF", R + R + R + R + R + R},
        // Above U+10FFFF.
        TUtf8Case{"AboveMax", "\xF4\x90\x80\x80", R + R + R + R},
        TUtf8Case{"NoLead", "\xF5\x80\xFE\xFF", R + R + R + R},
        // The example of the Unicode Standard (table 3-8).
        TUtf8Case{"UnicodeTable38", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                  "a" + R + R + R + "b" + R + "c" + R + R + "d"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorv
