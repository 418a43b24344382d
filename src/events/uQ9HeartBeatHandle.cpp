/*
 * Reads heartbeat payloads and feeds them to the heartbeat receiver. The handler checks the split
 * command, matches the serial pattern, decodes the payload as UTF-8 with replacement, and updates
 * the receiver's cache for that serial.
 */
#include "events/uQ9HeartBeatHandle.h"

#include "events/ThQ9Receiver.h"
#include "text/uTextUtils.h"
#include "text/uUtf8.h"

namespace dorv {

std::optional<THeartbeat> LerHeartbeat(const std::string& pPayload) {
  const std::vector<std::string> fields = SplitFields(pPayload);
  // No fields give no heartbeat; fields past the second are never read.
  if (fields.empty()) return std::nullopt;
  // A payload without the time field reads as an empty time.
  const int64_t remoteTS = StrToInt64(fields.size() > 1 ? fields[1] : std::string());
  return THeartbeat{fields[0], remoteTS};
}

TQ9HeartBeatHandle::TQ9HeartBeatHandle(TDBConnection* pDbConn, std::vector<std::string> mqttTopics,
                                       TThQ9Receiver* pThQ9Receiver)
    : TSplitTopicHandler(pDbConn, std::move(mqttTopics)),
      thQ9Receiver(pThQ9Receiver),
      RGXPTopic(std::string(SerialTopicPrefix) + "Q9DATAHORA$") {}

bool TQ9HeartBeatHandle::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  if (!pTopic.isDeviceCommand("Q9DATAHORA")) return handleNext(pTopic, pPayload);
  const auto match = RGXPTopic.match(pTopic.topic());
  if (!match) return handleNext(pTopic, pPayload);
  const std::optional<THeartbeat> heartbeat = LerHeartbeat(Utf8WithReplacement(pPayload));
  // False rather than handleNext: a Q9DATAHORA publish without a heartbeat is not offered to later
  // handlers.
  if (!heartbeat) return false;
  // The pattern's group is the topic's third piece: the serial.
  thQ9Receiver->update((*match)[1], heartbeat->value, heartbeat->remoteTS);
  return true;
}

}  // namespace dorv
