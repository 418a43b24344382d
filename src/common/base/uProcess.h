#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dorv {

// Programs are started directly (posix_spawnp, no shell), so no argument is
// ever interpreted by a shell.

// Runs a program and waits for it. Returns its exit status; a program killed by
// a signal gives 128 + the signal number. Throws EInOutError when it cannot start.
// When pOutput is given, standard output and standard error are captured into it.
// Standard input is /dev/null; pCwd, when given, is the program's working folder.
int RunAndWait(const std::vector<std::string>& pArgv, std::string* pOutput = nullptr,
               const std::filesystem::path& pCwd = {});

// Waits for a child started elsewhere; its exit status as RunAndWait gives it, or
// -1 when it cannot be waited for.
int WaitForExit(pid_t pPid);

// Told of a command of a detached sequence that did not succeed: its words and
// "exit status N" (N as WaitForExit gives it), or why a later command could not
// start. Runs on the sequence's thread.
using TCommandFailure = std::function<void(const std::string& pError)>;

// Starts the commands one after the other, each once the previous has ended,
// without making the caller wait: the first is started before returning (a
// failure to start it throws EInOutError), the rest from a detached thread
// that also reaps them. Their output goes to /dev/null. A command that fails
// does not stop the ones after it; each failure goes to pOnFailure when given.
void RunDetachedSequence(const std::vector<std::vector<std::string>>& pCommands,
                         TCommandFailure pOnFailure = {});

// Splits a command line on blanks; double quotes group words. No other shell syntax.
std::vector<std::string> SplitCommandLine(const std::string& pLine);

}  // namespace dorv
