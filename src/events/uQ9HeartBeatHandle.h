#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "text/uRegex.h"

namespace dorv {

class TThQ9Receiver;

// A heartbeat payload as the receiver takes it: the state code (first field)
// and the device time (second field).
struct THeartbeat {
  std::string value;
  int64_t remoteTS = 0;
};

// Nothing for an empty payload. A device time that is missing or not a whole
// number of 64 bits raises EConvertError.
std::optional<THeartbeat> LerHeartbeat(const std::string& pPayload);

// Feeds the heartbeats devices publish on "/IoT/<serial>/Q9DATAHORA" (payload
// "<state code>|<device seconds since 1970>", further fields ignored) into the
// heartbeat receiver's cache.
class TQ9HeartBeatHandle : public TSplitTopicHandler {
 public:
  // thQ9Receiver is not owned and must outlive the handler.
  TQ9HeartBeatHandle(TDBConnection* pDbConn, std::vector<std::string> mqttTopics,
                     TThQ9Receiver* thQ9Receiver);

  // An empty payload is dropped (false, the chain is not asked further). A
  // device time that is missing or not a whole number raises EConvertError and
  // records nothing.
  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

 private:
  TThQ9Receiver* thQ9Receiver;
  TRegexPattern RGXPTopic;
};

}  // namespace dorv
