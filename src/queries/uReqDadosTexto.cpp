/*
 * Handles the text side of the data requests: it splits the topic and the '|'-separated payload
 * into fields, and turns result rows into reply lines. Summary rows become value|seconds|time
 * lines, or three per-state totals for tag 99. Consolidated rows are gathered in a TChartTable
 * keyed case-insensitively by date text, then labelled by hour or by day. They are rendered either
 * as per-row percentages for bars or as totals across rows for a pie.
 */
#include "queries/uReqDadosTexto.h"

#include "base/uErrors.h"
#include "text/uTextUtils.h"

namespace dorv {

namespace {

std::string fitText(const std::string& pText) {
  // Texts longer than kTextSize are cut to that many bytes; shorter ones pass unchanged.
  return pText.size() > TChartTable::kTextSize ? pText.substr(0, TChartTable::kTextSize) : pText;
}

// Pads a one-character text with a leading zero, so 5 becomes 05; empty and longer texts stay as
// they are.
std::string twoDigits(const std::string& pText) { return pText.size() == 1 ? "0" + pText : pText; }

}  // namespace

TReqDadosTopico lerTopico(std::string_view pTopic) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t slash = pTopic.find('/', start);
    // Empty pieces are kept, so a leading slash gives an empty first piece and the indexes below
    // stay fixed.
    pieces.push_back(pTopic.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  TReqDadosTopico t;
  // A topic with too few pieces leaves the serial or the command empty.
  if (pieces.size() > 2) t.serial = pieces[2];
  if (pieces.size() > 3) t.command = pieces[3];
  return t;
}

std::vector<std::string> splitPayloadFields(std::string_view pPayload) {
  std::vector<std::string> fields;
  // An empty payload has no fields, not one empty field.
  if (pPayload.empty()) return fields;
  size_t start = 0;
  while (true) {
    const size_t bar = pPayload.find('|', start);
    if (bar == std::string_view::npos) {
      // A separator at the very end leaves nothing after it: no extra field.
      if (start < pPayload.size()) fields.emplace_back(pPayload.substr(start));
      break;
    }
    // Empty fields between separators are kept: a||b gives a, empty, b.
    fields.emplace_back(pPayload.substr(start, bar - start));
    start = bar + 1;
  }
  return fields;
}

TReqDadosPayload readReqDadosPayload(std::string_view pPayload) {
  const std::vector<std::string> f = splitPayloadFields(pPayload);
  TReqDadosPayload p;
  p.fieldCount = f.size();
  std::string inicio, fim;
  // The count decides the layout: 3 is guid|start|end, 4 adds a tag after the guid, and 6 or more
  // is type|chart|guid|tag|start|end with extra fields ignored.
  switch (f.size()) {
    case 0:
    case 1:
    case 2:
    case 5:
      return p;
    case 3:
      p.guid = f[0];
      inicio = f[1];
      fim = f[2];
      break;
    case 4:
      p.guid = f[0];
      p.tag = f[1];
      inicio = f[2];
      fim = f[3];
      break;
    default:
      p.tipo = f[0];
      p.chart = f[1];
      p.guid = f[2];
      p.tag = f[3];
      inicio = f[4];
      fim = f[5];
      break;
  }
  // Dates are read as ISO 8601 only once the layout is known; a date that does not convert fails
  // here, before recognised is set.
  p.dtInicial = TDateTime::fromIso8601(inicio);
  p.dtFinal = TDateTime::fromIso8601(fim);
  p.recognised = true;
  return p;
}

std::string joinReplyLines(const std::vector<std::string>& pLines) {
  std::string out;
  for (const auto& line : pLines) {
    out += line;
    // Every line, the last one too, ends with CR LF; no lines give an empty text.
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> linhasResumo(const TResumo& pTable, std::string_view pTag) {
  std::vector<std::string> lines;
  const auto& records = pTable.records();
  // Tag 99 replies with exactly three lines, seconds summed by previous state; any other state is
  // left out of the sums.
  if (pTag == "99") {
    int64_t active = 0, stop = 0, powerOff = 0;
    for (const auto& r : records) {
      if (r.valoranterior == "ACTIVE")
        active += r.tempoantacumuladoseg;
      else if (r.valoranterior == "STOP")
        stop += r.tempoantacumuladoseg;
      else if (r.valoranterior == "POWER_OFF")
        powerOff += r.tempoantacumuladoseg;
    }
    // The stamp is the last record's time; with no records the three lines carry zeros and an
    // empty stamp.
    const std::string stamp = records.empty() ? "" : records.back().data.toIsoTextZ();
    lines.push_back("ACTIVE|" + std::to_string(active) + "|" + stamp);
    lines.push_back("STOP|" + std::to_string(stop) + "|" + stamp);
    lines.push_back("POWER_OFF|" + std::to_string(powerOff) + "|" + stamp);
    return lines;
  }
  // Any other tag gives one line per record, in the table's order.
  for (const auto& r : records)
    lines.push_back(r.valoranterior + "|" + std::to_string(r.tempoantacumuladoseg) + "|" +
                    r.data.toIsoTextZ());
  return lines;
}

void TChartTable::addResult(const std::string& pKey, const std::string& pRes1,
                            const std::string& pRes2, const std::string& pRes3,
                            const std::string& pValor, int64_t pTempo) {
  const std::string key = fitText(pKey);
  // Keys compare case-insensitively; the row keeps the first spelling and the res texts of the
  // first result with that key.
  auto [it, isNew] = fByKey.try_emplace(AsciiLower(key), fRows.size());
  if (isNew) fRows.push_back({key, fitText(pRes1), fitText(pRes2), fitText(pRes3)});
  // An index rather than a pointer is kept in the map because push_back may reallocate fRows.
  TChartRow& row = fRows[it->second];

  const std::string column = AsciiLower(pValor);
  // Values are assigned, not added: a second result with the same key and value replaces the
  // first.
  const double seconds = static_cast<double>(pTempo);
  if (column == "active") {
    row.ACTIVE = seconds;
  } else if (column == "stop") {
    row.STOP = seconds;
  } else if (column == "power_off") {
    row.POWER_OFF = seconds;
  } else if (column == "res1" || column == "res2" || column == "res3") {
    // A number written to a text column is stored as its text.
    (column == "res1"   ? row.RES1
     : column == "res2" ? row.RES2
                        : row.RES3) = fitText(formatNumber(seconds));
  } else if (column == "data") {
    fByKey.erase(AsciiLower(row.DATA));
    row.DATA = fitText(formatNumber(seconds));
    // The row is re-keyed under its new text, its index taken from its address; if another row
    // already holds that key, try_emplace leaves the key with that row.
    fByKey.try_emplace(AsciiLower(row.DATA), static_cast<size_t>(&row - fRows.data()));
  } else {
    // Any other value name, compared in lower case, aborts with an error.
    throw EDatabaseError("Field '" + pValor + "' not found");
  }
}

void applyHourLabels(TChartTable& pTable) {
  for (auto& row : pTable.rows())
    row.DATA =
        twoDigits(row.RES2) + "/" + twoDigits(row.RES3) + " " + twoDigits(row.RES1) + ":00:00";
}

void applyDayLabels(TChartTable& pTable) {
  // The year is copied as written, without padding.
  for (auto& row : pTable.rows())
    row.DATA = twoDigits(row.RES1) + "/" + twoDigits(row.RES2) + "/" + row.RES3;
}

std::vector<std::string> linhasBarra(const TChartTable& pTable) {
  std::vector<std::string> lines;
  for (const auto& row : pTable.rows()) {
    // Each row gives three lines, each a percentage of the row's own total rounded to two
    // decimals. Example: 1800, 600 and 1200 seconds give 50, 16.67 and 33.33; a row with no time
    // gives 0 for all three.
    const double total = row.ACTIVE + row.STOP + row.POWER_OFF;
    auto share = [total](double v) {
      return formatNumber(total == 0 ? 0.0 : roundTo2(v * 100.0 / total));
    };
    lines.push_back("ACTIVE|" + share(row.ACTIVE) + "|" + row.DATA);
    lines.push_back("STOP|" + share(row.STOP) + "|" + row.DATA);
    lines.push_back("POWER_OFF|" + share(row.POWER_OFF) + "|" + row.DATA);
  }
  return lines;
}

std::vector<std::string> linhasPizza(const TChartTable& pTable, const std::string& pNowText) {
  std::vector<std::string> lines;
  // No rows give no lines; otherwise there are always three.
  if (pTable.isEmpty()) return lines;
  double active = 0, stop = 0, powerOff = 0;
  // Pie values are seconds summed over all rows, not percentages, and every line carries pNowText
  // as its stamp.
  for (const auto& row : pTable.rows()) {
    active += row.ACTIVE;
    stop += row.STOP;
    powerOff += row.POWER_OFF;
  }
  lines.push_back("ACTIVE|" + formatNumber(active) + "|" + pNowText);
  lines.push_back("STOP|" + formatNumber(stop) + "|" + pNowText);
  lines.push_back("POWER_OFF|" + formatNumber(powerOff) + "|" + pNowText);
  return lines;
}

}  // namespace dorv
