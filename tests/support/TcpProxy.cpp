/*
 * Relays TCP connections between loopback clients and a loopback target from one poll thread, and
 * lets another thread reset them all at once. Only the proxy thread touches the pairs; other
 * threads set fStop or fResetRequested under fLock and write to the eventfd to wake it. For a
 * reset the caller waits on fDone until the thread has sent the RSTs and posted the client ports,
 * then watches /proc/net/tcp until each of those sockets is gone.
 */
#include "TcpProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "TestEnv.h"

namespace dorv::test {

namespace {

sockaddr_in loopback(int pPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(pPort));
  return addr;
}

int boundPort(int pFd, bool pPeer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  auto* raw = reinterpret_cast<sockaddr*>(&addr);
  if ((pPeer ? ::getpeername(pFd, raw, &len) : ::getsockname(pFd, raw, &len)) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool writeAll(int pFd, const char* pData, size_t pSize) {
  while (pSize > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(pFd, pData, pSize, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pData += n;
    pSize -= static_cast<size_t>(n);
  }
  return true;
}

// Whether the IPv4 TCP table holds a socket of local port pLocal connected to remote port
// pRemote (both on loopback here). A socket that took a reset is closed and leaves the table.
bool inTcpTable(int pLocal, int pRemote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote;
    in >> slot >> local >> remote;
    const auto port = [](const std::string& pAddress) {
      const auto colon = pAddress.find(':');
      // The table prints the port in hex after the colon: 0100007F:1F90 gives port 8080.
      return colon == std::string::npos ? -1 : std::stoi(pAddress.substr(colon + 1), nullptr, 16);
    };
    if (port(local) == pLocal && port(remote) == pRemote) return true;
  }
  return false;
}

}  // namespace

TcpProxy::TcpProxy(int pTargetPort) : fTargetPort(pTargetPort) {
  fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fListen < 0) throw std::runtime_error("TcpProxy: socket failed");
  // Port 0: the kernel picks a free port, read back just below.
  sockaddr_in addr = loopback(0);
  if (::bind(fListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fListen, 16) != 0) {
    ::close(fListen);
    throw std::runtime_error("TcpProxy: cannot listen on loopback");
  }
  fPort = boundPort(fListen, false);
  // Non-blocking, so the proxy thread's read never waits; several writes before one read add up
  // and are drained together.
  fWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fWake < 0) {
    ::close(fListen);
    throw std::runtime_error("TcpProxy: eventfd failed");
  }
  fThread = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard guard(fLock);
    // Set under the lock before the wake, so the proxy thread sees it once it reads the eventfd.
    fStop = true;
  }
  const uint64_t one = 1;
  (void)!::write(fWake, &one, sizeof one);
  fThread.join();
  // The thread has ended, so the pairs left can be closed from here.
  for (const TPair& pair : fPairs) {
    ::close(pair.client);
    ::close(pair.target);
  }
  ::close(fWake);
  ::close(fListen);
}

int TcpProxy::accepted() const {
  std::lock_guard guard(fLock);
  return fAccepted;
}

int TcpProxy::resetAll() {
  std::vector<int> ports;
  {
    std::unique_lock guard(fLock);
    fResetRequested = true;
    const uint64_t one = 1;
    (void)!::write(fWake, &one, sizeof one);
    // The wait releases fLock so the proxy thread can take it, run resetPairs and clear the flag.
    fDone.wait(guard, [&] { return !fResetRequested; });
    ports = fResetPorts;
  }
  // The reset travels through the kernel's loopback queue: wait until each client has it.
  for (int clientPort : ports) {
    // A client socket that took the RST leaves /proc/net/tcp; checked each millisecond for up to 5
    // s.
    if (!waitFor([&] { return !inTcpTable(clientPort, fPort); }, std::chrono::seconds(5),
                 std::chrono::milliseconds(1))) {
      throw std::runtime_error("TcpProxy: the client on port " + std::to_string(clientPort) +
                               " did not take the reset");
    }
  }
  return static_cast<int>(ports.size());
}

std::vector<int> TcpProxy::resetPairs() {
  std::vector<int> ports;
  for (const TPair& pair : fPairs) {
    // Zero linger: close sends RST at once instead of FIN.
    const linger hard{1, 0};
    ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(pair.client);
    ::close(pair.target);
    ports.push_back(pair.clientPort);
  }
  fPairs.clear();
  return ports;
}

void TcpProxy::acceptOne() {
  const int client = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(fTargetPort);
  // When the target refuses, the client is closed at once and not counted, so it sees its
  // connection end right after being accepted.
  if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (target >= 0) ::close(target);
    ::close(client);
    return;
  }
  // The client's port, taken from its peer address, is what resetAll looks for in the TCP table.
  fPairs.push_back({client, target, boundPort(client, true)});
  std::lock_guard guard(fLock);
  ++fAccepted;
}

bool TcpProxy::forward(int pFrom, int pTo) {
  char buffer[65536];
  const ssize_t n = ::recv(pFrom, buffer, sizeof buffer, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  return writeAll(pTo, buffer, static_cast<size_t>(n));
}

void TcpProxy::run() {
  while (true) {
    std::vector<pollfd> fds{{fWake, POLLIN, 0}, {fListen, POLLIN, 0}};
    for (const TPair& pair : fPairs) {
      fds.push_back({pair.client, POLLIN, 0});
      fds.push_back({pair.target, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      // Reading the counter sets it back to zero, so the next poll waits for a new write.
      uint64_t count = 0;
      (void)!::read(fWake, &count, sizeof count);
      std::unique_lock guard(fLock);
      if (fStop) return;
      if (fResetRequested) {
        // The lock is dropped while the sockets close; resetAll stays blocked until the flag is
        // cleared under the lock.
        guard.unlock();
        std::vector<int> ports = resetPairs();
        guard.lock();
        fResetPorts = std::move(ports);
        fResetRequested = false;
        fDone.notify_all();
      }
      continue;  // the pairs polled may be gone
    }
    if (fds[1].revents) acceptOne();
    for (size_t i = 2; i < fds.size(); i += 2) {
      // Slot i maps back to pair (i - 2) / 2; acceptOne only appends, so the polled pairs keep
      // their indexes.
      const TPair pair = fPairs[(i - 2) / 2];
      bool open = true;
      if (fds[i].revents) open = forward(pair.client, pair.target);
      if (open && fds[i + 1].revents) open = forward(pair.target, pair.client);
      if (!open) {
        ::close(pair.client);
        ::close(pair.target);
        // Marked rather than erased so the indexes of pairs still to be visited stay valid;
        // erase_if drops them after the loop.
        fPairs[(i - 2) / 2].client = -1;
      }
    }
    std::erase_if(fPairs, [](const TPair& pair) { return pair.client < 0; });
  }
}

}  // namespace dorv::test
