/*
 * Small text helpers: SerialOfTopic builds on SplitFields, and StrToInt64 wraps std::from_chars,
 * which rejects a leading "+", so that one is accepted.
 */
#include "text/uTextUtils.h"

#include <charconv>

#include "base/uErrors.h"

namespace dorv {

std::vector<std::string> SplitFields(std::string_view pText, char pSeparator) {
  std::vector<std::string> fields;
  // Only an empty text gives no pieces; "|" gives two empty ones.
  if (pText.empty()) return fields;
  size_t start = 0;
  while (true) {
    const size_t bar = pText.find(pSeparator, start);
    if (bar == std::string_view::npos) {
      fields.emplace_back(pText.substr(start));
      return fields;
    }
    fields.emplace_back(pText.substr(start, bar - start));
    // A trailing separator leaves start at the end, so the next find fails and an empty last piece
    // is added.
    start = bar + 1;
  }
}

std::string TrimControls(std::string_view pText) {
  size_t first = 0;
  size_t last = pText.size();
  while (first < last && static_cast<unsigned char>(pText[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(pText[last - 1]) <= 32) --last;
  return std::string(pText.substr(first, last - first));
}

std::string SerialOfTopic(std::string_view pTopic) {
  const std::vector<std::string> pieces = SplitFields(pTopic, '/');
  // "/IoT/A1/x" splits into "", "IoT", "A1" and "x", so index 2 is "A1".
  return pieces.size() > 2 ? pieces[2] : std::string();
}

int64_t StrToInt64(const std::string& pText) {
  const char* begin = pText.data();
  const char* end = begin + pText.size();
  // from_chars takes no "+", so it is skipped here; a "-" right after it empties the range, so the
  // check below throws.
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin != end && *begin == '-') begin = end;  // "+-1" is no number
  }
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (begin == end || ec != std::errc() || ptr != end)
    throw EConvertError("'" + pText + "' is not a valid integer value");
  return value;
}

std::string AsciiLower(std::string_view pText) {
  std::string out(pText);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string AsciiUpper(std::string_view pText) {
  std::string out(pText);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace dorv
