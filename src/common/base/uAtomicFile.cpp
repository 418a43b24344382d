/*
 * Writes a file through a hidden temporary file next to it, which is then renamed over the target,
 * and reads a whole file back as bytes. WriteFileAtomically creates the temporary with mkostemp in
 * the target's folder, then sets its mode, writes it, fsyncs it and closes it before the rename.
 * Each failure path unlinks the temporary before it throws EInOutError.
 */
#include "base/uAtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/uErrors.h"

namespace dorv {

namespace {

// Callers read this before any other libc call, because a later call can overwrite errno.
std::string errnoText() { return std::strerror(errno); }

}  // namespace

void WriteFileAtomically(const std::filesystem::path& pFile, const std::string& pText,
                         mode_t pMode) {
  // A bare file name resolves to the current folder, so the temporary always sits beside the
  // target and the rename stays inside one folder.
  const std::filesystem::path dir =
      pFile.has_parent_path() ? pFile.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  // Errors are ignored here; a folder that cannot be made shows up as the mkostemp failure below.
  std::filesystem::create_directories(dir, ec);
  std::string hidden = ".";
  hidden += pFile.filename().string();
  // For "conf.json" the pattern is ".conf.json.XXXXXX". mkostemp rewrites the six X's in place, so
  // it needs the writable NUL-terminated copy built next.
  hidden += ".XXXXXX";
  std::string pattern = (dir / hidden).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw EInOutError("Cannot create a file in " + dir.string() + ": " + errnoText());
  const std::string tmp(name.data());
  auto fail = [&](const std::string& pWhat) {
    // errno is saved before close and unlink, since either can change it.
    const std::string reason = errnoText();
    ::close(fd);
    ::unlink(tmp.c_str());
    throw EInOutError(pWhat + " " + pFile.string() + ": " + reason);
  };
  if (::fchmod(fd, pMode) != 0) fail("Cannot set the mode of");
  size_t done = 0;
  while (done < pText.size()) {
    const ssize_t n = ::write(fd, pText.data() + done, pText.size() - done);
    // An interrupted write is retried. A zero-byte write counts as failure, so the loop cannot
    // spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Cannot write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("Cannot flush");
  // A failed close can mean that written data was lost, so the target is left untouched.
  if (::close(fd) != 0) {
    const std::string reason = errnoText();
    ::unlink(tmp.c_str());
    throw EInOutError("Cannot close " + pFile.string() + ": " + reason);
  }
  if (::rename(tmp.c_str(), pFile.c_str()) != 0) {
    const std::string reason = errnoText();
    ::unlink(tmp.c_str());
    throw EInOutError("Cannot replace " + pFile.string() + ": " + reason);
  }
}

std::string ReadWholeFile(const std::filesystem::path& pFile) {
  std::ifstream in(pFile, std::ios::binary);
  if (!in) throw EInOutError("Cannot open " + pFile.string());
  std::ostringstream text;
  text << in.rdbuf();
  // Only a hard read error on the input counts. An empty file leaves the input stream good and
  // returns empty text.
  if (in.bad()) throw EInOutError("Cannot read " + pFile.string());
  return text.str();
}

}  // namespace dorv
