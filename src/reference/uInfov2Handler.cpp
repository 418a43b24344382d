#include "reference/uInfov2Handler.h"

#include <charconv>

#include "common/uErrors.h"
#include "common/uTextUtils.h"
#include "common/uUtf8.h"
#include "package/uDBConn.h"
#include "reference/uLegacyHandler.h"

namespace dorv {

const char* const TInfoV2Handler::kInfoSql =
    "update tsensor set tsensor_descr = :descricao, tsensor_info=:info, tzBias=:bias where "
    "tsensor_id = :serial;";

std::optional<int32_t> LerBias(const std::string& pText) {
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
  if (pieces.size() < 3) return std::nullopt;
  const std::optional<int32_t> bias = LerBias(pieces[2]);
  if (!bias)
    throw EConvertError("[TInfoV2Handler] tzBias não é um número inteiro: '" + pieces[2] +
                        "' Serial: " + pSerial);
  return TInfoV2Report{pieces[0], pieces[1], *bias};
}

TInfoV2Handler::TInfoV2Handler(TDBConnection* pDBConn, std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(pDBConn, std::move(pMQTTTopic)),
      RGXPTopic(std::string(SerialTopicPrefix) + "INFOv2$") {}

bool TInfoV2Handler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  if (!pTopic.isDeviceCommand("INFOv2") || !RGXPTopic.matches(pTopic.topic()))
    return handleNext(pTopic, pPayload);
  const std::string serial = SerialOfTopic(pTopic.topic());
  if (const auto report = LerInfoV2(serial, Utf8WithReplacement(pPayload)))
    GravarInfoSensor(serial, report->descricao, report->info, report->bias);
  return true;
}

void TInfoV2Handler::GravarInfoSensor(const std::string& pSerial, const std::string& pDescricao,
                                      const std::string& pInfo, int32_t pBias) {
  TQuery query(*fDBConn);
  query.setSql(kInfoSql);
  query.setParam("descricao", pDescricao);
  query.setParam("info", pInfo);
  query.setParam("bias", static_cast<int64_t>(pBias));
  query.setParam("serial", pSerial);
  query.execSql();
}

}  // namespace dorv
