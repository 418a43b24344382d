/*
 * Implements the general test helpers: a folder that deletes itself, loopback TCP port helpers, a
 * polling wait, a command runner, and small file utilities. Each function stands alone and keeps
 * no state between calls. Failures to create a socket or a folder, and failed writes, throw
 * std::runtime_error; loopbackPortAccepts and waitFor report through their result instead.
 */
#include "TestEnv.h"

#include "text/uDateTime.h"

#include "ProcessUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dorv::test {

TempDir::TempDir(const std::string& pPrefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
  // the pattern rather than the string's own buffer.
  std::string pattern = "/tmp/" + pPrefix + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  fPath = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(fPath, ec);
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads which one it picked.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool loopbackPortAccepts(int pPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(pPort));
  // A blocking connect; on loopback it fails at once when nothing listens.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int listenOnLoopback(int pBacklog, int& pPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("listener: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays zero from the value-initialisation, so the kernel picks the port. The returned
  // descriptor stays listening and belongs to the caller.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, pBacklog) != 0) {
    ::close(fd);
    throw std::runtime_error("listener: bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  pPort = ntohs(addr.sin_port);
  return fd;
}

bool waitFor(const std::function<bool()>& pCondition, std::chrono::milliseconds pTimeout,
             std::chrono::milliseconds pStep) {
  const auto deadline = std::chrono::steady_clock::now() + pTimeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout. The last test may fall just after the deadline.
  while (true) {
    if (pCondition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pStep);
  }
}

int runCommand(const std::vector<std::string>& pArgv, std::string* pOutput) {
  return runCommandIn(pArgv, {}, pOutput);
}

size_t countOf(const std::string& pText, const std::string& pNeedle) {
  size_t n = 0;
  // The search resumes one character past each match, so overlaps count: "aa" occurs twice in
  // "aaa". An empty needle matches at every position, giving pText.size() + 1.
  for (size_t at = pText.find(pNeedle); at != std::string::npos; at = pText.find(pNeedle, at + 1))
    ++n;
  return n;
}

std::filesystem::path todayLogFile(const std::filesystem::path& pLogDir,
                                   const std::string& pSender) {
  return pLogDir / (pSender + "_" + dorv::TDateTime::now().format("yyyymmdd") + ".log");
}

std::string readFile(const std::filesystem::path& pPath) {
  // A missing or unreadable file yields an empty string instead of an exception.
  std::ifstream in(pPath, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& pPath, const std::string& pText) {
  std::ofstream out(pPath, std::ios::binary | std::ios::trunc);
  out << pText;
  // A failed open leaves the stream failed too, so this single check covers both opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + pPath.string());
}

}  // namespace dorv::test
