#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/uDateTime.h"

namespace dorv {

// One state record of a tag: what resumodetalhes says about the tag at one
// snapshot, with the columns in the order the summary queries select them.
struct TResumoRecord {
  std::string id;  // "id": the snapshot, or a current-time identifier
  TDateTime data;  // "data"
  std::string dadostag;
  std::string tagmtconnectid;
  std::string valor;
  std::string valoranterior;
  int32_t tempoantacumuladoseg = 0;  // seconds "valoranterior" was held, up to "data"
  int alterouestado = 0;             // 1 stored state change, 2 added in memory

  friend bool operator==(const TResumoRecord&, const TResumoRecord&) = default;
};

// The column of a record by its name, as text ("data" as an SQL timestamp).
// An unknown name raises EDatabaseError, as a missing field would.
std::string resumoColumnText(const TResumoRecord& pRecord, std::string_view pColumn);

// Whole seconds between two moments, fraction dropped, never negative.
int64_t secondsBetween(TDateTime pA, TDateTime pB);

// The "id" of a record added in memory: the current local time in Unix seconds.
std::string currentTimeRowId();

// The state records of one tag over one period, kept in ascending "data"
// order. Records with the same "data" keep the order in which they came in.
// A cursor selects the current record, as in a data set.
class TResumo {
 public:
  static constexpr const char* kAggregateName = "tempoTotalAcumulado";

  explicit TResumo(std::string pSensorID);
  // A table holding a copy of pSource, ordered by "data"; cursor on the first record.
  TResumo(std::string pSensorID, std::vector<TResumoRecord> pSource);

  const std::string& sensorID() const { return fSensorID; }

  // Appends a record with "alterouestado" 2; an empty pRowID gets the
  // current-time identifier. The cursor moves to the new record.
  void AddRecord(const std::string& pTag, const std::string& pTagMTConnectID,
                 const std::string& pValor, const std::string& pValorAnterior, TDateTime pData,
                 int32_t pTempoAcumulado, const std::string& pRowID = "");
  // As AddRecord, but the time is stored through a 16-bit unsigned value and
  // the "id" is always the current-time identifier.
  void InsertRecord(const std::string& pTag, const std::string& pTagMTConnectID,
                    const std::string& pValor, const std::string& pValorAnterior, TDateTime pData,
                    uint16_t pTempoAcumulado);

  // Cuts the table to the period: the first value counts from pDtInicial, and
  // a closing record at pDtFinal carries the time of the last value.
  void calcLimits(TDateTime pDtInicial, TDateTime pDtFinal);

  // Cursor.
  void first() { fCursor = 0; }
  void next() {
    if (fCursor < fRecords.size()) ++fCursor;
  }
  void last() { fCursor = fRecords.empty() ? 0 : fRecords.size() - 1; }
  bool eof() const { return fCursor >= fRecords.size(); }
  bool isEmpty() const { return fRecords.empty(); }
  int recordCount() const { return static_cast<int>(fRecords.size()); }
  // Deletes the current record; the cursor stays on the record that followed it.
  void deleteRecord();

  const std::vector<TResumoRecord>& records() const { return fRecords; }

  // Properties of the current record (EDatabaseError when there is none).
  TDateTime data() const { return current().data; }
  void setData(TDateTime pData);
  int32_t tempoAcumulado() const { return current().tempoantacumuladoseg; }
  void setTempoAcumulado(int32_t pSeconds);
  const std::string& rowID() const { return current().id; }
  const std::string& tag() const { return current().dadostag; }
  const std::string& tagID() const { return current().tagmtconnectid; }
  const std::string& valor() const { return current().valor; }
  const std::string& valorAnterior() const { return current().valoranterior; }

  // The aggregate "tempoTotalAcumulado": the sum of "tempoantacumuladoseg"
  // over all records (0 for an empty table).
  int64_t TempoAcumuladoTotal() const;

 private:
  const TResumoRecord& current() const;
  TResumoRecord& current();
  // Places the record among those with the same or an earlier "data" and
  // returns its index.
  size_t insertOrdered(TResumoRecord pRecord);
  // Moves the current record to its place after its "data" changed.
  void reposition();

  std::string fSensorID;
  std::vector<TResumoRecord> fRecords;
  size_t fCursor = 0;
};

}  // namespace dorv
