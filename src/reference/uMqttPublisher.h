#pragma once

// The one call through which reference data reaches the broker. Everything in
// this subsystem publishes through TMqttPublisher, whose only member used is
// Publish(topic, payload, qos, retain), so the type behind it can change here
// alone.

#include <string>

#include "package/uMqttPublisher.h"

namespace dorv {

using TMqttPublisher = IMqttPublisher;

// Publishes pPayload (UTF-8 text, sent as it is) on pTopic at QoS 0, retained.
void PublicarRetido(TMqttPublisher& pMQTT, const std::string& pTopic, const std::string& pPayload);

}  // namespace dorv
