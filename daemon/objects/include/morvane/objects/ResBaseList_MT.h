// The process-wide table of live automation objects.
//
// Every object made with the kind UNDEFINED enters it in its constructor and
// leaves it in its destructor, so deferred work can ask whether an object it
// holds a pointer to still lives before touching it. The table never touches
// the objects themselves except isDeleted, which reads the object's deletion
// mark while the table's lock keeps the object from leaving the table (an
// object leaves only in its destructor, which must take the lock first).
//
// An object is in the table at most once; every operation but a walk is
// constant in the number of objects (the table's order is not kept: an
// erase moves the last entry into the gap).
//
// Thread safety: every operation takes the table's own lock; no object lock
// is taken while it is held, and none may be held when it is taken (a lock
// probe, installed by tests, sees every taking of the table's lock).
#pragma once

#include <unordered_map>
#include <vector>

#include "ixolock.h"

class ResBase;

class ResBaseList_MT {
 public:
  ResBaseList_MT() = default;
  ResBaseList_MT(const ResBaseList_MT&) = delete;
  ResBaseList_MT& operator=(const ResBaseList_MT&) = delete;

  // Adds `obj` unless it is there already.
  void push_back(ResBase* obj);
  // Removes `obj`; whether it was there.
  bool erase(const ResBase* obj);
  bool contains(const ResBase* obj);
  // Runs `f()` under the table's lock when `obj` is in the table, so that
  // the object cannot leave while `f` reads it (`f` takes no lock); whether
  // it was there. Constant in the number of objects.
  template <class F>
  bool visit(const ResBase* obj, F&& f) {
    take();
    const bool found = _at.count(obj) != 0;
    if (found) f();
    _mut.unlock();
    return found;
  }
  // True when `obj` is not in the table, else its deletion mark.
  bool isDeleted(const ResBase* obj);
  std::size_t size();

  // Called on the taking thread right before each taking of the table's
  // lock; null: none. For lock-order checks.
  using LockProbe = void (*)();
  static void setLockProbe(LockProbe probe);
  // For a caller that walks the entries.
  void lock() QN_ACQUIRE(_mut) { take(); }
  void unlock() QN_RELEASE(_mut) { _mut.unlock(); }
  const std::vector<ResBase*>& entries() const QN_REQUIRES(_mut) { return _list; }

 private:
  void take() QN_ACQUIRE(_mut);
  Ixo_Mutex _mut;
  std::vector<ResBase*> _list QN_GUARDED_BY(_mut);
  // Where each entry is in _list.
  std::unordered_map<const ResBase*, std::size_t> _at QN_GUARDED_BY(_mut);
};

// The one table, made before the daemon starts and destroyed at exit.
extern ResBaseList_MT gpGlobalTable;
