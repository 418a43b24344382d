#pragma once

#include <string>

namespace dorv {

// A unit of work for the error recorder: where it came from, what it says and
// the table it is meant for.
struct TDadosCustom {
  std::string Topic;
  std::string Dados;
  std::string Tabela;
};

}  // namespace dorv
