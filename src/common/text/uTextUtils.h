#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers for payloads, topics and names, shared by every layer and
// kept apart so that unit tests reach them without a broker or a database.
namespace dorv {

// The pieces of pText between the separators: every separator counts, so
// "a||b|" gives "a", "", "b", "". An empty text has no pieces.
std::vector<std::string> SplitFields(std::string_view pText, char pSeparator = '|');

// pText without the characters of code 32 or below at both ends.
std::string TrimControls(std::string_view pText);

// The third "/"-separated piece of a topic: the serial of "/IoT/<serial>/...".
// Empty when the topic has fewer pieces.
std::string SerialOfTopic(std::string_view pTopic);

// A whole decimal number (optional sign) within 64 bits; anything else raises
// EConvertError "'<text>' is not a valid integer value".
int64_t StrToInt64(const std::string& pText);

// pText with the letters A to Z made lower case (AsciiLower) or a to z made
// upper case (AsciiUpper); every other byte, UTF-8 included, stays as it is.
std::string AsciiLower(std::string_view pText);
std::string AsciiUpper(std::string_view pText);

}  // namespace dorv
