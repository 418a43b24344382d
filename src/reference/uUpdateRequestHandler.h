#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/uDateTime.h"
#include "dispatch/uMQTTReqHandler.h"
#include "reference/uMqttPublisher.h"

namespace dorv {

class TQuery;

// Answers the web platform's update requests on "/IoT/SRV/UPDATE" by
// republishing the affected reference data, retained. A request is
// "operation|argument|argument" (both arguments optional); "*" republishes
// everything, and so does creating the handler. Besides the reference
// publishers it publishes the tag reference table, the API integration lists
// and the sensor information records.
class TUpdateRequestHandler : public TMQTTReqHandler {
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
  TUpdateRequestHandler(TDBConnection* pDBConn, TMqttPublisher* pMQTT,
                        std::vector<std::string> pMQTTTopic);

  // Republishes everything (publicarTudo).
  void init() override;
  bool handle(const std::string& pTopic, const std::string& pPayload) override;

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
  struct TOperacao {
    size_t argumentos;
    std::function<void(const std::vector<std::string>&)> executar;
  };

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

  TMqttPublisher* fMQTT;
  std::map<std::string, TOperacao> fOperacoes;  // by lower-case name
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
