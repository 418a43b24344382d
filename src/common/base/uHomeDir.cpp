/*
 * Works out where the service keeps its files. The executable's path is read from /proc/self/exe.
 * The home folder comes from the home environment variable or, failing that, the executable's
 * folder, and Config/conf.json and Log/ sit under it. Every call computes its result again.
 */
#include "base/uHomeDir.h"

#include <cstdlib>
#include <system_error>

namespace dorv {

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the path is built from the current folder and a fixed file name,
  // so ExecutableName and HomeDir still have a path to work from.
  if (ec) return std::filesystem::current_path(ec) / "dorv-requisicoes";
  return exe;
}

std::string ExecutableName() { return ExecutablePath().stem().string(); }

std::filesystem::path HomeDir() {
  const char* env = std::getenv(kHomeEnvVar);
  if (env && *env) return std::filesystem::path(env);
  return ExecutablePath().parent_path();
}

std::filesystem::path ConfigFilePath() { return HomeDir() / "Config" / "conf.json"; }

std::filesystem::path LogDir() { return HomeDir() / "Log"; }

}  // namespace dorv
