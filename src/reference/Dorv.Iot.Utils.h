#pragma once

// Reference data publishers: one stateless procedure per kind of reference
// data. Each reads its data with one statement on the given connection and
// publishes it, retained at QoS 0, through the given publisher. Records join
// their fields with ";" and are joined by "|"; values go in as the database
// renders them (a NULL is empty), unescaped.
//
// A database or publish error ends a procedure at once and reaches the caller;
// what was already published stays published.

#include <string>
#include <string_view>

#include "handler/uPublishHelpers.h"

namespace dorv {

class TDBConnection;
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
void PublicarMQTTFabricantes(TDBConnection& pConn, IMqttPublisher& pMQTT);
// "/IoT/LINHAS": TFabricante_Id;TLinha_Id;TLinha_Nome records.
void PublicarMQTTLinhas(TDBConnection& pConn, IMqttPublisher& pMQTT);
// "/IoT/MODELOS": TFabricante_Id;TLinha_Id;TModelo_Id;TModelo_Nome of the models
// whose configured flag is neither 0 nor NULL.
void PublicarMQTTModelos(TDBConnection& pConn, IMqttPublisher& pMQTT);
// "/IoT/PREFIXO/<prefix>": the prefix's model id, one message per prefix.
void PublicarMQTTPrefixos(TDBConnection& pConn, IMqttPublisher& pMQTT);
// "/IoT/<serial>/INFO": TEquipamento_Nome;TModelo_Id;TModelo_Nome;<fresh token>.
void PublicarMQTTEquipamentoInfo(TDBConnection& pConn, IMqttPublisher& pMQTT,
                                 const std::string& pSerial);
// The equipment information of every serial of the model (equipment or device).
void PublicarMQTTModeloSensores(TDBConnection& pConn, IMqttPublisher& pMQTT,
                                const std::string& pModeloId);
// "/IoT/<serial>/FOTO": the equipment photo in Base64, also when empty.
void PublicarMQTTEquipamentoFoto(TDBConnection& pConn, IMqttPublisher& pMQTT,
                                 const std::string& pSerial);
// "/MODELO/<model>/REGRAS": the model's rules as JSON. Every error comes out as
// "[PublicarMQTTModeloRegras] Erro: <message> Regra: '<rule>' Id Modelo: '<model>'".
void PublicarMQTTModeloRegras(TDBConnection& pConn, IMqttPublisher& pMQTT,
                              const std::string& pModeloId);
// "/MODELO/<model>/LAYOUT": records of ten fields, in group and variable order.
void PublicarMQTTModeloLayout(TDBConnection& pConn, IMqttPublisher& pMQTT,
                              const std::string& pModeloId);
// "/MODELO/<model>/FOTO": the model photo in Base64, also when empty.
void PublicarMQTTModeloFoto(TDBConnection& pConn, IMqttPublisher& pMQTT,
                            const std::string& pModeloId);
// The rules of every model whose configured flag is exactly 1.
void PublicarMQTTRegrasConfigurados(TDBConnection& pConn, IMqttPublisher& pMQTT);

// Base64 of the bytes in lines of 76 characters joined by CR LF; "" for none.
std::string StreamToBase64(std::string_view pBytes);
// The bytes of a bytea column (PostgreSQL's hex or escape text form); NULL gives "".
std::string ByteaBytes(const TField& pField);
// The text between single quotes, single quotes inside doubled.
std::string QuotedStr(const std::string& pText);

}  // namespace dorv
