/*
 * Writes lines to standard error with raw write calls, without throwing.
 */
#include "common/uStderr.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

namespace dorv {

void WriteStderrLine(std::string_view pLine) noexcept {
  try {
    std::string text(pLine);
    text += '\n';
    const char* data = text.data();
    size_t left = text.size();
    // A write may take only part of the text, so the loop advances past what was written; EINTR
    // retries, and any other error drops the rest.
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
  } catch (...) {
    // Out of memory for the copy: nothing more can be done.
  }
}

void ReportCaughtException(std::string_view pWhere) noexcept {
  std::string text;
  try {
    // Re-throws the exception being handled so that its type can be tested.
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  try {
    WriteStderrLine("[" + std::string(pWhere) + "] " + text);
  } catch (...) {
  }
}

}  // namespace dorv
