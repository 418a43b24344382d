// Any bytes from outside go through the decoder before they reach SQL or a log line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "text/uUtf8.h"

namespace {

// An independent reading of well-formedness: decode each sequence to its code
// point and check the ranges, rather than the lead-byte table of the decoder.
bool IsUtf8(const std::string& pText) {
  size_t i = 0;
  while (i < pText.size()) {
    const auto c = static_cast<unsigned char>(pText[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > pText.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(pText[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string AsciiOf(const std::string& pText) {
  std::string out;
  for (char c : pText)
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
  const std::string bytes(reinterpret_cast<const char*>(pData), pSize);
  const std::string text = dorv::Utf8WithReplacement(bytes);
  // Always valid; valid input unchanged; decoding again changes nothing.
  if (!IsUtf8(text)) abort();
  if (IsUtf8(bytes) && text != bytes) abort();
  if (dorv::Utf8WithReplacement(text) != text) abort();
  // An ASCII byte never belongs to an invalid sequence: none is swallowed.
  if (AsciiOf(text) != AsciiOf(bytes)) abort();
  // At most one replacement (3 bytes) per input byte.
  if (text.size() > 3 * bytes.size()) abort();
  return 0;
}
