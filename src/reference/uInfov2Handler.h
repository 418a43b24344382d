#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/uRegex.h"
#include "dispatch/uMQTTReqHandler.h"

namespace dorv {

// Stores what a device reports about itself on "/IoT/<serial>/INFOv2":
// "description|information|time-zone bias" (bias in minutes, an integer).
// Every value is bound as a statement parameter.
class TInfoV2Handler : public TMQTTReqHandler {
 public:
  static const char* const kInfoSql;

  TInfoV2Handler(TDBConnection* pDBConn, std::vector<std::string> pMQTTTopic);
  bool handle(const std::string& pTopic, const std::string& pPayload) override;

 private:
  // Throws EConvertError, writing nothing, when the bias is not an integer.
  void GravarInfoSensor(const std::string& pSerial, const std::string& pDescricao,
                        const std::string& pInfo, const std::string& pBias);

  TRegexPattern RGXPTopic;
};

// The bias as a decimal integer of 32 bits (spaces around allowed), or nothing.
std::optional<int32_t> LerBias(const std::string& pText);

}  // namespace dorv
