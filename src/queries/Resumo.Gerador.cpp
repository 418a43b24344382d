#include "queries/Resumo.Gerador.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/uErrors.h"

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

namespace dorv {

namespace {

constexpr const char* kUniqueTagCondition = "__UNIQUE_TAG_CONDITION__";
constexpr const char* kTagsThatGenerateRegisters = "__TAGS_THAT_GENERATE_REGISTERS__";
constexpr const char* kTagsThatGenerateRegistersJoin = "__TAGS_THAT_GENERATE_REGISTERS_JOIN__";

std::string withoutRegisterPlaceholders(std::string pSql) {
  // The join placeholder contains the other one: replace it first.
  pSql = replaceAll(std::move(pSql), kTagsThatGenerateRegistersJoin, "");
  return replaceAll(std::move(pSql), kTagsThatGenerateRegisters, "");
}

TDateTime withoutMilliseconds(TDateTime pValue) {
  const int64_t ms = pValue.ms() % 1000;
  return pValue.addMs(-(ms < 0 ? ms + 1000 : ms));
}

// Column numbers of the detail rows, looked up once per result.
struct TDetailColumns {
  int id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, alterouestado;
  explicit TDetailColumns(const TQuery& q)
      : id(q.fieldIndex("id")),
        data(q.fieldIndex("data")),
        dadostag(q.fieldIndex("dadostag")),
        tagmtconnectid(q.fieldIndex("tagmtconnectid")),
        valor(q.fieldIndex("valor")),
        valoranterior(q.fieldIndex("valoranterior")),
        tempoantacumuladoseg(q.fieldIndex("tempoantacumuladoseg")),
        alterouestado(q.fieldIndex("alterouestado")) {}
};

// Read through views: the texts are copied once, from where libpq holds them,
// into the record.
TResumoRecord readDetail(const TQuery& pQuery, const TDetailColumns& c) {
  TResumoRecord r;
  r.id = pQuery.fieldView(c.id).asString();
  r.data = pQuery.fieldView(c.data).asDateTime();
  r.dadostag = pQuery.fieldView(c.dadostag).asString();
  r.tagmtconnectid = pQuery.fieldView(c.tagmtconnectid).asString();
  r.valor = pQuery.fieldView(c.valor).asString();
  r.valoranterior = pQuery.fieldView(c.valoranterior).asString();
  r.tempoantacumuladoseg =
      static_cast<int32_t>(pQuery.fieldView(c.tempoantacumuladoseg).asInteger());
  r.alterouestado = static_cast<int>(pQuery.fieldView(c.alterouestado).asInteger());
  return r;
}

}  // namespace

const char* const TGeradorResumo::kPeriodDetailsSql =
    "with detalhes as ( select resumoid as id, datahora as data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado  from resumodetalhes where "
    "__UNIQUE_TAG_CONDITION__ and sensor_id=:sensor and datahora between :dtInicial and :dtFinal "
    ")__TAGS_THAT_GENERATE_REGISTERS__ select id, data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado from detalhes d "
    "__TAGS_THAT_GENERATE_REGISTERS_JOIN__ order by id;";

const char* const TGeradorResumo::kLastSnapshotSql =
    "with ultimoresumo as ( select id, data from resumo where sensorid=:sensor and data < "
    ":dtInicial order by data desc limit 1 )__TAGS_THAT_GENERATE_REGISTERS__, detalhes as ( select "
    "r.id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, "
    "alterouestado from ultimoresumo r inner join resumodetalhes rd on (r.id = rd.resumoid) where "
    "__UNIQUE_TAG_CONDITION__ ) select id, data, dadostag, tagmtconnectid, valor, valoranterior, "
    "tempoantacumuladoseg, alterouestado from detalhes d __TAGS_THAT_GENERATE_REGISTERS_JOIN__;";

TGeradorResumo::TGeradorResumo(TDBConnection& pDBConnection) : dbConn(pDBConnection) {}

TGeradorResumo::~TGeradorResumo() = default;

TResumoList TGeradorResumo::Get(const std::string& pSensorID, const std::string& pTagMTConnectID,
                                TDateTime pDtInicial, TDateTime pDtFinal) {
  fSensorID = pSensorID;
  setPeriod(pDtInicial, pDtFinal);
  return generate(pTagMTConnectID);
}

void TGeradorResumo::setPeriod(TDateTime pA, TDateTime pB) {
  if (pA == pB)
    throw EArgumentError("[Gerador resumo] Data inicial não pode ser igual à data final");
  fDtInicial = withoutMilliseconds(std::min(pA, pB));
  fDtFinal = withoutMilliseconds(std::max(pA, pB));
  fDtInicialUnix = fDtInicial.toUnixAsLocal();
  fDtFinalUnix = fDtFinal.toUnixAsLocal();
}

TResumoList TGeradorResumo::generate(const std::string& pTag) {
  // The working query, its rows and the list under construction live only
  // for this call, whatever way it ends.
  struct Cleanup {
    TGeradorResumo& self;
    ~Cleanup() {
      self.fQueryDetalhes.reset();
      self.fDetalhes.clear();
      self.fResumosPorTag.clear();
    }
  } cleanup{*this};

  fQueryDetalhes = std::make_unique<TQuery>(dbConn);
  fResumosPorTag.clear();
  if (openPeriodDetails(pTag))
    buildUnchangedTags(buildChangedTags());
  else if (openLastSnapshot(pTag))
    buildUnchangedTags({});
  return std::move(fResumosPorTag);
}

bool TGeradorResumo::openPeriodDetails(const std::string& pTag) {
  fQueryDetalhes->close();
  fQueryDetalhes->clearParams();
  fQueryDetalhes->setSql(withoutRegisterPlaceholders(
      replaceAll(kPeriodDetailsSql, kUniqueTagCondition, "tagmtconnectid = :tagID ")));
  fQueryDetalhes->setParam("tagID", pTag);
  fQueryDetalhes->setParam("sensor", fSensorID);
  fQueryDetalhes->setParam("dtInicial", fDtInicial);
  fQueryDetalhes->setParam("dtFinal", fDtFinal);
  return fetchDetails();
}

bool TGeradorResumo::openLastSnapshot(const std::string& pTag) {
  fQueryDetalhes->close();
  fQueryDetalhes->clearParams();
  fQueryDetalhes->setSql(withoutRegisterPlaceholders(
      replaceAll(kLastSnapshotSql, kUniqueTagCondition, " tagmtconnectid = :id ")));
  fQueryDetalhes->setParam("id", pTag);
  fQueryDetalhes->setParam("sensor", fSensorID);
  fQueryDetalhes->setParam("dtInicial", fDtInicial);
  return fetchDetails();
}

bool TGeradorResumo::fetchDetails() {
  fQueryDetalhes->open();
  fDetalhes.clear();
  if (fQueryDetalhes->isEmpty()) return false;
  const TDetailColumns columns(*fQueryDetalhes);
  fDetalhes.reserve(static_cast<size_t>(fQueryDetalhes->recordCount()));
  for (fQueryDetalhes->first(); !fQueryDetalhes->eof(); fQueryDetalhes->next())
    fDetalhes.push_back(readDetail(*fQueryDetalhes, columns));
  return !fDetalhes.empty();
}

std::vector<std::string> TGeradorResumo::buildChangedTags() {
  return gerador::buildChangedTags(fSensorID, fDetalhes, fDtInicial, fDtFinal, fResumosPorTag);
}

void TGeradorResumo::buildUnchangedTags(const std::vector<std::string>& pExclusion) {
  gerador::buildUnchangedTags(fSensorID, fDetalhes, pExclusion, fDtFinal,
                              fDtFinalUnix - fDtInicialUnix, fResumosPorTag);
}

}  // namespace dorv
