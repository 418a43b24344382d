#include "queries/uLastValuesHandler.h"

#include "package/uDBConn.h"
#include "package/uMqttPublisher.h"

namespace dorv {

TLastValuesHandler::TLastValuesHandler(TDBConnection* pDBConn, IMqttPublisher* pPublisher,
                                       std::vector<std::string> pMQTTTopic)
    : TMQTTReqHandler(pDBConn, std::move(pMQTTTopic)), fPublisher(pPublisher) {}

void TLastValuesHandler::init() {
  topicRegexp = std::make_unique<TRegexPattern>("^/IoT/(.+)/LAST_VALUES/GET$");
}

bool TLastValuesHandler::handle(const std::string& pTopic, const std::string& /*pPayload*/) {
  const auto match = topicRegexp->match(pTopic);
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
