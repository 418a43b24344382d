#pragma once

#include <string>

namespace dorv {

// What a request handler needs of the broker connection: sending one message.
// The MQTT client implements it; tests can record the messages instead.
class IMqttPublisher {
 public:
  virtual ~IMqttPublisher() = default;

  // Sends pPayload (raw bytes) on pTopic. Returns the packet id. Raises an
  // error when the message cannot be sent (not connected, invalid topic).
  virtual int Publish(const std::string& ATopic, const std::string& APayload, int AQos,
                      bool ARetain) = 0;
};

}  // namespace dorv
