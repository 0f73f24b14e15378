// Carries lists of enabled publishers from the engine queue to the facade
// on one thread of its own, so that the queue never waits for the publish
// lock. The slot holds the latest list only: a list given while an earlier
// one is still being applied replaces any list not yet taken, so the facade
// always ends with the last list given, and lists never overtake each
// other.
//
// Thread safety: submit from any thread; the destructor hands over what is
// in the slot, then ends the thread.
#pragma once

#include <condition_variable>
#include <string>
#include <thread>

#include "qn/mutex.h"

class ZenorPublisher;

class PubListWorker {
 public:
  // Every list goes to `target`'s setPublishers with the setting 2.
  explicit PubListWorker(ZenorPublisher* target);
  ~PubListWorker();
  PubListWorker(const PubListWorker&) = delete;
  PubListWorker& operator=(const PubListWorker&) = delete;

  // Null or empty names are handed over as "NONE".
  void submit(const char* names, bool automationMode);
  // Until the slot is empty and no list is being applied.
  void waitIdle();
  // Lists handed over so far.
  int handedOver();

 private:
  void run();

  ZenorPublisher* const target_;
  qn::Mutex m_;
  std::condition_variable cv_;
  bool has_ QN_GUARDED_BY(m_) = false;
  std::string names_ QN_GUARDED_BY(m_);
  bool mode_ QN_GUARDED_BY(m_) = true;
  bool busy_ QN_GUARDED_BY(m_) = false;
  bool stop_ QN_GUARDED_BY(m_) = false;
  int handed_ QN_GUARDED_BY(m_) = 0;
  std::thread thread_;
};
