// The JSON document model's parser: no crash, no hang, nesting bounded. A text
// that parses must write back as text that parses to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/uErrors.h"
#include "json/Torniq.JSon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
  const std::string_view text(reinterpret_cast<const char*>(pData), pSize);
  dorv::TJson doc;
  try {
    doc.Parse(text);
  } catch (const dorv::EDorvError&) {
    return 0;
  }
  const std::string once = doc.Stringify();
  dorv::TJson again;
  try {
    again.Parse(once);
  } catch (const dorv::EDorvError&) {
    // Numbers written as INF or NAN cannot be read back; nothing else may fail.
    if (once.find("INF") == std::string::npos && once.find("NAN") == std::string::npos) abort();
    return 0;
  }
  if (again.Stringify() != once) abort();
  return 0;
}
