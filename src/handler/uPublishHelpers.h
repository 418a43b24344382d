#pragma once

#include <string>

#include "package/uMqttPublisher.h"

namespace dorv {

// Publishes pPayload (UTF-8 text, sent as it is) on pTopic at QoS 0, retained: how every piece
// of reference data reaches the broker.
void PublicarRetido(IMqttPublisher& pMQTT, const std::string& pTopic, const std::string& pPayload);

}  // namespace dorv
