/*
 * Wraps one retained publish at QoS 0 for any IMqttPublisher.
 */
#include "handler/uPublishHelpers.h"

namespace dorv {

void PublicarRetido(IMqttPublisher& pMQTT, const std::string& pTopic, const std::string& pPayload) {
  pMQTT.Publish(pTopic, pPayload, 0, true);
}

}  // namespace dorv
