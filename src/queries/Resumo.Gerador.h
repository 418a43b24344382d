#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/uDateTime.h"
#include "package/uDBConn.h"
#include "queries/Resumo.h"

namespace dorv {

// An owning list of summary tables, one per tag.
using TResumoList = std::vector<std::unique_ptr<TResumo>>;

struct TDataSetUtils {
  // Each distinct value of the column, as text, in order of first appearance.
  static std::vector<std::string> distinctValues(const std::vector<TResumoRecord>& pDataSet,
                                                 std::string_view pColumnName);
};

std::string replaceAll(std::string pText, std::string_view pFrom, std::string_view pTo);

// The in-memory steps of a generation, on the rows a query fetched (in the
// query's order). Each selection is a single pass over the rows.
namespace gerador {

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

// For one device, one tag and one period: which values the tag held and for
// how many seconds, from the snapshot tables resumo and resumodetalhes.
class TGeradorResumo {
 public:
  static const char* const kPeriodDetailsSql;
  static const char* const kLastSnapshotSql;

  explicit TGeradorResumo(TDBConnection& pDBConnection);
  TGeradorResumo(const TGeradorResumo&) = delete;
  TGeradorResumo& operator=(const TGeradorResumo&) = delete;
  ~TGeradorResumo();

  // The summary list of one tag of the device over the period: one change
  // table cut to the period, or one constant table, or none. The limits may
  // come in either order; equal limits raise EArgumentError.
  TResumoList Get(const std::string& pSensorID, const std::string& pTagMTConnectID,
                  TDateTime pDtInicial, TDateTime pDtFinal);

  void setPeriod(TDateTime pA, TDateTime pB);
  TDateTime dtInicial() const { return fDtInicial; }
  TDateTime dtFinal() const { return fDtFinal; }
  int64_t dtInicialUnix() const { return fDtInicialUnix; }
  int64_t dtFinalUnix() const { return fDtFinalUnix; }

 private:
  TResumoList generate(const std::string& pTag);
  bool openPeriodDetails(const std::string& pTag);
  bool openLastSnapshot(const std::string& pTag);
  // Runs the working query and keeps its rows in fDetalhes.
  bool fetchDetails();
  std::vector<std::string> buildChangedTags();
  void buildUnchangedTags(const std::vector<std::string>& pExclusion);

  TDBConnection& dbConn;
  std::string fSensorID;
  TDateTime fDtInicial, fDtFinal;
  int64_t fDtInicialUnix = 0, fDtFinalUnix = 0;
  std::unique_ptr<TQuery> fQueryDetalhes;  // only during generate
  std::vector<TResumoRecord> fDetalhes;    // the rows the working query fetched
  TResumoList fResumosPorTag;
};

}  // namespace dorv
