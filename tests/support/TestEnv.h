#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dorv::test {

// A folder under /tmp removed, with everything in it, at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& pPrefix = "dorv-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return fPath; }

 private:
  std::filesystem::path fPath;
};

// A TCP port on 127.0.0.1 that was free when asked (bound and released).
int freeLoopbackPort();

// True when a TCP connection to 127.0.0.1:pPort is accepted now.
bool loopbackPortAccepts(int pPort);

// A socket listening on a free port of 127.0.0.1 (close-on-exec); pPort receives
// the port. Throws std::runtime_error when it cannot be made.
int listenOnLoopback(int pBacklog, int& pPort);

// Polls pCondition every pStep until it is true or pTimeout passes.
bool waitFor(const std::function<bool()>& pCondition,
             std::chrono::milliseconds pTimeout = std::chrono::seconds(10),
             std::chrono::milliseconds pStep = std::chrono::milliseconds(10));

// Runs a command without a shell; returns its exit status (-1 when it could not start).
int runCommand(const std::vector<std::string>& pArgv, std::string* pOutput = nullptr);

std::string readFile(const std::filesystem::path& pPath);
// How many times pNeedle occurs in pText (overlapping occurrences included).
size_t countOf(const std::string& pText, const std::string& pNeedle);
// Today's log file of a sender: <pLogDir>/<pSender>_yyyymmdd.log.
std::filesystem::path todayLogFile(const std::filesystem::path& pLogDir,
                                   const std::string& pSender);
void writeFile(const std::filesystem::path& pPath, const std::string& pText);

}  // namespace dorv::test
