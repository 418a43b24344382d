/*
 * Runs a TLS server on a loopback port for tests of HTTPS clients. The constructor loads a
 * certificate that the openssl tool makes once per process, pins one TLS version, binds a port the
 * kernel picks and starts an accept thread. Each accepted connection gets a worker thread that
 * reads GET requests one after another, records their targets, and either writes the handler's
 * response or, when the handler returns nothing, holds the connection unanswered. fLock guards the
 * counters, target lists, open sockets and worker list, which the test thread, the acceptor and
 * the workers share.
 */
#include "HttpsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "ProcessUtil.h"
#include "TestEnv.h"

namespace dorv::test {

namespace {

// Two CAs and a server certificate from each, made once per process.
class HttpsMaterial {
 public:
  // A function-local static, so the certificates are generated on first use only and every server
  // in the process reuses them.
  static const HttpsMaterial& get() {
    static HttpsMaterial material;
    return material;
  }
  std::filesystem::path file(const char* pName) const { return fDir.path() / pName; }

 private:
  // Every openssl command runs with fDir as its working directory, so the relative file names
  // below resolve inside it.
  HttpsMaterial() : fDir("dorv-httpscerts") {
    writeFile(fDir.path() / "server.ext",
              "basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // "ca" signs "server" and "other-ca" signs "other-server". The second pair serves
    // pUntrustedCA, whose chain the test CA cannot verify.
    for (const std::string ca : {"ca", "other-ca"}) {
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "3650", "-subj",
           "/CN=dorv throwaway " + ca});
      const std::string server = ca == "ca" ? "server" : "other-server";
      run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", server + ".key", "-out", server + ".csr", "-subj", "/CN=localhost"});
      run({"openssl", "x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey",
           ca + ".key", "-CAcreateserial", "-out", server + ".pem", "-days", "3650", "-extfile",
           "server.ext"});
    }
  }
  // Throws with the command's captured output on a nonzero exit, so a failed openssl step aborts
  // the constructor.
  void run(const std::vector<std::string>& pArgv) {
    std::string out;
    if (runCommandIn(pArgv, fDir.path(), &out) != 0)
      throw std::runtime_error(pArgv[0] + " failed: " + out);
  }
  TempDir fDir;
};

// ERR_get_error pops the earliest queued OpenSSL error, and that is what gets formatted into the
// message.
std::string sslError() {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

}  // namespace

struct HttpsTestServer::TSsl {
  struct CtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
};

HttpsTestServer::HttpsTestServer(Handler pHandler, Tls pTls, bool pUntrustedCA)
    : fHandler(std::move(pHandler)), fSsl(std::make_unique<TSsl>()) {
  const HttpsMaterial& material = HttpsMaterial::get();
  fSsl->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = fSsl->ctx.get();
  // Setting the minimum and the maximum to the same value lets the server speak exactly one
  // protocol version.
  const int version = pTls == Tls::Only12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  const char* server = pUntrustedCA ? "other-server" : "server";
  if (SSL_CTX_use_certificate_file(ctx,
                                   material.file((std::string(server) + ".pem").c_str()).c_str(),
                                   SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx,
                                  material.file((std::string(server) + ".key").c_str()).c_str(),
                                  SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("HttpsTestServer: certificate: " + sslError());

  // addr is value-initialised, so its port is 0 and the kernel chooses a free one. getsockname
  // then reads that port back into addr.
  fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fListen < 0 || ::bind(fListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fListen, 16) != 0 ||
      ::getsockname(fListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("HttpsTestServer: cannot listen on 127.0.0.1");
  fPort = ntohs(addr.sin_port);
  // Started last, once fListen and fPort are set, because acceptLoop uses fListen at once.
  fAcceptor = std::thread([this] { acceptLoop(); });
}

HttpsTestServer::~HttpsTestServer() {
  // Setting fStop first makes the acceptor leave within one 50 ms poll. Joining it before the
  // workers means fWorkers no longer grows while they are joined.
  fStop = true;
  if (fAcceptor.joinable()) fAcceptor.join();
  {
    std::lock_guard<std::mutex> guard(fLock);
    // Shutting the sockets down wakes any worker blocked in SSL_read, so the joins below return.
    // Each worker closes its own socket.
    for (int s : fOpen) ::shutdown(s, SHUT_RDWR);
  }
  for (auto& t : fWorkers) t.join();
  ::close(fListen);
}

std::string HttpsTestServer::baseUrl() const {
  return "https://localhost:" + std::to_string(fPort);
}

std::string HttpsTestServer::caFile() const { return HttpsMaterial::get().file("ca.pem"); }

std::vector<std::string> HttpsTestServer::targets() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fTargets;
}

int HttpsTestServer::acceptedConnections() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fAccepted;
}

std::vector<std::string> HttpsTestServer::closedUnanswered() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fClosedUnanswered;
}

void HttpsTestServer::acceptLoop() {
  while (!fStop) {
    pollfd ready{fListen, POLLIN, 0};
    // The 50 ms poll timeout is what lets the loop notice fStop. A failed accept is skipped rather
    // than ending the loop.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int s = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    // The socket and its worker are registered under the lock, so the destructor's shutdown pass
    // sees every connection that was accepted.
    std::lock_guard<std::mutex> guard(fLock);
    ++fAccepted;
    fOpen.push_back(s);
    fWorkers.emplace_back([this, s] { serve(s); });
  }
}

namespace {

// A response to a GET; statuses that carry no content (1xx, 204, 304) go without one.
std::string ResponseText(const HttpsTestServer::Response& pResponse) {
  const bool noContent =
      pResponse.status < 200 || pResponse.status == 204 || pResponse.status == 304;
  std::string text = "HTTP/1.1 " + std::to_string(pResponse.status) + " Test\r\n";
  if (noContent) return text + "\r\n";
  return text + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(pResponse.body.size()) + "\r\n\r\n" + pResponse.body;
}

}  // namespace

void HttpsTestServer::serve(int pSocket) {
  // A client may close its side before an answer or the close notice is written: the write then
  // fails with EPIPE instead of a SIGPIPE that would end the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Only this worker thread's signal mask changes.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = SSL_new(fSsl->ctx.get());
  SSL_set_fd(ssl, pSocket);
  if (SSL_accept(ssl) == 1) {
    std::string received;
    char buffer[4096];
    // One request after another on the same connection, until the client closes it.
    while (!fStop) {
      // Only the header block up to the blank line is taken. Bytes after it stay in received as
      // the start of the next request.
      size_t end = received.find("\r\n\r\n");
      while (end == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        // Zero or a negative count means the client closed the connection or the read failed. The
        // outer check then ends the connection.
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
        end = received.find("\r\n\r\n");
      }
      if (end == std::string::npos) break;
      const std::string request = received.substr(0, end);
      received.erase(0, end + 4);
      // "GET <target> HTTP/1.1"
      const size_t first = request.find(' ');
      const size_t second = request.find(' ', first + 1);
      if (first == std::string::npos || second == std::string::npos) break;
      const std::string target = request.substr(first + 1, second - first - 1);
      {
        std::lock_guard<std::mutex> guard(fLock);
        fTargets.push_back(target);
      }
      if (const std::optional<Response> response = fHandler(target)) {
        const std::string text = ResponseText(*response);
        if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) <= 0) break;
        continue;
      }
      // Never answers: holds the connection until the client closes it or the server stops.
      while (!fStop) {
        pollfd readable{pSocket, POLLIN, 0};
        // A readable socket whose read returns nothing means the client closed it, so the target
        // is recorded. If the server stops first, nothing is recorded.
        if (::poll(&readable, 1, 50) > 0 && SSL_read(ssl, buffer, sizeof buffer) <= 0) {
          std::lock_guard<std::mutex> guard(fLock);
          fClosedUnanswered.push_back(target);
          break;
        }
      }
      break;
    }
    // The close notice is sent only after a successful handshake.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  std::lock_guard<std::mutex> guard(fLock);
  // The socket is removed from fOpen before it is closed, so the destructor never shuts down a
  // descriptor number the system has already reused.
  fOpen.erase(std::remove(fOpen.begin(), fOpen.end(), pSocket), fOpen.end());
  ::close(pSocket);
}

}  // namespace dorv::test
