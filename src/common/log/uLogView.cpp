/*
 * Keeps the on-screen log lines behind one mutex: AppendLine numbers each line and bumps the
 * revision, while readers get copies of the vector. Because ids are never reset, LinesAfter keeps
 * working across trims and clears.
 */
#include "log/uLogView.h"

namespace dorv {

void TLogView::AppendLine(const std::string& pLine, TColor pColor, bool pTrimFirst) {
  std::lock_guard<std::mutex> guard(fLock);
  // With 1001 lines and a trim request, the vector is cut to its oldest 300, so it holds 301 after
  // the push; with exactly 1000 nothing is cut.
  if (pTrimFirst && fLines.size() > kMaxLines) fLines.resize(kKeptLines);
  fLines.push_back(TLogViewLine{fNextId++, pLine, pColor});
  ++fRevision;
}

std::vector<TLogViewLine> TLogView::Lines() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fLines;
}

std::vector<TLogViewLine> TLogView::LinesAfter(std::uint64_t pId) const {
  std::lock_guard<std::mutex> guard(fLock);
  std::vector<TLogViewLine> result;
  for (const TLogViewLine& line : fLines)
    if (line.id > pId) result.push_back(line);
  return result;
}

std::size_t TLogView::Count() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fLines.size();
}

std::uint64_t TLogView::Revision() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fRevision;
}

void TLogView::Clear() {
  std::lock_guard<std::mutex> guard(fLock);
  fLines.clear();
  ++fRevision;
}

}  // namespace dorv
