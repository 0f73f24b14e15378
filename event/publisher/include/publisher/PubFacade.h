// The recovery daemon's publisher facade: the rules engine's batches go in
// through publish() (wrapped in a PubData, queued for the publisher
// thread), the publisher thread runs startPublish() (the queue's consumer
// loop with the agent), the bridge's list worker gives the enabled
// publishers through setPublishers(), command threads validate lists, and
// stopPublish() ends it all.
//
// The publisher setting is -1 until the first setPublishers; the publisher
// thread waits for it before it dispatches its first event (a stop ends the
// wait: what is queued then reaches the built-in publisher only).
//
// After a queue overflow (every queued batch lost) an automation-manager
// stop and start event are queued in their place.
//
// It is the ZenorPublisher the daemon core holds while this node publishes
// (the core's own object forwards to it, see ZenorPublisher::attach).
//
// Thread safety: see the members. Lock order: the setting lock before the
// publish lock; the publish lock before the configuration's lock.
#pragma once

#include <chrono>
#include <condition_variable>

#include "ZenorPublisher.h"
#include "publisher/PubAgent.h"
#include "publisher/PubMQ.h"
#include "qn/mutex.h"

// A lock that may be waited for with a bound on the process clock (the
// publish lock; std::timed_mutex has no clock to inject).
class QN_CAPABILITY("mutex") PubPublishLock {
 public:
  void lock() QN_ACQUIRE();
  void unlock() QN_RELEASE();
  bool tryLockFor(std::chrono::nanoseconds bound) QN_TRY_ACQUIRE(true);

  class QN_SCOPED_CAPABILITY Holder {
   public:
    explicit Holder(PubPublishLock& l) QN_ACQUIRE(l) : l_(l) { l_.lock(); }
    ~Holder() QN_RELEASE() { l_.unlock(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   private:
    PubPublishLock& l_;
  };

 private:
  qn::Mutex m_;
  std::condition_variable cv_;
  bool held_ QN_GUARDED_BY(m_) = false;
};

class PubFacade : public ZenorPublisher {
 public:
  explicit PubFacade(WEXAQ* wexaQ);
  ~PubFacade() override;

  // The publisher thread's body; returns once the queue has stopped.
  void startPublish() override;
  // Publishes what is queued, ends startPublish and returns.
  void stopPublish() override;
  cu_error_t* validateConsumerList(const char* names, const char* enabled, char** newList,
                                   bool flag) override;
  // One batch of engine event data (a copy is kept). The enqueue result.
  int publish(const void* qxtData) override;
  void setPublishers(int pubs, const char* names, int automationMode) override;

  int getPublishers();
  // getPublishers, with the publish lock given up while it waits.
  int getPublishersReleasing(PubPublishLock& held) QN_REQUIRES(held);
  void lockPublish() QN_ACQUIRE(publishLock_) { publishLock_.lock(); }
  void unlockPublish() QN_RELEASE(publishLock_) { publishLock_.unlock(); }
  // 0 got, 1 timed out.
  int timedlockPublish(long sec, long nsec) QN_TRY_ACQUIRE(0, publishLock_);
  PubPublishLock& publishLock() QN_RETURN_CAPABILITY(publishLock_) { return publishLock_; }

  PubAgent& agent() { return agent_; }
  PubMQ& queue() { return queue_; }

 private:
  PubMQ queue_;
  PubPublishLock publishLock_;
  PubAgent agent_;
  qn::Mutex pubLock_ QN_ACQUIRED_BEFORE(publishLock_);
  std::condition_variable pubCV_;
  int publishers_ QN_GUARDED_BY(pubLock_) = -1;
  bool stopping_ QN_GUARDED_BY(pubLock_) = false;
};
