/*
 * Collects latency samples and summarizes them, and reads the memory and CPU figures of other
 * processes from their /proc text. TLatencies sorts its samples only when a percentile is asked
 * for. merge lets each client's samples be pooled into one total. The /proc parsers take text, so
 * they can be checked without a live process.
 */
#include "uLoadStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>

#include <unistd.h>

namespace dorv::bench {

// Appended samples may be out of order, so the sorted flag is cleared for the next percentile.
void TLatencies::merge(const TLatencies& pOther) {
  fSamples.insert(fSamples.end(), pOther.fSamples.begin(), pOther.fSamples.end());
  fSorted = false;
}

void TLatencies::sort() const {
  if (!fSorted) std::sort(fSamples.begin(), fSamples.end());
  fSorted = true;
}

double TLatencies::mean() const {
  if (fSamples.empty()) return 0;
  return std::accumulate(fSamples.begin(), fSamples.end(), 0.0) /
         static_cast<double>(fSamples.size());
}

double TLatencies::max() const {
  if (fSamples.empty()) return 0;
  return *std::max_element(fSamples.begin(), fSamples.end());
}

double TLatencies::percentile(double pPercent) const {
  if (fSamples.empty()) return 0;
  sort();
  // Nearest rank: with 200 samples, p99 gives rank 198 and index 197; with 3 samples, p50 gives
  // rank 2, the middle one. A rank below 1 maps to the first sample, and the min keeps the index
  // inside the vector.
  const double rank = std::ceil(pPercent / 100.0 * static_cast<double>(fSamples.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return fSamples[std::min(index, fSamples.size() - 1)];
}

std::string describe(const TLatencies& pLat) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "p50 %.3f ms  p99 %.3f ms  max %.3f ms  mean %.3f ms",
                pLat.percentile(50), pLat.percentile(99), pLat.max(), pLat.mean());
  return buf;
}

TMemory readProcessMemory(const std::string& pStatusText) {
  TMemory m;
  std::istringstream in(pStatusText);
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&line]() -> int64_t {
      const auto colon = line.find(':');
      // strtoll skips the spaces after the colon and stops at the " kB" unit. A status text
      // without either key leaves that field at -1.
      return std::strtoll(line.c_str() + colon + 1, nullptr, 10);
    };
    if (line.rfind("VmHWM:", 0) == 0) m.peakKb = value();
    if (line.rfind("VmRSS:", 0) == 0) m.rssKb = value();
  }
  return m;
}

int64_t cpuTicksFromStat(const std::string& pStatText) {
  // "pid (comm) state ppid ...": the fields after the last ')' start with the 3rd, state.
  const auto close = pStatText.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(pStatText.substr(close + 1));
  std::string field;
  int64_t utime = -1;
  int64_t stime = -1;
  // n numbers the fields from the 3rd (state), so the loop stops once it has read stime. A line
  // that ends before field 15 leaves a value at -1, which makes the result -1.
  for (int n = 3; n <= 15 && in >> field; ++n) {
    if (n == 14 || n == 15) {
      char* end = nullptr;
      const long long v = std::strtoll(field.c_str(), &end, 10);
      if (end == field.c_str() || *end != '\0' || v < 0) return -1;
      (n == 14 ? utime : stime) = v;
    }
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

double processesCpuSeconds(const std::vector<int>& pPids) {
  // Ticks per second on this system, used to turn the summed ticks into seconds.
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (pPids.empty() || ticksPerSecond <= 0) return -1;
  int64_t ticks = 0;
  for (const int pid : pPids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    const int64_t t = cpuTicksFromStat(line);
    if (t < 0) return -1;
    ticks += t;
  }
  return static_cast<double>(ticks) / static_cast<double>(ticksPerSecond);
}

}  // namespace dorv::bench
