#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/uTorniqServerTypes.h"

namespace dorv {

// One work item of a TGenericSafeList. Each constructor fills one of the three
// payloads and leaves the others empty.
class TDadosSafeList {
 public:
  explicit TDadosSafeList(const TDadosCustom& ADadosCustom) : FDadosCustom(ADadosCustom) {}
  explicit TDadosSafeList(const std::string& AString) : FString(AString) {}
  explicit TDadosSafeList(const std::vector<std::uint8_t>& ADataset) : FDataset(ADataset) {}

  // A new item holding the record built from the three texts.
  static std::unique_ptr<TDadosSafeList> CreateDadosCustom(const std::string& ATopic,
                                                           const std::string& ADados,
                                                           const std::string& ATabela);

  const TDadosCustom& DadosCustom() const { return FDadosCustom; }
  const std::string& String() const { return FString; }
  const std::vector<std::uint8_t>& Dataset() const { return FDataset; }

 private:
  TDadosCustom FDadosCustom;
  std::string FString;
  std::vector<std::uint8_t> FDataset;
};

}  // namespace dorv
