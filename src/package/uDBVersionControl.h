#pragma once

#include <cstdint>
#include <string>

namespace dorv {

class TDBConnection;

struct TDBVersion {
  int32_t currVer = -1;  // the highest id of "versao", -1 when none could be read
  std::string err;       // empty when the check passed, otherwise the reason

  void _set(int32_t v, const std::string& pErr) {
    currVer = v;
    err = pErr;
  }
};

// True when the database's schema version lies in [pMin, pMax]. Never throws:
// every failure is reported through version.err and a false result.
bool VerificarVersaoBanco(TDBConnection& pConn, int32_t pMin, int32_t pMax, TDBVersion& version);

}  // namespace dorv
