#pragma once

#include <filesystem>
#include <string>

namespace dorv::test {

// A small tmpfs mounted on a folder for the life of this object, to give a test
// a file system that really fills up. Mounting needs root (CAP_SYS_ADMIN): check
// mounted() and skip the test when it is false; error() says why.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& pDir, size_t pSizeBytes);
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount();

  bool mounted() const { return fMounted; }
  const std::string& error() const { return fError; }

 private:
  std::filesystem::path fDir;
  bool fMounted = false;
  std::string fError;
};

// Writes pFile until the file system holding it has no space left; returns the
// bytes written.
size_t fillFileSystem(const std::filesystem::path& pFile);

}  // namespace dorv::test
