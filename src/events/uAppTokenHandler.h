#pragma once

#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "loop/uTask.h"
#include "package/uMqttPublisher.h"
#include "text/uDateTime.h"
#include "text/uRegex.h"

namespace dorv {

class TDbPool;

// What an app publishes on "/IoT/TOKEN": its push token, or a serial to follow
// or to stop following. The third field decides the form:
//   token|app id|-1      register or refresh the token, then drop every followed serial
//   token|app id|0       register or refresh the token
//   operation|app id|serial   ADD follows the serial, DELETE stops following it
// Fields a form does not carry are empty; the flag is "0" in the operation form.
struct TAppTokenRequest {
  bool complete = false;  // false for fewer than three fields: nothing is read
  std::string operation, appId, serial, token, flag;
};
TAppTokenRequest ReadAppTokenRequest(const std::string& pPayload);

// The moment two calendar months before pNow: same day of the month, clamped to
// the last day of a shorter month, same time of day.
TDateTime TwoMonthsBefore(TDateTime pNow);

// Keeps the app installations (app_token) and the serials each follows
// (token_serial) up to date, and after every request purges installations not
// seen for two months. Publishes no reply; pPublisher only carries the request.
//
// Each request is an ordered request task: an app's unfollow must not come
// before its follow. The payload is read while the publish is handled; the
// statements run on the pool's ordered lane, and a database error ends the
// request (logged with its topic and payload).
class TAppTokenHandler : public TSplitTopicHandler {
 public:
  // pDb, pOrdered and pPublisher are the unit's, not owned, and outlive the handler.
  TAppTokenHandler(TDbPool* pDb, TTaskSequence* pOrdered, IMqttPublisher* pPublisher,
                   std::vector<std::string> pMQTTTopic);

  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

  static const char* const kInsertSerialSql;
  static const char* const kTouchSql;
  static const char* const kDeleteSerialSql;
  static const char* const kUpsertTokenSql;
  static const char* const kDeleteAllSerialsSql;
  static const char* const kPurgeSerialsSql;
  static const char* const kPurgeTokensSql;

 private:
  TRegexPattern fRXTopic;
  TDbPool* fDb;
  TTaskSequence* fOrdered;
  IMqttPublisher* fPublisher;
};

}  // namespace dorv
