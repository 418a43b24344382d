#pragma once

#include <memory>
#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "text/uRegex.h"

namespace dorv {

class IMqttPublisher;
class TDbPool;

// Answers "/IoT/<serial>/LAST_VALUES/GET" with the latest value of every tag of
// the device's most recent snapshot, as a JSON array built by the database, on
// "/IoT/<serial>/LAST_VALUES". The request payload is ignored.
class TLastValuesHandler : public TSplitTopicHandler {
 public:
  // pDb and pPublisher are shared, not owned, and must outlive the requests the
  // handler starts (which may outlive the handler).
  TLastValuesHandler(TDbPool* pDb, IMqttPublisher* pPublisher, std::vector<std::string> pMQTTTopic);
  void init() override;
  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

  static constexpr const char* kQuery =
      "select to_json(array_agg(t))::varchar from ( select dadostag as regra, valor, datahora "
      "from resumodetalhes where resumoid = (select id from resumo where sensorid = :sensor_id "
      "order by data desc limit 1) ) t";

 private:
  std::unique_ptr<TRegexPattern> topicRegexp;
  TDbPool* fDb;
  IMqttPublisher* fPublisher;
};

}  // namespace dorv
