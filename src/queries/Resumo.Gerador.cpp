/*
 * Builds the summary tables for one sensor, one tag and one period from the resumodetalhes
 * snapshots. GerarResumo first normalizes the period and then fetches the tag's rows inside it.
 * When there are rows, buildChangedTags makes a table from the stored state changes, and
 * buildUnchangedTags makes constant tables for the tags that got none. When the period holds no
 * rows, the rows of the latest snapshot before it go to buildUnchangedTags alone. The SQL texts
 * are templates that withTagCondition fills in once, and readDetails turns a result set into
 * TResumoRecord values in statement order.
 */
#include "queries/Resumo.Gerador.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/uErrors.h"

namespace dorv {

// Each row's column is read as text through resumoColumnText, so an unknown column name raises
// EDatabaseError on the first row, while an empty data set returns an empty list without the name
// ever being checked.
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

std::string replaceAll(std::string pText, std::string_view pFrom, std::string_view pTo) {
  // An empty pattern would match at every position and the loop would never end, so the text comes
  // back unchanged.
  if (pFrom.empty()) return pText;
  size_t pos = 0;
  while ((pos = pText.find(pFrom, pos)) != std::string::npos) {
    pText.replace(pos, pFrom.size(), pTo);
    // Skipping past the inserted text keeps it from being searched again: replacing "a" with "aa"
    // in "aa" gives "aaaa" and stops.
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
    // try_emplace registers every tag, even one with no change rows, so order lists all tags and
    // changes holds an entry, possibly empty, for each of them.
    auto [it, isNew] = changes.try_emplace(row.tagmtconnectid);
    if (isNew) order.push_back(row.tagmtconnectid);
    if (row.alterouestado == 1) it->second.push_back(row);
  }

  std::vector<std::string> changed;
  for (const auto& tag : order) {
    auto& rows = changes[tag];
    // A tag without any alterouestado 1 row gets no table here and is left out of the returned
    // list, so buildUnchangedTags can cover it.
    if (rows.empty()) continue;
    auto table = std::make_unique<TResumo>(pSensorID, std::move(rows));
    table->calcLimits(pDtInicial, pDtFinal);
    // calcLimits can leave the cursor on the closing record it adds, so the cursor goes back to
    // the first record before the table is stored.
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
  // With rows from the period statement, which orders by id, the last row belongs to the highest
  // id.
  const std::string& latestId = pRows.back().id;
  auto selected = [&](const TResumoRecord& row) {
    // Example: with rows A@id3, B@id3, A@id4 and exclusion {B}, A gets one table from its id3 row;
    // with no exclusion, only the id4 row is selected, again giving A alone.
    return excluded.empty() ? row.id == latestId : !excluded.contains(row.tagmtconnectid);
  };

  std::unordered_set<std::string> met;
  for (const auto& row : pRows) {
    // met keeps only the first selected row of each tag; later rows of the same tag are skipped.
    if (!selected(row) || !met.insert(row.tagmtconnectid).second) continue;
    pList.push_back(newConstantSummary(pSensorID, row, pDtFinal, pPeriodSeconds));
  }
}

std::unique_ptr<TResumo> newConstantSummary(const std::string& pSensorID, const TResumoRecord& pRow,
                                            TDateTime pDtFinal, int64_t pPeriodSeconds) {
  auto table = std::make_unique<TResumo>(pSensorID);
  // The value is stored as both valor and valoranterior, dated at the period's end and held for
  // the whole period. The period length is narrowed to int32_t, and the empty row id gives the
  // record the current-time identifier.
  table->AddRecord(pRow.dadostag, pRow.tagmtconnectid, pRow.valor, pRow.valor, pDtFinal,
                   static_cast<int32_t>(pPeriodSeconds));
  return table;
}

}  // namespace gerador

}  // namespace dorv

namespace dorv {

namespace {

constexpr const char* kUniqueTagCondition = "__UNIQUE_TAG_CONDITION__";
constexpr const char* kTagsThatGenerateRegisters = "__TAGS_THAT_GENERATE_REGISTERS__";
constexpr const char* kTagsThatGenerateRegistersJoin = "__TAGS_THAT_GENERATE_REGISTERS_JOIN__";

// between includes both ends, and ordering by snapshot id puts the latest snapshot's rows last.
constexpr const char* kPeriodDetailsSql =
    "with detalhes as ( select resumoid as id, datahora as data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado  from resumodetalhes where "
    "__UNIQUE_TAG_CONDITION__ and sensor_id=:sensor and datahora between :dtInicial and :dtFinal "
    ")__TAGS_THAT_GENERATE_REGISTERS__ select id, data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado from detalhes d "
    "__TAGS_THAT_GENERATE_REGISTERS_JOIN__ order by id;";

// Takes only the sensor's most recent resumo strictly before the start, then that snapshot's
// detail rows for the tag, so every row shares one id.
constexpr const char* kLastSnapshotSql =
    "with ultimoresumo as ( select id, data from resumo where sensorid=:sensor and data < "
    ":dtInicial order by data desc limit 1 )__TAGS_THAT_GENERATE_REGISTERS__, detalhes as ( select "
    "r.id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, "
    "alterouestado from ultimoresumo r inner join resumodetalhes rd on (r.id = rd.resumoid) where "
    "__UNIQUE_TAG_CONDITION__ ) select id, data, dadostag, tagmtconnectid, valor, valoranterior, "
    "tempoantacumuladoseg, alterouestado from detalhes d __TAGS_THAT_GENERATE_REGISTERS_JOIN__;";

// A template with the one tag's condition in place and no register tags.
std::string withTagCondition(const char* pTemplate, std::string_view pCondition) {
  std::string sql = replaceAll(pTemplate, kUniqueTagCondition, pCondition);
  // The join placeholder contains the other one: replace it first.
  sql = replaceAll(std::move(sql), kTagsThatGenerateRegistersJoin, "");
  // The register placeholders become empty, which leaves the statement with neither an extra CTE
  // nor a join.
  return replaceAll(std::move(sql), kTagsThatGenerateRegisters, "");
}

TDateTime withoutMilliseconds(TDateTime pValue) {
  // Before the epoch, ms() is negative and % gives a negative remainder; adding 1000 makes the cut
  // always go back to the whole second. For example, -1500 ms gives -500, then 500, and the result
  // is -2000 ms; 12345 ms gives 12000.
  const int64_t ms = pValue.ms() % 1000;
  return pValue.addMs(-(ms < 0 ? ms + 1000 : ms));
}

// Column numbers of the detail rows, looked up once per result.
struct TDetailColumns {
  int id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, alterouestado;
  // Looking the positions up once spares a search by name on every row.
  explicit TDetailColumns(const TResultSet& r)
      : id(r.fieldIndex("id")),
        data(r.fieldIndex("data")),
        dadostag(r.fieldIndex("dadostag")),
        tagmtconnectid(r.fieldIndex("tagmtconnectid")),
        valor(r.fieldIndex("valor")),
        valoranterior(r.fieldIndex("valoranterior")),
        tempoantacumuladoseg(r.fieldIndex("tempoantacumuladoseg")),
        alterouestado(r.fieldIndex("alterouestado")) {}
};

// Read through views: the texts are copied once, from where libpq holds them,
// into the record.
TResumoRecord readDetail(const TResultSet& pRows, const TDetailColumns& c) {
  TResumoRecord r;
  r.id = pRows.fieldView(c.id).asString();
  r.data = pRows.fieldView(c.data).asDateTime();
  r.dadostag = pRows.fieldView(c.dadostag).asString();
  r.tagmtconnectid = pRows.fieldView(c.tagmtconnectid).asString();
  r.valor = pRows.fieldView(c.valor).asString();
  r.valoranterior = pRows.fieldView(c.valoranterior).asString();
  // The integer columns are narrowed to the record's field types.
  r.tempoantacumuladoseg =
      static_cast<int32_t>(pRows.fieldView(c.tempoantacumuladoseg).asInteger());
  r.alterouestado = static_cast<int>(pRows.fieldView(c.alterouestado).asInteger());
  return r;
}

}  // namespace

namespace gerador {

TResumoPeriod period(TDateTime pA, TDateTime pB) {
  // Equality is checked on the raw values, before milliseconds are dropped. For example,
  // 10:00:00.200 and 10:00:00.700 pass the check, both become 10:00:00, and seconds is 0.
  if (pA == pB)
    throw EArgumentError("[Gerador resumo] Data inicial não pode ser igual à data final");
  TResumoPeriod p;
  p.dtInicial = withoutMilliseconds(std::min(pA, pB));
  p.dtFinal = withoutMilliseconds(std::max(pA, pB));
  // Both ends are converted as local time, so seconds is the wall-clock distance between them.
  p.seconds = p.dtFinal.toUnixAsLocal() - p.dtInicial.toUnixAsLocal();
  return p;
}

const TSqlText& periodDetailsSql() {
  // The text is built on the first call and shared afterwards.
  static const TSqlText kSql(withTagCondition(kPeriodDetailsSql, "tagmtconnectid = :tagID "));
  return kSql;
}

const TSqlText& lastSnapshotSql() {
  static const TSqlText kSql(withTagCondition(kLastSnapshotSql, " tagmtconnectid = :id "));
  return kSql;
}

std::vector<TResumoRecord> readDetails(TResultSet& pRows) {
  std::vector<TResumoRecord> rows;
  // An empty result returns before the column positions are looked up.
  if (pRows.isEmpty()) return rows;
  const TDetailColumns columns(pRows);
  rows.reserve(static_cast<size_t>(pRows.recordCount()));
  for (pRows.first(); !pRows.eof(); pRows.next()) rows.push_back(readDetail(pRows, columns));
  return rows;
}

}  // namespace gerador

TTask<TResumoList> GerarResumo(TDbPool* pDb, std::string pSensorID, std::string pTagMTConnectID,
                               TDateTime pDtInicial, TDateTime pDtFinal) {
  // The period is checked before any statement is sent, so equal limits fail without touching the
  // database.
  const TResumoPeriod period = gerador::period(pDtInicial, pDtFinal);
  TResumoList list;

  auto inPeriod = co_await pDb->Query(gerador::periodDetailsSql(), pTagMTConnectID, pSensorID,
                                      period.dtInicial, period.dtFinal);
  std::vector<TResumoRecord> rows = gerador::readDetails(inPeriod);
  // Both statements select a single tag, so the list ends with at most one table. It is a change
  // table when the tag has alterouestado 1 rows; otherwise it is a constant table from the
  // period's latest snapshot.
  if (!rows.empty()) {
    const std::vector<std::string> changed =
        gerador::buildChangedTags(pSensorID, rows, period.dtInicial, period.dtFinal, list);
    gerador::buildUnchangedTags(pSensorID, rows, changed, period.dtFinal, period.seconds, list);
    co_return std::move(list);
  }

  // Nothing stored within the period: the tag held what the snapshot before it says.
  auto before =
      co_await pDb->Query(gerador::lastSnapshotSql(), pSensorID, period.dtInicial, pTagMTConnectID);
  rows = gerador::readDetails(before);
  // An empty exclusion selects the snapshot's rows; when no snapshot precedes the period, rows is
  // empty and the list comes back empty.
  gerador::buildUnchangedTags(pSensorID, rows, {}, period.dtFinal, period.seconds, list);
  co_return std::move(list);
}

}  // namespace dorv
