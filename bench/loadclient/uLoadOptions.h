#pragma once

// Command line of dorv-loadclient.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "uLoadRequests.h"
#include "uMqttLoad.h"

namespace dorv::bench {

struct TLoadOptions {
  TBrokerOptions broker;
  std::string conninfo;                             // --db
  TRequestShape shape;                              // --mode, --tag, --chart-type, --chart
  std::vector<int> concurrency{1};                  // --concurrency 1,32
  TLoadTiming timing;                               // --duration, --warmup, --timeout
  std::optional<std::vector<std::string>> serials;  // --serials a,b,c
  int servicePid = 0;                               // --service-pid
  std::vector<int> cpuPids;                         // --cpu-pids 4242,4243
  std::vector<int> preparedConnections{1};          // --prepared-connections 1,2
  bool skipService = false;                         // --baselines-only
  bool skipBaselines = false;                       // --service-only
  uint64_t seed = 1;                                // --seed
  bool help = false;
};

// Throws std::invalid_argument with a message naming the offending option.
TLoadOptions parseOptions(const std::vector<std::string>& pArgs);
std::string usage();

}  // namespace dorv::bench
