#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace dorv::test {

// A TCP proxy on a free port of 127.0.0.1 that forwards every connection it accepts to
// 127.0.0.1:pTargetPort, byte for byte, from one thread of its own, until it is destroyed.
// It lets a test break a connection at a moment the test chooses, the way a peer that
// crashed or a middlebox that dropped the connection would.
class TcpProxy {
 public:
  explicit TcpProxy(int pTargetPort);
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;
  ~TcpProxy();

  int port() const { return fPort; }
  // Connections accepted so far.
  int accepted() const;

  // Resets the client side of every connection open now (RST: the client's next write fails
  // with ECONNRESET or EPIPE) and closes the target side. Returns once each client socket has
  // taken the reset, i.e. has left the kernel's TCP table; throws when that does not happen
  // within a few seconds. Returns how many connections were reset.
  int resetAll();

 private:
  struct TPair {
    int client = -1;
    int target = -1;
    int clientPort = 0;  // the client's own port, as the TCP table shows it
  };

  void run();
  void acceptOne();
  // False when one side ended: the pair is then closed.
  bool forward(int pFrom, int pTo);
  std::vector<int> resetPairs();

  int fTargetPort;
  int fListen = -1;
  int fPort = 0;
  int fWake = -1;  // eventfd: a request from another thread, or the end

  mutable std::mutex fLock;
  std::condition_variable fDone;
  bool fStop = false;
  bool fResetRequested = false;
  std::vector<int> fResetPorts;  // client ports of the last reset, set by the proxy thread
  int fAccepted = 0;
  std::vector<TPair> fPairs;  // proxy thread only
  std::thread fThread;
};

}  // namespace dorv::test
