/*
 * Process helpers for the test servers, built on posix_spawn with attributes released by RAII.
 * Under root, commands are wrapped in runuser and files are chowned to postgres. runCommandIn
 * turns an exception into -1. spawnDaemon redirects a long-running program's output to a log.
 * ExitWatchdog starts a shell in its own session that blocks reading one end of a socket pair;
 * end-of-file without "done" runs its cleanup.
 */
#include "ProcessUtil.h"

#include "base/uProcess.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// Passed to posix_spawnp, so children inherit this process's environment.
extern char** environ;

namespace dorv::test {

namespace {

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&fActions);
    posix_spawnattr_init(&fAttr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fActions);
    posix_spawnattr_destroy(&fAttr);
  }
  posix_spawn_file_actions_t* actions() { return &fActions; }
  posix_spawnattr_t* attr() { return &fAttr; }

 private:
  posix_spawn_file_actions_t fActions;
  posix_spawnattr_t fAttr;
};

// The pointers point into pArgv's strings, so pArgv must outlive the spawn; the trailing null ends
// argv as exec requires.
std::vector<char*> toArgv(const std::vector<std::string>& pArgv) {
  std::vector<char*> argv;
  for (const auto& a : pArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

pid_t spawnOrThrow(const std::vector<std::string>& pArgv, SpawnSetup& pSetup) {
  auto argv = toArgv(pArgv);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0] and returns an error number rather than setting errno.
  const int rc = posix_spawnp(&pid, argv[0], pSetup.actions(), pSetup.attr(), argv.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot start " + pArgv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

bool runningAsRoot() { return ::geteuid() == 0; }

std::vector<std::string> asPostgresUser(const std::vector<std::string>& pArgv) {
  if (!runningAsRoot()) return pArgv;
  // For example {"pg_ctl","start"} becomes {"runuser","-u","postgres","--","pg_ctl","start"}.
  std::vector<std::string> argv{"runuser", "-u", "postgres", "--"};
  argv.insert(argv.end(), pArgv.begin(), pArgv.end());
  return argv;
}

void giveToPostgresUser(const std::filesystem::path& pPath) {
  if (!runningAsRoot()) return;
  const passwd* pw = ::getpwnam("postgres");
  if (!pw) throw std::runtime_error("running as root but there is no postgres user");
  if (::chown(pPath.c_str(), pw->pw_uid, pw->pw_gid) != 0)
    throw std::runtime_error("chown " + pPath.string() + ": " + std::strerror(errno));
}

int runCommandIn(const std::vector<std::string>& pArgv, const std::filesystem::path& pCwd,
                 std::string* pOutput) {
  try {
    return dorv::RunAndWait(pArgv, pOutput, pCwd);
  } catch (const std::exception& e) {
    // Any exception becomes -1, with its message stored as the output.
    if (pOutput) *pOutput = e.what();
    return -1;
  }
}

pid_t spawnDaemon(const std::vector<std::string>& pArgv, const std::filesystem::path& pCwd,
                  const std::filesystem::path& pLogFile) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  // Opened in append mode and created as 0644; the dup2 below sends stderr to the same log.
  posix_spawn_file_actions_addopen(setup.actions(), 1, pLogFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  // An empty pCwd keeps the caller's working directory.
  if (!pCwd.empty()) posix_spawn_file_actions_addchdir_np(setup.actions(), pCwd.c_str());
  return spawnOrThrow(pArgv, setup);
}

ExitWatchdog::ExitWatchdog(const std::string& pCleanupScript) {
  // A socket pair rather than a pipe, so that disarm() can write without risking SIGPIPE.
  int pipeFd[2];
  // Both ends are close-on-exec, so no spawned program inherits the write end. When this process
  // dies, the kernel closes the write end and the shell sees end-of-file.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFd) != 0)
    throw std::runtime_error("socketpair failed");
  // read returns on a line or on end-of-file. Only the line "done" exits quietly; any other line
  // or end-of-file runs the cleanup.
  const std::string script = "read -r word; [ \"$word\" = done ] && exit 0; " + pCleanupScript;
  SpawnSetup setup;
  // The descriptor made by dup2 does not carry close-on-exec, so the read end survives as the
  // shell's stdin.
  posix_spawn_file_actions_adddup2(setup.actions(), pipeFd[0], 0);
  posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  posix_spawn_file_actions_addchdir_np(setup.actions(), "/");
  // Own session: a Ctrl-C or a kill of the test's process group must not take the watchdog along.
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSID);
  try {
    fPid = spawnOrThrow({"/bin/sh", "-c", script}, setup);
  } catch (...) {
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
    throw;
  }
  ::close(pipeFd[0]);
  fPipeWrite = pipeFd[1];
}

ExitWatchdog::~ExitWatchdog() {
  if (fPipeWrite >= 0) ::close(fPipeWrite);
  // Closing the write end without "done" triggers the cleanup, then the pid goes to
  // dorv::WaitForExit.
  if (fPid > 0) dorv::WaitForExit(fPid);
}

void ExitWatchdog::disarm() {
  if (fPipeWrite < 0) return;
  static const char kDone[] = "done\n";
  // MSG_NOSIGNAL makes a send to a shell that has already ended return an error instead of raising
  // SIGPIPE. The result is ignored because the close follows either way.
  [[maybe_unused]] const ssize_t n = ::send(fPipeWrite, kDone, sizeof kDone - 1, MSG_NOSIGNAL);
  ::close(fPipeWrite);
  fPipeWrite = -1;
  dorv::WaitForExit(fPid);
  fPid = -1;
}

}  // namespace dorv::test
