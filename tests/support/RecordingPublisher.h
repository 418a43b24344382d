#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "package/uMqttPublisher.h"

namespace dorv::test {

// Stands in for the broker connection of a handler: keeps every message it is
// asked to send, in order. Thread-safe.
class RecordingPublisher : public IMqttPublisher {
 public:
  struct Sent {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
  };

  int Publish(const std::string& ATopic, const std::string& APayload, int AQos,
              bool ARetain) override {
    std::lock_guard<std::mutex> guard(fLock);
    fSent.push_back({ATopic, APayload, AQos, ARetain});
    return static_cast<int>(fSent.size());
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fSent;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(fLock);
    fSent.clear();
  }

 private:
  mutable std::mutex fLock;
  std::vector<Sent> fSent;
};

}  // namespace dorv::test
