#pragma once

#include <functional>
#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "handler/uPublishHelpers.h"
#include "loop/uTask.h"
#include "text/uDateTime.h"

namespace dorv {

class TDbPool;

// The operations an update request can name, each with its argument count.
enum class TOperacaoUpdate {
  fabricantes,
  linhas,
  modelo,
  layout,
  eqto,
  info,
  regras,
  usuario,
  integra,
  integraitem,
  publicarTudo,
};

// What an update request payload asks for. "*" is everything; a payload whose
// first argument is missing or empty (no "|", an empty payload, more than three
// pieces) is the tag reference table, whatever the operation name; otherwise
// it is the named operation with its arguments (one, or two when the second is
// not empty).
struct TUpdateRequest {
  enum class TAcao { publicarTudo, tabelaReferencia, operacao };
  TAcao acao = TAcao::tabelaReferencia;
  TOperacaoUpdate operacao = TOperacaoUpdate::publicarTudo;  // when acao is operacao
  std::vector<std::string> argumentos;  // exactly as many as the operation takes
};

// Reads "operation|argument|argument". Operation names are compared without
// regard to ASCII letter case. Raises EArgumentError for an unknown operation
// ("[UpdateRequest] tentativa de chamada à método desconhecido: <name>|") and
// for a wrong number of arguments, naming the operation as received.
TUpdateRequest LerUpdateRequest(const std::string& pPayload);

// Answers the web platform's update requests on "/IoT/SRV/UPDATE" by
// republishing the affected reference data, retained. A request is
// "operation|argument|argument" (both arguments optional); "*" republishes
// everything, and so does creating the handler. Besides the reference
// publishers it publishes the tag reference table, the API integration lists
// and the sensor information records.
//
// Each request, and the republication at creation, is an ordered request task:
// it starts when the ordered requests before it have ended, so that the
// retained reference data is written by one writer in order. The handler reads
// the payload while it handles the publish (an unreadable one raises there);
// the rest runs on the pool's ordered lane.
class TUpdateRequestHandler : public TSplitTopicHandler {
 public:
  static constexpr const char* kTopic = "/IoT/SRV/UPDATE";
  static constexpr const char* kLogSender = "TMekRequisicoes";
  static const char* const kTabelaReferenciaSql;
  static const char* const kChavesApiSql;
  static const char* const kItensIntegracaoSql;
  static const char* const kUsuarioSql;
  static const char* const kIntegraSql;
  static const char* const kIntegraItemSql;
  static const char* const kInfoSensorSql;
  static const char* const kInfoSensoresModeloSql;

  // pDb, pOrdered and pPublisher are the unit's, not owned, and outlive the
  // handler; the requests it started hold them, never the handler.
  TUpdateRequestHandler(TDbPool* pDb, TTaskSequence* pOrdered, IMqttPublisher* pPublisher,
                        std::vector<std::string> pMQTTTopic);

  // Starts the republication of everything (PublicarTudo) as an ordered request.
  void init() override;
  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

 private:
  TDbPool* fDb;
  TTaskSequence* fOrdered;
  IMqttPublisher* fMQTT;
};

// Everything, in a fixed order, each step announced in the log. Its errors
// are logged here and go no further.
TTask<void> PublicarTudo(TDbPool* pDb, IMqttPublisher* pMQTT);

// Runs one update request as LerUpdateRequest read it. Errors reach the caller,
// except those PublicarTudo logs itself.
TTask<void> ExecutarUpdateRequest(TDbPool* pDb, IMqttPublisher* pMQTT, TUpdateRequest pRequest);

// A JSON string literal of UTF-8 text: quotes around it, backslash, double quote
// and control characters escaped, everything else (non-ASCII included) as it is.
std::string JsonTexto(const std::string& pText);

// A fresh token for the sensor information records: the local clock in units of
// 86.4 microseconds since 1 April 2012, in base 34, then random characters of
// the same alphabet up to 15 characters. Never equal to the token issued just
// before it. Process-wide, under its own lock.
std::string NovoTokenInfo();
// The same with the clock and the random source given (pRandom(n) is in 0..n-1).
std::string NovoTokenInfo(TDateTime pNow, const std::function<int(int)>& pRandom);

}  // namespace dorv
