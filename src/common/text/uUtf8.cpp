#include "text/uUtf8.h"

namespace dorv {

namespace {

// The length of the well-formed sequence that lead byte pLead starts (0 for a
// byte that starts none) and the range its second byte must be in; later bytes
// are 0x80..0xBF.
struct TLead {
  size_t length;
  unsigned char low;
  unsigned char high;
};

TLead LeadOf(unsigned char pLead) {
  if (pLead < 0x80) return {1, 0, 0};
  if (pLead < 0xC2) return {0, 0, 0};  // a continuation byte, or an overlong 2-byte lead
  if (pLead < 0xE0) return {2, 0x80, 0xBF};
  if (pLead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (pLead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (pLead < 0xF0) return {3, 0x80, 0xBF};
  if (pLead == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (pLead < 0xF4) return {4, 0x80, 0xBF};
  if (pLead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// How many bytes from pAt form a well-formed sequence (its length), or else
// the length of the maximal subpart there (at least 1), with pValid saying which.
size_t SequenceAt(std::string_view pBytes, size_t pAt, bool& pValid) {
  const TLead lead = LeadOf(static_cast<unsigned char>(pBytes[pAt]));
  pValid = lead.length > 0;
  if (lead.length <= 1) return 1;
  size_t taken = 1;
  while (taken < lead.length && pAt + taken < pBytes.size()) {
    const auto c = static_cast<unsigned char>(pBytes[pAt + taken]);
    const bool fits = taken == 1 ? c >= lead.low && c <= lead.high : c >= 0x80 && c <= 0xBF;
    if (!fits) break;
    ++taken;
  }
  pValid = taken == lead.length;
  return taken;
}

}  // namespace

std::string Utf8WithReplacement(std::string_view pBytes) {
  std::string out;
  out.reserve(pBytes.size());
  size_t copied = 0;  // pBytes[copied, at) is valid and not yet in out
  size_t at = 0;
  while (at < pBytes.size()) {
    bool valid = false;
    const size_t length = SequenceAt(pBytes, at, valid);
    if (!valid) {
      out.append(pBytes, copied, at - copied);
      out.append(kReplacementCharacter);
      copied = at + length;
    }
    at += length;
  }
  out.append(pBytes, copied, pBytes.size() - copied);
  return out;
}

}  // namespace dorv
