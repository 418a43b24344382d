/*
 * Keeps a tag's state records in a vector sorted by "data", with a cursor index into it, in the
 * manner of a data set. Every insertion goes through insertOrdered, and reposition re-places a
 * record whose "data" changed, so the order holds after each change. AddRecord and reposition move
 * the cursor onto the placed record. calcLimits uses these cursor operations to trim the table and
 * close it at a period's end.
 */
#include "queries/Resumo.h"

#include <algorithm>

#include "base/uErrors.h"

namespace dorv {

// Names are compared in turn, and the integer columns are converted with std::to_string.
std::string resumoColumnText(const TResumoRecord& pRecord, std::string_view pColumn) {
  if (pColumn == "id") return pRecord.id;
  if (pColumn == "data") return pRecord.data.toSqlText();
  if (pColumn == "dadostag") return pRecord.dadostag;
  if (pColumn == "tagmtconnectid") return pRecord.tagmtconnectid;
  if (pColumn == "valor") return pRecord.valor;
  if (pColumn == "valoranterior") return pRecord.valoranterior;
  if (pColumn == "tempoantacumuladoseg") return std::to_string(pRecord.tempoantacumuladoseg);
  if (pColumn == "alterouestado") return std::to_string(pRecord.alterouestado);
  throw EDatabaseError("Field '" + std::string(pColumn) + "' not found");
}

int64_t secondsBetween(TDateTime pA, TDateTime pB) {
  // Example: 10:00:00.000 and 10:00:02.999 are 2999 ms apart, which gives 2 seconds in either
  // order.
  const int64_t ms = pA.ms() - pB.ms();
  return (ms < 0 ? -ms : ms) / 1000;
}

// Records added within the same second get equal ids.
std::string currentTimeRowId() { return std::to_string(TDateTime::now().toUnixAsLocal()); }

TResumo::TResumo(std::string pSensorID) : fSensorID(std::move(pSensorID)) {}

TResumo::TResumo(std::string pSensorID, std::vector<TResumoRecord> pSource)
    : fSensorID(std::move(pSensorID)), fRecords(std::move(pSource)) {
  // stable_sort keeps rows with equal data in the order the statement returned them.
  std::stable_sort(fRecords.begin(), fRecords.end(),
                   [](const TResumoRecord& a, const TResumoRecord& b) { return a.data < b.data; });
}

size_t TResumo::insertOrdered(TResumoRecord pRecord) {
  // upper_bound finds the first record with a later data, so a new record goes after every record
  // with the same data.
  const auto at = std::upper_bound(fRecords.begin(), fRecords.end(), pRecord.data,
                                   [](TDateTime d, const TResumoRecord& r) { return d < r.data; });
  const auto placed = fRecords.insert(at, std::move(pRecord));
  return static_cast<size_t>(placed - fRecords.begin());
}

void TResumo::AddRecord(const std::string& pTag, const std::string& pTagMTConnectID,
                        const std::string& pValor, const std::string& pValorAnterior,
                        TDateTime pData, int32_t pTempoAcumulado, const std::string& pRowID) {
  TResumoRecord r;
  r.id = pRowID.empty() ? currentTimeRowId() : pRowID;
  r.data = pData;
  r.dadostag = pTag;
  r.tagmtconnectid = pTagMTConnectID;
  r.valor = pValor;
  r.valoranterior = pValorAnterior;
  r.tempoantacumuladoseg = pTempoAcumulado;
  // 2 marks a record added in memory, apart from the stored changes marked 1.
  r.alterouestado = 2;
  fCursor = insertOrdered(std::move(r));
}

void TResumo::InsertRecord(const std::string& pTag, const std::string& pTagMTConnectID,
                           const std::string& pValor, const std::string& pValorAnterior,
                           TDateTime pData, uint16_t pTempoAcumulado) {
  AddRecord(pTag, pTagMTConnectID, pValor, pValorAnterior, pData, pTempoAcumulado, "");
}

void TResumo::calcLimits(TDateTime pDtInicial, TDateTime pDtFinal) {
  if (fRecords.empty()) return;
  // With the cursor on the first record, deleteRecord drops the front; records with no held time
  // are removed until one record is left.
  first();
  while (fRecords.size() > 1 && fRecords.front().tempoantacumuladoseg == 0) deleteRecord();

  // A record before the period keeps a plausible time of its own (non-zero,
  // at most an hour); otherwise the first value counts from the period's start.
  TResumoRecord& head = fRecords.front();
  const bool keepOwnTime =
      head.data < pDtInicial && head.tempoantacumuladoseg != 0 && head.tempoantacumuladoseg <= 3600;
  // Example: a start of 08:00:00 and a first record at 08:05:00 give 300 seconds. A record at
  // 07:30:00 holding 7200 seconds exceeds the hour and gets 1800.
  if (!keepOwnTime)
    head.tempoantacumuladoseg = static_cast<int32_t>(secondsBetween(pDtInicial, head.data));

  last();
  // A copy is taken because AddRecord inserts into the vector, which could invalidate a reference
  // to the back.
  const TResumoRecord tail = fRecords.back();
  // The closing record repeats the last value, held from its time to the period's end, and the
  // cursor ends on it.
  if (tail.data != pDtFinal)
    AddRecord(tail.dadostag, tail.tagmtconnectid, tail.valor, tail.valor, pDtFinal,
              static_cast<int32_t>(secondsBetween(tail.data, pDtFinal)));
}

void TResumo::deleteRecord() {
  if (eof()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  fRecords.erase(fRecords.begin() + static_cast<std::ptrdiff_t>(fCursor));
  // Deleting the last record moves the cursor back to the new last one; an emptied table leaves
  // the cursor at eof.
  if (fCursor >= fRecords.size() && !fRecords.empty()) fCursor = fRecords.size() - 1;
}

const TResumoRecord& TResumo::current() const {
  if (eof()) throw EDatabaseError("No current record");
  return fRecords[fCursor];
}

TResumoRecord& TResumo::current() {
  if (eof()) throw EDatabaseError("No current record");
  return fRecords[fCursor];
}

void TResumo::reposition() {
  // The record is taken out and placed again by insertOrdered, which keeps the data order and
  // returns the index the cursor follows.
  TResumoRecord moved = std::move(fRecords[fCursor]);
  fRecords.erase(fRecords.begin() + static_cast<std::ptrdiff_t>(fCursor));
  fCursor = insertOrdered(std::move(moved));
}

void TResumo::setData(TDateTime pData) {
  current().data = pData;
  // Without reposition, a changed data would break the order that the binary search in
  // insertOrdered relies on.
  reposition();
}

// The order depends only on data, so changing the time needs no repositioning.
void TResumo::setTempoAcumulado(int32_t pSeconds) { current().tempoantacumuladoseg = pSeconds; }

int64_t TResumo::TempoAcumuladoTotal() const {
  int64_t total = 0;
  // The per-record int32_t times are summed in an int64_t.
  for (const auto& r : fRecords) total += r.tempoantacumuladoseg;
  return total;
}

}  // namespace dorv
