#include "TmpfsMount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dorv::test {

TmpfsMount::TmpfsMount(const std::filesystem::path& pDir, size_t pSizeBytes) : fDir(pDir) {
  std::filesystem::create_directories(fDir);
  const std::string options = "size=" + std::to_string(pSizeBytes) + ",mode=0755";
  if (::mount("tmpfs", fDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
    fMounted = true;
  else
    fError = std::string("mount tmpfs on ") + fDir.string() + ": " + std::strerror(errno);
}

TmpfsMount::~TmpfsMount() {
  // Detached, so that a file a test still holds open cannot keep it mounted.
  if (fMounted) ::umount2(fDir.c_str(), MNT_DETACH);
}

size_t fillFileSystem(const std::filesystem::path& pFile) {
  const int fd = ::open(pFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + pFile.string() + ": " + std::strerror(errno));
  size_t total = 0;
  // Big pieces first, then single bytes for what is left of the last block.
  for (size_t piece : {size_t{4096}, size_t{1}}) {
    const std::string block(piece, 'f');
    while (true) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return total;
}

}  // namespace dorv::test
