#include "queries/uLastValuesHandler.h"

#include "package/uDBConn.h"
#include "package/uMqttPublisher.h"

namespace dorv {

TLastValuesHandler::TLastValuesHandler(TDBConnection* pDBConn, IMqttPublisher* pPublisher,
                                       std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(pDBConn, std::move(pMQTTTopic)), fPublisher(pPublisher) {}

void TLastValuesHandler::init() {
  topicRegexp = std::make_unique<TRegexPattern>("^/IoT/(.+)/LAST_VALUES/GET$");
}

bool TLastValuesHandler::handleSplit(const TTopicParts& pTopic, const std::string& /*pPayload*/) {
  if (!pTopic.endsWith("/LAST_VALUES/GET")) return false;
  const auto match = topicRegexp->match(pTopic.topic());
  if (!match) return false;
  const std::string& serial = (*match)[1];

  TQuery query(*fDBConn);
  query.setSql(kQuery);
  query.setParam("sensor_id", serial);
  query.open();
  std::string reply = query.isEmpty() ? "" : query.field(0).asString();
  if (reply.empty()) reply = "[]";

  fPublisher->Publish("/IoT/" + serial + "/LAST_VALUES", reply, 0, false);
  return true;
}

}  // namespace dorv
