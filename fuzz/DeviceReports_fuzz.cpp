// Model and information reports come from devices, on topics and payloads any
// broker client can publish. The input is the topic, a line feed, the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/uErrors.h"
#include "handler/uMQTTReqHandler.h"
#include "reference/uInfov2Handler.h"
#include "reference/uLegacyHandler.h"
#include "text/uRegex.h"
#include "text/uTextUtils.h"

namespace {

void CheckTopic(const std::string& pTopic) {
  static const dorv::TRegexPattern kPatterns[] = {
      dorv::TRegexPattern(std::string(dorv::SerialTopicPrefix) + "MODELO$"),
      dorv::TRegexPattern(std::string(dorv::SerialTopicPrefix) + "VERSAOEQUIP$"),
      dorv::TRegexPattern(std::string(dorv::SerialTopicPrefix) + "INFOv2$"),
  };
  const std::string serial = dorv::SerialOfTopic(pTopic);
  for (const auto& pattern : kPatterns) {
    const auto match = pattern.match(pTopic);
    if (!match) continue;
    // A topic the handlers take names the serial they store.
    if (match->size() < 2 || (*match)[1] != serial) abort();
    if (serial.size() < 4 || serial.size() > 25) abort();
  }
}

void CheckBias(const std::string& pText) {
  const auto bias = dorv::LerBias(pText);
  if (bias && dorv::LerBias(std::to_string(*bias)) != bias) abort();
}

void CheckInfo(const std::string& pSerial, const std::string& pPayload) {
  std::optional<dorv::TInfoV2Report> report;
  try {
    report = dorv::LerInfoV2(pSerial, pPayload);
  } catch (const dorv::EConvertError& e) {
    // what() ends at the first NUL byte of the bias or the serial.
    const std::string message = e.what();
    const std::string expected = "[TInfoV2Handler] tzBias não é um número inteiro: '";
    if (message.rfind(expected, 0) != 0) abort();
    if ((pPayload + pSerial).find('\0') == std::string::npos &&
        !message.ends_with("' Serial: " + pSerial))
      abort();
    return;
  }
  if (!report) return;
  if (report->descricao.find('|') != std::string::npos) abort();
  if (report->info.find('|') != std::string::npos) abort();
  if (pPayload.rfind(report->descricao + "|" + report->info + "|", 0) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
  const std::string input(reinterpret_cast<const char*>(pData), pSize);
  const size_t lineFeed = input.find('\n');
  const std::string topic = input.substr(0, lineFeed);
  const std::string payload = lineFeed == std::string::npos ? "" : input.substr(lineFeed + 1);
  CheckTopic(topic);
  CheckBias(payload);
  CheckInfo(dorv::SerialOfTopic(topic), payload);
  return 0;
}
