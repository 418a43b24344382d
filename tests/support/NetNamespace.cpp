#include "NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ProcessUtil.h"
#include "TestEnv.h"

namespace dorv::test {

namespace {

// 10.200.0.0/16 cut into /30s: 16384 links.
constexpr int kSlots = 16384;
const std::string kCutChain = "cut";
const std::string kNamespaceTable = "dorv_cut";

std::string subnetOf(int pSlot) {
  return "10.200." + std::to_string(pSlot / 64) + "." + std::to_string(pSlot % 64 * 4);
}

std::string addressIn(int pSlot, int pHost) {
  return "10.200." + std::to_string(pSlot / 64) + "." + std::to_string(pSlot % 64 * 4 + pHost);
}

std::string joined(const std::vector<std::string>& pArgv) {
  std::string text;
  for (const auto& word : pArgv) text += (text.empty() ? "" : " ") + word;
  return text;
}

void run(const std::vector<std::string>& pArgv) {
  std::string out;
  const int rc = runCommand(pArgv, &out);
  if (rc != 0)
    throw std::runtime_error(joined(pArgv) + " failed (exit status " + std::to_string(rc) +
                             "): " + out);
}

void joinNamespace(const std::filesystem::path& pPath) {
  const int fd = ::open(pPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + pPath.string() + ": " + std::strerror(errno));
  // A network namespace is a property of the thread: only the calling thread moves.
  const int rc = ::setns(fd, CLONE_NEWNET);
  const int error = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("setns " + pPath.string() + ": " + std::strerror(error));
}

// Held while a link is chosen and addressed, so that two test processes starting at the same
// moment cannot both find one /30 free and take it.
class SlotLock {
 public:
  SlotLock() : fFd(::open("/tmp/dorv-netns.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fFd < 0) throw std::runtime_error("cannot open /tmp/dorv-netns.lock");
    while (::flock(fFd, LOCK_EX) != 0)
      if (errno != EINTR) throw std::runtime_error("cannot lock /tmp/dorv-netns.lock");
  }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;
  ~SlotLock() { ::close(fFd); }

 private:
  int fFd;
};

bool slotIsFree(int pSlot) {
  if (std::filesystem::exists("/sys/class/net/dorv" + std::to_string(pSlot) + "h")) return false;
  std::string out;
  if (runCommand({"ip", "-o", "-4", "addr", "show", "to", subnetOf(pSlot) + "/30"}, &out) != 0)
    return false;
  return out.find_first_not_of(" \n") == std::string::npos;
}

// Starts from a place derived from the pid, so that concurrent processes rarely look at the same
// slots, and takes the first free one.
int chooseSlot(int pInstance) {
  const int start = static_cast<int>(
      (static_cast<unsigned>(::getpid()) * 61u + static_cast<unsigned>(pInstance)) % kSlots);
  for (int i = 0; i < kSlots; ++i) {
    const int slot = (start + i) % kSlots;
    if (slotIsFree(slot)) return slot;
  }
  throw std::runtime_error("no free /30 left in 10.200.0.0/16");
}

std::vector<pid_t> pidsInside(const std::string& pName) {
  std::string out;
  std::vector<pid_t> pids;
  if (runCommand({"ip", "netns", "pids", pName}, &out) != 0) return pids;
  std::istringstream words(out);
  for (long pid = 0; words >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

}  // namespace

std::optional<std::string> NetNamespace::unavailableReason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (!runningAsRoot()) return "network namespaces and nftables need root";
    const std::string probe = "dorv-probe-" + std::to_string(::getpid());
    std::string out;
    const int rc = runCommand({"ip", "netns", "add", probe}, &out);
    if (rc == -1) return std::nullopt;  // no ip program: the constructor says so
    if (rc != 0) return "`ip netns add` is refused here: " + out;
    runCommand({"ip", "netns", "del", probe});
    return std::nullopt;
  }();
  return reason;
}

NetNamespace::NetNamespace() {
  static std::atomic<int> instances{0};
  const int instance = ++instances;
  const std::string pid = std::to_string(::getpid());
  fName = "dorv-" + pid + "-" + std::to_string(instance);
  fHostTable = "dorv_" + pid + "_" + std::to_string(instance);

  SlotLock lock;
  fSlot = chooseSlot(instance);
  fHostInterface = "dorv" + std::to_string(fSlot) + "h";
  fNamespaceInterface = "dorv" + std::to_string(fSlot) + "n";
  fHostAddress = addressIn(fSlot, 1);
  fNamespaceAddress = addressIn(fSlot, 2);
  fWatchdog = std::make_unique<ExitWatchdog>(
      "n='" + fName + "'; for p in $(ip netns pids \"$n\"); do kill -KILL \"$p\"; done; " +
      "nft delete table netdev " + fHostTable + "; ip link del " + fHostInterface +
      "; ip netns del \"$n\"");
  try {
    create();
  } catch (...) {
    cleanUp();
    fWatchdog->disarm();
    throw;
  }
}

NetNamespace::~NetNamespace() {
  cleanUp();
  fWatchdog->disarm();
}

void NetNamespace::create() {
  run({"ip", "netns", "add", fName});
  run({"ip", "link", "add", fHostInterface, "type", "veth", "peer", "name", fNamespaceInterface,
       "netns", fName});
  run({"ip", "addr", "add", fHostAddress + "/30", "dev", fHostInterface});
  run({"ip", "link", "set", fHostInterface, "up"});
  run({"ip", "-n", fName, "link", "set", "lo", "up"});
  run({"ip", "-n", fName, "addr", "add", fNamespaceAddress + "/30", "dev", fNamespaceInterface});
  run({"ip", "-n", fName, "link", "set", fNamespaceInterface, "up"});
  run({"ip", "-n", fName, "route", "add", "default", "via", fHostAddress});
  // The cuts sit on the ingress of each end: what is dropped there has left its sender's kernel
  // as if sent, so neither side gets an error it would not get from a real network.
  const auto chain = [](const std::string& pTable, const std::string& pDevice) {
    return "add chain netdev " + pTable + " " + kCutChain +
           " { type filter hook ingress device \"" + pDevice + "\" priority 0; policy accept; }";
  };
  nftOnHost("add table netdev " + fHostTable);
  nftOnHost(chain(fHostTable, fHostInterface));
  nftInside("add table netdev " + kNamespaceTable);
  nftInside(chain(kNamespaceTable, fNamespaceInterface));
}

void NetNamespace::cleanUp() noexcept {
  try {
    // A process left inside would keep the namespace alive after its name is gone.
    for (pid_t pid : pidsInside(fName)) ::kill(pid, SIGKILL);
    runCommand({"nft", "delete", "table", "netdev", fHostTable});
    // Deleting one end of the pair deletes the other, whatever still holds the namespace.
    runCommand({"ip", "link", "del", fHostInterface});
    runCommand({"ip", "netns", "del", fName});
  } catch (...) {
    // The watchdog is not disarmed for nothing: it tries again when the process ends.
  }
}

void NetNamespace::runOnJoinedThread(const std::function<void()>& pWork) const {
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      joinNamespace(path());
      pWork();
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
}

void NetNamespace::nftOnHost(const std::string& pCommand) { run({"nft", pCommand}); }

void NetNamespace::nftInside(const std::string& pCommand) const {
  runInside([&] { run({"nft", pCommand}); });
}

void NetNamespace::addDrop(const std::string& pHostMatch, const std::string& pNamespaceMatch) {
  nftOnHost("add rule netdev " + fHostTable + " " + kCutChain + " " + pHostMatch + " drop");
  nftInside("add rule netdev " + kNamespaceTable + " " + kCutChain + " " + pNamespaceMatch +
            " drop");
}

void NetNamespace::dropTo(const std::string& pAddress, int pPort) {
  const std::string port = std::to_string(pPort);
  addDrop("ip saddr " + fNamespaceAddress + " ip daddr " + pAddress + " tcp dport " + port,
          "ip saddr " + pAddress + " ip daddr " + fNamespaceAddress + " tcp sport " + port);
}

void NetNamespace::dropAll() {
  // ARP is left alone: a neighbour that stops answering it turns the silence into "no route to
  // host" after a few seconds.
  addDrop("meta protocol { ip, ip6 }", "meta protocol { ip, ip6 }");
}

void NetNamespace::heal() {
  nftOnHost("flush chain netdev " + fHostTable + " " + kCutChain);
  nftInside("flush chain netdev " + kNamespaceTable + " " + kCutChain);
}

}  // namespace dorv::test
