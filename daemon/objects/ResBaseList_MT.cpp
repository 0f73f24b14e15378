/*
 * Keeps a mutex-guarded set of object pointers in a dense vector, with a map from pointer to index
 * so that membership and removal need no scan. Removal does not preserve order.
 */
#include "morvane/objects/ResBaseList_MT.h"

#include <atomic>

#include "morvane/objects/ResBase.h"

ResBaseList_MT gpGlobalTable;

namespace {
std::atomic<ResBaseList_MT::LockProbe> gLockProbe{nullptr};
}  // namespace

void ResBaseList_MT::setLockProbe(LockProbe probe) { gLockProbe.store(probe); }

void ResBaseList_MT::take() {
  if (LockProbe probe = gLockProbe.load(); probe != nullptr) probe();
  _mut.lock();
}

void ResBaseList_MT::push_back(ResBase* obj) {
  take();
  if (_at.emplace(obj, _list.size()).second) _list.push_back(obj);
  _mut.unlock();
}

bool ResBaseList_MT::erase(const ResBase* obj) {
  take();
  auto it = _at.find(obj);
  const bool found = it != _at.end();
  if (found) {
    const std::size_t gap = it->second;
    _at.erase(it);
    // The last entry fills the gap: erasing index 1 of [A, B, C] leaves [A, C], and C's index
    // becomes 1.
    if (gap + 1 != _list.size()) {
      _list[gap] = _list.back();
      _at[_list[gap]] = gap;
    }
    _list.pop_back();
  }
  _mut.unlock();
  return found;
}

bool ResBaseList_MT::contains(const ResBase* obj) {
  take();
  const bool found = _at.count(obj) != 0;
  _mut.unlock();
  return found;
}

bool ResBaseList_MT::isDeleted(const ResBase* obj) {
  take();
  const bool found = _at.count(obj) != 0;
  // Membership is tested first, so a pointer not in the list is never dereferenced and counts as
  // deleted.
  bool deleted = !found || obj->isDeleted();
  _mut.unlock();
  return deleted;
}

std::size_t ResBaseList_MT::size() {
  take();
  std::size_t n = _list.size();
  _mut.unlock();
  return n;
}
