// Heartbeat, token and error report payloads come from any MQTT client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/uErrors.h"
#include "events/Q9Interpreter.h"
#include "events/uAppTokenHandler.h"
#include "events/uQ9HeartBeatHandle.h"
#include "events/uThRegistrosErros.h"
#include "text/uTextUtils.h"

namespace {

void CheckHeartbeat(const std::string& pPayload) {
  std::optional<dorv::THeartbeat> heartbeat;
  try {
    heartbeat = dorv::LerHeartbeat(pPayload);
  } catch (const dorv::EConvertError&) {
    return;
  }
  if (!heartbeat) {
    if (!pPayload.empty()) abort();
    return;
  }
  if (heartbeat->value.find('|') != std::string::npos) abort();
  (void)dorv::StateFromValue(heartbeat->value);
}

// A token request carries a flag the registry understands and fields that are
// whole pieces of the payload; an incomplete one carries nothing.
void CheckTokenRequest(const std::string& pPayload) {
  const dorv::TAppTokenRequest request = dorv::ReadAppTokenRequest(pPayload);
  const std::string fields[] = {request.operation, request.appId, request.serial, request.token};
  if (!request.complete) {
    for (const auto& field : fields)
      if (!field.empty()) abort();
    if (!request.flag.empty()) abort();
    return;
  }
  if (request.flag != "-1" && request.flag != "0") abort();
  for (const auto& field : fields)
    if (field.find('|') != std::string::npos) abort();
  if (pPayload.rfind(request.token + request.operation + "|" + request.appId + "|", 0) != 0)
    abort();
}

// Stored between single quotes with every quote inside doubled: reading it
// back gives the report as received.
void CheckQuotedReport(const std::string& pReport) {
  const std::string quoted = dorv::QuotedReport(pReport);
  if (quoted.size() < 2 || quoted.front() != '\'' || quoted.back() != '\'') abort();
  std::string back;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\'') {
      if (quoted[i + 1] != '\'' || i + 2 >= quoted.size()) abort();
      ++i;
    }
    back += quoted[i];
  }
  if (back != pReport) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
  const std::string text(reinterpret_cast<const char*>(pData), pSize);
  const auto fields = dorv::SplitFields(text);
  for (const auto& field : fields) {
    try {
      (void)dorv::StrToInt64(field);
    } catch (const dorv::EConvertError&) {
    }
  }
  CheckHeartbeat(text);
  CheckTokenRequest(text);
  (void)dorv::SerialOfTopic(text);
  (void)dorv::TrimControls(text);
  CheckQuotedReport(text);
  return 0;
}
