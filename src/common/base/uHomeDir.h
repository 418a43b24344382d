#pragma once

#include <filesystem>
#include <string>

namespace dorv {

// Name of the environment variable that moves the home directory away from the
// executable's folder (packaged installs, tests).
inline constexpr const char* kHomeEnvVar = "DORV_REQUISICOES_HOME";

// Full path of the running executable.
std::filesystem::path ExecutablePath();
// File name of the running executable without its extension.
std::string ExecutableName();

// The folder that holds Config/ and Log/: $DORV_REQUISICOES_HOME when set and
// non-empty, otherwise the executable's folder. Read again at every call.
std::filesystem::path HomeDir();
// <home>/Config/conf.json, the one spelling used on disk.
std::filesystem::path ConfigFilePath();
// <home>/Log.
std::filesystem::path LogDir();

}  // namespace dorv
