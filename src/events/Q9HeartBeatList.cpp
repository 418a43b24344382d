/*
 * Keeps the latest heartbeat of each device serial. update adds an entry to the deque the first
 * time a serial is seen, indexes it, and then overwrites that entry's timestamps and value. The
 * two mark methods set the value to "-1", and find returns a copy of an entry.
 */
#include "events/Q9HeartBeatList.h"

namespace dorv {

void TQ9HeartBeatList::update(const std::string& pSerial, const std::string& pValue,
                              int64_t pRemoteTS, int64_t pSrvTS) {
  auto it = fCache.find(pSerial);
  if (it == fCache.end()) {
    TEntry& added = fEntries.emplace_back(TEntry{pSerial, TQ9Cache{}});
    // The key views the serial stored in the deque, not pSerial, so it stays valid after the
    // caller's string is gone.
    it = fCache.emplace(added.serial, &added.cache).first;
  }
  TQ9Cache& entry = *it->second;
  entry.oldRemoteTS = entry.remoteTS;
  entry.remoteTS = pRemoteTS;
  entry.srvTS = pSrvTS;
  if (entry.remoteTS == 0) entry.remoteTS = entry.srvTS;
  entry.value = pValue;
}

void TQ9HeartBeatList::markPoweredOff(const std::string& pSerial, int64_t pSrvTS) {
  const auto it = fCache.find(pSerial);
  if (it != fCache.end() && it->second->srvTS == pSrvTS) it->second->value = "-1";
}

void TQ9HeartBeatList::markReported(const std::string& pSerial) {
  const auto it = fCache.find(pSerial);
  if (it != fCache.end()) it->second->value = "-1";
}

void TQ9HeartBeatList::forEach(const lambdaForEach& execProc) {
  for (TEntry& entry : fEntries) execProc(entry.serial, entry.cache);
}

std::optional<TQ9Cache> TQ9HeartBeatList::find(const std::string& pSerial) const {
  const auto it = fCache.find(pSerial);
  if (it == fCache.end()) return std::nullopt;
  return *it->second;
}

}  // namespace dorv
