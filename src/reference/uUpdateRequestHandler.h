#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/uDateTime.h"
#include "handler/uMQTTReqHandler.h"
#include "handler/uPublishHelpers.h"

namespace dorv {

class TQuery;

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

  // pDBConn and pMQTT are shared, not owned, and must outlive the handler.
  TUpdateRequestHandler(TDBConnection* pDBConn, IMqttPublisher* pMQTT,
                        std::vector<std::string> pMQTTTopic);

  // Republishes everything (publicarTudo).
  void init() override;
  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

  // Request operations.
  void fabricantes(const std::string& pFabricanteID);
  void linhas(const std::string& pLinhaID);
  void modelo(const std::string& pModeloID);
  void layout(const std::string& pModeloID);
  void eqto(const std::string& pSensorID);
  void info(const std::string& pSerial);
  void regras(const std::string& pModeloId);
  void usuario(const std::string& newKey, const std::string& oldKey);
  void integra(const std::string& newKey, const std::string& oldKey);
  void integraitem(const std::string& integraId);
  // Everything, in a fixed order, each step announced in the log. Its errors
  // are logged here and go no further.
  void publicarTudo();

 private:
  void Executar(TOperacaoUpdate pOperacao, const std::vector<std::string>& pArgumentos);
  void PublicarModelosConfigurados();
  void PublicarTabelaReferencia();
  void PublicarInfoSensoresModelo(const std::string& pModeloId);
  void PublicarInfoSensor(const std::string& pDescricao, const std::string& pModeloId,
                          const std::string& pModeloNome, const std::string& pSerial);
  // Rows with tusuario_key, tapiintegra_id and tapiintegra_codigo.
  void PublicarIntegracoes(TQuery& pRows, const std::string& pOldKey);
  std::string ItensIntegracaoJson(const std::string& pIntegraId);
  void PublicarIntegracao(const std::string& pKey, const std::string& pCodigo,
                          const std::string& pPayload);
  static void Log(const std::string& pMessage, bool pDanger = false);

  IMqttPublisher* fMQTT;
};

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
