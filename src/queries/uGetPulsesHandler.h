#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "loop/uLoopHttpClient.h"
#include "package/uMqttPublisher.h"
#include "settings/uFormData.h"
#include "text/uRegex.h"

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
// totals) or one naming a total ("TOTALPULSESTODAY").
//
// The API call runs on the loop's HTTP client and never blocks the loop; the
// messages are published on the loop when the answer arrives. By then the chain
// may have been released: the answer is served with copies of what it needs and
// the publisher, which outlive the chain, never with the handler itself. An
// answer that cannot be read is logged as a failed request is, with its topic
// and payload.
class TGetPulsesHandler : public TSplitTopicHandler {
 public:
  static constexpr const char* kLogSender = "TMekRequisicoes";
  using TApiDone = std::function<void(const TApiAnswer& pAnswer)>;

  // pHttp is the loop's HTTP client; it must outlive the handler.
  TGetPulsesHandler(std::string apiUrl, TApiKeys pKeys, IMqttPublisher& mqttClient,
                    TLoopHttpClient& pHttp, std::vector<std::string> mqttTopics,
                    TPulsesHttpOptions pHttpOptions = {});

  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

  // The resource of one device's totals.
  std::string totalPulsesUrl(const std::string& pSerial) const;
  // Starts the call; pDone receives the status and body (status -1, the error
  // logged, when the call failed). A call dropped because the client's queue is
  // full never ends; the client reports the drops.
  void consultarApi(const std::string& pSerial, TApiDone pDone);
  void atenderPulsos(const std::string& pSerial, const std::string& pPayload);
  static void publicarPulsos(IMqttPublisher& pPublish, const std::string& pSerial,
                             const std::string& pBody, const std::string& pPayload);

 private:
  TRegexPattern topicRgxp;
  std::string fApiUrl;
  TApiKeys fKeys;
  IMqttPublisher& mqtt;
  TLoopHttpClient& fClient;
  TPulsesHttpOptions fHttp;
};

}  // namespace dorv
