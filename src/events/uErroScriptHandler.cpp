/*
 * Routes device script-error publishes to the error recorder. The split command is checked first,
 * and the serial pattern only when the command is ERRO.
 */
#include "events/uErroScriptHandler.h"

#include "events/uThRegistrosErros.h"
#include "text/uUtf8.h"

namespace dorv {

TErroScriptHandler::TErroScriptHandler(THProcessarRegistrosErros* pTHRegErros,
                                       TDBConnection* pDBConn, std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(pDBConn, std::move(pMQTTTopic)),
      fRXTopic(std::string(SerialTopicPrefix) + "ERRO$"),
      fTHRegErros(pTHRegErros) {}

bool TErroScriptHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  if (!pTopic.isDeviceCommand("ERRO") || !fRXTopic.matches(pTopic.topic()))
    return handleNext(pTopic, pPayload);
  // Invalid UTF-8 is replaced before queuing. AddItem silently ignores a blank topic or payload,
  // yet the publish still counts as taken.
  fTHRegErros->AddItem(pTopic.topic(), Utf8WithReplacement(pPayload));
  return true;
}

}  // namespace dorv
