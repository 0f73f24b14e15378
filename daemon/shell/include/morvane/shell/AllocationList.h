// A pool of reusable objects of type T.
//
// The pool owns every object in it: an object handed out by Allocate() stays
// in the pool, marked in use, and is destroyed only with the pool. Objects are
// reused, never freed one by one; a reused object is reset by T::init().
// The pool grows by three objects when it runs dry and never shrinks.
//
// T needs a default constructor and init().
//
// Failures: Allocate() throws std::bad_alloc when the pool cannot grow;
// Free() throws std::bad_alloc for an object the pool holds but has not
// handed out (a double free), and ignores an object the pool does not hold.
// The pool's lock is released on every path, so the pool stays usable.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <new>

#include "ixo_pairarray.h"
#include "ixolock.h"

template <class T>
class AllocationList {
 public:
  AllocationList() : AllocationList(2u) {}
  explicit AllocationList(unsigned n) { init(n); }
  ~AllocationList() {
    _mut.lock();
    if (arrayP != nullptr) {
      for (std::uint32_t k = 0; k < arrayP->length; ++k) {
        arrayP->pairs[k].inUse = 0;
        delete static_cast<T*>(arrayP->pairs[k].object);
        arrayP->pairs[k].object = nullptr;
      }
      ixo_deleteIxoBoolVoidPairArray(arrayP);
      arrayP = nullptr;
    }
    _mut.unlock();
  }
  AllocationList(const AllocationList&) = delete;
  AllocationList& operator=(const AllocationList&) = delete;

  // Fills a new pool of n free objects (called once, by the constructor).
  void init(unsigned n) {
    Guard g(_mut);
    IxoBoolVoidPairArray* a = ixo_createIxoBoolVoidPairArray(n);
    if (a == nullptr) throw std::bad_alloc();
    arrayP = a;
    for (std::uint32_t k = 0; k < n; ++k) arrayP->pairs[k].object = new T();
  }

  // The free object with the lowest index, reset by init(); grows the pool
  // by three when none is free.
  T* Allocate() {
    Guard g(_mut);
    for (std::uint32_t k = 0; k < arrayP->length; ++k) {
      IxoBoolVoidPair& p = arrayP->pairs[k];
      if (p.inUse == 0) {
        T* obj = static_cast<T*>(p.object);
        obj->init();
        p.inUse = 1;
        return obj;
      }
    }
    const std::uint32_t n = arrayP->length;
    // Objects first: if one cannot be made, the array is left as it was.
    T* made[3] = {nullptr, nullptr, nullptr};
    try {
      for (T*& m : made) m = new T();
    } catch (...) {
      for (T* m : made) delete m;
      throw;
    }
    if (ixo_growIxoBoolVoidPairArray(arrayP, n + 3) == nullptr) {
      for (T* m : made) delete m;
      throw std::bad_alloc();
    }
    for (std::uint32_t k = 0; k < 3; ++k) arrayP->pairs[n + k].object = made[k];
    made[0]->init();
    arrayP->pairs[n].inUse = 1;
    return made[0];
  }

  // Marks `obj` free again.
  void Free(T* obj) {
    Guard g(_mut);
    for (std::uint32_t k = 0; k < arrayP->length; ++k) {
      IxoBoolVoidPair& p = arrayP->pairs[k];
      if (p.object == obj) {
        if (p.inUse == 0) throw std::bad_alloc();
        p.inUse = 0;
        return;
      }
    }
  }

  void lock() QN_ACQUIRE(_mut) { _mut.lock(); }
  void unlock() QN_RELEASE(_mut) { _mut.unlock(); }

  // Number of objects in the pool (its high-water mark); for tests and dumps.
  std::uint32_t size() {
    Guard g(_mut);
    return arrayP->length;
  }

 private:
  class QN_SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(Ixo_Mutex& m) QN_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~Guard() QN_RELEASE() { m_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Ixo_Mutex& m_;
  };

  Ixo_Mutex _mut;
  IxoBoolVoidPairArray* arrayP QN_GUARDED_BY(_mut) = nullptr;
};
