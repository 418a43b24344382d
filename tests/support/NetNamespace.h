#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace dorv::test {

class ExitWatchdog;

// A network namespace of its own, linked to the host by a veth pair, in which a test runs a
// service process (or opens sockets) so that it can cut that process off the network silently:
// the packets vanish in the kernel, while every process keeps running and no side is told. Only
// timeouts and keepalives can notice, as with a cable pulled somewhere between two routers. (A
// user-space proxy that stops forwarding is no such cut: its own kernel still acknowledges the
// data and answers the keepalive probes.)
//
// The namespace "dorv-<pid>-<n>" has its loopback up and one interface with namespaceAddress(),
// in a /30 of its own (10.200.x.y, chosen per instance so that concurrent test processes do not
// share one), whose other end, on the host, has hostAddress(); the namespace's default route goes
// through it. A process inside reaches the host's servers at hostAddress(), never at 127.0.0.1
// (that is the namespace's own loopback): start the throwaway servers with hostAddress() among
// their listen addresses (PgServer, MosquittoServer).
//
// dropTo() and dropAll() drop packets where they arrive: at the host's end of the link for what
// the namespace sends, at the namespace's end for what the host sends (nftables, netdev family,
// ingress hook). Neither sender's kernel sees an error, so TCP just retransmits and probes; ARP
// still passes, so no one is told "no route to host" either. heal() lets everything through again,
// and a connection that outlived the cut carries on where it stopped.
//
// The service's control panel and metrics listen on 127.0.0.1 too, so from inside they are on the
// namespace's loopback: reach them from runInside().
//
// Making one needs root. Destruction kills what still runs inside, deletes the namespace, the veth
// pair and the host's rules; a watchdog does the same when the test process dies first.
//
//   if (const auto why = NetNamespace::unavailableReason()) GTEST_SKIP() << *why;
//   NetNamespace net;
//   MosquittoServer broker({net.hostAddress()});
//   PgServer pg({net.hostAddress()});
//   ServiceConfig config(broker.port(), pg.createDatabase());
//   config.brokerHost = net.hostAddress();
//   config.dbServer = net.hostAddress();
//   ... the other database members from pg ...
//   writeServiceConfig(home.path(), config);
//   ServiceProcess leader(home.path(), net);     // runs inside
//   net.dropTo(net.hostAddress(), pg.port());    // its database vanishes; the broker stays
//   ...                                          // what the others see meanwhile
//   net.heal();
class NetNamespace {
 public:
  // Why no namespace can be made here (not root, or the system refuses `ip netns add`), or
  // nothing when it can. Asked once per process. A missing `ip` or `nft` is no reason: then the
  // constructor throws, so that a machine without them fails rather than skips.
  static std::optional<std::string> unavailableReason();

  NetNamespace();  // throws std::runtime_error with the failing command's output
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace();

  const std::string& name() const { return fName; }
  std::filesystem::path path() const { return "/run/netns/" + fName; }
  const std::string& hostAddress() const { return fHostAddress; }
  const std::string& namespaceAddress() const { return fNamespaceAddress; }
  const std::string& hostInterface() const { return fHostInterface; }
  // The host's nftables table (netdev family) that holds the cuts at the host's end.
  const std::string& hostTable() const { return fHostTable; }

  // Drops the TCP packets the namespace sends to pAddress:pPort and those that come back from
  // there. Cuts add up until heal().
  void dropTo(const std::string& pAddress, int pPort);
  // Drops every IP packet that crosses the link, either way.
  void dropAll();
  // Removes every cut.
  void heal();

  // Runs pWork on a thread of its own that has joined the namespace, and returns what it returns
  // (or throws what it throws). Sockets it opens stay in the namespace wherever they are used
  // later, and programs it starts (posix_spawn) run inside with the pid the caller sees.
  template <typename F>
  std::invoke_result_t<F&> runInside(F pWork) const {
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
      runOnJoinedThread(pWork);
    } else {
      std::optional<Result> result;
      runOnJoinedThread([&] { result.emplace(pWork()); });
      return std::move(*result);
    }
  }

 private:
  void runOnJoinedThread(const std::function<void()>& pWork) const;
  void create();
  void cleanUp() noexcept;
  // Adds one rule to both ends of the link: pHostMatch at the host's end, pNamespaceMatch at the
  // namespace's end (nft words, e.g. "ip saddr 10.200.0.1 tcp sport 5432").
  void addDrop(const std::string& pHostMatch, const std::string& pNamespaceMatch);
  void nftOnHost(const std::string& pCommand);
  void nftInside(const std::string& pCommand) const;

  int fSlot = -1;  // which /30 of 10.200.0.0/16
  std::string fName;
  std::string fHostInterface;
  std::string fNamespaceInterface;
  std::string fHostAddress;
  std::string fNamespaceAddress;
  std::string fHostTable;  // the host's nftables table for this link
  std::unique_ptr<ExitWatchdog> fWatchdog;
};

}  // namespace dorv::test
