#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;  // pcre2_code_8, kept out of this header

namespace dorv {

// A regular expression compiled once with PCRE2 (8-bit, UTF mode, case-sensitive)
// and matched any number of times, from any thread. A match must not be empty:
// every match is run with PCRE2_NOTEMPTY. Anchoring is whatever the pattern says
// ("^...$"); nothing is added.
class TRegexPattern {
 public:
  // Throws EArgumentError, carrying PCRE2's message and the offset of the fault,
  // when the pattern does not compile.
  explicit TRegexPattern(std::string_view pPattern);
  TRegexPattern(TRegexPattern&&) noexcept;
  TRegexPattern& operator=(TRegexPattern&&) noexcept;
  TRegexPattern(const TRegexPattern&) = delete;
  TRegexPattern& operator=(const TRegexPattern&) = delete;
  ~TRegexPattern();

  // The groups of the first match: [0] is the whole match, [1] the first group and
  // so on (a group that took no part in the match is empty). std::nullopt when the
  // subject does not match, or is not valid UTF-8.
  std::optional<std::vector<std::string>> match(std::string_view pSubject) const;

  bool matches(std::string_view pSubject) const { return match(pSubject).has_value(); }

  const std::string& pattern() const { return fPattern; }

  // Number of capturing groups in the pattern.
  int groupCount() const { return fGroupCount; }

 private:
  struct TCodeFree {
    void operator()(pcre2_real_code_8* pCode) const;
  };
  std::string fPattern;
  std::unique_ptr<pcre2_real_code_8, TCodeFree> fCode;
  int fGroupCount = 0;
};

}  // namespace dorv
