#pragma once

#include <string>
#include <string_view>

namespace dorv {

// Writes one line (a line break is added) straight to standard error, which the
// journal keeps when the service runs under systemd. Never throws; a closed or
// failing stderr loses the line.
void WriteStderrLine(std::string_view pLine) noexcept;

// For a catch block that must not let an exception go on: writes
// "[pWhere] " followed by the text of the exception being handled (or
// "unknown exception" for one that is not a std::exception) to standard error.
// Call it only inside a catch block.
void ReportCaughtException(std::string_view pWhere) noexcept;

}  // namespace dorv
