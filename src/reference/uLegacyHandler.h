#pragma once

#include <string>
#include <vector>

#include "common/uRegex.h"
#include "handler/uMQTTReqHandler.h"

namespace dorv {

// Stores the model a device reports on "/IoT/<serial>/MODELO" (payload: the
// model id) on the device and on its equipment, whose model, line and maker
// names and photo are copied from the model. Version reports
// ("/IoT/<serial>/VERSAOEQUIP") are subscribed but passed on untouched.
class TLegacyHandler : public TSplitTopicHandler {
 public:
  static const char* const kSensorSql;
  static const char* const kEquipamentoSql;

  TLegacyHandler(TDBConnection* pDBConn, std::vector<std::string> pMQTTTopic);
  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

 private:
  void GravarModeloSensor(const std::string& pSerial, const std::string& pModeloId);

  TRegexPattern fRGXPModelo;
  TRegexPattern fRGXPVersao;
};

}  // namespace dorv
