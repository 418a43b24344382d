/*
 * Builds a TDadosCustom from the topic, data and table texts and wraps it in a newly owned work
 * item whose other two payloads stay empty.
 */
#include "base/uDadosSafeList.h"

namespace dorv {

std::unique_ptr<TDadosSafeList> TDadosSafeList::CreateDadosCustom(const std::string& ATopic,
                                                                  const std::string& ADados,
                                                                  const std::string& ATabela) {
  return std::make_unique<TDadosSafeList>(TDadosCustom{ATopic, ADados, ATabela});
}

}  // namespace dorv
