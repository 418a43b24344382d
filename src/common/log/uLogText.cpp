#include "log/uLogText.h"

#include <algorithm>

namespace dorv {

std::string PayloadText(const std::string& pBytes) {
  // Any publisher can send up to 256 MB: the log shows the start and the size.
  const size_t shown = std::min(pBytes.size(), kLogShownBytes);
  std::string out;
  out.reserve(shown + 32);
  size_t i = 0;
  while (i < shown) {
    const auto c = static_cast<unsigned char>(pBytes[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    bool valid = len > 0 && i + len <= shown;
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(pBytes[i + k]) >> 6) == 0x2;
    if (valid && len > 1) {
      // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
      const auto second = static_cast<unsigned char>(pBytes[i + 1]);
      valid = !(c < 0xC2 || (c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
                (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F) || c > 0xF4);
    }
    if (!valid) {
      out += '?';
      ++i;
    } else if (len == 1 && (c == '\r' || c == '\n' || c == 0)) {
      out += '?';
      ++i;
    } else {
      out.append(pBytes, i, len);
      i += len;
    }
  }
  if (shown < pBytes.size()) out += "... (" + std::to_string(pBytes.size()) + " bytes)";
  return out;
}

}  // namespace dorv
