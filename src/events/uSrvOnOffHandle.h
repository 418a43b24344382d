#pragma once

#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "package/uMqttPublisher.h"
#include "text/uRegex.h"

namespace dorv {

// Remembers the last announcement of the two companion services (summary
// consolidation and raw data: "1" running, anything else not) and publishes
// their combined state, retained, on "/IoT/SRV": "1" when both run, else "0".
// Both count as stopped until they announce themselves.
class TSrvOnOffHandler : public TSplitTopicHandler {
 public:
  TSrvOnOffHandler(TDBConnection* dbConn, std::vector<std::string> topicsArray,
                   IMqttPublisher& mqttClient);

  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

  static constexpr const char* kStateTopic = "/IoT/SRV";

 private:
  IMqttPublisher& mqttClient;
  TRegexPattern RGXPTopic;
  bool srvResumoConsolidadoIniciado = false;
  bool srvDadosBrutosIniciado = false;
  bool srvGlobalIniciado = false;
};

}  // namespace dorv
