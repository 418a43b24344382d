#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/uRegex.h"
#include "handler/uMQTTReqHandler.h"

namespace dorv {

// Stores what a device reports about itself on "/IoT/<serial>/INFOv2":
// "description|information|time-zone bias" (bias in minutes, an integer).
// Every value is bound as a statement parameter.
class TInfoV2Handler : public TSplitTopicHandler {
 public:
  static const char* const kInfoSql;

  TInfoV2Handler(TDBConnection* pDBConn, std::vector<std::string> pMQTTTopic);
  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

 private:
  void GravarInfoSensor(const std::string& pSerial, const std::string& pDescricao,
                        const std::string& pInfo, int32_t pBias);

  TRegexPattern RGXPTopic;
};

// The bias as a decimal integer of 32 bits (spaces around allowed), or nothing.
std::optional<int32_t> LerBias(const std::string& pText);

// An information report as it is stored.
struct TInfoV2Report {
  std::string descricao, info;
  int32_t bias = 0;
};

// Reads the payload of pSerial's information report: nothing to store for an
// empty payload or one of fewer than three "|"-separated pieces (pieces after
// the third are ignored). Raises EConvertError, naming the bias and the
// serial, when the bias is not an integer.
std::optional<TInfoV2Report> LerInfoV2(const std::string& pSerial, const std::string& pPayload);

}  // namespace dorv
