#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace dorv {

// Replaces pFile with pText: writes a temporary file in the same folder with
// mode pMode, flushes it to disk and renames it over pFile, so that a reader or
// a crash never sees half a file. Missing parent folders are created.
// Throws EInOutError on failure; pFile is then left as it was.
void WriteFileAtomically(const std::filesystem::path& pFile, const std::string& pText,
                         mode_t pMode = 0600);

// The whole content of pFile. Throws EInOutError when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& pFile);

}  // namespace dorv
