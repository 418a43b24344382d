#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dorv::test {

class TempDir;

// A small HTTPS server on 127.0.0.1 for clients under test: one TLS version
// only, a certificate for "localhost" and 127.0.0.1 signed by a throwaway CA.
// Each connection is served on a thread of its own and kept open for the next
// request (HTTP/1.1 keep-alive) until the client closes it. The handler maps a
// request target ("/path?query") to a status and body, or to nothing: the
// server then never answers that request and holds the connection until it
// stops. The handler runs on the connection's thread, so one that takes its
// time holds that connection only.
class HttpsTestServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<std::optional<Response>(const std::string& pTarget)>;

  enum class Tls { Only12, Only13 };
  // pUntrustedCA: the certificate comes from a second throwaway CA, which no
  // client is told to trust (caFile() still names the first one).
  HttpsTestServer(Handler pHandler, Tls pTls = Tls::Only12, bool pUntrustedCA = false);
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  ~HttpsTestServer();

  int port() const { return fPort; }
  // "https://localhost:<port>"
  std::string baseUrl() const;
  // The CA that the trusted certificate is signed by.
  std::string caFile() const;
  // Every request target received, in order.
  std::vector<std::string> targets() const;
  // TCP connections accepted so far.
  int acceptedConnections() const;
  // The targets of requests never to be answered (the handler gave nothing) whose connection
  // the client closed, in the order the server saw the closes.
  std::vector<std::string> closedUnanswered() const;

 private:
  struct TSsl;
  void acceptLoop();
  void serve(int pSocket);

  Handler fHandler;
  std::unique_ptr<TSsl> fSsl;
  int fListen = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  mutable std::mutex fLock;
  std::vector<std::string> fTargets;
  std::vector<std::string> fClosedUnanswered;
  int fAccepted = 0;
  std::vector<int> fOpen;  // client sockets still being served
  std::vector<std::thread> fWorkers;
  std::thread fAcceptor;
};

}  // namespace dorv::test
