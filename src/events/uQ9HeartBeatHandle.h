#pragma once

#include <string>
#include <vector>

#include "common/uRegex.h"
#include "dispatch/uMQTTReqHandler.h"

namespace dorv {

class TThQ9Receiver;

// Feeds the heartbeats devices publish on "/IoT/<serial>/Q9DATAHORA" (payload
// "<state code>|<device seconds since 1970>", further fields ignored) into the
// heartbeat receiver's cache.
class TQ9HeartBeatHandle : public TMQTTReqHandler {
 public:
  // thQ9Receiver is not owned and must outlive the handler.
  TQ9HeartBeatHandle(TDBConnection* pDbConn, std::vector<std::string> mqttTopics,
                     TThQ9Receiver* thQ9Receiver);

  // An empty payload is dropped (false, the chain is not asked further). A
  // device time that is missing or not a whole number raises EConvertError and
  // records nothing.
  bool handle(const std::string& pTopic, const std::string& pPayload) override;

 private:
  TThQ9Receiver* thQ9Receiver;
  TRegexPattern RGXPTopic;
};

}  // namespace dorv
