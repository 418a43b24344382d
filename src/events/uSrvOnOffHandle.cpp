#include "events/uSrvOnOffHandle.h"

namespace dorv {

TSrvOnOffHandler::TSrvOnOffHandler(TDBConnection* dbConn, std::vector<std::string> topicsArray,
                                   IMqttPublisher& pMqttClient)
    : TMQTTReqHandler(dbConn, std::move(topicsArray)),
      mqttClient(pMqttClient),
      RGXPTopic("^/IoT/SRV/(RESUMOCONSOLIDADO|DADOSBRUTOS)$") {}

bool TSrvOnOffHandler::handle(const std::string& pTopic, const std::string& pPayload) {
  if (!RGXPTopic.matches(pTopic)) return handleNext(pTopic, pPayload);
  const bool running = pPayload == "1";
  if (pTopic.find("RESUMOCONSOLIDADO") != std::string::npos)
    srvResumoConsolidadoIniciado = running;
  else if (pTopic.find("DADOSBRUTOS") != std::string::npos)
    srvDadosBrutosIniciado = running;
  srvGlobalIniciado = srvResumoConsolidadoIniciado && srvDadosBrutosIniciado;
  mqttClient.Publish(kStateTopic, srvGlobalIniciado ? "1" : "0", 0, true);
  return true;
}

}  // namespace dorv
