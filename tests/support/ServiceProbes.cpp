/*
 * Probes a test runs against the service: an HTTP GET with short timeouts, a lookup of one series
 * on a metrics page, a run of the check command waited for to its end, and a database session that
 * holds an exclusive table lock until released.
 */
#include "ServiceProbes.h"

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>

#include "ProcessUtil.h"
#include "TestEnv.h"

namespace dorv::test {

using namespace std::chrono_literals;

std::optional<std::string> httpGet(int pPort, const std::string& pPath) {
  httplib::Client client("127.0.0.1", pPort);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  const auto res = client.Get(pPath.c_str());
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

std::optional<double> seriesValue(const std::string& pPage, const std::string& pSeries) {
  // The leading newline keeps a name from matching the tail of a longer one, so a series on the
  // page's very first line is not found; for "up" the search is "\nup " and the number starts
  // right after that space.
  const size_t at = pPage.find("\n" + pSeries + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(pPage.substr(at + pSeries.size() + 2));
}

CheckRun runCheck(const std::filesystem::path& pHome, const std::vector<std::string>& pArgs) {
  setenv("DORV_REQUISICOES_HOME", pHome.c_str(), 1);
  std::vector<std::string> argv{DORV_EXECUTABLE, "check"};
  argv.insert(argv.end(), pArgs.begin(), pArgs.end());
  const std::filesystem::path out = pHome / "check-output.txt";
  std::filesystem::remove(out);
  const pid_t pid = spawnDaemon(argv, pHome, out);
  int raw = 0;
  CheckRun run;
  // Polls every 5 ms for up to 30 s; a run that outlives that is killed and reaped, so status
  // stays -1 while its output is still read.
  if (waitFor([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, 30s, 5ms))
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  run.output = readFile(out);
  return run;
}

TableLock::TableLock(const TDBConnParams& pParams, const std::string& pTable) : fConn(pParams) {
  fConn.execute("begin");
  fConn.execute("lock table " + pTable + " in access exclusive mode");
}

void TableLock::release() {
  if (fHeld) fConn.execute("commit");
  fHeld = false;
}

}  // namespace dorv::test
