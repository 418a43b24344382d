// The "Trying it" examples of docs/protocol.md against a fresh scripts/run stack. Each block of
// commands there (```sh) is typed into one shell, as a reader would type it into a terminal, and
// what the shell prints is compared with the block of replies that follows it in the document,
// byte for byte. Commands and replies are read from docs/protocol.md itself, so a document edited
// without the demo data, or demo data changed without the document, fails here.
//
// What differs from a reader's terminal, and why:
// - The stack is the test's own (DORV_LOCAL_DIR in a temporary folder, free ports), so that a
//   developer's stack on the default ports is left alone; "-p 51883" in the commands becomes the
//   test broker's port, the only edit made to them.
// - The heartbeat receiver checks every 0.5 s with a silence limit of 5 s instead of 30 s and
//   180 s, so the power-off example takes seconds rather than minutes. The stack runs in UTC, as
//   the document's power-off line was printed.
// - After a command that starts a subscriber in the background, the next command is typed once
//   the broker has logged all of its subscriptions, as a reader's typing would wait.
// - The document holds no CR. The lines of data replies (topics under app/, where the examples ask
//   for them) must end with CR LF, every other line with LF alone; then CR LF compares as LF.
// - A power-off report carries the heartbeat's time (`date +%s` in the command, so "now") and
//   the seconds since the device's last recorded change. The time must fall within the run, and
//   the time minus the seconds (the moment of that change, fixed by the demo data) must be the
//   same as in the document's line; the two fields then compare as the document's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProcessUtil.h"
#include "TestEnv.h"

extern char** environ;

using namespace dorv::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kReadmePort = "-p 51883";

struct Example {
  std::string commands;  // the text of a ```sh block
  std::string replies;   // the text of the untagged block after it
};

std::vector<std::string> linesOf(const std::string& pText) {
  std::vector<std::string> lines;
  std::istringstream in(pText);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The pairs of blocks of the "## Trying it" section: each ```sh block with the first untagged
// block after it.
std::vector<Example> readmeExamples(const std::string& pReadme) {
  std::vector<Example> examples;
  bool inSection = false;
  std::optional<std::string> fence;  // the info string of the open block
  std::string text;
  std::optional<std::string> pendingCommands;
  for (const std::string& line : linesOf(pReadme)) {
    if (!fence && line.rfind("## ", 0) == 0) {
      inSection = line == "## Trying it";
      continue;
    }
    if (!inSection) continue;
    if (line.rfind("```", 0) != 0) {
      if (fence) text += line + "\n";
      continue;
    }
    if (!fence) {
      fence = line.substr(3);
      text.clear();
      continue;
    }
    if (*fence == "sh") {
      pendingCommands = text;
    } else if (fence->empty() && pendingCommands) {
      examples.push_back({*pendingCommands, text});
      pendingCommands.reset();
    }
    fence.reset();
  }
  return examples;
}

// Commands as the shell reads them: lines ending in a backslash continue on the next.
std::vector<std::string> logicalCommands(const std::string& pBlock) {
  std::vector<std::string> commands;
  std::string current;
  for (const std::string& line : linesOf(pBlock)) {
    current += line + "\n";
    if (line.empty() || line.back() != '\\') {
      commands.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) commands.push_back(current);
  return commands;
}

bool isBackground(const std::string& pCommand) {
  const auto end = pCommand.find_last_not_of(" \n");
  return end != std::string::npos && pCommand[end] == '&';
}

int subscriptionsOf(const std::string& pCommand) {
  std::istringstream in(pCommand);
  int count = 0;
  for (std::string word; in >> word;)
    if (word == "-t") ++count;
  return count;
}

std::string withPort(std::string pCommand, int pPort) {
  const std::string port = "-p " + std::to_string(pPort);
  for (size_t at = pCommand.find(kReadmePort); at != std::string::npos;
       at = pCommand.find(kReadmePort, at + port.size()))
    pCommand.replace(at, std::strlen(kReadmePort), port);
  return pCommand;
}

std::string crLfAsLf(const std::string& pText) {
  std::string out;
  for (size_t i = 0; i < pText.size(); ++i)
    if (!(pText[i] == '\r' && i + 1 < pText.size() && pText[i + 1] == '\n')) out += pText[i];
  return out;
}

// Lines of a data reply (from a topic under app/ to the empty line its final CR LF leaves) end
// with CR; no other line holds one.
void expectCrLfOnlyInDataReplies(const std::string& pOutput) {
  bool inReply = false;
  for (const std::string& line : linesOf(pOutput)) {
    if (line.rfind("app/", 0) == 0) inReply = true;
    if (inReply && line.empty()) {
      inReply = false;
      continue;
    }
    if (inReply)
      EXPECT_TRUE(!line.empty() && line.back() == '\r' && line.find('\r') == line.size() - 1)
          << "a line of a data reply without its CR LF: " << line;
    else
      EXPECT_EQ(line.find('\r'), std::string::npos) << "a CR outside a data reply: " << line;
  }
}

// <serial>|yyyy-mm-ddThh:nn:ss.000Z|Q9|99|POWER_OFF|<seconds>|...
const std::regex kPowerOff(
    R"(^(/IoT/[^ ]+/RESUMO [^|]*\|)(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.000Z\|Q9\|99\|POWER_OFF\|)(\d+)(\|.*)$)");

struct PowerOff {
  std::time_t deviceTime;
  long long seconds;
};

std::optional<PowerOff> readPowerOff(const std::string& pLine) {
  std::smatch m;
  if (!std::regex_match(pLine, m, kPowerOff)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[2]) - 1900;
  tm.tm_mon = std::stoi(m[3]) - 1;
  tm.tm_mday = std::stoi(m[4]);
  tm.tm_hour = std::stoi(m[5]);
  tm.tm_min = std::stoi(m[6]);
  tm.tm_sec = std::stoi(m[7]);
  return PowerOff{timegm(&tm), std::stoll(m[9])};
}

// The output as the document should show it: CR LF as LF, and in a power-off report whose time
// falls within [pFrom, pTo] and whose last change is the document's, the document's time and
// seconds.
std::string comparable(const std::string& pOutput, const std::string& pReadme, std::time_t pFrom,
                       std::time_t pTo) {
  expectCrLfOnlyInDataReplies(pOutput);
  std::vector<std::string> got = linesOf(crLfAsLf(pOutput));
  const std::vector<std::string> want = linesOf(pReadme);
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    const auto readme = readPowerOff(want[i]);
    if (!readme) continue;
    const auto printed = readPowerOff(got[i]);
    if (!printed) continue;  // the comparison shows it
    const std::time_t changeReadme = readme->deviceTime - readme->seconds;
    const std::time_t changePrinted = printed->deviceTime - printed->seconds;
    EXPECT_TRUE(printed->deviceTime >= pFrom && printed->deviceTime <= pTo)
        << "the heartbeat's time is not the shell's clock during the run: " << got[i];
    EXPECT_EQ(changePrinted, changeReadme)
        << "time minus seconds, the last recorded change, differs from the document's: " << got[i];
    if (printed->deviceTime >= pFrom && printed->deviceTime <= pTo && changePrinted == changeReadme)
      got[i] = want[i];
  }
  std::string text;
  for (const std::string& line : got) text += line + "\n";
  // linesOf drops what follows the last LF; keep it visible.
  const std::string lf = crLfAsLf(pOutput);
  if (!lf.empty() && lf.back() != '\n') text.pop_back();
  return text;
}

bool exited(pid_t pPid, int* pStatus = nullptr) {
  int status = 0;
  if (::waitpid(pPid, &status, WNOHANG) != pPid) return false;
  if (pStatus) *pStatus = status;
  return true;
}

// scripts/run in a temporary folder of its own: PostgreSQL with the demo data, mosquitto and the
// built service. SIGTERM at the end stops all three, as Ctrl-C does.
class RunStack {
 public:
  RunStack() : fDir("dorv-readme") {
    // Reachable by the postgres user, which runs the cluster under .local/pg when we are root.
    fs::permissions(fDir.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fMqttPort = freeLoopbackPort();
    do fPgPort = freeLoopbackPort();
    while (fPgPort == fMqttPort);
    fPid = spawnDaemon(
        {"env", "-u", "DORV_DEMO_MACHINES", "-u", "DORV_DEMO_DAYS", "DORV_SKIP_BUILD=1",
         "DORV_LOCAL_DIR=" + local().string(), "DORV_PG_PORT=" + std::to_string(fPgPort),
         "DORV_MQTT_PORT=" + std::to_string(fMqttPort), "DORV_RUN_EXE=" DORV_EXECUTABLE,
         "DORV_HEARTBEAT_CHECK_MS=500", "DORV_HEARTBEAT_TIMEOUT_S=5", "TZ=UTC",
         DORV_SOURCE_DIR "/scripts/run"},
        fDir.path(), log());
    const std::string pid = std::to_string(fPid);
    fWatchdog = std::make_unique<ExitWatchdog>(
        "kill -TERM " + pid + "; i=0; while [ $i -lt 600 ] && kill -0 " + pid +
        " 2>/dev/null && [ \"$(cut -d' ' -f3 /proc/" + pid +
        "/stat 2>/dev/null)\" != Z ]; do sleep 0.1; i=$((i+1)); done; rm -rf '" +
        fDir.path().string() + "'");
  }
  RunStack(const RunStack&) = delete;
  RunStack& operator=(const RunStack&) = delete;
  ~RunStack() {
    if (fPid > 0) {
      ::kill(fPid, SIGTERM);
      if (!waitFor([&] { return exited(fPid); }, 60s, 50ms)) {
        ADD_FAILURE() << "scripts/run did not stop within 60 s of SIGTERM:\n" << readFile(log());
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
      }
    }
    fWatchdog->disarm();
    // In a sanitizer build the service is instrumented; its stderr goes to scripts/run's.
    const std::string text = readFile(log());
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:", "WARNING: ThreadSanitizer"})
      if (text.find(marker) != std::string::npos)
        ADD_FAILURE() << "the service's stderr has a sanitizer report:\n" << text;
  }

  // True once the service has subscribed (its last filter is ISALIVE's), false when scripts/run
  // ended or took longer than pTimeout.
  bool waitUntilServing(std::chrono::seconds pTimeout) {
    int status = 0;
    const bool ready = waitFor(
        [&] {
          if (exited(fPid, &status)) {
            fPid = -1;
            return true;
          }
          return readFile(brokerLog()).find(" 0 /IoT/REQUISICOES/ISALIVE\n") != std::string::npos;
        },
        pTimeout, 100ms);
    return ready && fPid > 0;
  }

  // Subscriptions the broker has logged so far (lines "<time>: <client> <qos> <filter>").
  size_t subscriptions() const {
    static const std::regex kSubscription(R"(^[0-9]+: \S+ [0-2] \S+$)");
    size_t count = 0;
    for (const std::string& line : linesOf(readFile(brokerLog())))
      if (std::regex_match(line, kSubscription)) ++count;
    return count;
  }

  const fs::path& dir() const { return fDir.path(); }
  fs::path log() const { return fDir.path() / "run.log"; }
  int mqttPort() const { return fMqttPort; }

 private:
  fs::path local() const { return fDir.path() / ".local"; }
  fs::path brokerLog() const { return local() / "mqtt" / "mosquitto.log"; }

  TempDir fDir;
  int fMqttPort = 0;
  int fPgPort = 0;
  pid_t fPid = -1;
  std::unique_ptr<ExitWatchdog> fWatchdog;
};

// bash reading commands from the test, in its own process group so that the subscribers it leaves
// in the background end with it; stdout and stderr go to one file.
class Shell {
 public:
  Shell(const fs::path& pCwd, const fs::path& pOutput) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair failed");
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, pOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, pCwd.c_str());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char bash[] = "bash";
    char* argv[] = {bash, nullptr};
    const int rc = posix_spawnp(&fPid, "bash", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) {
      ::close(fds[1]);
      throw std::runtime_error(std::string("cannot start bash: ") + std::strerror(rc));
    }
    fInput = fds[1];
    // The subscribers would outlive a test that crashed: they keep trying the broker.
    fWatchdog = std::make_unique<ExitWatchdog>("kill -TERM -" + std::to_string(fPid));
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell() {
    ::close(fInput);
    if (!waitFor([&] { return exited(fPid); }, 10s, 20ms)) {
      ::kill(-fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
    }
    ::kill(-fPid, SIGTERM);  // the background subscribers
    fWatchdog->disarm();
  }

  void type(const std::string& pCommand) {
    for (size_t done = 0; done < pCommand.size();) {
      const ssize_t n =
          ::send(fInput, pCommand.data() + done, pCommand.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("the shell stopped reading");
      done += static_cast<size_t>(n);
    }
  }

 private:
  pid_t fPid = -1;
  int fInput = -1;
  std::unique_ptr<ExitWatchdog> fWatchdog;
};

// Waits until pFile, from pOffset, holds at least pLines lines and then stays unchanged for a
// second (so that a reply the document does not show is seen too); returns that part.
std::string awaitOutput(const fs::path& pFile, size_t pOffset, size_t pLines) {
  auto part = [&] {
    const std::string text = readFile(pFile);
    return pOffset < text.size() ? text.substr(pOffset) : std::string();
  };
  waitFor([&] { return countOf(part(), "\n") >= pLines; }, 60s, 50ms);
  for (int i = 0; i < 10; ++i) {
    const size_t size = part().size();
    if (!waitFor([&] { return part().size() != size; }, 1s, 50ms)) break;
  }
  return part();
}

std::time_t nowSeconds() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

}  // namespace

TEST(ReadmeExamplesTest, TryingItPrintsWhatTheReadmeShows) {
  const std::vector<Example> examples =
      readmeExamples(readFile(fs::path(DORV_SOURCE_DIR) / "docs" / "protocol.md"));
  ASSERT_FALSE(examples.empty()) << "docs/protocol.md has no ```sh block followed by a block of "
                                    "replies under \"## Trying it\"";

  RunStack stack;
  ASSERT_TRUE(stack.waitUntilServing(300s)) << "scripts/run did not bring the service up:\n"
                                            << readFile(stack.log());

  const fs::path output = stack.dir() / "shell.out";
  Shell shell(stack.dir(), output);
  size_t offset = 0;
  for (size_t i = 0; i < examples.size(); ++i) {
    SCOPED_TRACE("docs/protocol.md block of commands " + std::to_string(i + 1) + ":\n" +
                 examples[i].commands);
    const std::time_t from = nowSeconds();
    for (const std::string& command : logicalCommands(examples[i].commands)) {
      const size_t before = stack.subscriptions();
      shell.type(withPort(command, stack.mqttPort()));
      if (isBackground(command)) {
        const size_t want = before + static_cast<size_t>(subscriptionsOf(command));
        ASSERT_TRUE(waitFor([&] { return stack.subscriptions() >= want; }, 30s, 20ms))
            << "the broker did not log the subscriptions of: " << command << "\nshell:\n"
            << readFile(output);
      }
    }
    const std::string printed = awaitOutput(output, offset, countOf(examples[i].replies, "\n"));
    offset += printed.size();
    EXPECT_EQ(comparable(printed, examples[i].replies, from, nowSeconds()), examples[i].replies);
  }
}
