/*
 * Writes the model id a device reports into the device's sensor row and into the equipment row
 * that refers to that sensor. handleSplit keeps only MODELO reports whose topic matches its
 * pattern and passes everything else on. It drops reports while the pool is unavailable, and drops
 * reports whose serial or model is empty. Each remaining report goes to RunRequest as
 * GravarModeloSensor on the ordered task sequence. That coroutine runs the sensor update and then
 * the equipment update, both on the pool's ordered lane.
 */
#include "reference/uLegacyHandler.h"

#include "handler/uRequestTask.h"
#include "package/uDbPool.h"
#include "text/uTextUtils.h"
#include "text/uUtf8.h"

namespace dorv {

const char* const TLegacyHandler::kSensorSql =
    "update TSensor set TModelo_Id = :TModelo_Id where (TSensor_Id = :TSensor_Id)";
// Each copied column is a scalar subquery on the same :TModelo_Id. A model id with no TModelo row
// therefore sets the names and the photo to null rather than leaving them as they were.
const char* const TLegacyHandler::kEquipamentoSql =
    "update TEquipamento set TModelo_Id = :TModelo_Id, TModelo_Nome = ( select "
    "TModelo.TModelo_Nome from TModelo where (TModelo.TModelo_Id = :TModelo_Id) ), TLinha_Nome = "
    "( select TLinha.TLinha_Nome from TLinha inner join TModelo on (TLinha.TLinha_Id = "
    "TModelo.TLinha_Id) where (TModelo.TModelo_Id = :TModelo_Id) ), TFabricante_Nome = ( select "
    "TFabricante.TFabricante_Nome from TFabricante inner join TModelo on "
    "(TFabricante.TFabricante_Id = TModelo.TFabricante_Id) where (TModelo.TModelo_Id = "
    ":TModelo_Id) ), TEquipamento_Foto = ( select TModelo.TModelo_Foto from TModelo where "
    "(TModelo.TModelo_Id = :TModelo_Id) ) where (TEquipamento.TSensor_Id = :TSensor_Id)";

namespace {

// Both updates set columns to values (the model's, and what is copied from it):
// sent again after a lost session they leave the same rows.
TTask<void> GravarModeloSensor(TDbPool* pDb, std::string pSerial, std::string pModeloId) {
  // Built on the first call and shared by every later report.
  static const TSqlText kSensor(TLegacyHandler::kSensorSql);
  static const TSqlText kEquipamento(TLegacyHandler::kEquipamentoSql);
  auto sensor = kSensor.bind({{"TSensor_Id", pSerial}, {"TModelo_Id", pModeloId}});
  // A report is dropped while the database cannot be reached, as when the
  // connection is closed: no session could be opened for its first statement.
  bool unreachable = false;
  try {
    co_await pDb->Statement(TDbLane::Ordered, /*pResendable=*/true, kSensor, std::move(sensor));
  } catch (const EDatabaseError& e) {
    // Any other database error is raised again and reaches the request; only this state marks the
    // report as dropped.
    if (e.sqlState() != "08001") throw;
    unreachable = true;
  }
  // A dropped report never tries the equipment statement after the first one could not reach the
  // database.
  if (unreachable) co_return;
  auto equipamento = kEquipamento.bind({{"TSensor_Id", pSerial}, {"TModelo_Id", pModeloId}});
  co_await pDb->Statement(TDbLane::Ordered, /*pResendable=*/true, kEquipamento,
                          std::move(equipamento));
}

}  // namespace

TLegacyHandler::TLegacyHandler(TDbPool* pDb, TTaskSequence* pOrdered, IMqttPublisher* pPublisher,
                               std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(nullptr, std::move(pMQTTTopic)),
      fDb(pDb),
      fOrdered(pOrdered),
      fPublisher(pPublisher),
      fRGXPModelo(std::string(SerialTopicPrefix) + "MODELO$"),
      fRGXPVersao(std::string(SerialTopicPrefix) + "VERSAOEQUIP$") {}

bool TLegacyHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  // Both the command check and the pattern must pass; VERSAOEQUIP reports fail the MODELO test and
  // go to the next handler.
  if (!pTopic.isDeviceCommand("MODELO") || !fRGXPModelo.matches(pTopic.topic()))
    return handleNext(pTopic, pPayload);
  // Returns true, so a report taken while no database is available counts as handled and is not
  // passed on.
  if (fDb == nullptr || !fDb->Available()) return true;
  std::string serial = SerialOfTopic(pTopic.topic());
  std::string modelo = Utf8WithReplacement(pPayload);
  // An empty serial or model is consumed without a write.
  if (serial.empty() || modelo.empty()) return true;
  // serial and modelo are moved into the lambda, then copied into GravarModeloSensor's by-value
  // parameters, which the coroutine frame keeps for as long as it runs.
  RunRequest([db = fDb, serial = std::move(serial), modelo = std::move(modelo)](
                 IMqttPublisher&) { return GravarModeloSensor(db, serial, modelo); },
             *fPublisher, pTopic.topic(), pPayload, fOrdered);
  return true;
}

}  // namespace dorv
