// Correct use of the locks, written as callers write it. Under clang the
// thread-safety analysis checks this file: a warning here means the
// annotations of the lock library are wrong.
#include <gtest/gtest.h>

#include <thread>

#include "ixolock.h"

namespace {

// A plain mutex around a counter. QN_EXCLUDES says the caller must not already hold the mutex,
// since both methods take it themselves.
class Counter {
 public:
  void add() QN_EXCLUDES(mutex_) {
    mutex_.lock();
    ++value_;
    mutex_.unlock();
  }
  int get() QN_EXCLUDES(mutex_) {
    mutex_.lock();
    const int v = value_;
    mutex_.unlock();
    return v;
  }

 private:
  Ixo_Mutex mutex_{IXO_MUTEX_ERRORCHECK};
  int value_ QN_GUARDED_BY(mutex_) = 0;
};

// Hands one value between threads. 0 stands for empty, so putting 0 would not let take return.
class Mailbox {
 public:
  void put(int v) QN_EXCLUDES(sync_) {
    sync_.lock();
    // Stored before the signal and under the lock, so a woken take finds the value.
    value_ = v;
    sync_.signal();
    sync_.unlock();
  }
  int take() QN_EXCLUDES(sync_) {
    sync_.lock();
    while (value_ == 0) sync_.wait();
    const int v = value_;
    value_ = 0;
    sync_.unlock();
    return v;
  }

 private:
  Ixo_Synchronize sync_;
  int value_ QN_GUARDED_BY(sync_) = 0;
};

// Borrows a lock it does not own; the lock must outlive the last call.
class Engine {
 public:
  explicit Engine(Ixo_Lock* lock) : lock_(lock) {}
  void change() QN_EXCLUDES(*lock_) {
    // On failure the lock is not held, so the method must leave without touching the count or
    // releasing.
    if (IxoLockObtain(lock_, Ixo_Lock::kModeSequence) != 0) return;
    ++changes_;
    IxoLockRelease(lock_);
  }
  int changes() QN_EXCLUDES(*lock_) {
    if (lock_->obtain(Ixo_Lock::kModeDirect) != 0) return -1;
    const int c = changes_;
    lock_->release();
    return c;
  }

 private:
  Ixo_Lock* const lock_;
  int changes_ QN_GUARDED_BY(*lock_) = 0;
};

TEST(IxoAnnotations, GuardedFieldsUnderEachLockKind) {
  Counter counter;
  Mailbox box;
  Ixo_Lock* lock = new_Ixo_Lock();
  Engine engine(lock);
  std::thread t([&] {
    counter.add();
    engine.change();
    box.put(7);
  });
  EXPECT_EQ(box.take(), 7);
  // take can return before the thread has ended, so the join must come before the lock is deleted.
  t.join();
  EXPECT_EQ(counter.get(), 1);
  EXPECT_EQ(engine.changes(), 1);
  delete_Ixo_Lock(lock);
}

}  // namespace
