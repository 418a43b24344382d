/*
 * Reads the schema version as the highest id of table versao and reports, through a TDBVersion,
 * whether it lies in [pMin, pMax]; any exception becomes a false result carrying its message.
 */
#include "package/uDBVersionControl.h"

#include <algorithm>
#include <limits>

#include "package/uDBConn.h"

namespace dorv {

bool VerificarVersaoBanco(TDBConnection& pConn, int32_t pMin, int32_t pMax, TDBVersion& version) {
  version = TDBVersion{};
  try {
    TQuery q(pConn);
    q.setSql("select max(id) from versao;");
    q.open();
    if (q.isEmpty()) {
      version._set(-1, "Não há versão registrada no banco de dados.");
      return false;
    }
    // An empty table gives one NULL row, read as 0.
    const int64_t v = q.field(0).asInteger();
    // Clamped only for storage: an id beyond int32 is kept as the nearest limit, while the range
    // test below uses the unclamped value.
    const auto v32 = static_cast<int32_t>(std::clamp<int64_t>(
        v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    if (pMin <= v && v <= pMax) {
      version._set(v32, "");
      return true;
    }
    version._set(v32, "A versão esperada não é a mesma do banco de dados");
    return false;
  } catch (const std::exception& e) {
    version._set(-1, std::string("Erro ao consultar tabela de versão: ") + e.what());
    return false;
  }
}

}  // namespace dorv
