#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/uFormData.h"
#include "common/uRegex.h"
#include "dispatch/uMQTTReqHandler.h"
#include "events/uEventTexts.h"

namespace dorv {

// How the pulse totals request reaches the web platform's API. TLS 1.2 only,
// the peer's certificate and host name always verified; no redirect followed.
struct TPulsesHttpOptions {
  // PEM file of the CA certificates to trust; empty: the system's CA store.
  std::string caFile;
  long connectTimeoutMs = 5000;
  long requestTimeoutMs = 15000;  // the whole request, connection included
};

// HTTP status of an API call and its body; status -1 when the call failed.
struct TApiAnswer {
  long status = -1;
  std::string body;
};

// The members of the first element of a pulse totals answer, each as text (a
// JSON string without its quotes, a number as written, true or false); a member
// whose value is null, an object or an array is present without text.
using TPulsesTotals = std::map<std::string, std::optional<std::string>>;

// Reads an answer body. None for an empty array; EConvertError when the body
// is not a JSON array. A first element that is no object has no members.
std::optional<TPulsesTotals> ReadPulsesAnswer(const std::string& pBody);

// The answer member a request payload names: "TOTALPULSESTODAY" -> "today",
// "TOTALPULSESLASTHOUR" -> "lastHour".
std::string PulsesMemberOfRequest(const std::string& pPayload);

// The ten totals, in the order they are published: answer member, message name.
extern const std::vector<std::pair<const char*, const char*>> kPulsesMembers;

// Answers "/IoT/<serial>/GET" with the device's pulse totals, fetched from the
// web platform's API, one message "<name>|<value>" each on "/IoT/<serial>/DADOS".
// Only serials beginning with "S" are served, for an empty payload (all ten
// totals) or one naming a total ("TOTALPULSESTODAY"). The API call blocks the
// handling thread, for at most the request time-out.
class TGetPulsesHandler : public TMQTTReqHandler {
 public:
  static constexpr const char* kLogSender = "TMekRequisicoes";

  TGetPulsesHandler(std::string apiUrl, TApiKeys pKeys, TPublishProc mqttClient,
                    std::vector<std::string> mqttTopics, TPulsesHttpOptions pHttp = {});

  bool handle(const std::string& pTopic, const std::string& pPayload) override;

  // The resource of one device's totals.
  std::string totalPulsesUrl(const std::string& pSerial) const;
  TApiAnswer consultarApi(const std::string& pSerial);
  void atenderPulsos(const std::string& pSerial, const std::string& pPayload);
  void publicarPulsos(const std::string& pSerial, const std::string& pBody,
                      const std::string& pPayload);

 private:
  TRegexPattern topicRgxp;
  std::string fApiUrl;
  TApiKeys fKeys;
  TPublishProc mqtt;
  TPulsesHttpOptions fHttp;
};

}  // namespace dorv
