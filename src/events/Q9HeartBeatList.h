#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  TQ9HeartBeatList() = default;
  // The index points into the entries: a list is never copied or moved.
  TQ9HeartBeatList(const TQ9HeartBeatList&) = delete;
  TQ9HeartBeatList& operator=(const TQ9HeartBeatList&) = delete;

  // Records a heartbeat received at pSrvTS (local wall clock as Unix seconds).
  void update(const std::string& pSerial, const std::string& pValue, int64_t pRemoteTS,
              int64_t pSrvTS);
  // Marks the device powered off ("-1") when its last heartbeat is still the
  // one received at pSrvTS; a device heard since keeps its state.
  void markPoweredOff(const std::string& pSerial, int64_t pSrvTS);
  // Marks the device powered off, whatever heartbeat it sent last (another
  // process reported it); nothing for a device never heard.
  void markReported(const std::string& pSerial);
  // Calls execProc for every entry, in no particular order. An exception from
  // execProc ends the walk and leaves it.
  void forEach(const lambdaForEach& execProc);

  std::optional<TQ9Cache> find(const std::string& pSerial) const;
  size_t size() const { return fEntries.size(); }

 private:
  struct TEntry {
    std::string serial;
    TQ9Cache cache;
  };
  // The entries lie in blocks in the order they came, so that a pass walks
  // memory in sequence; a deque never moves them, so the index can point at
  // the serials it holds.
  std::deque<TEntry> fEntries;
  std::unordered_map<std::string_view, TQ9Cache*> fCache;
};

}  // namespace dorv
