// The web platform's answer to a pulse totals request comes over the network.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/uErrors.h"
#include "queries/uGetPulsesHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
  const std::string body(reinterpret_cast<const char*>(pData), pSize);
  try {
    if (const auto totals = dorv::ReadPulsesAnswer(body))
      for (const auto& [member, value] : *totals)
        (void)(member.size() + (value ? value->size() : 0));
  } catch (const dorv::EConvertError&) {
  }
  (void)dorv::PulsesMemberOfRequest(body);
  return 0;
}
