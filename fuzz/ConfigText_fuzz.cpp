// conf.json is edited by hand on the servers: any text must load without a crash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "settings/uFormData.h"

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
  (void)mqtt.toJson();
  (void)db.toJson();
  // What the module reads at a start, and what the panel writes back.
  if (const std::optional<dorv::TConfJson> root = dorv::TJsonFuncs::loadFromJson(text)) {
    dorv::TSettings settings;
    from_json(*root, settings);
    (void)settings.api.ApiBaseUrl();
    try {
      (void)dorv::TJsonFuncs::toJson(settings);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
