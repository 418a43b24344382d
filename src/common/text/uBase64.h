#pragma once

#include <string>
#include <string_view>

namespace dorv {

// Base64 with the standard alphabet and "=" padding, in lines of 76 characters
// joined by CR LF (no line break after the last line). Empty input gives "".
std::string EncodeBase64Lines(std::string_view pBytes);

// The bytes of a Base64 text; CR, LF and other characters outside the alphabet
// are skipped, and decoding stops at the first "=".
std::string DecodeBase64(std::string_view pText);

}  // namespace dorv
