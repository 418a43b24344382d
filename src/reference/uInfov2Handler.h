#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "loop/uTask.h"
#include "package/uMqttPublisher.h"
#include "text/uRegex.h"

namespace dorv {

class TDbPool;

// Stores what a device reports about itself on "/IoT/<serial>/INFOv2":
// "description|information|time-zone bias" (bias in minutes, an integer).
// Every value is bound as a statement parameter.
//
// The payload is read while the publish is handled (a bias that is not an
// integer raises there); the report is stored by an ordered request task, so
// that reports are applied in the order a device sent them. Publishes nothing;
// pPublisher only carries the request.
class TInfoV2Handler : public TSplitTopicHandler {
 public:
  static const char* const kInfoSql;

  // pDb, pOrdered and pPublisher are the unit's, not owned, and outlive the handler.
  TInfoV2Handler(TDbPool* pDb, TTaskSequence* pOrdered, IMqttPublisher* pPublisher,
                 std::vector<std::string> pMQTTTopic);
  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

 private:
  TDbPool* fDb;
  TTaskSequence* fOrdered;
  IMqttPublisher* fPublisher;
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
