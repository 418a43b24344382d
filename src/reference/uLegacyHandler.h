#pragma once

#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "loop/uTask.h"
#include "package/uMqttPublisher.h"
#include "text/uRegex.h"

namespace dorv {

class TDbPool;

// Stores the model a device reports on "/IoT/<serial>/MODELO" (payload: the
// model id) on the device and on its equipment, whose model, line and maker
// names and photo are copied from the model. Version reports
// ("/IoT/<serial>/VERSAOEQUIP") are subscribed but passed on untouched.
//
// A report is an ordered request task: a newer model report must not be
// overwritten by an older one. While no database session is open, reports are
// taken and dropped. Publishes nothing; pPublisher only carries the request.
class TLegacyHandler : public TSplitTopicHandler {
 public:
  static const char* const kSensorSql;
  static const char* const kEquipamentoSql;

  // pDb, pOrdered and pPublisher are the unit's, not owned, and outlive the handler.
  TLegacyHandler(TDbPool* pDb, TTaskSequence* pOrdered, IMqttPublisher* pPublisher,
                 std::vector<std::string> pMQTTTopic);
  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

 private:
  TDbPool* fDb;
  TTaskSequence* fOrdered;
  IMqttPublisher* fPublisher;
  TRegexPattern fRGXPModelo;
  TRegexPattern fRGXPVersao;
};

}  // namespace dorv
