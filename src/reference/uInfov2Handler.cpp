/*
 * Handles "INFOv2" device reports: decodes a description, an info text and a time-zone bias from
 * the payload, then updates that serial's tsensor row. handleSplit passes any other topic to the
 * next handler. For a report with fewer than three fields it does nothing and still claims the
 * message. Otherwise it queues GravarInfoSensor through RunRequest on the ordered task sequence,
 * so the write runs in order with the other ordered work.
 */
#include "reference/uInfov2Handler.h"

#include <charconv>

#include "base/uErrors.h"
#include "handler/uRequestTask.h"
#include "package/uDbPool.h"
#include "text/uTextUtils.h"
#include "text/uUtf8.h"

namespace dorv {

const char* const TInfoV2Handler::kInfoSql =
    "update tsensor set tsensor_descr = :descricao, tsensor_info=:info, tzBias=:bias where "
    "tsensor_id = :serial;";

std::optional<int32_t> LerBias(const std::string& pText) {
  // Surrounding spaces and one leading '+' are dropped. " +60 " gives 60 and "-180" gives -180.
  // Empty text, trailing characters ("12a") and values outside int32 give nullopt.
  size_t b = 0, e = pText.size();
  while (b < e && pText[b] == ' ') ++b;
  while (e > b && pText[e - 1] == ' ') --e;
  if (b < e && pText[b] == '+') ++b;
  int32_t value = 0;
  const char* first = pText.data() + b;
  const char* last = pText.data() + e;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (first == last || ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::optional<TInfoV2Report> LerInfoV2(const std::string& pSerial, const std::string& pPayload) {
  const std::vector<std::string> pieces = SplitFields(pPayload);
  // Extra fields beyond the third are ignored.
  if (pieces.size() < 3) return std::nullopt;
  const std::optional<int32_t> bias = LerBias(pieces[2]);
  // A bias that is not an integer raises an error instead of returning nullopt, so a bad third
  // field is reported with the serial.
  if (!bias)
    throw EConvertError("[TInfoV2Handler] tzBias não é um número inteiro: '" + pieces[2] +
                        "' Serial: " + pSerial);
  return TInfoV2Report{pieces[0], pieces[1], *bias};
}

namespace {

// Sets the columns to the reported values: sent again after a lost session it
// leaves the same row.
TTask<void> GravarInfoSensor(TDbPool* pDb, std::string pSerial, TInfoV2Report pReport) {
  static const TSqlText kSql(TInfoV2Handler::kInfoSql);
  auto values = kSql.bind({{"descricao", pReport.descricao},
                           {"info", pReport.info},
                           {"bias", static_cast<int64_t>(pReport.bias)},
                           {"serial", pSerial}});
  // Marked resendable because the update sets fixed values: running it twice leaves the same row.
  co_await pDb->Statement(TDbLane::Ordered, /*pResendable=*/true, kSql, std::move(values));
}

}  // namespace

TInfoV2Handler::TInfoV2Handler(TDbPool* pDb, TTaskSequence* pOrdered, IMqttPublisher* pPublisher,
                               std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(nullptr, std::move(pMQTTTopic)),
      fDb(pDb),
      fOrdered(pOrdered),
      fPublisher(pPublisher),
      RGXPTopic(std::string(SerialTopicPrefix) + "INFOv2$") {}

bool TInfoV2Handler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  // Both checks must pass. The device-command check alone does not settle it; the topic must also
  // match the anchored serial pattern.
  if (!pTopic.isDeviceCommand("INFOv2") || !RGXPTopic.matches(pTopic.topic()))
    return handleNext(pTopic, pPayload);
  std::string serial = SerialOfTopic(pTopic.topic());
  std::optional<TInfoV2Report> report = LerInfoV2(serial, Utf8WithReplacement(pPayload));
  if (!report) return true;
  // The lambda captures the pool, serial and report by value, so the queued write does not depend
  // on this call's locals.
  RunRequest([db = fDb, serial = std::move(serial), report = std::move(*report)](
                 IMqttPublisher&) { return GravarInfoSensor(db, serial, report); },
             *fPublisher, pTopic.topic(), pPayload, fOrdered);
  return true;
}

}  // namespace dorv
