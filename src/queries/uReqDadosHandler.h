#pragma once

#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "text/uRegex.h"

namespace dorv {

class IMqttPublisher;
class TDbPool;

// Answers the app's data requests about one device, published on
// "/IoT/" + serial + "/" + GETRESUMO, GETCONSOLIDADO, GETPROGRAMA or GETALARME
// with a payload naming the reply topic. Replies are lines of "|"-separated
// fields, each ending in CR LF, published at QoS 0 without retain. The handler
// matches the topic and reads the payload; the statements and the reply are
// the request's task, on the unit's database pool.
class TReqDadosHandler : public TSplitTopicHandler {
 public:
  static constexpr const char* kLogSender = "TMekRequisicoes";
  static const char* const kProgramaSql;
  static const char* const kAlarmeSql;
  static const char* const kExisteSensorSql;
  static const char* const kConsolidadoHoraSql;
  static const char* const kConsolidadoDiaSql;

  // pDb and pPublisher are shared, not owned, and must outlive the requests the
  // handler starts (which may outlive the handler).
  TReqDadosHandler(TDbPool* pDb, IMqttPublisher* pPublisher, std::vector<std::string> pMQTTTopic);

  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

 private:
  TRegexPattern fRXTopic;
  TDbPool* fDb;
  IMqttPublisher* fPublisher;
};

}  // namespace dorv
