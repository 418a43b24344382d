/*
 * Tracks the running state of two services from their /IoT/SRV/<name> announcements. After every
 * announcement it republishes their combined state on kStateTopic.
 */
#include "events/uSrvOnOffHandle.h"

namespace dorv {

TSrvOnOffHandler::TSrvOnOffHandler(TDBConnection* dbConn, std::vector<std::string> topicsArray,
                                   IMqttPublisher& pMqttClient)
    : TSplitTopicHandler(dbConn, std::move(topicsArray)),
      mqttClient(pMqttClient),
      RGXPTopic("^/IoT/SRV/(RESUMOCONSOLIDADO|DADOSBRUTOS)$") {}

bool TSrvOnOffHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  const bool fits = pTopic.serial() == "SRV" &&
                    (pTopic.commandIs("RESUMOCONSOLIDADO") || pTopic.commandIs("DADOSBRUTOS"));
  if (!fits || !RGXPTopic.matches(pTopic.topic())) return handleNext(pTopic, pPayload);
  // Only exactly "1" counts as running; "0", "true" or an empty payload all mark the service
  // stopped.
  const bool running = pPayload == "1";
  if (pTopic.topic().find("RESUMOCONSOLIDADO") != std::string::npos)
    srvResumoConsolidadoIniciado = running;
  else if (pTopic.topic().find("DADOSBRUTOS") != std::string::npos)
    srvDadosBrutosIniciado = running;
  srvGlobalIniciado = srvResumoConsolidadoIniciado && srvDadosBrutosIniciado;
  // Sent on every announcement, even when the combined value is unchanged. For example,
  // RESUMOCONSOLIDADO=1 with DADOSBRUTOS never announced gives true && false, so "0".
  mqttClient.Publish(kStateTopic, srvGlobalIniciado ? "1" : "0", 0, true);
  return true;
}

}  // namespace dorv
