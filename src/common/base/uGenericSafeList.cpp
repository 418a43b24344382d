/*
 * Stores owned work items in a deque under one mutex and refuses additions beyond the capacity.
 * Items are deleted by index or all at once, which the destructor also does.
 */
#include "base/uGenericSafeList.h"

#include <exception>

namespace dorv {

TGenericSafeList::~TGenericSafeList() { DeleteSafe(-1); }

bool TGenericSafeList::AddSafe(std::unique_ptr<TDadosSafeList> AParams) {
  if (!AParams) return false;
  std::lock_guard<std::mutex> guard(FLockList);
  // A refused item is freed when AParams goes out of scope; with kUnbounded this check never
  // trips.
  if (FList.size() >= FCapacity) return false;
  FList.push_back(std::move(AParams));
  return true;
}

int TGenericSafeList::CountSafe() const {
  std::lock_guard<std::mutex> guard(FLockList);
  return static_cast<int>(FList.size());
}

TDadosSafeList* TGenericSafeList::GetItemSafe(int AIndex) const {
  std::lock_guard<std::mutex> guard(FLockList);
  if (AIndex < 0 || AIndex >= static_cast<int>(FList.size())) return nullptr;
  return FList[static_cast<size_t>(AIndex)].get();
}

std::string TGenericSafeList::DeleteSafe(int AIndex) {
  std::lock_guard<std::mutex> guard(FLockList);
  try {
    // Popping from the front deletes the oldest item first.
    if (AIndex == -1) {
      while (!FList.empty()) FList.pop_front();
    } else if (AIndex >= 0 && AIndex < static_cast<int>(FList.size())) {
      FList.erase(FList.begin() + AIndex);
    }
  } catch (const std::exception& e) {
    // A std::exception raised while deleting is returned as text instead of escaping, including
    // from the destructor's call.
    return e.what();
  }
  return {};
}

}  // namespace dorv
