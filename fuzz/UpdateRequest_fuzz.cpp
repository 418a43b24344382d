// Update requests on "/IoT/SRV/UPDATE" come from the web platform over the
// broker, where any client may publish. Reading one must end in a request the
// handler can run with exactly the arguments its operation takes, or in the
// argument error; the JSON strings written for reference data must read back
// as the text they were made from.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/uErrors.h"
#include "reference/uUpdateRequestHandler.h"

namespace {

size_t ArgumentosDe(dorv::TOperacaoUpdate pOperacao) {
  switch (pOperacao) {
    case dorv::TOperacaoUpdate::usuario:
    case dorv::TOperacaoUpdate::integra:
      return 2;
    case dorv::TOperacaoUpdate::publicarTudo:
      return 0;
    default:
      return 1;
  }
}

void CheckRequest(const std::string& pPayload) {
  dorv::TUpdateRequest request;
  try {
    request = dorv::LerUpdateRequest(pPayload);
  } catch (const dorv::EArgumentError& e) {
    if (std::string(e.what()).rfind("[UpdateRequest] ", 0) != 0) abort();
    return;
  }
  if (request.acao != dorv::TUpdateRequest::TAcao::operacao) {
    if (!request.argumentos.empty()) abort();
    return;
  }
  if (request.argumentos.size() != ArgumentosDe(request.operacao)) abort();
  // The arguments are the payload's pieces after the operation, none empty.
  std::string tail;
  for (const std::string& argumento : request.argumentos) {
    if (argumento.empty() || argumento.find('|') != std::string::npos) abort();
    tail += "|" + argumento;
  }
  if (!pPayload.ends_with(tail) && !pPayload.ends_with(tail + "|")) abort();
}

void CheckJsonTexto(const std::string& pText) {
  const std::string literal = dorv::JsonTexto(pText);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(literal);
  } catch (const nlohmann::json::parse_error& e) {
    // Bytes that are not UTF-8 pass through unchanged, and a strict reader refuses them.
    if (std::string(e.what()).find("UTF-8") == std::string::npos) abort();
    return;
  }
  if (!value.is_string() || value.get<std::string>() != pText) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
  const std::string text(reinterpret_cast<const char*>(pData), pSize);
  CheckRequest(text);
  CheckJsonTexto(text);
  return 0;
}
