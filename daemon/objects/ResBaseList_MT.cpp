#include "morvane/objects/ResBaseList_MT.h"

#include <algorithm>

#include "morvane/objects/ResBase.h"

ResBaseList_MT gpGlobalTable;

void ResBaseList_MT::push_back(ResBase* obj) {
  _mut.lock();
  _list.push_back(obj);
  _mut.unlock();
}

bool ResBaseList_MT::erase(const ResBase* obj) {
  _mut.lock();
  auto it = std::find(_list.begin(), _list.end(), obj);
  bool found = it != _list.end();
  if (found) _list.erase(it);
  _mut.unlock();
  return found;
}

bool ResBaseList_MT::contains(const ResBase* obj) {
  _mut.lock();
  bool found = std::find(_list.begin(), _list.end(), obj) != _list.end();
  _mut.unlock();
  return found;
}

bool ResBaseList_MT::isDeleted(const ResBase* obj) {
  _mut.lock();
  bool found = std::find(_list.begin(), _list.end(), obj) != _list.end();
  bool deleted = !found || obj->isDeleted();
  _mut.unlock();
  return deleted;
}

std::size_t ResBaseList_MT::size() {
  _mut.lock();
  std::size_t n = _list.size();
  _mut.unlock();
  return n;
}
