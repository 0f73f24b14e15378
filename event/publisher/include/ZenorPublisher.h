// The daemon's publisher facade as the lower rooms see it.
//
// The daemon core makes one on every node (gpPubM). On its own it publishes
// nothing: startPublish() and stopPublish() return at once and
// validateConsumerList() accepts every list unchanged. While this node
// publishes, the publishing facade (PubFacade, event/publisher) is attached
// to it and every call is handed on to that facade, so that the core, the
// control class and the shell's publisher thread reach the running
// publisher through the object they know.
//
// Thread safety: every operation may be called from any thread. attach and
// detach wait until no call is inside the attached facade.
#pragma once

#include <atomic>

#include "cu_error.h"
#include "qn/mutex.h"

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
  // with free()) and returns null (no error); an attached facade validates.
  virtual cu_error_t* validateConsumerList(const char* names, const char* enabled, char** newList, bool flag);
  // One batch of engine event data; -1 when it is not taken.
  virtual int publish(const void* qxtData);
  // The enabled publishers (blank-separated names) and the automation mode.
  virtual void setPublishers(int pubs, const char* names, int automationMode);

  // Hands every call on to `facade` from now on (null: none).
  void attach(ZenorPublisher* facade);
  ZenorPublisher* attached();

  WEXAQ* getQueue() const { return queue_; }
  int stopCount() const { return stops_.load(); }

 private:
  WEXAQ* queue_;
  std::atomic<int> stops_{0};
  qn::Mutex attachLock_;
  ZenorPublisher* attached_ QN_GUARDED_BY(attachLock_) = nullptr;
};

extern ZenorPublisher* gpPubM;
