// Heartbeat, token and error report payloads come from any MQTT client.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/uErrors.h"
#include "events/uAppTokenHandler.h"
#include "events/uEventTexts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
  const std::string text(reinterpret_cast<const char*>(pData), pSize);
  const auto fields = dorv::SplitFields(text);
  for (const auto& field : fields) {
    try {
      (void)dorv::StrToInt64(field);
    } catch (const dorv::EConvertError&) {
    }
  }
  (void)dorv::ReadAppTokenRequest(text);
  (void)dorv::SerialOfTopic(text);
  (void)dorv::TrimControls(text);
  return 0;
}
