#include "queries/uLastValuesHandler.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "handler/uRequestTask.h"
#include "loop/uTask.h"
#include "package/uDbPool.h"
#include "package/uMqttPublisher.h"

namespace dorv {

namespace {

// The hottest request of the service: its text is translated once for the process.
const TSqlText& LastValuesSql() {
  static const TSqlText kSql(TLastValuesHandler::kQuery);
  return kSql;
}

TTask<void> AnswerLastValues(TDbPool* pDb, IMqttPublisher* pReply, std::string pSerial) {
  constexpr std::string_view kPrefix = "/IoT/", kSuffix = "/LAST_VALUES";
  std::string topic;
  topic.reserve(kPrefix.size() + pSerial.size() + kSuffix.size());
  topic.append(kPrefix).append(pSerial).append(kSuffix);

  // The serial moves into the statement's values: no copy of it is made.
  std::vector<std::optional<std::string>> values;
  values.emplace_back(std::move(pSerial));
  auto rows = co_await pDb->Statement(TDbLane::Any, /*pResendable=*/true, LastValuesSql(),
                                      std::move(values));

  // A device without snapshots gets an empty array (the aggregate of no rows is NULL).
  const std::string_view json = rows.isEmpty() ? std::string_view() : rows.fieldView(0).text();
  pReply->Publish(topic, json.empty() ? std::string("[]") : std::string(json), 0, false);
}

}  // namespace

TLastValuesHandler::TLastValuesHandler(TDbPool* pDb, IMqttPublisher* pPublisher,
                                       std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(nullptr, std::move(pMQTTTopic)), fDb(pDb), fPublisher(pPublisher) {}

void TLastValuesHandler::init() {
  topicRegexp = std::make_unique<TRegexPattern>("^/IoT/(.+)/LAST_VALUES/GET$");
}

bool TLastValuesHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  if (!pTopic.endsWith("/LAST_VALUES/GET")) return false;
  auto match = topicRegexp->match(pTopic.topic());
  if (!match) return false;

  RunRequest(
      [db = fDb, serial = std::move((*match)[1])](IMqttPublisher& pReply) mutable {
        return AnswerLastValues(db, &pReply, std::move(serial));
      },
      *fPublisher, pTopic.topic(), pPayload);
  return true;
}

}  // namespace dorv
