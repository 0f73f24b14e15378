/*
 * Takes events from callers, queues them, and lets the agent consume them on the other side of the
 * queue. startPublish connects the agent to the queue, and stopPublish wakes waiting threads
 * before it queues a null entry and stops the base class. The publisher count, guarded by
 * pubLock_, stays at -1 until setPublishers delivers a list, and getPublishers waits for that.
 */
#include "publisher/PubFacade.h"

#include "publisher/PubData.h"
#include "publisher/pub_msg.h"

// m_ is held only while held_ is looked at or changed, not for as long as the lock is owned. That
// is what makes a timed attempt possible.
void PubPublishLock::lock() {
  qn::MutexLock g(m_);
  g.wait(cv_, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return !held_; });
  held_ = true;
}

void PubPublishLock::unlock() {
  {
    qn::MutexLock g(m_);
    held_ = false;
  }
  // Waking one waiter is enough, since only one can take the lock.
  cv_.notify_one();
}

bool PubPublishLock::tryLockFor(std::chrono::nanoseconds bound) {
  qn::MutexLock g(m_);
  if (!g.waitUntil(cv_, qn::clock().now() + bound, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return !held_; }))
    return false;
  held_ = true;
  return true;
}

PubFacade::PubFacade(WEXAQ* wexaQ) : ZenorPublisher(wexaQ), queue_(&releasePubData), agent_(this) {
  publisher_trace("ZenorPublisher::ZenorPublisher(start)");
  publisher_open_catfile();
  agent_.setWEXAQ(wexaQ);
  publisher_trace("ZenorPublisher::ZenorPublisher(end)");
}

PubFacade::~PubFacade() {
  publisher_trace("ZenorPublisher::~ZenorPublisher(start)");
  publisher_trace("ZenorPublisher::~ZenorPublisher(end)");
}

void PubFacade::startPublish() {
  publisher_trace("ZenorPublisher::startPublish(start)");
  queue_.startQueue(&agent_);
  publisher_trace("ZenorPublisher::startPublish(end)");
}

void PubFacade::stopPublish() {
  publisher_trace("ZenorPublisher::stopPublish(start)");
  {
    qn::MutexLock g(pubLock_);
    // Set under pubLock_ so that a thread in getPublishers cannot miss the change between its test
    // and its sleep.
    stopping_ = true;
  }
  pubCV_.notify_all();
  queue_.enqueue(nullptr);
  ZenorPublisher::stopPublish();
  publisher_trace("ZenorPublisher::stopPublish(end)");
}

int PubFacade::publish(const void* qxtData) {
  publisher_trace("ZenorPublisher::publish(start)");
  auto* data = new PubData();
  if (data->createQXTAccess(qxtData) != 0) {
    releasePubData(data);
    publisher_trace("ZenorPublisher::publish() Event ignored.");
    return -1;
  }
  // After any result but 4 the data belongs to the queue and must not be touched here.
  const int rc = queue_.enqueue(data);
  if (rc == 4) releasePubData(data);  // not taken: failed consumer or stop
  if (rc == 3) {
    // Publishers learn that events were lost: a stop and a start of the
    // automation manager stand in their place.
    for (int kind : {1, 0}) {
      auto* marker = new PubData();
      marker->setAutomationManagerEvent(kind);
      if (queue_.enqueue(marker) == 4) releasePubData(marker);
    }
  }
  publisher_trace("ZenorPublisher::publish(end)");
  return rc;
}

void PubFacade::setPublishers(int pubs, const char* names, int automationMode) {
  publisher_tracef("ZenorPublisher::setPublishers(start) automationMode: %d", automationMode);
  {
    qn::MutexLock g(pubLock_);
    publishers_ = pubs;
    agent_.setAutomationMode(automationMode);
    // Loading under pubLock_ means a waiter in getPublishers sees the new count only once the
    // agent has its list.
    agent_.loadPublisher(pubs, names);
  }
  pubCV_.notify_all();
  publisher_trace("ZenorPublisher::setPublishers(end)");
}

int PubFacade::getPublishers() {
  qn::MutexLock g(pubLock_);
  g.wait(pubCV_, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return publishers_ != -1 || stopping_; });
  // A stop before any list: plug-ins stay off, the built-in publisher runs.
  return publishers_ == -1 ? 0 : publishers_;
}

// The caller must hold the lock. It is given up during the wait, which can last until a list or a
// stop arrives, and is held again on return.
int PubFacade::getPublishersReleasing(PubPublishLock& held) {
  held.unlock();
  const int pubs = getPublishers();
  held.lock();
  return pubs;
}

// The time is a span from now, not a clock time: 2 and 500000000 wait up to 2.5 seconds. 0 means
// locked, 1 means timed out.
int PubFacade::timedlockPublish(long sec, long nsec) {
  return publishLock_.tryLockFor(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)) ? 0 : 1;
}

cu_error_t* PubFacade::validateConsumerList(const char* names, const char* enabled, char** newList,
                                            bool flag) {
  publisher_trace("ZenorPublisher::validatePublisherList(start)");
  cu_error_t* error = agent_.validatePublisherList(names, enabled, newList, flag);
  publisher_trace("ZenorPublisher::validatePublisherList(end)");
  return error;
}
