/*
 * Builds TDorvGuid texts: days since day 41000 times 1e9 (one unit is 86400 s / 1e9 = 86.4
 * microseconds), encoded by EncodeUnits and padded with characters picked by Random(kBase) to 15.
 */
#include "common/uDorvFunctions.h"

#include <chrono>
#include <thread>

#include "common/uDateTime.h"
#include "common/uRandom.h"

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
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double days = TDateTime::now().toDays();
  std::string text = EncodeUnits(static_cast<std::int64_t>((days - 41000) * 1000000000.0));
  while (text.size() < kMinLength) text.push_back(kAlphabet[Random(kBase)]);
  return text;
}

}  // namespace dorv
