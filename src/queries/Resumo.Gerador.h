#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loop/uTask.h"
#include "package/uDbPool.h"
#include "queries/Resumo.h"
#include "text/uDateTime.h"

namespace dorv {

// An owning list of summary tables, one per tag.
using TResumoList = std::vector<std::unique_ptr<TResumo>>;

struct TDataSetUtils {
  // Each distinct value of the column, as text, in order of first appearance.
  static std::vector<std::string> distinctValues(const std::vector<TResumoRecord>& pDataSet,
                                                 std::string_view pColumnName);
};

std::string replaceAll(std::string pText, std::string_view pFrom, std::string_view pTo);

// The period of a summary: its limits in order, to the second.
struct TResumoPeriod {
  TDateTime dtInicial, dtFinal;
  int64_t seconds = 0;  // from dtInicial to dtFinal, counted in local wall-clock time
};

// For one device, one tag and one period: which values the tag held and for
// how many seconds, from the snapshot tables resumo and resumodetalhes. The
// list holds one change table cut to the period, or one constant table, or
// none. Equal limits raise EArgumentError before any statement is sent; a
// statement's error ends the task.
TTask<TResumoList> GerarResumo(TDbPool* pDb, std::string pSensorID, std::string pTagMTConnectID,
                               TDateTime pDtInicial, TDateTime pDtFinal);

// The steps of a generation. The in-memory ones work on the rows a statement
// fetched (in its order); each selection is a single pass over the rows.
namespace gerador {

// The limits may come in either order; their milliseconds are dropped. Equal
// limits raise EArgumentError.
TResumoPeriod period(TDateTime pA, TDateTime pB);

// The two statements, their placeholders replaced: the tag's rows within the
// period, and, when there are none, the tag's rows of the latest snapshot
// before it. Values in order: tag, sensor, start, end; and sensor, start, tag.
const TSqlText& periodDetailsSql();
const TSqlText& lastSnapshotSql();

// The rows of either statement, in its order.
std::vector<TResumoRecord> readDetails(TResultSet& pRows);

// For each tag, in order of first appearance, a table with the tag's stored
// state changes cut to the period. Returns the tags that got a table.
std::vector<std::string> buildChangedTags(const std::string& pSensorID,
                                          const std::vector<TResumoRecord>& pRows,
                                          TDateTime pDtInicial, TDateTime pDtFinal,
                                          TResumoList& pList);

// A constant table for every tag whose earliest selected row decides its
// value. With an empty exclusion list the selection is the rows of the latest
// snapshot (the last row's "id"); otherwise every row whose tag is not excluded.
void buildUnchangedTags(const std::string& pSensorID, const std::vector<TResumoRecord>& pRows,
                        const std::vector<std::string>& pExclusion, TDateTime pDtFinal,
                        int64_t pPeriodSeconds, TResumoList& pList);

// One record holding the row's value over the whole period, closing at pDtFinal.
std::unique_ptr<TResumo> newConstantSummary(const std::string& pSensorID, const TResumoRecord& pRow,
                                            TDateTime pDtFinal, int64_t pPeriodSeconds);

}  // namespace gerador

}  // namespace dorv
