#include "uLoadStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>

namespace dorv::bench {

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
      return std::strtoll(line.c_str() + colon + 1, nullptr, 10);
    };
    if (line.rfind("VmHWM:", 0) == 0) m.peakKb = value();
    if (line.rfind("VmRSS:", 0) == 0) m.rssKb = value();
  }
  return m;
}

}  // namespace dorv::bench
