#include "queries/Resumo.Gerador.h"

#include <unordered_map>
#include <unordered_set>

namespace dorv {

std::vector<std::string> TDataSetUtils::distinctValues(const std::vector<TResumoRecord>& pDataSet,
                                                       std::string_view pColumnName) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const auto& row : pDataSet) {
    std::string v = resumoColumnText(row, pColumnName);
    if (seen.insert(v).second) result.push_back(std::move(v));
  }
  return result;
}

std::string quotedSqlText(std::string_view pText) {
  std::string out = "'";
  for (char c : pText) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string quotedSqlList(const std::vector<std::string>& pItems) {
  std::string out;
  for (const auto& item : pItems) {
    if (!out.empty()) out += ',';
    out += quotedSqlText(item);
  }
  return out;
}

std::string replaceAll(std::string pText, std::string_view pFrom, std::string_view pTo) {
  if (pFrom.empty()) return pText;
  size_t pos = 0;
  while ((pos = pText.find(pFrom, pos)) != std::string::npos) {
    pText.replace(pos, pFrom.size(), pTo);
    pos += pTo.size();
  }
  return pText;
}

namespace gerador {

std::vector<std::string> buildChangedTags(const std::string& pSensorID,
                                          const std::vector<TResumoRecord>& pRows,
                                          TDateTime pDtInicial, TDateTime pDtFinal,
                                          TResumoList& pList) {
  // One pass: the tags in order of first appearance, and each tag's change rows.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<TResumoRecord>> changes;
  for (const auto& row : pRows) {
    auto [it, isNew] = changes.try_emplace(row.tagmtconnectid);
    if (isNew) order.push_back(row.tagmtconnectid);
    if (row.alterouestado == 1) it->second.push_back(row);
  }

  std::vector<std::string> changed;
  for (const auto& tag : order) {
    auto& rows = changes[tag];
    if (rows.empty()) continue;
    auto table = std::make_unique<TResumo>(pSensorID, std::move(rows));
    table->calcLimits(pDtInicial, pDtFinal);
    table->first();
    pList.push_back(std::move(table));
    changed.push_back(tag);
  }
  return changed;
}

void buildUnchangedTags(const std::string& pSensorID, const std::vector<TResumoRecord>& pRows,
                        const std::vector<std::string>& pExclusion, TDateTime pDtFinal,
                        int64_t pPeriodSeconds, TResumoList& pList) {
  if (pRows.empty()) return;
  const std::unordered_set<std::string> excluded(pExclusion.begin(), pExclusion.end());
  const std::string& latestId = pRows.back().id;
  auto selected = [&](const TResumoRecord& row) {
    return excluded.empty() ? row.id == latestId : !excluded.contains(row.tagmtconnectid);
  };

  std::unordered_set<std::string> met;
  for (const auto& row : pRows) {
    if (!selected(row) || !met.insert(row.tagmtconnectid).second) continue;
    pList.push_back(newConstantSummary(pSensorID, row, pDtFinal, pPeriodSeconds));
  }
}

std::unique_ptr<TResumo> newConstantSummary(const std::string& pSensorID, const TResumoRecord& pRow,
                                            TDateTime pDtFinal, int64_t pPeriodSeconds) {
  auto table = std::make_unique<TResumo>(pSensorID);
  table->AddRecord(pRow.dadostag, pRow.tagmtconnectid, pRow.valor, pRow.valor, pDtFinal,
                   static_cast<int32_t>(pPeriodSeconds));
  return table;
}

}  // namespace gerador

}  // namespace dorv
