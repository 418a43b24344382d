// Request topics and payloads of the data requests come from any MQTT client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/uErrors.h"
#include "queries/uReqDadosTexto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
  const std::string_view text(reinterpret_cast<const char*>(pData), pSize);
  (void)dorv::lerTopico(text);
  try {
    const auto p = dorv::readReqDadosPayload(text);
    if (p.recognised) (void)p.dtInicial.toIsoTextZ();
  } catch (const dorv::EConvertError&) {
  }
  return 0;
}
