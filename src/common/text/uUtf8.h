#pragma once

#include <string>
#include <string_view>

namespace dorv {

// The Unicode replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Bytes from outside decoded as UTF-8 the way the platform decodes them: every
// invalid sequence becomes one U+FFFD and decoding goes on, so that a report
// from an 8-bit firmware keeps its readable parts instead of being refused by
// the database. An invalid sequence is a maximal subpart (Unicode, chapter 3;
// WHATWG Encoding): the longest start of a well-formed sequence, or else one
// byte. Overlong forms, surrogates and code points above U+10FFFF are invalid.
// Valid UTF-8 comes back byte for byte, NUL included.
std::string Utf8WithReplacement(std::string_view pBytes);

}  // namespace dorv
