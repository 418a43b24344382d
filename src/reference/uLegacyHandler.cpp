#include "reference/uLegacyHandler.h"

#include "common/uTextUtils.h"
#include "common/uUtf8.h"
#include "package/uDBConn.h"

namespace dorv {

const char* const TLegacyHandler::kSensorSql =
    "update TSensor set TModelo_Id = :TModelo_Id where (TSensor_Id = :TSensor_Id)";
const char* const TLegacyHandler::kEquipamentoSql =
    "update TEquipamento set TModelo_Id = :TModelo_Id, TModelo_Nome = ( select "
    "TModelo.TModelo_Nome from TModelo where (TModelo.TModelo_Id = :TModelo_Id) ), TLinha_Nome = "
    "( select TLinha.TLinha_Nome from TLinha inner join TModelo on (TLinha.TLinha_Id = "
    "TModelo.TLinha_Id) where (TModelo.TModelo_Id = :TModelo_Id) ), TFabricante_Nome = ( select "
    "TFabricante.TFabricante_Nome from TFabricante inner join TModelo on "
    "(TFabricante.TFabricante_Id = TModelo.TFabricante_Id) where (TModelo.TModelo_Id = "
    ":TModelo_Id) ), TEquipamento_Foto = ( select TModelo.TModelo_Foto from TModelo where "
    "(TModelo.TModelo_Id = :TModelo_Id) ) where (TEquipamento.TSensor_Id = :TSensor_Id)";

TLegacyHandler::TLegacyHandler(TDBConnection* pDBConn, std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(pDBConn, std::move(pMQTTTopic)),
      fRGXPModelo(std::string(SerialTopicPrefix) + "MODELO$"),
      fRGXPVersao(std::string(SerialTopicPrefix) + "VERSAOEQUIP$") {}

bool TLegacyHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  if (!pTopic.isDeviceCommand("MODELO") || !fRGXPModelo.matches(pTopic.topic()))
    return handleNext(pTopic, pPayload);
  if (fDBConn == nullptr || !fDBConn->connected()) return true;
  GravarModeloSensor(SerialOfTopic(pTopic.topic()), Utf8WithReplacement(pPayload));
  return true;
}

void TLegacyHandler::GravarModeloSensor(const std::string& pSerial, const std::string& pModeloId) {
  if (pSerial.empty() || pModeloId.empty()) return;
  for (const char* sql : {kSensorSql, kEquipamentoSql}) {
    TQuery query(*fDBConn);
    query.setSql(sql);
    query.setParam("TSensor_Id", pSerial);
    query.setParam("TModelo_Id", pModeloId);
    query.execSql();
  }
}

}  // namespace dorv
