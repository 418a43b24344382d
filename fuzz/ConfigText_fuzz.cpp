// conf.json is edited by hand on the servers: any text must load without a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/uFormData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
  const std::string text(reinterpret_cast<const char*>(pData), pSize);
  dorv::TMQTTCfgFormData mqtt;
  dorv::TDBCfgFormData db;
  try {
    mqtt.loadFromJson(text);
  } catch (const std::exception&) {
  }
  try {
    db.loadFromJson(text);
  } catch (const std::exception&) {
  }
  (void)dorv::ApiBaseUrlFromConfig(text);
  (void)mqtt.toJson();
  (void)db.toJson();
  return 0;
}
