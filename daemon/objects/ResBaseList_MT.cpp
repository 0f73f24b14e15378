#include "morvane/objects/ResBaseList_MT.h"

#include <algorithm>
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
  _list.push_back(obj);
  _index.insert(obj);
  _mut.unlock();
}

bool ResBaseList_MT::erase(const ResBase* obj) {
  take();
  auto it = std::find(_list.begin(), _list.end(), obj);
  bool found = it != _list.end();
  if (found) {
    _list.erase(it);
    _index.erase(_index.find(obj));
  }
  _mut.unlock();
  return found;
}

bool ResBaseList_MT::contains(const ResBase* obj) {
  take();
  bool found = _index.count(obj) != 0;
  _mut.unlock();
  return found;
}

bool ResBaseList_MT::isDeleted(const ResBase* obj) {
  take();
  bool found = _index.count(obj) != 0;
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
