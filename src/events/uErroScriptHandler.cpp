#include "events/uErroScriptHandler.h"

#include "common/uUtf8.h"
#include "events/uThRegistrosErros.h"

namespace dorv {

TErroScriptHandler::TErroScriptHandler(THProcessarRegistrosErros* pTHRegErros,
                                       TDBConnection* pDBConn, std::vector<std::string> pMQTTTopic)
    : TMQTTReqHandler(pDBConn, std::move(pMQTTTopic)),
      fRXTopic(std::string(SerialTopicPrefix) + "ERRO$"),
      fTHRegErros(pTHRegErros) {}

bool TErroScriptHandler::handle(const std::string& pTopic, const std::string& pPayload) {
  if (!fRXTopic.matches(pTopic)) return handleNext(pTopic, pPayload);
  fTHRegErros->AddItem(pTopic, Utf8WithReplacement(pPayload));
  return true;
}

}  // namespace dorv
