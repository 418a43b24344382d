/*
 * Wraps Publish so every reference publish is QoS 0 and retained.
 */
#include "reference/uMqttPublisher.h"

namespace dorv {

void PublicarRetido(TMqttPublisher& pMQTT, const std::string& pTopic, const std::string& pPayload) {
  pMQTT.Publish(pTopic, pPayload, 0, true);
}

}  // namespace dorv
