#pragma once

#include <functional>
#include <string>

#include "loop/uTask.h"
#include "package/uMqttPublisher.h"

namespace dorv {

// The publisher a request answers through: it forwards to the unit's client and
// remembers whether the request published anything (its outcome in the metrics).
class TReplyPublisher : public IMqttPublisher {
 public:
  explicit TReplyPublisher(IMqttPublisher& pInner) : fInner(pInner) {}
  int Publish(const std::string& ATopic, const std::string& APayload, int AQos,
              bool ARetain) override;
  bool Published() const { return fPublished; }

 private:
  IMqttPublisher& fInner;
  bool fPublished = false;
};

// Makes the task of one request, given the publisher it answers through.
using TRequestTaskMaker = std::function<TTask<void>(IMqttPublisher& pReply)>;

// Runs one request that waits on the database (or on any other completion of
// its loop) without holding the loop. The request is counted when it ends:
// answered when it published, no reply otherwise. An error that ends it is
// logged as one raised while a request is handled ("[MqttClientPublishReceived]"
// with pTopic and pPayload), unless it is EDbQueueFull or ETaskDropped (a queue
// was full), which the pool or the sequence reports by itself, one line a second. With pSequence,
// the request starts only when the requests given to that sequence before it have ended (their
// order matters).
//
// Called by a handler on its loop, while the unit handles the publish. The task
// holds copies of what it needs and the unit's publisher and pool, never the
// handler: the chain may be gone by the time it ends.
void RunRequest(TRequestTaskMaker pMake, IMqttPublisher& pPublisher, std::string pTopic,
                std::string pPayload, TTaskSequence* pSequence = nullptr);

}  // namespace dorv
