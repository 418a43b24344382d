#include "log/uLoopLogLines.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "loop/uMainLoop.h"

namespace dorv {
namespace {

struct TWritten {
  std::mutex lock;
  std::vector<std::string> lines;
  TLoopLogLines::TWriteProc proc() {
    return [this](const std::string& pLine) {
      std::lock_guard<std::mutex> guard(lock);
      lines.push_back(pLine);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
};

// While the loop does not run, two lines wait on it and the newest are dropped;
// the first line written afterwards is preceded by the count.
TEST(LoopLogLines, AtMostTheCapacityWaitsOnTheLoopAndTheDropsAreCounted) {
  MainLoop loop;
  TWritten written;
  TLoopLogLines lines(loop, written.proc(), "Origem: [Log] ", 2);
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&, w] {
      for (int k = 0; k < 2; ++k) lines.Log("w" + std::to_string(w) + "." + std::to_string(k));
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(lines.Waiting(), 2u);

  MainLoopThread loopThread(loop);
  loop.postAndWait([] {});
  const std::vector<std::string> got = written.snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "Origem: [Log] Fila cheia com 2 linhas: 4 descartadas");
  EXPECT_EQ(lines.Waiting(), 0u);
  lines.Log("depois");  // room again, and nothing more to tell
  loop.postAndWait([] {});
  EXPECT_EQ(written.snapshot().size(), 4u);
  EXPECT_EQ(written.snapshot().back(), "depois");
}

// Drops that come within a second of the last count, with no line after them,
// are still told: by the loop, about a second later.
TEST(LoopLogLines, DropsThatNoLaterLineFollowsAreToldByTheLoop) {
  MainLoop loop;
  TWritten written;
  TLoopLogLines lines(loop, written.proc(), "Origem: [Log] ", 1);
  MainLoopThread loopThread(loop);
  // The first drop is told at once, in front of the next line.
  loop.postAndWait([&] {
    lines.Log("a");
    lines.Log("b");
  });
  loop.postAndWait([] {});
  // Two more drops right after the first count, and then silence.
  loop.postAndWait([&] {
    lines.Log("c");
    lines.Log("d");
    lines.Log("e");
  });
  const std::vector<std::string> expected = {
      "Origem: [Log] Fila cheia com 1 linhas: 1 descartadas", "a", "c",
      "Origem: [Log] Fila cheia com 1 linhas: 2 descartadas"};
  EXPECT_TRUE(
      test::waitFor([&] { return written.snapshot().size() >= 4; }, std::chrono::seconds(5)));
  EXPECT_EQ(written.snapshot(), expected);
}

// A loop that quits discards the lines waiting on it, and gives their places back.
TEST(LoopLogLines, LinesDiscardedByALoopThatQuitGiveTheirPlacesBack) {
  MainLoop loop;
  TWritten written;
  TLoopLogLines lines(loop, written.proc(), "Origem: [Log] ", 2);
  {
    MainLoopThread loopThread(loop);
    loop.postAndWait([&] {
      lines.Log("a");
      lines.Log("b");
      loop.quit();
    });
  }
  EXPECT_EQ(lines.Waiting(), 0u);
  EXPECT_TRUE(written.snapshot().empty());
}

}  // namespace
}  // namespace dorv
