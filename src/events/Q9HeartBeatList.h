#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace dorv {

// The last heartbeat of one device.
struct TQ9Cache {
  int64_t srvTS = 0;        // when the service received it: local wall clock as Unix seconds
  int64_t remoteTS = 0;     // the device's own time (srvTS when the device sent 0)
  int64_t oldRemoteTS = 0;  // remoteTS of the heartbeat before
  std::string value;        // the device's state code; "-1" once powered off
};

using lambdaForEach = std::function<void(const std::string& pSerial, TQ9Cache& pEntry)>;

// The last heartbeat of every device, by serial (case-sensitive). Entries are
// only ever added. Not synchronised: its owner, the heartbeat receiver, guards
// every access with its own lock.
class TQ9HeartBeatList {
 public:
  // Records a heartbeat received at pSrvTS (local wall clock as Unix seconds).
  void update(const std::string& pSerial, const std::string& pValue, int64_t pRemoteTS,
              int64_t pSrvTS);
  // Calls execProc for every entry, in no particular order. An exception from
  // execProc ends the walk and leaves it.
  void forEach(const lambdaForEach& execProc);

  std::optional<TQ9Cache> find(const std::string& pSerial) const;
  size_t size() const { return fCache.size(); }

 private:
  std::unordered_map<std::string, TQ9Cache> fCache;
};

}  // namespace dorv
