#pragma once

#include <cstddef>
#include <string>

namespace dorv {

// How much of a received text a log line shows.
inline constexpr size_t kLogShownBytes = 1024;

// Log text for a payload: the bytes as UTF-8, with anything that is not valid
// UTF-8 (or a line break or NUL, which would break the line) shown as '?'. Only
// the first kLogShownBytes are shown, followed by "... (<size> bytes)".
std::string PayloadText(const std::string& pBytes);

}  // namespace dorv
