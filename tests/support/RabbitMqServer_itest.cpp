// The throwaway RabbitMQ node: it serves MQTT, and leaves no process and no folder behind, whether
// the test ends normally or its process is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RabbitMqServer.h"
#include "TestEnv.h"
#include "TestMqttClient.h"

using namespace dorv::test;
using namespace std::chrono_literals;

namespace {

// Processes working in pFolder (the node, its port programs, its epmd), the folder gone or not.
std::vector<pid_t> processesIn(const std::filesystem::path& pFolder) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    const std::string cwd = std::filesystem::read_symlink(it->path() / "cwd", linkError).string();
    if (!linkError && cwd.rfind(pFolder.string(), 0) == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Running, not a zombie waiting for a parent that may never reap it.
bool alive(pid_t pPid) {
  std::ifstream stat("/proc/" + std::to_string(pPid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(RabbitMqServerTest, ServesMqttAndLeavesNothingBehind) {
  std::filesystem::path folder;
  pid_t node = -1;
  {
    RabbitMqServer broker;
    folder = broker.folder();
    node = broker.nodePid();
    ASSERT_GT(node, 0) << broker.logText();
    // The node, its epmd and the node's port programs at least.
    EXPECT_GE(processesIn(folder).size(), 3u);

    TestMqttClient sub(broker.mqttPort());
    sub.subscribe("/IoT/+/LAST_VALUES");
    TestMqttClient pub(broker.mqttPort());
    pub.publish("/IoT/AB12/LAST_VALUES", "1|2");
    pub.publish("/IoT/AB12/OTHER", "not for sub");
    const auto got = sub.waitMessages(1);
    ASSERT_EQ(got.size(), 1u) << broker.logText();
    EXPECT_EQ(got[0].topic, "/IoT/AB12/LAST_VALUES");
    EXPECT_EQ(got[0].payload, "1|2");
    EXPECT_TRUE(sub.waitTopic("/IoT/AB12/OTHER", 1, 300ms).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(alive(node));
  EXPECT_EQ(processesIn(folder), std::vector<pid_t>{});
}

TEST(RabbitMqServerTest, AKilledTestProcessLeavesNothingBehind) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    try {
      RabbitMqServer broker;
      const std::string line =
          broker.folder().string() + " " + std::to_string(broker.nodePid()) + "\n";
      if (::write(report[1], line.data(), line.size()) < 0) ::_exit(2);
      ::pause();  // until the test kills this process
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(report[1]);
  std::string line;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) {
    line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  ::close(report[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const size_t space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << "the child did not start a node: " << line;
  const std::filesystem::path folder = line.substr(0, space);
  const pid_t node = std::stoi(line.substr(space + 1));
  ASSERT_GT(node, 0);

  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(folder); }, 30s)) << folder;
  EXPECT_TRUE(waitFor([&] { return processesIn(folder).empty(); }, 30s))
      << processesIn(folder).size() << " process(es) still work in " << folder;
  EXPECT_FALSE(alive(node));
}
