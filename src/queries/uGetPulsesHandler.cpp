/*
 * Serves a device's request for pulse totals. A matching GET topic starts an HTTPS call on the
 * loop's HTTP client. When the reply arrives, the JSON answer is streamed through a SAX reader
 * that keeps only the members of the array's first element, as text. Those members are published
 * one message each on the device's DADOS topic: all ten in table order, or just the one the
 * payload names. The callback holds copies of the serial and payload and a pointer to the
 * publisher, and it records the request's outcome and the API call's latency in the metrics.
 */
#include "queries/uGetPulsesHandler.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/uErrors.h"
#include "log/uLogText.h"
#include "log/uRegisterLog.h"
#include "metrics/uMetrics.h"
#include "text/uTextUtils.h"
#include "text/uUtf8.h"

namespace dorv {

// Each message name is kRequestPrefix followed by the member name upper-cased, the same name a
// single-member request builds for itself.
const std::vector<std::pair<const char*, const char*>> kPulsesMembers = {
    {"lastHour", "TOTALPULSESLASTHOUR"},
    {"pastHour", "TOTALPULSESPASTHOUR"},
    {"today", "TOTALPULSESTODAY"},
    {"yesterday", "TOTALPULSESYESTERDAY"},
    {"last24hours", "TOTALPULSESLAST24HOURS"},
    {"past24hours", "TOTALPULSESPAST24HOURS"},
    {"last7days", "TOTALPULSESLAST7DAYS"},
    {"past7days", "TOTALPULSESPAST7DAYS"},
    {"last28days", "TOTALPULSESLAST28DAYS"},
    {"past28days", "TOTALPULSESPAST28DAYS"},
};

namespace {

constexpr const char* kRequestPrefix = "TOTALPULSES";
// An answer is ten numbers; anything far larger is not one.
constexpr size_t kMaxBodyBytes = 1 << 20;

using json = nlohmann::json;

// Walks the answer once, keeping the members of its first element with their
// values as written.
class TPulsesSax : public nlohmann::json_sax<json> {
 public:
  // Set when the first token opens an array; any other first token throws before this is read.
  bool topIsArray = false;
  // Cleared by the top array's first element, whatever its type, so [null] is not empty.
  bool empty = true;
  TPulsesTotals totals;

  // Every scalar arrives as text or as none. Null and binary have no text, booleans become true or
  // false, and integers become their decimal digits. Floats keep their exact text from the body,
  // so 1.50 stays 1.50.
  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool pValue) override { return scalar(pValue ? "true" : "false"); }
  bool number_integer(number_integer_t pValue) override { return scalar(std::to_string(pValue)); }
  bool number_unsigned(number_unsigned_t pValue) override { return scalar(std::to_string(pValue)); }
  bool number_float(number_float_t, const string_t& pText) override { return scalar(pText); }
  bool string(string_t& pValue) override { return scalar(pValue); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }
  // Objects and arrays share open and close; only at the top level does the kind matter.
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Only keys directly inside the first element are remembered; keys of deeper objects leave fKey
  // alone, so the next value at depth 2 pairs with the right name.
  bool key(string_t& pKey) override {
    if (fDepth == 2 && fInFirstObject) fKey = pKey;
    return true;
  }
  // A parse error throws out of sax_parse, so ReadPulsesAnswer never sees a partial walk; the
  // message carries the parser's byte position.
  bool parse_error(std::size_t pPosition, const std::string&,
                   const nlohmann::detail::exception& pError) override {
    throw EConvertError("uGetPulsesHandler: [TOTALPULSES] Resposta da API ilegível (posição " +
                        std::to_string(pPosition) + "): " + pError.what());
  }

 private:
  // A value at the current depth: an element of the top array, or a member of
  // its first element.
  void element(std::optional<std::string> pText) {
    // Depth 1 is inside the top array: each element, scalar or container, advances fIndex, so the
    // first one gets index 0.
    if (fDepth == 1) {
      ++fIndex;
      empty = false;
    } else if (fDepth == 2 && fInFirstObject) {
      totals.emplace(fKey, std::move(pText));  // the first of equal names counts
    }
  }
  bool scalar(std::optional<std::string> pText) {
    // A bare scalar body such as 42 is not an array.
    if (fDepth == 0) return notArray();
    element(std::move(pText));
    return true;
  }
  bool open(bool pObject) {
    if (fDepth == 0) {
      if (pObject) return notArray();
      topIsArray = true;
    } else {
      // A container is also a value of its parent: as a member of the first element it is stored
      // without text, which publishMember reports as not a text or a number.
      element(std::nullopt);
      // element has just advanced fIndex, so 0 means this object is the top array's first element;
      // a first element that is an array never sets the flag and yields no members.
      if (fDepth == 1 && fIndex == 0 && pObject) fInFirstObject = true;
    }
    ++fDepth;
    return true;
  }
  bool close() {
    // Closing a container nested inside the first element returns to depth 2 and keeps the flag;
    // only closing the element itself, back to depth 1, ends member collection.
    --fDepth;
    if (fDepth == 1) fInFirstObject = false;
    return true;
  }
  [[noreturn]] bool notArray() {
    throw EConvertError("uGetPulsesHandler: [TOTALPULSES] Resposta da API não é um array JSON");
  }

  int fDepth = 0;
  // Starts at -1 so that the first element's increment makes it 0.
  int fIndex = -1;
  bool fInFirstObject = false;
  // Name of the latest key at depth 2; the next value at that depth is stored under it.
  std::string fKey;
};

void Log(const std::string& pMessage, bool pDanger) {
  TRegisterLog::Log(TGetPulsesHandler::kLogSender, pMessage, pDanger);
}

// Sets the options of one call: an HTTPS GET over TLS 1.2 only, the peer's
// certificate and host name verified, no redirect followed.
CURLcode ConfigureApiCall(CURL* pCurl, const std::string& pUrl, const TPulsesHttpOptions& pHttp) {
  CURLcode code = CURLE_OK;
  // After the first failing option every later set is skipped, so the returned code names that
  // first failure.
  auto set = [&](CURLoption pOption, auto pValue) {
    if (code == CURLE_OK) code = curl_easy_setopt(pCurl, pOption, pValue);
  };
  set(CURLOPT_URL, pUrl.c_str());
  set(CURLOPT_HTTPGET, 1L);
  // The keys travel in the URL: never in clear, never to another host.
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A CA file replaces the default store: CAPATH is cleared so that only this file's certificates
  // are trusted.
  if (!pHttp.caFile.empty()) {
    set(CURLOPT_CAINFO, pHttp.caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, pHttp.connectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, pHttp.requestTimeoutMs);
  set(CURLOPT_NOSIGNAL, 1L);
  return code;
}

// The status and body of a finished call; a failed call is logged and has status -1.
TApiAnswer ApiAnswerOf(const THttpReply& pReply) {
  std::string failure;
  // A transport error takes precedence; otherwise any status outside 200..299 becomes text such as
  // HTTP 404.
  if (pReply.code != CURLE_OK)
    failure = pReply.error;
  else if (pReply.status < 200 || pReply.status > 299)
    failure = "HTTP " + std::to_string(pReply.status);
  if (!failure.empty()) {
    Log("uGetPulsesHandler: [TOTALPULSES] Erro ao consultar API: " + failure, false);
    // The body is dropped on failure, so callers see status -1 with an empty body.
    return {-1, ""};
  }
  return {pReply.status, pReply.body};
}

}  // namespace

std::optional<TPulsesTotals> ReadPulsesAnswer(const std::string& pBody) {
  TPulsesSax sax;
  json::sax_parse(pBody, &sax);
  if (!sax.topIsArray)
    throw EConvertError("uGetPulsesHandler: [TOTALPULSES] Resposta da API não é um array JSON");
  // An empty array gives no totals. A body such as [5] or [{}] gives an empty map, since only a
  // first object adds members.
  if (sax.empty) return std::nullopt;
  return std::move(sax.totals);
}

std::string PulsesMemberOfRequest(const std::string& pPayload) {
  // Lower-casing first makes the word's removal case-insensitive.
  const std::string lower = AsciiLower(pPayload);
  static const std::string kWord = "totalpulses";
  // One left-to-right pass: the pieces left around a removed word are not
  // searched again, so removing never forms a word that was not in the payload.
  std::string key;
  size_t from = 0;
  // Example: totaltotalpulsespulses finds the word at 5, keeps total, resumes at 16 and appends
  // pulses, giving totalpulses rather than an empty key.
  for (size_t at = lower.find(kWord); at != std::string::npos; at = lower.find(kWord, from)) {
    key.append(lower, from, at - from);
    from = at + kWord.size();
  }
  key.append(lower, from, std::string::npos);
  // Only the hour members carry a capital in the answer: lasthour becomes lastHour by replacing
  // the four letters after last. Every other member in kPulsesMembers is already lower case.
  if (key == "lasthour" || key == "pasthour") key.replace(4, 4, "Hour");
  return key;
}

TGetPulsesHandler::TGetPulsesHandler(std::string apiUrl, TApiKeys pKeys, IMqttPublisher& mqttClient,
                                     TLoopHttpClient& pHttp, std::vector<std::string> mqttTopics,
                                     TPulsesHttpOptions pHttpOptions)
    : TSplitTopicHandler(nullptr, std::move(mqttTopics)),
      topicRgxp(std::string(SerialTopicPrefix) + "GET$"),
      fApiUrl(std::move(apiUrl)),
      fKeys(std::move(pKeys)),
      mqtt(mqttClient),
      fClient(pHttp),
      fHttp(std::move(pHttpOptions)) {}

bool TGetPulsesHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  // The cheap command check runs before the regex; a miss in either hands the message to the next
  // handler.
  if (!pTopic.isDeviceCommand("GET")) return handleNext(pTopic, pPayload);
  const auto match = topicRgxp.match(pTopic.topic());
  if (!match) return handleNext(pTopic, pPayload);
  // Capture group 1 is the serial; the payload is made valid UTF-8 before its prefix is tested.
  atenderPulsos((*match)[1], Utf8WithReplacement(pPayload));
  // Once the topic matches, the message is consumed even if atenderPulsos then drops it.
  return true;
}

std::string TGetPulsesHandler::totalPulsesUrl(const std::string& pSerial) const {
  // The two keys become path segments and the serial becomes the query value, each inserted as
  // given.
  return fApiUrl + "/" + fKeys.key1 + "/" + fKeys.key2 + "/totalpulses?serial=" + pSerial;
}

void TGetPulsesHandler::atenderPulsos(const std::string& pSerial, const std::string& pPayload) {
  // A serial not starting with S, or a non-empty payload not starting with TOTALPULSES in
  // capitals, is dropped with no reply and no metric.
  if (!pSerial.starts_with("S")) return;
  if (!pPayload.empty() && !pPayload.starts_with(kRequestPrefix)) return;
  // The request is counted when the answer is known.
  consultarApi(pSerial, [serial = pSerial, payload = pPayload, publish = &mqtt,
                         request = metrics::DeferRequest()](const TApiAnswer& pAnswer) mutable {
    // Only status 200 is served. A failed call (-1) and any other 2xx status, which ApiAnswerOf
    // lets through, both count as no reply.
    if (pAnswer.status != 200) {
      request.Finish(metrics::TRequestOutcome::NoReply);
      return;
    }
    // Comparing the message count before and after shows whether anything was published. An empty
    // body, an empty array or a missing first member leave it unchanged and finish as NoReply.
    const uint64_t written = metrics::MessagesWrittenHere();
    // The request was taken long ago: an error here ends with the same log line as one
    // raised while it was handled.
    try {
      // A body that is not a JSON array throws from ReadPulsesAnswer, outside publicarPulsos's own
      // try, and lands here; missing members are caught and logged inside publicarPulsos instead.
      publicarPulsos(*publish, serial, pAnswer.body, payload);
    } catch (const std::exception& e) {
      request.Finish(metrics::TRequestOutcome::Error);
      LogRequestError(e.what(), "/IoT/" + serial + "/GET", payload);
      return;
    }
    request.Finish(metrics::MessagesWrittenHere() != written ? metrics::TRequestOutcome::Answered
                                                             : metrics::TRequestOutcome::NoReply);
  });
}

void TGetPulsesHandler::consultarApi(const std::string& pSerial, TApiDone pDone) {
  TLoopHttpClient::TCall call;
  // The URL and options are copied into the configure callback, so the call does not read the
  // handler once started.
  call.configure = [url = totalPulsesUrl(pSerial), http = fHttp](CURL* pCurl) {
    return ConfigureApiCall(pCurl, url, http);
  };
  call.maxBodyBytes = kMaxBodyBytes;
  call.done = [done = std::move(pDone),
               start = std::chrono::steady_clock::now()](const THttpReply& pReply) {
    const TApiAnswer answer = ApiAnswerOf(pReply);
    metrics::ApiCall(answer.status == -1, std::chrono::steady_clock::now() - start);
    done(answer);
  };
  fClient.start(std::move(call));
}

void TGetPulsesHandler::publicarPulsos(IMqttPublisher& pPublish, const std::string& pSerial,
                                       const std::string& pBody, const std::string& pPayload) {
  // An empty body publishes nothing and raises nothing.
  if (pBody.empty()) return;
  const std::optional<TPulsesTotals> totals = ReadPulsesAnswer(pBody);
  if (!totals) return;
  const std::string topic = "/IoT/" + pSerial + "/DADOS";
  auto publishMember = [&](const std::string& pMember, const std::string& pName) {
    const auto it = totals->find(pMember);
    // The member is taken from the request: the log shows its start as one line of text.
    if (it == totals->end()) throw EConvertError("Value '" + PayloadText(pMember) + "' not found");
    if (!it->second)
      throw EConvertError("Value '" + PayloadText(pMember) + "' is not a text or a number");
    // Each message is NAME|value at QoS 0 without retain, e.g. TOTALPULSESTODAY|42.
    pPublish.Publish(topic, pName + "|" + *it->second, 0, false);
  };
  try {
    if (pPayload.empty()) {
      // The first member that is missing or has no text throws and ends the loop: members before
      // it are already published, the rest are not.
      for (const auto& [member, name] : kPulsesMembers) publishMember(member, name);
    } else {
      const std::string member = PulsesMemberOfRequest(pPayload);
      // Example: payload TOTALPULSESlastHour lowers to lasthour, becomes lastHour and is published
      // as TOTALPULSESLASTHOUR. A payload naming no member of the answer throws not found.
      publishMember(member, kRequestPrefix + AsciiUpper(member));
    }
  } catch (const EConvertError& e) {
    // Logged as a danger line. Errors from ReadPulsesAnswer are raised before this try and are not
    // caught here.
    Log(std::string("uGetPulsesHandler: [TOTALPULSES] Erro ao buscar chave no JSON: ") + e.what(),
        true);
  }
}

}  // namespace dorv
