#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/uDateTime.h"
#include "common/uRegex.h"
#include "handler/uMQTTReqHandler.h"
#include "queries/Resumo.Gerador.h"
#include "queries/uReqDadosTexto.h"

namespace dorv {

class TDBConnection;
class IMqttPublisher;

// Answers the app's data requests about one device, published on
// "/IoT/" + serial + "/" + GETRESUMO, GETCONSOLIDADO, GETPROGRAMA or GETALARME
// with a payload naming the reply topic. Replies are lines of "|"-separated
// fields, each ending in CR LF, published at QoS 0 without retain.
class TReqDadosHandler : public TSplitTopicHandler {
 public:
  static constexpr const char* kLogSender = "TMekRequisicoes";
  static const char* const kProgramaSql;
  static const char* const kAlarmeSql;
  static const char* const kExisteSensorSql;
  static const char* const kConsolidadoHoraSql;
  static const char* const kConsolidadoDiaSql;

  // pDBConn and pPublisher are shared, not owned, and must outlive the handler.
  TReqDadosHandler(TDBConnection* pDBConn, IMqttPublisher* pPublisher,
                   std::vector<std::string> pMQTTTopic);
  ~TReqDadosHandler() override;

  bool handleSplit(const TTopicParts& pTopic, const std::string& pPayload) override;

  void getResumo(const std::string& pSerial, const std::string& pGuid, const std::string& pTagId,
                 TDateTime pDtInicial, TDateTime pDtFinal);
  void getPrograma(const std::string& pSerial, const std::string& pGuid, const std::string& pTagId,
                   TDateTime pDtInicial, TDateTime pDtFinal);
  void getAlarme(const std::string& pSerial, const std::string& pGuid, TDateTime pDtInicial,
                 TDateTime pDtFinal);
  void getConsolidado(const std::string& pSerial, const std::string& pTipo,
                      const std::string& pChart, const std::string& pGuid, const std::string& pTag,
                      TDateTime pDtInicial, TDateTime pDtFinal);
  bool existeSensor(const std::string& pSerial);

 private:
  void graficoHora(const std::string& pSerial, const std::string& pChart, const std::string& pGuid,
                   const std::string& pTag, TDateTime pDtInicial, TDateTime pDtFinal);
  void graficoDia(const std::string& pSerial, const std::string& pChart, const std::string& pGuid,
                  const std::string& pTag, TDateTime pDtInicial, TDateTime pDtFinal);
  TChartTable consultarConsolidado(const std::string& pSql, const std::string& pSerial,
                                   const std::string& pTag, TDateTime pInicio, TDateTime pFim);
  // Labels the table's rows, picks the chart and publishes it when it has lines.
  void publicarGrafico(const TChartTable& pTable, bool pPizza, const std::string& pSerial,
                       const std::string& pGuid, const std::string& pTag);

  void publish(const std::string& pGuid, const std::vector<std::string>& pLines);
  static void log(const std::string& pMessage);

  TRegexPattern fRXTopic;
  IMqttPublisher* fPublisher;
  std::unique_ptr<TGeradorResumo> fGeradorResumo;
};

}  // namespace dorv
