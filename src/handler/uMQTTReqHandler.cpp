#include "handler/uMQTTReqHandler.h"

#include "log/uLogText.h"
#include "log/uRegisterLog.h"

namespace dorv {

TMQTTReqHandler::TMQTTReqHandler(TDBConnection* pDBConn, std::vector<std::string> pMQTTTopic)
    : fDBConn(pDBConn), fTopic(std::move(pMQTTTopic)) {}

// Unlinks the successors one by one instead of letting each destructor release the
// next, so that the depth of a chain never becomes the depth of the stack. A
// successor that someone else still holds is left to that owner.
TMQTTReqHandler::~TMQTTReqHandler() {
  IMQTTReqHandlerPtr next = std::move(fNext);
  while (next && next.use_count() == 1) {
    auto* link = dynamic_cast<TMQTTReqHandler*>(next.get());
    if (!link) break;
    IMQTTReqHandlerPtr after = std::move(link->fNext);
    link->fNextLink = nullptr;
    next = std::move(after);
  }
}

void TMQTTReqHandler::init() {}

IMQTTReqHandlerPtr TMQTTReqHandler::setNext(IMQTTReqHandlerPtr pNextHandler) {
  fNext = pNextHandler;
  fNextLink = dynamic_cast<TMQTTReqHandler*>(fNext.get());
  if (pNextHandler) return pNextHandler;
  return shared_from_this();
}

std::vector<std::string> TMQTTReqHandler::getTopicsArray() const {
  std::vector<std::string> topics;
  if (fNext) topics = fNext->getTopicsArray();
  topics.insert(topics.end(), fTopic.begin(), fTopic.end());
  return topics;
}

bool TMQTTReqHandler::handleNext(const std::string& pTopic, const std::string& pPayload) {
  if (!fNext) return false;
  return fNext->handle(pTopic, pPayload);
}

bool TMQTTReqHandler::handleNext(const TTopicParts& pTopic, const std::string& pPayload) {
  if (fNextLink) return fNextLink->handleSplit(pTopic, pPayload);
  return handleNext(pTopic.topic(), pPayload);
}

bool TMQTTReqHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  return handle(pTopic.topic(), pPayload);
}

bool TSplitTopicHandler::handle(const std::string& pTopic, const std::string& pPayload) {
  return handleSplit(TTopicParts(pTopic), pPayload);
}

void LogRequestError(const std::string& pError, const std::string& pTopic,
                     const std::string& pPayload) {
  // The error text and the topic may quote the request too.
  TRegisterLog::Log("TMekRequisicoes",
                    "[MqttClientPublishReceived] " + PayloadText(pError) +
                        "Topico: " + PayloadText(pTopic) + "Payload: " + PayloadText(pPayload),
                    true);
}

}  // namespace dorv
