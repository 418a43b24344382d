#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// Process helpers shared by the throwaway servers of the harness.
namespace dorv::test {

bool runningAsRoot();

// pArgv prefixed with "runuser -u postgres --" when the process is root (PostgreSQL tools refuse
// to run as root), unchanged otherwise.
std::vector<std::string> asPostgresUser(const std::vector<std::string>& pArgv);

// Gives pPath to the postgres user when the process is root, so the server can write there.
void giveToPostgresUser(const std::filesystem::path& pPath);

// Runs a command without a shell in pCwd, stdout and stderr captured (dorv::RunAndWait); returns
// its exit status, 128 + the signal for a killed program, -1 when it could not start.
int runCommandIn(const std::vector<std::string>& pArgv, const std::filesystem::path& pCwd,
                 std::string* pOutput = nullptr);

// Starts a long-running program without a shell: stdin from /dev/null, stdout and stderr appended
// to pLogFile. Throws when it cannot be started.
pid_t spawnDaemon(const std::vector<std::string>& pArgv, const std::filesystem::path& pCwd,
                  const std::filesystem::path& pLogFile);

// Runs pCleanupScript (a /bin/sh text) once this process has ended without calling disarm():
// a crash or an abort must not leave servers running or folders behind. The watchdog is a small
// shell in its own session that waits for the end of a pipe held by this process.
class ExitWatchdog {
 public:
  explicit ExitWatchdog(const std::string& pCleanupScript);
  ExitWatchdog(const ExitWatchdog&) = delete;
  ExitWatchdog& operator=(const ExitWatchdog&) = delete;
  ~ExitWatchdog();  // without disarm() the cleanup runs now
  void disarm();    // the owner cleaned up itself; the watchdog just ends

 private:
  int fPipeWrite = -1;
  pid_t fPid = -1;
};

}  // namespace dorv::test
