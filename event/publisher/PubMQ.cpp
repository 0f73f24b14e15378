/*
 * Passes event pointers from a producer to a publisher thread through a bounded queue.
 * startQueue() runs the consumer side: init, publish until a stop, destroy. enqueue() is the
 * producer side and waits until init has succeeded or failed. One mutex guards the flags, the
 * deque and ivQueueSize, and one condition variable serves all waits, so each wait tests its own
 * predicate. A PubError sets error_, after which enqueue() refuses events.
 */
#include "publisher/PubMQ.h"

#include <vector>

#include "publisher/PubError.h"
#include "publisher/PubPublisher.h"
#include "publisher/pub_msg.h"
#include "morvane/shell/DaemonTrace.h"
#include "moxa_base/CTraceManager.h"

PubMQ* gpPubMQ = nullptr;

namespace {
// The element counts are traced only into a trace component that records
// them: they come once per event, and on standard output they would cost
// more than the queue itself.
void traceCount(const char* format, int count) {
  moxa_base::CTraceComponent* tr = pTrace;
  if (tr != nullptr && tr->isOn(kCatPublisher, 2)) publisher_tracef(format, count);
}
}  // namespace

PubMQ::PubMQ(ReleaseFn release) : release_(release) { gpPubMQ = this; }

PubMQ::~PubMQ() {
  std::deque<void*> left;
  {
    qn::MutexLock g(iv_PubMQLock);
    left.swap(iv_PubMQ);
    ivQueueSize = 0;
  }
  if (release_ != nullptr)
    for (void* e : left) release_(e);
  if (gpPubMQ == this) gpPubMQ = nullptr;
}

// A null event asks the consumer to stop and returns 1 once it has ended or failed, or 2 if it was
// not running. For a real event the result is 0 when queued, 4 when refused, and 3 when the queue
// was full; on 3 the new event is released along with the queued ones, so the caller must not
// touch it again.
int PubMQ::enqueue(void* event) {
  if (event == nullptr) {
    bool doStop = false;
    {
      qn::MutexLock g(iv_PubMQLock);
      doStop = start_ && !stop_ && !error_;
    }
    if (!doStop) {
      publisher_trace("PubMQ::enqueue(error) nothing to queue");
      return 2;
    }
    publisher_trace("PubMQ::enqueue() stop queue processing");
    {
      qn::MutexLock g(iv_PubMQLock);
      stop_ = true;
      iv_PubMQ_CV.notify_all();
      // termQueue() clears start_ only after the remaining events are published and destroy() has
      // returned, so this wait covers the whole drain.
      g.wait(iv_PubMQ_CV, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return !start_ || error_; });
      stop_ = false;
    }
    publisher_trace("PubMQ::enqueue() queue stopped");
    return 1;
  }
  bool waitStart = false;
  {
    qn::MutexLock g(iv_PubMQLock);
    waitStart = !start_ && !stop_ && !error_;
  }
  if (waitStart) {
    publisher_trace("PubMQ::enqueue() queue not ready");
    {
      qn::MutexLock g(iv_PubMQLock);
      g.wait(iv_PubMQ_CV, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return start_ || stop_ || error_; });
    }
    publisher_trace("PubMQ::enqueue() queue ready");
  }
  std::deque<void*> drop;
  int count = -1;
  {
    qn::MutexLock g(iv_PubMQLock);
    if (!start_ || stop_ || error_) {
      // refused below; the event stays with the caller
    } else if (ivQueueSize < PUB_MQ_QUEUE_SIZE_MAX) {
      // The consumer sleeps only on an empty queue, so a push onto a non-empty one needs no
      // wake-up.
      if (iv_PubMQ.empty()) iv_PubMQ_CV.notify_all();
      iv_PubMQ.push_back(event);
      count = ++ivQueueSize;
    } else {
      // Swapping the events out under the lock lets release_ run later without it. The count
      // includes the new event: were the limit 10, dropped_ would grow by 11.
      drop.swap(iv_PubMQ);
      ivQueueSize = 0;
      dropped_ += drop.size() + 1;
    }
  }
  if (count >= 0) {
    traceCount("PubMQ::enqueue() queue elements: %i", count);
    return 0;
  }
  if (drop.empty()) {
    publisher_trace("PubMQ::enqueue(error) publisher disabled");
    return 4;
  }
  if (release_ != nullptr) {
    release_(event);
    for (void* e : drop) release_(e);
  }
  publisher_trace("PubMQ::enqueue(error) queue was full and now all events are dropped");
  return 3;
}

void PubMQ::fail(const PubError& error, PubPublisher* publisher, bool destroyed) {
  publisher_syslog(error);
  bool callDestroy = false;
  {
    qn::MutexLock g(iv_PubMQLock);
    // Test and set happen under one lock, so whoever finds destroyed_ false makes the one
    // destroy() call for this init().
    callDestroy = !destroyed && !destroyed_;
    destroyed_ = true;
  }
  if (callDestroy && publisher != nullptr) {
    try {
      publisher->destroy();
    } catch (const PubError& again) {
      publisher_syslog(again);
    }
  }
  qn::MutexLock g(iv_PubMQLock);
  // Set last, so that a thread woken by error_ finds the destroy() attempt made above already
  // finished.
  error_ = true;
  iv_PubMQ_CV.notify_all();
}

void PubMQ::initQueue(PubPublisher* publisher) {
  try {
    {
      qn::MutexLock g(iv_PubMQLock);
      destroyed_ = false;
    }
    publisher->init();
  } catch (const PubError& e) {
    fail(e, publisher, false);
    return;
  }
  qn::MutexLock g(iv_PubMQLock);
  start_ = true;
  iv_PubMQ_CV.notify_all();
}

void PubMQ::termQueue(PubPublisher* publisher) {
  bool call = false;
  {
    qn::MutexLock g(iv_PubMQLock);
    call = !destroyed_;
    destroyed_ = true;
  }
  try {
    if (call) publisher->destroy();
  } catch (const PubError& e) {
    fail(e, publisher, true);
    return;
  }
  qn::MutexLock g(iv_PubMQLock);
  start_ = false;
  iv_PubMQ_CV.notify_all();
}

void PubMQ::startQueue(PubPublisher* publisher) {
  initQueue(publisher);
  {
    qn::MutexLock g(iv_PubMQLock);
    if (error_) return;
  }
  try {
    for (;;) {
      void* event = nullptr;
      int left = 0;
      {
        qn::MutexLock g(iv_PubMQLock);
        g.wait(iv_PubMQ_CV, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return !iv_PubMQ.empty() || stop_; });
        // Events queued before a stop are all published before the loop
        // ends.
        if (iv_PubMQ.empty()) break;
        event = iv_PubMQ.front();
        iv_PubMQ.pop_front();
        left = --ivQueueSize;
      }
      traceCount("PubMQ::startQueue() queue elements: %i", left);
      // Unlocked while publishing, so that a slow publisher never holds the
      // producer back.
      publisher->publish(event);
    }
  } catch (const PubError& e) {
    // The event that failed is already off the queue; those behind it stay queued, and the
    // destructor releases what is left.
    fail(e, publisher, false);
    return;
  }
  termQueue(publisher);
}

// Blocks for the next event. Null comes back only when the queue is empty and a stop or failure is
// flagged, so events left over are still handed out first.
void* PubMQ::getEvent(PubPublisher* /*publisher*/) {
  void* event = nullptr;
  int left = 0;
  {
    qn::MutexLock g(iv_PubMQLock);
    g.wait(iv_PubMQ_CV,
           [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return !iv_PubMQ.empty() || stop_ || error_; });
    if (iv_PubMQ.empty()) return nullptr;
    event = iv_PubMQ.front();
    iv_PubMQ.pop_front();
    left = --ivQueueSize;
  }
  traceCount("PubMQ::getEvent() queue elements: %i", left);
  return event;
}

int PubMQ::size() {
  qn::MutexLock g(iv_PubMQLock);
  return ivQueueSize;
}

bool PubMQ::running() {
  qn::MutexLock g(iv_PubMQLock);
  return start_;
}

bool PubMQ::failed() {
  qn::MutexLock g(iv_PubMQLock);
  return error_;
}

std::size_t PubMQ::dropped() {
  qn::MutexLock g(iv_PubMQLock);
  return dropped_;
}
