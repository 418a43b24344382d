#include "text/uNumberText.h"

#include <array>
#include <charconv>
#include <cmath>

namespace dorv {

std::string formatNumber(double pValue) {
  std::array<char, 64> buf{};
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), pValue, std::chars_format::general, 15);
  return std::string(buf.data(), res.ptr);
}

double roundTo2(double pValue) {
  // nearbyint follows the default rounding mode: to nearest, ties to even.
  return std::nearbyint(pValue * 100.0) / 100.0;
}

}  // namespace dorv
