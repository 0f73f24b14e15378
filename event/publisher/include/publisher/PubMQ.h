// The bounded queue between one producer and one consumer thread of a
// publishing process. It holds opaque event pointers and never looks into
// them.
//
// States: not started -> running (the consumer's init succeeded) ->
// stopping (a null event was enqueued) -> not started again once the
// consumer has left its loop and called destroy. A PubError in the
// consumer makes the queue failed for good: every later event is refused
// with 4, every later null event with 2.
//
// enqueue results: 0 queued; 1 stop completed; 2 null event while no
// consumer runs; 3 the queue held 1000 events, the new one and all queued
// ones were released; 4 not accepted (failed, or a stop in progress): the
// event stays with the caller. A producer that enqueues before the consumer
// has started waits until it has (or has failed).
//
// Ownership: an event accepted by enqueue belongs to the queue until the
// consumer takes it, then to the consumer's publisher. Events the queue
// drops go to the release function given at construction (the daemon's
// releases an engine batch: its engine access, then the object), never to
// free() unless that is the function given. Events still queued when the
// consumer failed are released with the queue.
//
// The state flags belong to the queue (each process makes one); gpPubMQ
// names the most recently made queue.
//
// Thread safety: one producer and one consumer thread; any thread may
// enqueue the stop. The consumer never holds the lock while it publishes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>

#include "qn/mutex.h"

class PubPublisher;
class PubError;

class PubMQ {
 public:
  static constexpr int PUB_MQ_QUEUE_SIZE_MAX = 1000;
  using ReleaseFn = void (*)(void* event);

  explicit PubMQ(ReleaseFn release);
  ~PubMQ();
  PubMQ(const PubMQ&) = delete;
  PubMQ& operator=(const PubMQ&) = delete;

  int enqueue(void* event);
  // Push-style consumer: init, then publish every event until a stop; then
  // destroy.
  void startQueue(PubPublisher* publisher);
  // Pull-style consumer: the oldest event, waiting for one; null once the
  // queue is empty at a stop, or after a failure.
  void* getEvent(PubPublisher* publisher);
  void initQueue(PubPublisher* publisher);
  void termQueue(PubPublisher* publisher);

  int size();
  bool running();
  bool failed();
  // Events dropped by overflow so far.
  std::size_t dropped();

 private:
  void fail(const PubError& error, PubPublisher* publisher, bool destroyed);

  const ReleaseFn release_;
  qn::Mutex iv_PubMQLock;
  std::condition_variable iv_PubMQ_CV;
  std::deque<void*> iv_PubMQ QN_GUARDED_BY(iv_PubMQLock);
  int ivQueueSize QN_GUARDED_BY(iv_PubMQLock) = 0;
  bool start_ QN_GUARDED_BY(iv_PubMQLock) = false;
  bool stop_ QN_GUARDED_BY(iv_PubMQLock) = false;
  bool error_ QN_GUARDED_BY(iv_PubMQLock) = false;
  // destroy has run for the current consumer (it is called at most once).
  bool destroyed_ QN_GUARDED_BY(iv_PubMQLock) = false;
  std::size_t dropped_ QN_GUARDED_BY(iv_PubMQLock) = 0;
};

extern PubMQ* gpPubMQ;
