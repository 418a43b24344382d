#include "text/uDorvFunctions.h"

#include <mutex>

#include "base/uRandom.h"
#include "text/uDateTime.h"

namespace dorv {

std::string TDorvGuid::EncodeUnits(std::int64_t pUnits) {
  std::string text;
  while (pUnits > kBase) {
    const std::int64_t digit = pUnits % kBase;
    pUnits /= kBase;
    text.insert(text.begin(), kAlphabet[digit]);
  }
  return text;
}

std::string TDorvGuid::New() {
  // Two calls must never use the same clock value. Rather than pausing for the
  // clock to move on, a call that reads the unit of the previous call (or an
  // earlier one) takes the next unit; bursts thus run at most a few units ahead.
  static std::mutex lock;
  static std::int64_t lastUnits = 0;
  const double days = TDateTime::now().toDays();
  auto units = static_cast<std::int64_t>((days - 41000) * 1000000000.0);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (units <= lastUnits) units = lastUnits + 1;
    lastUnits = units;
  }
  std::string text = EncodeUnits(units);
  while (text.size() < kMinLength) text.push_back(kAlphabet[Random(kBase)]);
  return text;
}

}  // namespace dorv
