/*
 * Checks PayloadText, which shows raw payload bytes as one printable line. Each byte outside a
 * well-formed UTF-8 character, and each CR, LF or NUL, becomes '?'. A payload over 1024 bytes is
 * cut to its first 1024 and followed by "... (N bytes)" with the full size.
 */
#include <gtest/gtest.h>

#include "dispatch/uRequestUnit.h"

namespace dorv {
namespace {

// The name becomes the test's suffix, so it must be unique and usable as an identifier.
struct PayloadCase {
  const char* name;
  std::string bytes;
  std::string shown;
};

class PayloadTextTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTextTest, ShowsTheStartOfThePayloadAsOneLine) {
  EXPECT_EQ(PayloadText(GetParam().bytes), GetParam().shown);
}

// The limit: 1024 bytes pass whole. In CutCharacter, 1023 'a' plus the two-byte ç plus 'b' make
// 1026 bytes. The cut falls inside ç, so its first byte shows as '?', followed by "... (1026
// bytes)".
const std::string k1024(1024, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadTextTest,
    ::testing::Values(PayloadCase{"Plain", "app/r1|99|2024-09-05T09:00:00",
                                  "app/r1|99|2024-09-05T09:00:00"},
                      PayloadCase{"Utf8Kept",
                                  "Pe\xc3\xa7"
                                  "a",
                                  "Pe\xc3\xa7"
                                  "a"},
                      PayloadCase{"InvalidUtf8", "a\xff\xc3(b",
                                  "a?"
                                  "?(b"},
                      PayloadCase{"LineBreaksAndNul", std::string("a\r\nb\0c", 6), "a??b?c"},
                      PayloadCase{"ExactlyOneKiB", k1024, k1024},
                      PayloadCase{"OneByteMore", k1024 + "b", k1024 + "... (1025 bytes)"},
                      PayloadCase{"TenMegabytes", std::string(10 * 1024 * 1024, 'a'),
                                  k1024 + "... (10485760 bytes)"},
                      // A character cut by the limit is not shown in half.
                      PayloadCase{"CutCharacter",
                                  std::string(1023, 'a') + "\xc3\xa7"
                                                           "b",
                                  std::string(1023, 'a') + "?... (1026 bytes)"},
                      // Forms that look like UTF-8 but are not: overlong, a surrogate,
                      // beyond U+10FFFF, a lead byte no character starts with.
                      PayloadCase{"NotUtf8LookAlikes",
                                  "a\xc0\x80"
                                  "b\xed\xa0\x80"
                                  "c\xf4\x90\x80\x80"
                                  "d\xf5\x80\x80\x80"
                                  "e\xe0\x80\x80"
                                  "f\xf0\x80\x80\x80",
                                  "a??b???c????d????e???f????"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorv
