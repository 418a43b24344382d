#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "queries/Resumo.h"
#include "text/uDateTime.h"
#include "text/uNumberText.h"

// Decoding of data requests and formatting of their replies, kept apart from
// the handler so that they can be exercised without a broker or a database.
namespace dorv {

// Serial and command of a request topic "/IoT/" + serial + "/" + command: the
// third and fourth "/"-separated pieces (empty when the topic has fewer).
struct TReqDadosTopico {
  std::string serial, command;
};
TReqDadosTopico lerTopico(std::string_view pTopic);

// The "|"-separated fields of a request payload. An empty field between two
// separators counts; a separator at the very end adds no field; an empty
// payload has no fields.
std::vector<std::string> splitPayloadFields(std::string_view pPayload);

// A data request payload in one of its three layouts:
//   3 fields: reply topic, start, end
//   4 fields: reply topic, tag, start, end
//   6 fields (or more; the rest is ignored): type, chart, reply topic, tag, start, end
// Fields a layout lacks are empty.
struct TReqDadosPayload {
  size_t fieldCount = 0;
  bool recognised = false;  // false for 0, 1, 2 or 5 fields; nothing else is then read
  std::string tipo, chart, guid, tag;
  TDateTime dtInicial, dtFinal;
};

// Splits and reads a payload; start and end go through TDateTime::fromIso8601
// (an offset converts to UTC; "Z" or no zone keeps the time as written).
TReqDadosPayload readReqDadosPayload(std::string_view pPayload);

// Reply payload: every line followed by CR LF; no lines give the empty text.
std::string joinReplyLines(const std::vector<std::string>& pLines);

// Reply lines of a summary table. For the machine-state tag "99" the seconds
// of ACTIVE, STOP and POWER_OFF (by "valoranterior") stamped with the last
// record's "data"; for any other tag one line per record.
std::vector<std::string> linhasResumo(const TResumo& pTable, std::string_view pTag);

// One hour or day of a chart.
struct TChartRow {
  std::string DATA;  // grouping key first, then the label
  std::string RES1, RES2, RES3;
  double ACTIVE = 0, STOP = 0, POWER_OFF = 0;
};

// The chart table of a consolidated request: one row per grouping key, in the
// order the keys first came.
class TChartTable {
 public:
  static constexpr size_t kTextSize = 30;

  // Takes one result row: finds the row of pKey (letter case ignored) or
  // appends one with the three "res" texts, then sets the column named by
  // pValor (letter case ignored) to pTempo. An unknown column raises
  // EDatabaseError.
  void addResult(const std::string& pKey, const std::string& pRes1, const std::string& pRes2,
                 const std::string& pRes3, const std::string& pValor, int64_t pTempo);

  const std::vector<TChartRow>& rows() const { return fRows; }
  std::vector<TChartRow>& rows() { return fRows; }
  bool isEmpty() const { return fRows.empty(); }

 private:
  std::vector<TChartRow> fRows;
  std::unordered_map<std::string, size_t> fByKey;  // lower-cased "DATA" -> row
};

// Labels "dd/mm hh:00:00" from hour (RES1), day (RES2) and month (RES3).
void applyHourLabels(TChartTable& pTable);
// Labels "dd/mm/" + year from day (RES1), month (RES2) and year (RES3).
void applyDayLabels(TChartTable& pTable);

// Three lines per row: the share in percent of ACTIVE, STOP and POWER_OFF,
// labelled with "DATA". A row whose times add up to 0 has shares of 0.
std::vector<std::string> linhasBarra(const TChartTable& pTable);
// The total seconds of each state over all rows, stamped with pNowText;
// no lines for an empty table.
std::vector<std::string> linhasPizza(const TChartTable& pTable, const std::string& pNowText);

}  // namespace dorv
