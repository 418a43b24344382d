#pragma once

#include <sys/types.h>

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

// The syslog priorities the journal reads from the "<n>" in front of a line it receives on a
// service's stderr.
enum class TLogPriority { Error = 3, Warning = 4, Info = 6 };

// pLine as the journal is to read it: "<n>" in front, and again after every line break inside
// the text, since the journal makes an entry of each line and gives a line without the prefix
// the default priority.
std::string JournalLine(TLogPriority pPriority, std::string_view pLine);

// Whether pJournalStream, a value of JOURNAL_STREAM ("<device>:<inode>" in decimal, set by
// systemd when a service's stdout or stderr is the journal), names the file pDevice/pInode.
// Null or malformed: false.
bool JournalStreamIs(const char* pJournalStream, dev_t pDevice, ino_t pInode);

// Whether standard error is the journal's stream: JOURNAL_STREAM names the file that stderr is.
// Being set is not enough, since a program started with its stderr sent elsewhere inherits it.
bool StderrIsJournal();

}  // namespace dorv
