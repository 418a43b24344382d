/*
 * Builds and serialises model rule sets. Create resets a TDiretriz to a new rule's defaults.
 * TDicionarioRegras keeps the rules in a vector in insertion order, with a name-to-position map to
 * reject duplicates. RegrasToJson writes each rule as an object, with its history filtered by age
 * relative to pNow.
 */
#include "reference/Torniq.Objetos.Diretriz.h"

#include "base/uErrors.h"
#include "json/Torniq.JSon.h"

namespace dorv {

void TDiretriz::Create(const std::string& ANome, std::mutex* aCriticalListaRegras, TDateTime pNow) {
  Nome = ANome;
  Valor.clear();
  Data = pNow;
  Ativo = true;
  IntervaloMinimo = 0;
  IntervaloMaximo = 0;
  EnvioValoresRepetidos = true;
  DiasRegistroLog = 30;
  SalvarDados = true;
  Log.clear();
  Gatilhos.clear();
  UltimoValor.clear();
  AlterouValor = false;
  IntervaloAcumulado = 0;
  GerarNovoRegistro = true;
  FcsRegras = aCriticalListaRegras;
}

void TDicionarioRegras::Add(const std::string& pNome, const TDiretriz& pRegra) {
  if (ContainsKey(pNome)) throw EDorvError("Duplicates not allowed");
  // The map stores the position the rule will take, which is the vector size just before
  // push_back.
  fIndex.emplace(pNome, fRegras.size());
  fRegras.push_back(pRegra);
}

void TDicionarioRegras::Clear() {
  fRegras.clear();
  fIndex.clear();
}

namespace {

// DiasRegistroLog 0 keeps every entry and a negative value keeps none. With 30, an entry is kept
// only if it is strictly later than pNow minus 30 days.
bool KeepLogEntry(const TDiretriz& pRegra, const TDiretrizLog& pEntry, TDateTime pNow) {
  if (pRegra.DiasRegistroLog == 0) return true;
  if (pRegra.DiasRegistroLog < 0) return false;
  return pEntry.Data > pNow.addDays(-pRegra.DiasRegistroLog);
}

void PutRegra(TJsonArray& pArray, const TDiretriz& r, TDateTime pNow) {
  // The object is appended empty to the array and then filled in place through the returned
  // reference.
  TJsonObject& o = pArray.Put(TJsonEmpty::empty).AsObject();
  o.Put("Nome", r.Nome);
  o.Put("Data", r.Data.toDays());
  o.Put("Valor", r.Valor);
  o.Put("Ativo", r.Ativo);
  o.Put("IntervaloMinimo", r.IntervaloMinimo);
  o.Put("IntervaloMaximo", r.IntervaloMaximo);
  o.Put("EnvioValoresRepetidos", r.EnvioValoresRepetidos);
  o.Put("TagEspecial", r.TagEspecial);
  o.Put("DiasRegistroLog", r.DiasRegistroLog);
  o.Put("SalvarDados", r.SalvarDados);
  o.Put("Script", r.Script);
  o.Put("Protocolo", r.Protocolo);
  o.Put("ProtocoloParametro", r.ProtocoloParametro);
  o.Put("IdTagReferencia", r.IdTagReferencia);
  o.Put("GerarNovoRegistro", r.GerarNovoRegistro);
  o.Put("UltimoValor", r.UltimoValor);
  // The key is "UltimoData", although the member is UltimaData.
  o.Put("UltimoData", r.UltimaData.toDays());
  TJsonArray& log = o.Put("Log", TJsonEmpty::empty).AsArray();
  for (const auto& entry : r.Log) {
    if (!KeepLogEntry(r, entry, pNow)) continue;
    TJsonObject& e = log.Put(TJsonEmpty::empty).AsObject();
    e.Put("Data", entry.Data.toDays());
    e.Put("Valor", entry.Valor);
  }
  TJsonArray& gatilhos = o.Put("Gatilhos", TJsonEmpty::empty).AsArray();
  // Each trigger becomes an object of its own, {"Nome": name}, not a bare string.
  for (const auto& nome : r.Gatilhos) gatilhos.Put(TJsonEmpty::empty).AsObject().Put("Nome", nome);
}

}  // namespace

std::string RegrasToJson(const TDicionarioRegras& pRegras, TDateTime pNow) {
  TJson doc;
  doc.Put("class", "TRegra");
  TJsonArray& array = doc.Put("array", TJsonEmpty::empty).AsArray();
  for (const auto& regra : pRegras) PutRegra(array, regra, pNow);
  return doc.Stringify();
}

}  // namespace dorv
