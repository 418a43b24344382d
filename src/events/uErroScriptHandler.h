#pragma once

#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "text/uRegex.h"

namespace dorv {

class THProcessarRegistrosErros;

// Takes the script errors devices publish on "/IoT/<serial>/ERRO" and hands
// them to the error recorder, which stores them in the background.
class TErroScriptHandler : public TSplitTopicHandler {
 public:
  // pTHRegErros is not owned and must outlive the handler.
  TErroScriptHandler(THProcessarRegistrosErros* pTHRegErros, TDBConnection* pDBConn,
                     std::vector<std::string> pMQTTTopic);

  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

 private:
  TRegexPattern fRXTopic;
  THProcessarRegistrosErros* fTHRegErros;
};

}  // namespace dorv
