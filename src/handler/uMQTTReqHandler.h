#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "handler/uTopicParts.h"

namespace dorv {

class TDBConnection;  // package/uDBConn.h

// Beginning of the topic pattern of every per-device handler; group 1 is the serial.
inline constexpr char SerialTopicPrefix[] = "^/IoT/([\\w\\d]{4,25})/";

// A link in the chain of request handlers. The module holds the head; each handler
// holds its successor, so dropping the head releases the whole chain.
class IMQTTReqHandler {
 public:
  virtual ~IMQTTReqHandler() = default;

  // Offers a publish to this handler and, when it does not take it, to the rest of
  // the chain. True when some handler took it. pPayload holds the raw bytes.
  virtual bool handle(const std::string& pTopic, const std::string& pPayload) = 0;

  // Makes pNextHandler the successor (dropping any earlier one) and returns it, so
  // that a chain reads head->setNext(a)->setNext(b). With no handler, clears the
  // successor and returns this handler.
  virtual std::shared_ptr<IMQTTReqHandler> setNext(
      std::shared_ptr<IMQTTReqHandler> pNextHandler) = 0;

  // The topic filters of the rest of the chain, tail first, then this handler's own.
  virtual std::vector<std::string> getTopicsArray() const = 0;
};

using IMQTTReqHandlerPtr = std::shared_ptr<IMQTTReqHandler>;

// Base of every request handler.
//
// Handlers are created only through MakeHandler (below), never by a bare
// constructor or std::make_shared: MakeHandler runs init() once the object is
// complete, and setNext(nullptr) needs the handler to be owned by a shared_ptr.
class TMQTTReqHandler : public IMQTTReqHandler,
                        public std::enable_shared_from_this<TMQTTReqHandler> {
 public:
  // pDBConn may be null and is not owned; pMQTTTopic are the filters this handler
  // wants subscribed (may be empty).
  TMQTTReqHandler(TDBConnection* pDBConn, std::vector<std::string> pMQTTTopic);
  TMQTTReqHandler(const TMQTTReqHandler&) = delete;
  TMQTTReqHandler& operator=(const TMQTTReqHandler&) = delete;
  ~TMQTTReqHandler() override;

  // Runs once, right after construction (through MakeHandler). Does nothing here;
  // handlers override it to prepare what they need, such as a compiled pattern.
  virtual void init();

  bool handle(const std::string& pTopic, const std::string& pPayload) override = 0;
  IMQTTReqHandlerPtr setNext(IMQTTReqHandlerPtr pNextHandler) override;
  std::vector<std::string> getTopicsArray() const override;

  // handle with the topic already split, as the walk passes a publish from one
  // link to the next (see TSplitTopicHandler). Here: handle with the topic.
  virtual bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload);

 protected:
  // The successor's answer, or false at the end of the chain.
  bool handleNext(const std::string& pTopic, const std::string& pPayload);
  // The same, handing a successor of this codebase the split it was given.
  bool handleNext(const TTopicParts& pTopic, const std::string& pPayload);

  IMQTTReqHandlerPtr fNext;
  // fNext when it is a TMQTTReqHandler (set with it), so that the walk keeps the split.
  TMQTTReqHandler* fNextLink = nullptr;
  TDBConnection* fDBConn;
  std::vector<std::string> fTopic;
};

// Base of the system's request handlers: handle splits the topic once
// (TTopicParts), at the first such link the publish reaches, and each link
// implements handleSplit: it tests the split form first and runs its own pattern
// only when the command fits, and passes the split on with handleNext.
class TSplitTopicHandler : public TMQTTReqHandler {
 public:
  using TMQTTReqHandler::TMQTTReqHandler;

  bool handle(const std::string& pTopic, const std::string& pPayload) final;
  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override = 0;
};

// Writes the line a request that failed leaves in the log: "[MqttClientPublishReceived] ", the
// error text, "Topico: " and the topic, "Payload: " and the payload, each shown as one line of
// text. The receive handler writes it for an error raised while a request is handled, and so does
// a handler that finishes a request later, on the answer of a call it made.
void LogRequestError(const std::string& pError, const std::string& pTopic,
                     const std::string& pPayload);

// The one way to create a handler: constructs T with the given arguments, then
// calls its init().
template <class T, class... A>
std::shared_ptr<T> MakeHandler(A&&... pArgs) {
  static_assert(std::is_base_of_v<TMQTTReqHandler, T>, "MakeHandler creates request handlers");
  auto handler = std::make_shared<T>(std::forward<A>(pArgs)...);
  handler->init();
  return handler;
}

}  // namespace dorv
