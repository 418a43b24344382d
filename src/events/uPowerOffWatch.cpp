/*
 * Marks a serial as already reported in this process's heartbeat receiver when a "-1" arrives on
 * its Q9 topic.
 */
#include "events/uPowerOffWatch.h"

#include "events/ThQ9Receiver.h"

namespace dorv {

TPowerOffWatch::TPowerOffWatch(std::vector<std::string> pMQTTTopic, TThQ9Receiver* pReceiver)
    : TSplitTopicHandler(nullptr, std::move(pMQTTTopic)),
      fReceiver(pReceiver),
      fRXTopic(std::string(SerialTopicPrefix) + "Q9$") {}

bool TPowerOffWatch::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  if (!pTopic.isDeviceCommand("Q9")) return handleNext(pTopic, pPayload);
  const auto match = fRXTopic.match(pTopic.topic());
  if (!match) return handleNext(pTopic, pPayload);
  // Group 1 is the serial. Any other payload is still taken (true), so the chain stops here.
  if (pPayload == "-1") fReceiver->ReportedElsewhere((*match)[1]);
  return true;
}

}  // namespace dorv
