#pragma once

#include <cstdint>
#include <string>

namespace dorv {

class TDorvGuid {
 public:
  TDorvGuid() = delete;

  // Digits and upper-case letters without "W" and "Y".
  static constexpr const char* kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVXZ";
  static constexpr int kBase = 34;
  static constexpr std::size_t kMinLength = 15;

  // A short, practically unique text of at least 15 characters of the
  // alphabet: the clock in units of 86.4 microseconds since day 41000 of the
  // day count, in base 34, followed by random characters. Two calls never use
  // the same clock value: a call that reads the previous call's unit (or an
  // earlier one) takes the unit after it.
  static std::string New();

  // The base-34 digits of pUnits, most significant first, without the last
  // quotient (the loop stops once the value is 34 or less).
  static std::string EncodeUnits(std::int64_t pUnits);
};

}  // namespace dorv
