#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "package/uDBConn.h"

namespace dorv::test {

// A GET on 127.0.0.1:pPort; the body, or none when no 200 came.
std::optional<std::string> httpGet(int pPort, const std::string& pPath);

// The value of one series on a metrics page, or none when the page lacks it.
std::optional<double> seriesValue(const std::string& pPage, const std::string& pSeries);

// What `dorv-requisicoes check` printed and its exit status.
struct CheckRun {
  int status = -1;  // -1: it did not end in time and was killed
  std::string output;
};

// Runs `dorv-requisicoes check` (with pArgs) with pHome as its home folder and waits for it,
// 30 s at most.
CheckRun runCheck(const std::filesystem::path& pHome, const std::vector<std::string>& pArgs = {});

// A session of its own holding a table lock until released.
class TableLock {
 public:
  TableLock(const TDBConnParams& pParams, const std::string& pTable);
  ~TableLock() { release(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  void release();

 private:
  TDBConnection fConn;
  bool fHeld = true;
};

}  // namespace dorv::test
