#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/uDadosSafeList.h"

namespace dorv {

// A lock-protected, ordered list of work items that owns them. Every operation
// holds the list's lock for its whole duration.
class TGenericSafeList {
 public:
  TGenericSafeList() = default;
  TGenericSafeList(const TGenericSafeList&) = delete;
  TGenericSafeList& operator=(const TGenericSafeList&) = delete;
  ~TGenericSafeList();  // deletes every item

  // Appends the item; the list owns it from then on. A null item is ignored.
  void AddSafe(std::unique_ptr<TDadosSafeList> AParams);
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
  mutable std::mutex FLockList;
  std::deque<std::unique_ptr<TDadosSafeList>> FList;
};

}  // namespace dorv
