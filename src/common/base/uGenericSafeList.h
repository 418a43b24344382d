#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "base/uDadosSafeList.h"

namespace dorv {

// A lock-protected, ordered list of work items that owns them. Every operation
// holds the list's lock for its whole duration. A list given a capacity holds
// at most that many items: a queue between threads must not grow without end
// when its producer outruns its consumer.
class TGenericSafeList {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit TGenericSafeList(std::size_t pCapacity = kUnbounded) : FCapacity(pCapacity) {}
  TGenericSafeList(const TGenericSafeList&) = delete;
  TGenericSafeList& operator=(const TGenericSafeList&) = delete;
  ~TGenericSafeList();  // deletes every item

  // Appends the item; the list owns it from then on. A null item is ignored,
  // and so is an item that finds the list full (it is freed): both return false.
  bool AddSafe(std::unique_ptr<TDadosSafeList> AParams);
  int CountSafe() const;
  // The item at AIndex (0 = oldest), left in the list; null when out of range.
  // The pointer stays valid until that item is deleted, so a caller that reads
  // it without the lock must be the only thread that deletes.
  TDadosSafeList* GetItemSafe(int AIndex) const;
  // 0 <= AIndex < count: deletes that item. -1: deletes every item, oldest
  // first. Any other index: nothing. Returns the empty text, or the message of
  // an error met while deleting.
  std::string DeleteSafe(int AIndex);

 private:
  const std::size_t FCapacity;
  mutable std::mutex FLockList;
  std::deque<std::unique_ptr<TDadosSafeList>> FList;
};

}  // namespace dorv
