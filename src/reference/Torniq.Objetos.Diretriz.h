#pragma once

// Rules (directives) that the devices of a model run, and the JSON form in
// which a model's rule set is published.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "text/uDateTime.h"

namespace dorv {

// One entry of a rule's value history.
struct TDiretrizLog {
  TDateTime Data;
  std::string Valor;
};

struct TDiretriz {
  std::string Nome;
  TDateTime Data;  // when Valor was last set
  std::string Valor;
  bool Ativo = false;
  int32_t IntervaloMinimo = 0;
  int32_t IntervaloMaximo = 0;
  bool EnvioValoresRepetidos = false;
  bool TagEspecial = false;
  int32_t DiasRegistroLog = 0;  // days of history kept in the published form
  bool SalvarDados = false;
  std::string Script;
  std::vector<TDiretrizLog> Log;
  std::vector<std::string> Gatilhos;  // trigger names
  std::string Protocolo;
  std::string ProtocoloParametro;
  std::string IdTagReferencia;
  TDateTime UltimaData;
  std::string UltimoValor;
  bool AlterouValor = false;
  int32_t IntervaloAcumulado = 0;
  bool GerarNovoRegistro = false;
  std::mutex* FcsRegras = nullptr;  // lock of the rule list the rule belongs to; not owned

  // Resets the rule to the defaults of a new rule named ANome. TagEspecial,
  // Script, Protocolo, ProtocoloParametro, IdTagReferencia and UltimaData are
  // left as they are.
  void Create(const std::string& ANome, std::mutex* aCriticalListaRegras,
              TDateTime pNow = TDateTime::now());
};

// A rule set: rules by name, names unique. Iterates in the order rules were added.
class TDicionarioRegras {
 public:
  // Throws EDorvError("Duplicates not allowed") when the name is already present.
  void Add(const std::string& pNome, const TDiretriz& pRegra);
  bool ContainsKey(const std::string& pNome) const { return fIndex.count(pNome) != 0; }
  size_t Count() const { return fRegras.size(); }
  void Clear();
  std::vector<TDiretriz>::const_iterator begin() const { return fRegras.begin(); }
  std::vector<TDiretriz>::const_iterator end() const { return fRegras.end(); }

 private:
  std::vector<TDiretriz> fRegras;
  std::unordered_map<std::string, size_t> fIndex;
};

// The published form of a rule set: {"class":"TRegra","array":[...]}, one
// object per rule. pNow is the moment the history filter counts back from.
std::string RegrasToJson(const TDicionarioRegras& pRegras, TDateTime pNow = TDateTime::now());

}  // namespace dorv
