// Takes an object's lock unless the caller says it holds it already: the
// `locked` convention of the object model's operations.
#pragma once

#include "ixolock.h"
#include "qn/thread_annotations.h"

class QN_SCOPED_CAPABILITY ObjLockUnlessHeld {
 public:
  ObjLockUnlessHeld(Ixo_Mutex& m, bool held) QN_ACQUIRE(m) : m_(m), take_(!held) {
    if (take_) m_.lock();
  }
  ~ObjLockUnlessHeld() QN_RELEASE() {
    if (take_ && active_) m_.unlock();
  }
  ObjLockUnlessHeld(const ObjLockUnlessHeld&) = delete;
  ObjLockUnlessHeld& operator=(const ObjLockUnlessHeld&) = delete;

  // Lets the mutex go, a caller's hold too: for a step that must run
  // without it (an object's destruction, which may take the object
  // table's lock). Nothing is released again at the end of the scope.
  void releaseAll() QN_RELEASE() {
    m_.unlock();
    active_ = false;
  }
  // After releaseAll: gives a caller that held the mutex its hold back
  // (one whose mutex this scope took stays without it).
  void restoreCallers() QN_ACQUIRE() {
    if (!take_) m_.lock();
  }

 private:
  Ixo_Mutex& m_;
  bool take_;
  bool active_ = true;
};
