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
    if (take_) m_.unlock();
  }
  ObjLockUnlessHeld(const ObjLockUnlessHeld&) = delete;
  ObjLockUnlessHeld& operator=(const ObjLockUnlessHeld&) = delete;

 private:
  Ixo_Mutex& m_;
  bool take_;
};
