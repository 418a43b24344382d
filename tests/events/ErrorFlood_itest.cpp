// A flood of error reports against the service executable: the reports wait
// in memory to be written at one a second, so a publisher that sends faster
// must meet a bound, not grow the service.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "MosquittoServer.h"
#include "ServiceProcess.h"
#include "TestDatabase.h"
#include "TestEnv.h"
#include "TestMqttClient.h"

using namespace std::chrono_literals;

namespace dorv {
namespace {

const char* const kAlive = "/IoT/REQUISICOES/ISALIVE";
const char* const kAliveAnswer = "/IoT/REQUISICOES/RESPONSE";

class ErrorFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DORV_RAWDATA_RESTART_CMD", "/bin/true", 1);
    test::writeServiceConfig(home.path(), broker.port(), db.name());
  }
  void TearDown() override { ::unsetenv("DORV_RAWDATA_RESTART_CMD"); }

  std::string log() const {
    const auto file = test::todayLogFile(home.path() / "Log", "TMekRequisicoes");
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }
  // One ISALIVE request answered within pTimeout. The service handles publishes
  // in arrival order, so everything published before it has been handled.
  bool answersAlive(test::TestMqttClient& pApp, std::chrono::milliseconds pTimeout) {
    pApp.clear();
    pApp.publish(kAlive, "x");
    return pApp.waitTopic(kAliveAnswer, 1, pTimeout).size() == 1;
  }
  // The reports the recorder's log lines say it dropped, summed.
  long droppedInLog() const {
    static const std::regex line(
        "\\[THProcessarRegistrosErros\\.AddItem\\] Fila cheia com 10000 relatórios: ([0-9]+) "
        "descartados");
    const std::string text = log();
    long sum = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      sum += std::stol((*it)[1]);
    return sum;
  }
  long rowsWritten() { return std::stol(db.query("select count(*) from terro")); }

  test::TempDir home{"dorv-flood"};
  test::MosquittoServer broker;
  test::TestDatabase db;
};

TEST_F(ErrorFloodTest, SixtyThousandReportsOfTwoKiBLeaveTheServiceBoundedAndAnswering) {
  constexpr int kReports = 60000;
  constexpr int kBatch = 1000;
  test::ServiceProcess service(home.path());
  test::TestMqttClient app(broker.port());
  app.subscribe(kAliveAnswer);
  ASSERT_TRUE(test::waitFor([&] { return answersAlive(app, 300ms); }, 20s, 0ms)) << log();
  std::this_thread::sleep_for(1s);  // settled: the workers are up
  const long before = service.residentKiB();

  // As fast as the service takes them. Each batch is followed by a liveness
  // request so that the broker never holds more than a batch for the service
  // (it would drop the rest, and the service would see no flood).
  const std::string report(2048, 'e');
  for (int sent = 0; sent < kReports; sent += kBatch) {
    for (int i = 0; i < kBatch; ++i) app.publish("/IoT/FLOOD0001/ERRO", report);
    ASSERT_TRUE(answersAlive(app, 30s)) << "no answer after " << sent + kBatch << " reports";
  }
  const long after = service.residentKiB();
  std::printf("[flood] RSS before %ld kB after %ld kB\n", before, after);
  std::fflush(stdout);
  ::testing::Test::RecordProperty("rss_before_kib", std::to_string(before));
  ::testing::Test::RecordProperty("rss_after_kib", std::to_string(after));

  // Unbounded, 60000 reports of 2 KiB hold over 120 MB; 10000 of them hold about 20 MB.
  // AddressSanitizer keeps freed memory in quarantine (256 MB), so its builds say nothing here.
#if defined(__SANITIZE_ADDRESS__)
  std::printf("[flood] resident memory not checked: AddressSanitizer build\n");
#else
  EXPECT_LT(after - before, 60 * 1024);
#endif
  EXPECT_TRUE(answersAlive(app, 5s));
  // Every report is written or counted as dropped: the queue took 10000 and
  // those the recorder wrote while the flood went on.
  ASSERT_TRUE(
      test::waitFor([&] { return droppedInLog() + 10000 + rowsWritten() >= kReports; }, 20s))
      << "dropped " << droppedInLog() << ", written " << rowsWritten() << "\n"
      << log().substr(0, 4000);
  EXPECT_LE(droppedInLog(), kReports - 10000);
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace dorv
