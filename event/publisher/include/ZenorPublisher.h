// The daemon's publisher facade, in its least form.
//
// Event publishing is not built yet. This form has no event queue:
// startPublish() returns at once (its thread has nothing to run) and
// stopPublish() returns at once, as for a queue that never started.
// validateConsumerList() accepts every list unchanged.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>

#include "cu_error.h"

class WEXAQ;

class ZenorPublisher {
 public:
  explicit ZenorPublisher(WEXAQ* queue) : queue_(queue) {}
  virtual ~ZenorPublisher() = default;
  ZenorPublisher(const ZenorPublisher&) = delete;
  ZenorPublisher& operator=(const ZenorPublisher&) = delete;

  virtual void startPublish();
  virtual void stopPublish();
  // Stores a copy of `names` (null: none) in `*newList` (the caller frees it
  // with free()) and returns null (no error).
  virtual cu_error_t* validateConsumerList(const char* names, const char* enabled, char** newList, bool flag);

  WEXAQ* getQueue() const { return queue_; }
  int stopCount() const { return stops_.load(); }

 private:
  WEXAQ* queue_;
  std::atomic<int> stops_{0};
};

extern ZenorPublisher* gpPubM;
