#include "handler/uRequestTask.h"

#include <memory>
#include <utility>

#include "handler/uMQTTReqHandler.h"
#include "metrics/uMetrics.h"
#include "package/uDbPool.h"

namespace dorv {

int TReplyPublisher::Publish(const std::string& ATopic, const std::string& APayload, int AQos,
                             bool ARetain) {
  const int id = fInner.Publish(ATopic, APayload, AQos, ARetain);
  fPublished = true;
  return id;
}

namespace {

// The frame of one request: its publisher lives here, around the handler's task.
TTask<void> Request(TRequestTaskMaker pMake, std::shared_ptr<TReplyPublisher> pReply) {
  co_await pMake(*pReply);
}

}  // namespace

void RunRequest(TRequestTaskMaker pMake, IMqttPublisher& pPublisher, std::string pTopic,
                std::string pPayload, TTaskSequence* pSequence) {
  auto reply = std::make_shared<TReplyPublisher>(pPublisher);
  TTaskDone done = [reply, topic = std::move(pTopic), payload = std::move(pPayload),
                    request = metrics::DeferRequest()](std::exception_ptr pError) mutable {
    if (!pError) {
      request.Finish(reply->Published() ? metrics::TRequestOutcome::Answered
                                        : metrics::TRequestOutcome::NoReply);
      return;
    }
    request.Finish(metrics::TRequestOutcome::Error);
    try {
      std::rethrow_exception(pError);
    } catch (const EDbQueueFull&) {
      // Counted and reported by the pool, one line a second.
    } catch (const ETaskDropped&) {
      // Counted and reported by the unit's sequence of ordered requests.
    } catch (const std::exception& e) {
      LogRequestError(e.what(), topic, payload);
    } catch (...) {
      LogRequestError("unknown error", topic, payload);
    }
  };
  TTask<void> task = Request(std::move(pMake), reply);
  if (pSequence) {
    pSequence->Run(std::move(task), std::move(done));
  } else {
    Spawn(std::move(task), std::move(done));
  }
}

}  // namespace dorv
