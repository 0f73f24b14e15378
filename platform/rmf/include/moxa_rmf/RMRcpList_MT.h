// RMRcpList_MT: a list of resource control points with its own mutex `_mut`.
// push_back and erase(rcp, true, ...) take the mutex themselves; a caller
// that walks the list, or tests membership before writing into a control
// point, holds it with lock()/unlock() around the walk or the write and
// uses erase(rcp, false, true).
#pragma once

#include <list>

#include <qn/mutex.h>

namespace moxa_rmf2v {

class RMRcp;

class RMRcpList_MT : public std::list<RMRcp*> {
 public:
  void lock() QN_ACQUIRE(_mut) { _mut.lock(); }
  void unlock() QN_RELEASE(_mut) { _mut.unlock(); }
  // Appends under the mutex.
  void push_back(RMRcp* rcp) QN_EXCLUDES(_mut);
  // Removes `rcp` (the first entry for it); with `testOnly` only looks for it.
  // `takeLock` false: the caller holds the mutex. Answers whether it was there.
  bool erase(RMRcp* rcp, bool takeLock, bool testOnly) QN_NO_THREAD_SAFETY_ANALYSIS;

  qn::Mutex _mut;
};

}  // namespace moxa_rmf2v
