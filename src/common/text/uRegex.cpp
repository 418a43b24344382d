/*
 * Wraps one PCRE2 pattern, compiled in UTF mode and JIT-compiled when possible, with its capture
 * count cached at construction. Each match call allocates its own match data and runs with
 * PCRE2_NOTEMPTY. It turns the offset vector into one string per group, maps no-match and invalid
 * UTF-8 to none, and raises EArgumentError for any other failure.
 */
#include "text/uRegex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/uErrors.h"

namespace dorv {

namespace {

// pcre2_get_error_message returns a negative result for an unknown code or a buffer that is too
// small; the bare number is reported instead.
std::string pcre2Message(int pCode) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(pCode, buffer, sizeof(buffer));
  if (length < 0) return "PCRE2 error " + std::to_string(pCode);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

struct TMatchDataFree {
  void operator()(pcre2_match_data* pData) const { pcre2_match_data_free(pData); }
};

// PCRE2 numbers its UTF-8 subject errors as one consecutive negative run, with ERR1 the highest
// and ERR21 the lowest, so this range test catches all of them.
bool isUtfError(int pCode) {
  return pCode <= PCRE2_ERROR_UTF8_ERR1 && pCode >= PCRE2_ERROR_UTF8_ERR21;
}

}  // namespace

void TRegexPattern::TCodeFree::operator()(pcre2_real_code_8* pCode) const {
  pcre2_code_free(pCode);
}

TRegexPattern::TRegexPattern(std::string_view pPattern) : fPattern(pPattern) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // Compiles from fPattern's own storage with an explicit length, so the caller's view need not
  // outlive the constructor or end in NUL.
  fCode.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(fPattern.data()), fPattern.size(),
                            PCRE2_UTF, &errorCode, &errorOffset, nullptr));
  if (!fCode) {
    throw EArgumentError("Invalid regular expression \"" + fPattern + "\": " +
                         pcre2Message(errorCode) + " at offset " + std::to_string(errorOffset));
  }
  // JIT is an optimisation only: without it the interpreter runs the same pattern.
  pcre2_jit_compile(fCode.get(), PCRE2_JIT_COMPLETE);
  uint32_t captures = 0;
  // Cached so that match knows how many offset pairs to read.
  pcre2_pattern_info(fCode.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
  fGroupCount = static_cast<int>(captures);
}

TRegexPattern::TRegexPattern(TRegexPattern&&) noexcept = default;
TRegexPattern& TRegexPattern::operator=(TRegexPattern&&) noexcept = default;
TRegexPattern::~TRegexPattern() = default;

std::optional<std::vector<std::string>> TRegexPattern::match(std::string_view pSubject) const {
  if (!fCode) throw EArgumentError("Regular expression used after being moved from");
  // Match data per call keeps a shared pattern usable from several threads at once.
  std::unique_ptr<pcre2_match_data, TMatchDataFree> data(
      pcre2_match_data_create_from_pattern(fCode.get(), nullptr));
  if (!data) throw EArgumentError("Out of memory matching \"" + fPattern + "\"");
  // An empty view may carry a null pointer, which this PCRE2 refuses even at length 0.
  const char* subject = pSubject.data() ? pSubject.data() : "";
  int rc = pcre2_match(fCode.get(), reinterpret_cast<PCRE2_SPTR>(subject), pSubject.size(), 0,
                       PCRE2_NOTEMPTY, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH || isUtfError(rc)) return std::nullopt;
  if (rc < 0) {
    throw EArgumentError("Regular expression \"" + fPattern + "\" failed: " + pcre2Message(rc));
  }
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
  std::vector<std::string> groups;
  groups.reserve(static_cast<size_t>(fGroupCount) + 1);
  // With pattern "(a)|(b)" and subject "b", rc is 3 and group 1 is unset, giving ["b", "", "b"].
  // On "a", rc is 2, so group 2 becomes empty through the i >= rc test.
  for (int i = 0; i <= fGroupCount; ++i) {
    PCRE2_SIZE begin = offsets[2 * i];
    PCRE2_SIZE end = offsets[2 * i + 1];
    // Groups beyond the match's count, or unset ones, carry PCRE2_UNSET.
    if (i >= rc || begin == PCRE2_UNSET) {
      groups.emplace_back();
    } else {
      groups.emplace_back(pSubject.substr(begin, end - begin));
    }
  }
  return groups;
}

}  // namespace dorv
