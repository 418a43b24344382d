#pragma once

#include <cstdint>
#include <string>

namespace dorv {

// A colour in the platform's form 0x00BBGGRR: red in the low byte, so 255 is red.
using TColor = std::uint32_t;
inline constexpr TColor clBlack = 0;
inline constexpr TColor clRed = 255;
// Light red (red 255, green 91, blue 91) used for lines flagged as danger.
inline constexpr TColor clLogDanger = 5987327;

// Receives the on-screen copy of each log line. The log writer calls it from
// whichever thread logs, possibly from several at once, so an implementation
// guards its own state; it must not log itself.
class ILogSink {
 public:
  virtual ~ILogSink() = default;
  // pLine has no line break. pTrimFirst is set by the sender form of the log
  // writer: the view is to be cut down before the line is appended.
  virtual void AppendLine(const std::string& pLine, TColor pColor, bool pTrimFirst) = 0;
};

}  // namespace dorv
