// Dates in requests arrive as text from any MQTT client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/uErrors.h"
#include "text/uDateTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
  const std::string_view text(reinterpret_cast<const char*>(pData), pSize);
  if (const auto parsed = dorv::TDateTime::parseIso8601(text)) {
    (void)parsed->value.toIso8601();
    (void)parsed->value.format("dd/mm/yyyy hh:nn:ss");
    (void)parsed->value.toIsoTextZ();
    (void)parsed->value.toRegionalText();
  }
  try {
    (void)dorv::TDateTime::fromSqlText(text);
  } catch (const dorv::EConvertError&) {
  }
  return 0;
}
