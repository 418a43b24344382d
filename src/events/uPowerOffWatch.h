#pragma once

#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "text/uRegex.h"

namespace dorv {

class TThQ9Receiver;

// The power-off reports of the platform's leader, heard by every process of a
// shared platform: a "-1" on "/IoT/<serial>/Q9" marks the device reported in
// the process's own heartbeat cache, so that a process that leads later does
// not report a silence its predecessor already reported. Any other payload is
// the device's own state and is left alone.
class TPowerOffWatch : public TSplitTopicHandler {
 public:
  // pReceiver is not owned and must outlive the handler.
  TPowerOffWatch(std::vector<std::string> pMQTTTopic, TThQ9Receiver* pReceiver);

  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

 private:
  TThQ9Receiver* fReceiver;
  TRegexPattern fRXTopic;
};

}  // namespace dorv
