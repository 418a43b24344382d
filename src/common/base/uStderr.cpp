/*
 * Writes diagnostics to standard error without throwing, and shapes them for the systemd journal.
 * JournalLine puts a syslog priority in front of each line. StderrIsJournal compares
 * JOURNAL_STREAM with the device and inode of stderr. ReportCaughtException rethrows the exception
 * in flight to learn its text, then writes it through WriteStderrLine.
 */
#include "base/uStderr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace dorv {

void WriteStderrLine(std::string_view pLine) noexcept {
  try {
    std::string text(pLine);
    text += '\n';
    const char* data = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the loop goes on from where it stopped; a signal
    // interruption retries, and any other error gives up.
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
    // Rethrowing the exception being handled is how its type is recovered; outside a catch block
    // there is none, and a bare throw then calls std::terminate.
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

std::string JournalLine(TLogPriority pPriority, std::string_view pLine) {
  // Appended rather than "<" + std::to_string(...), which GCC 12 at -O3 misreads as an
  // overlapping copy (-Wrestrict).
  std::string prefix(1, '<');
  prefix += std::to_string(static_cast<int>(pPriority));
  prefix += '>';
  std::string text = prefix;
  text.reserve(pLine.size() + prefix.size());
  // Example: Warning with "a\nb\n" gives "<4>a\n<4>b\n", with no prefix after the final break.
  for (size_t k = 0; k < pLine.size(); ++k) {
    text += pLine[k];
    // A break that ends the text starts no line.
    if (pLine[k] == '\n' && k + 1 < pLine.size()) text += prefix;
  }
  return text;
}

bool JournalStreamIs(const char* pJournalStream, dev_t pDevice, ino_t pInode) {
  if (pJournalStream == nullptr) return false;
  const char* end = pJournalStream + std::strlen(pJournalStream);
  const char* colon = std::find(pJournalStream, end, ':');
  if (colon == end) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto [devEnd, devError] = std::from_chars(pJournalStream, colon, device);
  const auto [inoEnd, inoError] = std::from_chars(colon + 1, end, inode);
  // Both numbers must fill their part exactly: "12:34x" or ":34" is rejected.
  if (devError != std::errc() || devEnd != colon || inoError != std::errc() || inoEnd != end)
    return false;
  return device == static_cast<unsigned long long>(pDevice) &&
         inode == static_cast<unsigned long long>(pInode);
}

bool StderrIsJournal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return JournalStreamIs(value, st.st_dev, st.st_ino);
}

}  // namespace dorv
