/*
 * Reads reference data (manufacturers, lines, models, prefixes, equipment, model rules, layouts
 * and photos) through the pool's ordered lane and publishes each kind as retained MQTT messages.
 * Each PublicarMQTT coroutine prepares its statement once in a function-local static, awaits the
 * rows and then formats them. The tabular kinds share Registros and PublicarRegistros, the photos
 * go through ByteaBytes and StreamToBase64, and the rules are read field by field with LerDiretriz
 * and serialised by RegrasToJson. PublicarMQTTModeloSensores and PublicarMQTTRegrasConfigurados
 * await one inner publisher per row, one after another.
 */
#include "reference/Dorv.Iot.Utils.h"

#include <vector>

#include "base/uErrors.h"
#include "package/uDbPool.h"
#include "reference/Torniq.Objetos.Diretriz.h"
#include "text/uBase64.h"
#include "text/uDorvFunctions.h"

namespace dorv {

namespace ReferenciaSql {

const char* const kFabricantesSql =
    "select TFabricante.TFabricante_Id, TFabricante.TFabricante_Nome from TFabricante";
const char* const kLinhasSql =
    "select TLinha.TFabricante_Id, TLinha.TLinha_Id, TLinha.TLinha_Nome from TLinha";
const char* const kModelosSql =
    "select TModelo.TFabricante_Id, TModelo.TLinha_Id, TModelo.TModelo_Id, TModelo.TModelo_Nome "
    "from TModelo where (coalesce(TModelo.TModelo_Configurado, 0) <> 0)";
const char* const kPrefixosSql = "select tprefixo_descricao, tmodelo_id from tprefixo";
const char* const kEquipamentoInfoSql =
    "select TEquipamento.TEquipamento_Nome, TModelo.TModelo_Id, TModelo.TModelo_Nome from "
    "TEquipamento left join TModelo on (TEquipamento.TModelo_Id = TModelo.TModelo_Id) where "
    "(TEquipamento.TSensor_Id = :TSensor_Id)";
const char* const kModeloSensoresSql =
    "select distinct T1.* from ( select TEquipamento.TSensor_Id from TEquipamento where "
    "(TEquipamento.TModelo_Id = :TModelo_Id) union select TSensor.TSensor_Id from TSensor where "
    "(TSensor.TModelo_Id = :TModelo_Id) ) T1";
const char* const kEquipamentoFotoSql =
    "select TEquipamento.TEquipamento_Foto from TEquipamento where (TEquipamento.TSensor_Id = "
    ":TSensor_Id)";
const char* const kModeloRegrasSql =
    "select mr.*, coalesce(t.ttagmtconnect_gerarnovoregistro, 0) as "
    "ttagmtconnect_gerarnovoregistro from TModeloRegra mr left outer join ttagmtconnect t on "
    "(t.ttagmtconnect_id = mr.ttagmtconnect_id) where (mr.TModelo_Id = :TModelo_Id);";
const char* const kModeloLayoutSql =
    "select TModeloGrupo.TModeloGrupo_Titulo, TModeloGrupoVar.TModeloGrupoVar_Nome, "
    "TModeloGrupoVar.TModeloGrupoVar_Descricao, TModeloGrupoVar.TModeloGrupoVar_Sufixo, "
    "TModeloGrupoVar.TModeloGrupoVar_MostrarLegenda, TModeloGrupoVar.TModeloGrupoVar_ValorMinimo, "
    "TModeloGrupoVar.TModeloGrupoVar_ValorMaximo, TModeloGrupoVar.TModeloGrupoVar_Intervalo, "
    "TModeloGrupoVar.TModeloGrupoVar_TipoGrafico, TModeloGrupoVar.TTipoControle_Id from "
    "TModeloGrupoVar inner join TModeloGrupo on (TModeloGrupoVar.TModeloGrupo_Id = "
    "TModeloGrupo.TModeloGrupo_Id) inner join TModelo on (TModeloGrupoVar.TModelo_Id = "
    "TModelo.TModelo_Id) where (TModelo.TModelo_Id = :TModelo_Id) order by "
    "TModeloGrupo.TModeloGrupo_Seq, TModeloGrupoVar.TModeloGrupoVar_Seq";
const char* const kModeloFotoSql =
    "select TModelo.TModelo_Foto from TModelo where (TModelo.TModelo_Id = :TModelo_Id)";
const char* const kModelosConfiguradosSql =
    "select tmodelo_id from tmodelo where tmodelo_configurado = 1;";

}  // namespace ReferenciaSql

using namespace ReferenciaSql;

namespace {

// The rows as records: the named fields joined by ";", the records by "|".
std::string Registros(TResultSet& pRows, const std::vector<const char*>& pCampos) {
  // Column positions are looked up once, before the loop, so each row is read by index. The
  // positions follow pCampos' order, not the statement's column order.
  std::vector<int> columns;
  columns.reserve(pCampos.size());
  for (const char* campo : pCampos) columns.push_back(pRows.fieldIndex(campo));
  std::string text;
  // An empty result gives "". Two rows (1, "A") and (2, "B") with two fields give "1;A|2;B". This
  // loop consumes the result set, leaving it at eof.
  for (bool first = true; !pRows.eof(); pRows.next(), first = false) {
    if (!first) text += '|';
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) text += ';';
      text += pRows.field(columns[i]).asString();
    }
  }
  return text;
}

// pSql and pCampos are a caller's static texts.
TTask<void> PublicarRegistros(TDbPool* pDb, IMqttPublisher* pMQTT, const TSqlText* pSql,
                              const std::vector<const char*>* pCampos, std::string pTopic) {
  // The pointers are dereferenced only inside the coroutine frame, so the statement and field list
  // must outlive it; the callers' function-local statics do.
  TResultSet rows = co_await pDb->Ordered(*pSql);
  const std::string text = Registros(rows, *pCampos);
  // An empty table publishes nothing, so a previously retained message on the topic stays.
  if (!text.empty()) PublicarRetido(*pMQTT, pTopic, text);
}

// A flag column: true only for the integer 1.
bool Flag(const TResultSet& pQuery, const char* pCampo) {
  return pQuery.fieldByName(pCampo).asInteger() == 1;
}

int32_t Int32(const TResultSet& pQuery, const char* pCampo) {
  return static_cast<int32_t>(pQuery.fieldByName(pCampo).asInteger());
}

// Every piece between CR LF pairs, empty ones included; none for an empty text.
std::vector<std::string> SplitCrLf(const std::string& pText) {
  std::vector<std::string> pieces;
  if (pText.empty()) return pieces;
  size_t start = 0;
  // Each CR LF ends a piece and the text after the last one is a piece too. "a\r\n\r\nb" gives
  // "a", "" and "b", and a trailing CR LF adds a final empty piece.
  for (size_t pos; (pos = pText.find("\r\n", start)) != std::string::npos; start = pos + 2)
    pieces.push_back(pText.substr(start, pos - start));
  pieces.push_back(pText.substr(start));
  return pieces;
}

TDiretriz LerDiretriz(const TResultSet& q) {
  TDiretriz d;
  // Create sets the defaults for the members the query does not supply (Log, UltimoValor,
  // AlterouValor, IntervaloAcumulado); every other member is then overwritten from the row. The
  // rule is bound to no list lock.
  d.Create(q.fieldByName("TModeloRegra_Nome").asString(), nullptr);
  d.Nome = q.fieldByName("TModeloRegra_Nome").asString();
  d.Data = q.fieldByName("TModeloRegra_Data").asDateTime();
  d.Valor = q.fieldByName("TModeloRegra_Valor").asString();
  d.Ativo = Flag(q, "TModeloRegra_Ativo");
  d.IntervaloMinimo = Int32(q, "TModeloRegra_IntervaloMinimo");
  d.IntervaloMaximo = Int32(q, "TModeloRegra_IntervaloMaximo");
  d.EnvioValoresRepetidos = Flag(q, "TModeloRegra_EnvioValoresRepetidos");
  d.TagEspecial = Flag(q, "TModeloRegra_TagEspecial");
  d.DiasRegistroLog = Int32(q, "TModeloRegra_DiasRegistroLog");
  d.Script = q.fieldByName("TModeloRegra_Script").asString();
  // The triggers column holds one trigger name per CR LF-separated line.
  d.Gatilhos = SplitCrLf(q.fieldByName("TModeloRegra_Gatilhos").asString());
  d.SalvarDados = Flag(q, "TModeloRegra_SalvarDados");
  d.Protocolo = q.fieldByName("TModeloRegra_Protocolo").asString();
  d.ProtocoloParametro = q.fieldByName("TModeloRegra_ProtocoloParametro").asString();
  d.IdTagReferencia = q.fieldByName("TTagMTConnect_Id").asString();
  d.GerarNovoRegistro = Flag(q, "ttagmtconnect_gerarnovoregistro");
  return d;
}

// Returns -1 for any character that is not a hexadecimal digit, which ByteaBytes turns into an
// error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string StreamToBase64(std::string_view pBytes) { return EncodeBase64Lines(pBytes); }

std::string ByteaBytes(const TField& pField) {
  if (pField.isNull()) return "";
  const std::string text = pField.asString();
  std::string bytes;
  // Hex form: "\x4142" gives the bytes "AB", two digits per byte.
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    bytes.reserve((text.size() - 2) / 2);
    for (size_t i = 2; i + 1 < text.size(); i += 2) {
      const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
      if (hi < 0 || lo < 0) throw EConvertError("bytea inválido em " + std::string(pField.name()));
      bytes += static_cast<char>(hi * 16 + lo);
    }
    return bytes;
  }
  // The older escape form: \\ for a backslash, \nnn (octal) for other bytes.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes += '\\';
      ++i;
    } else if (i + 3 < text.size()) {
      bytes += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                 (text[i + 3] - '0'));
      i += 3;
    }
  }
  return bytes;
}

// "O'Neil" becomes "'O''Neil'". Used here only to quote values inside error messages.
std::string QuotedStr(const std::string& pText) {
  std::string out = "'";
  for (const char c : pText) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

TTask<void> PublicarMQTTFabricantes(TDbPool* pDb, IMqttPublisher* pMQTT) {
  static const TSqlText kSql(kFabricantesSql);
  static const std::vector<const char*> kCampos{"TFabricante_Id", "TFabricante_Nome"};
  co_await PublicarRegistros(pDb, pMQTT, &kSql, &kCampos, "/IoT/FABRICANTES");
}

TTask<void> PublicarMQTTLinhas(TDbPool* pDb, IMqttPublisher* pMQTT) {
  static const TSqlText kSql(kLinhasSql);
  static const std::vector<const char*> kCampos{"TFabricante_Id", "TLinha_Id", "TLinha_Nome"};
  co_await PublicarRegistros(pDb, pMQTT, &kSql, &kCampos, "/IoT/LINHAS");
}

TTask<void> PublicarMQTTModelos(TDbPool* pDb, IMqttPublisher* pMQTT) {
  static const TSqlText kSql(kModelosSql);
  static const std::vector<const char*> kCampos{"TFabricante_Id", "TLinha_Id", "TModelo_Id",
                                                "TModelo_Nome"};
  co_await PublicarRegistros(pDb, pMQTT, &kSql, &kCampos, "/IoT/MODELOS");
}

TTask<void> PublicarMQTTPrefixos(TDbPool* pDb, IMqttPublisher* pMQTT) {
  static const TSqlText kSql(kPrefixosSql);
  TResultSet rows = co_await pDb->Ordered(kSql);
  const int prefixo = rows.fieldIndex("tprefixo_descricao");
  const int modelo = rows.fieldIndex("tmodelo_id");
  // One retained message per prefix row, with the prefix text placed in the topic. An empty table
  // publishes nothing.
  for (; !rows.eof(); rows.next())
    PublicarRetido(*pMQTT, "/IoT/PREFIXO/" + rows.field(prefixo).asString(),
                   rows.field(modelo).asString());
}

TTask<void> PublicarMQTTEquipamentoInfo(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pSerial) {
  static const TSqlText kSql(kEquipamentoInfoSql);
  TResultSet rows = co_await pDb->Ordered(kSql, pSerial);
  // An unknown serial publishes nothing. When several rows match, only the first is used.
  if (rows.eof()) co_return;
  const std::string payload = rows.fieldByName("TEquipamento_Nome").asString() + ";" +
                              rows.fieldByName("TModelo_Id").asString() + ";" +
                              rows.fieldByName("TModelo_Nome").asString() + ";" + TDorvGuid::New();
  PublicarRetido(*pMQTT, "/IoT/" + pSerial + "/INFO", payload);
}

TTask<void> PublicarMQTTModeloSensores(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloId) {
  static const TSqlText kSql(kModeloSensoresSql);
  TResultSet rows = co_await pDb->Ordered(kSql, pModeloId);
  const int serial = rows.fieldIndex("TSensor_Id");
  // The serials come from both the equipment and the device tables, and distinct removes repeats.
  // They are published one at a time, and the first error stops the rest.
  for (; !rows.eof(); rows.next()) {
    co_await PublicarMQTTEquipamentoInfo(pDb, pMQTT, rows.field(serial).asString());
  }
}

TTask<void> PublicarMQTTEquipamentoFoto(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pSerial) {
  static const TSqlText kSql(kEquipamentoFotoSql);
  TResultSet rows = co_await pDb->Ordered(kSql, pSerial);
  // No row means no message. A row whose photo is NULL still publishes, with an empty payload.
  if (rows.eof()) co_return;
  PublicarRetido(*pMQTT, "/IoT/" + pSerial + "/FOTO",
                 StreamToBase64(ByteaBytes(rows.fieldByName("TEquipamento_Foto"))));
}

TTask<void> PublicarMQTTModeloRegras(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloId) {
  static const TSqlText kSql(kModeloRegrasSql);
  TDicionarioRegras regras;
  // Set before each row is read, so an error in LerDiretriz names the raw rule name. It is set
  // again after the prefix, so a duplicate name reports the prefixed name.
  std::string regra;  // the rule being read, for the error message
  try {
    TResultSet rows = co_await pDb->Ordered(kSql, pModeloId);
    for (; !rows.eof(); rows.next()) {
      regra = rows.fieldByName("TModeloRegra_Nome").asString();
      TDiretriz diretriz = LerDiretriz(rows);
      // Rules whose data is not saved are published under a "_"-prefixed name. A saved rule
      // already named "_x" and an unsaved "x" therefore collide, and Add then throws.
      if (!diretriz.SalvarDados) diretriz.Nome = "_" + diretriz.Nome;
      regra = diretriz.Nome;
      regras.Add(diretriz.Nome, diretriz);
    }
    const std::string text = RegrasToJson(regras);
    regras.Clear();
    PublicarRetido(*pMQTT, "/MODELO/" + pModeloId + "/REGRAS", text);
  } catch (const std::exception& e) {
    throw EDorvError(std::string("[PublicarMQTTModeloRegras] Erro: ") + e.what() +
                     " Regra: " + QuotedStr(regra) + " Id Modelo: " + QuotedStr(pModeloId));
  }
}

TTask<void> PublicarMQTTModeloLayout(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloId) {
  static const TSqlText kSql(kModeloLayoutSql);
  TResultSet rows = co_await pDb->Ordered(kSql, pModeloId);
  // The field order differs from the statement's: TTipoControle_Id comes fourth here, but last in
  // the select.
  const std::string text = Registros(
      rows, {"TModeloGrupo_Titulo", "TModeloGrupoVar_Nome", "TModeloGrupoVar_Descricao",
             "TTipoControle_Id", "TModeloGrupoVar_Sufixo", "TModeloGrupoVar_MostrarLegenda",
             "TModeloGrupoVar_ValorMinimo", "TModeloGrupoVar_ValorMaximo",
             "TModeloGrupoVar_Intervalo", "TModeloGrupoVar_TipoGrafico"});
  if (!text.empty()) PublicarRetido(*pMQTT, "/MODELO/" + pModeloId + "/LAYOUT", text);
}

TTask<void> PublicarMQTTModeloFoto(TDbPool* pDb, IMqttPublisher* pMQTT, std::string pModeloId) {
  static const TSqlText kSql(kModeloFotoSql);
  TResultSet rows = co_await pDb->Ordered(kSql, pModeloId);
  if (rows.eof()) co_return;
  PublicarRetido(*pMQTT, "/MODELO/" + pModeloId + "/FOTO",
                 StreamToBase64(ByteaBytes(rows.fieldByName("TModelo_Foto"))));
}

TTask<void> PublicarMQTTRegrasConfigurados(TDbPool* pDb, IMqttPublisher* pMQTT) {
  static const TSqlText kSql(kModelosConfiguradosSql);
  TResultSet rows = co_await pDb->Ordered(kSql);
  for (; !rows.eof(); rows.next()) {
    // Column 0 is tmodelo_id. The models' rules are published one after another, and an error in
    // one model ends the loop.
    co_await PublicarMQTTModeloRegras(pDb, pMQTT, rows.field(0).asString());
  }
}

}  // namespace dorv
