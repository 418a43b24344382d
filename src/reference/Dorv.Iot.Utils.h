#pragma once

// Reference data publishers: one stateless coroutine per kind of reference
// data. Each reads its data with one statement on the pool and publishes it,
// retained at QoS 0, through the given publisher. Records join their fields
// with ";" and are joined by "|"; values go in as the database renders them (a
// NULL is empty), unescaped.
//
// Their statements run on the pool's ordered lane: they serve the update
// requests and the republication, which run one after another with the model
// reports, so that what they read includes every write before them.
//
// A database or publish error ends a procedure at once and reaches the caller
// (the awaiting coroutine); what was already published stays published.

#include <string>
#include <string_view>

#include "handler/uPublishHelpers.h"
#include "loop/uTask.h"

namespace dorv {

class TDbPool;
class TField;

// The publishers' statements, as they run (for tools that measure them).
namespace ReferenciaSql {
extern const char* const kFabricantesSql;
extern const char* const kLinhasSql;
extern const char* const kModelosSql;
extern const char* const kPrefixosSql;
extern const char* const kEquipamentoInfoSql;
extern const char* const kModeloSensoresSql;
extern const char* const kEquipamentoFotoSql;
extern const char* const kModeloRegrasSql;
extern const char* const kModeloLayoutSql;
extern const char* const kModeloFotoSql;
extern const char* const kModelosConfiguradosSql;
}  // namespace ReferenciaSql

// "/IoT/FABRICANTES": TFabricante_Id;TFabricante_Nome records (nothing when empty).
TTask<void> PublicarMQTTFabricantes(TDbPool* pDb, IMqttPublisher* pMQTT);
// "/IoT/LINHAS": TFabricante_Id;TLinha_Id;TLinha_Nome records.
TTask<void> PublicarMQTTLinhas(TDbPool* pDb, IMqttPublisher* pMQTT);
// "/IoT/MODELOS": TFabricante_Id;TLinha_Id;TModelo_Id;TModelo_Nome of the models
// whose configured flag is neither 0 nor NULL.
TTask<void> PublicarMQTTModelos(TDbPool* pDb, IMqttPublisher* pMQTT);
// "/IoT/PREFIXO/<prefix>": the prefix's model id, one message per prefix.
TTask<void> PublicarMQTTPrefixos(TDbPool* pDb, IMqttPublisher* pMQTT);
// "/IoT/<serial>/INFO": TEquipamento_Nome;TModelo_Id;TModelo_Nome;<fresh token>.
TTask<void> PublicarMQTTEquipamentoInfo(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pSerial);
// The equipment information of every serial of the model (equipment or device).
TTask<void> PublicarMQTTModeloSensores(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloId);
// "/IoT/<serial>/FOTO": the equipment photo in Base64, also when empty.
TTask<void> PublicarMQTTEquipamentoFoto(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pSerial);
// "/MODELO/<model>/REGRAS": the model's rules as JSON. Every error comes out as
// "[PublicarMQTTModeloRegras] Erro: <message> Regra: '<rule>' Id Modelo: '<model>'".
TTask<void> PublicarMQTTModeloRegras(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloId);
// "/MODELO/<model>/LAYOUT": records of ten fields, in group and variable order.
TTask<void> PublicarMQTTModeloLayout(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloId);
// "/MODELO/<model>/FOTO": the model photo in Base64, also when empty.
TTask<void> PublicarMQTTModeloFoto(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloId);
// The rules of every model whose configured flag is exactly 1.
TTask<void> PublicarMQTTRegrasConfigurados(TDbPool* pDb, IMqttPublisher* pMQTT);

// Base64 of the bytes in lines of 76 characters joined by CR LF; "" for none.
std::string StreamToBase64(std::string_view pBytes);
// The bytes of a bytea column (PostgreSQL's hex or escape text form); NULL gives "".
std::string ByteaBytes(const TField& pField);
// The text between single quotes, single quotes inside doubled.
std::string QuotedStr(const std::string& pText);

}  // namespace dorv
