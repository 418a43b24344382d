/*
 * Starts external programs with posix_spawnp, without a shell, and waits for or reaps them. Every
 * start goes through spawn, which gives the child the default signal mask and dispositions.
 * RunAndWait adds stdin from /dev/null, an optional working folder and an optional pipe for
 * captured output. RunDetachedSequence starts the first command at once and runs the rest one
 * after another on a detached thread. WaitForExit turns a wait status into one number, and
 * SplitCommandLine turns a line into the word list these calls take.
 */
#include "base/uProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/uErrors.h"

extern char** environ;

namespace dorv {

namespace {

// Holds the file actions so they are destroyed on every way out of the caller, a throw included.
struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t value;
  SpawnAttr() { posix_spawnattr_init(&value); }
  ~SpawnAttr() { posix_spawnattr_destroy(&value); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// The pointers point into pArgv's strings, so pArgv must outlive the returned vector. The final
// null ends the list, as posix_spawnp requires.
std::vector<char*> argvOf(const std::vector<std::string>& pArgv) {
  std::vector<char*> argv;
  argv.reserve(pArgv.size() + 1);
  for (const auto& a : pArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

pid_t spawn(const std::vector<std::string>& pArgv, FileActions& pActions, bool pNewSession) {
  if (pArgv.empty() || pArgv[0].empty()) throw EInOutError("No program to run");
  SpawnAttr attr;
  // The service blocks its stop signals in every thread (a signal thread takes them); a program
  // it starts must get the ordinary mask and dispositions back, or SIGTERM could not stop it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.value, &none);
  posix_spawnattr_setsigdefault(&attr.value, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (pNewSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr.value, flags);
  auto argv = argvOf(pArgv);
  pid_t pid = 0;
  // posix_spawnp returns its error number rather than setting errno, hence strerror(rc). A name
  // without a slash is looked up on PATH.
  const int rc = posix_spawnp(&pid, argv[0], &pActions.value, &attr.value, argv.data(), environ);
  if (rc != 0) throw EInOutError(pArgv[0] + ": " + std::strerror(rc));
  return pid;
}

// All three standard streams go to /dev/null, and the child is put in a session of its own, apart
// from the service's process group.
pid_t spawnQuiet(const std::vector<std::string>& pArgv) {
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
  return spawn(pArgv, actions, /*pNewSession=*/true);
}

std::string JoinedCommand(const std::vector<std::string>& pArgv) {
  std::string text;
  for (const auto& word : pArgv) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

int WaitForExit(pid_t pPid) {
  int status = 0;
  // Retries a wait cut short by a signal; any other failure, such as a pid that is not a child of
  // this process, gives -1.
  while (::waitpid(pPid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Example: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunAndWait(const std::vector<std::string>& pArgv, std::string* pOutput,
               const std::filesystem::path& pCwd) {
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  if (!pCwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.value, pCwd.c_str());
  int pipeFd[2] = {-1, -1};
  if (pOutput) {
    // O_CLOEXEC keeps both ends out of any program started meanwhile; the dup2 actions give the
    // child its own copies of the write end as stdout and stderr.
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) throw EInOutError("pipe: " + std::string(strerror(errno)));
    posix_spawn_file_actions_adddup2(&actions.value, pipeFd[1], 1);
    posix_spawn_file_actions_adddup2(&actions.value, pipeFd[1], 2);
  }
  pid_t pid = 0;
  try {
    pid = spawn(pArgv, actions, false);
  } catch (...) {
    if (pOutput) {
      ::close(pipeFd[0]);
      ::close(pipeFd[1]);
    }
    throw;
  }
  // The parent must close its write end first, or read would never see end of file once the child
  // exits. Reading everything before waiting keeps a child that fills the pipe from blocking
  // forever.
  if (pOutput) {
    ::close(pipeFd[1]);
    pOutput->clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFd[0], buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      pOutput->append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFd[0]);
  }
  return WaitForExit(pid);
}

void RunDetachedSequence(const std::vector<std::vector<std::string>>& pCommands,
                         TCommandFailure pOnFailure) {
  if (pCommands.empty()) return;
  const pid_t first = spawnQuiet(pCommands.front());
  // The thread takes its own copies of the commands and the callback, so the caller's vectors may
  // be gone by the time it runs.
  std::thread([first, commands = pCommands, onFailure = std::move(pOnFailure)]() {
    const auto report = [&](const std::string& pError) {
      if (!onFailure) return;
      try {
        onFailure(pError);
      } catch (...) {
        // A report that cannot be delivered must not end the process.
      }
    };
    const auto reportExit = [&](const std::vector<std::string>& pCommand, int pStatus) {
      if (pStatus != 0)
        report(JoinedCommand(pCommand) + ": exit status " + std::to_string(pStatus));
    };
    reportExit(commands.front(), WaitForExit(first));
    for (size_t i = 1; i < commands.size(); ++i) {
      try {
        // Each later command is started only after the previous one has been reaped.
        reportExit(commands[i], WaitForExit(spawnQuiet(commands[i])));
      } catch (const EInOutError& e) {
        // A later command still gets its chance.
        report(e.what());
      }
    }
  }).detach();
}

// A quote toggles grouping and marks a word as started, so blanks inside quotes are kept. Example:
// a "b c" d gives a, b c, d, and "" alone gives one empty word.
std::vector<std::string> SplitCommandLine(const std::string& pLine) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : pLine) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace dorv
