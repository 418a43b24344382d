#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "log/uLogSink.h"

namespace dorv {

struct TLogViewLine {
  std::uint64_t id;  // increases by one per appended line, never reused
  std::string text;
  TColor color;
};

// The lines of the on-screen log, bounded the way the control window bounds
// its view: when asked to trim and holding more than kMaxLines lines, it keeps
// the first kKeptLines (the oldest) and drops the rest before appending.
// Thread-safe: the log writer appends from any thread that logs while a
// control panel reads from its server threads.
class TLogView : public ILogSink {
 public:
  static constexpr std::size_t kMaxLines = 1000;
  static constexpr std::size_t kKeptLines = 300;

  void AppendLine(const std::string& pLine, TColor pColor, bool pTrimFirst) override;

  std::vector<TLogViewLine> Lines() const;
  // Lines whose id is greater than pId, oldest first (for incremental readers).
  std::vector<TLogViewLine> LinesAfter(std::uint64_t pId) const;
  std::size_t Count() const;
  // Bumped on every change, trims and clears included.
  std::uint64_t Revision() const;
  void Clear();

 private:
  mutable std::mutex fLock;
  std::vector<TLogViewLine> fLines;
  std::uint64_t fNextId = 1;
  std::uint64_t fRevision = 0;
};

}  // namespace dorv
