#pragma once

// Latency samples and their summary.

#include <cstdint>
#include <string>
#include <vector>

namespace dorv::bench {

class TLatencies {
 public:
  void add(double pMillis) { fSamples.push_back(pMillis); }
  void merge(const TLatencies& pOther);
  size_t count() const { return fSamples.size(); }
  bool empty() const { return fSamples.empty(); }
  double mean() const;
  double max() const;
  // Nearest-rank percentile, pPercent in (0, 100]; 0 when there is no sample.
  double percentile(double pPercent) const;

 private:
  mutable std::vector<double> fSamples;
  mutable bool fSorted = false;
  void sort() const;
};

// "p50 1.234 ms  p99 2.345 ms  max 3.456 ms  mean 1.300 ms"
std::string describe(const TLatencies& pLat);

// Peak and current resident set of a process, in kB, from /proc/<pid>/status; -1 when absent.
struct TMemory {
  int64_t peakKb = -1;  // VmHWM
  int64_t rssKb = -1;   // VmRSS
};
TMemory readProcessMemory(const std::string& pStatusText);

// User plus system CPU time of a process in clock ticks, from the text of /proc/<pid>/stat
// (utime and stime, the 14th and 15th fields, counted after the command name, which may
// itself hold spaces and parentheses); -1 when the text is not such a line.
int64_t cpuTicksFromStat(const std::string& pStatText);

// CPU seconds used so far by all of pPids together; -1 when one of them cannot be read.
double processesCpuSeconds(const std::vector<int>& pPids);

}  // namespace dorv::bench
