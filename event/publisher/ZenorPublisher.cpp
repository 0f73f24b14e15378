/*
 * Forwards validation, batches and publisher settings to the attached facade, or gives a neutral
 * answer when there is none. The lock is held through each forwarded call, which is what makes
 * attach() wait until the old facade is no longer in use; a slow call therefore delays the others.
 */
#include "ZenorPublisher.h"

#include <cstdlib>
#include <cstring>

ZenorPublisher* gpPubM = nullptr;

void ZenorPublisher::attach(ZenorPublisher* facade) {
  qn::MutexLock g(attachLock_);
  attached_ = facade;
}

ZenorPublisher* ZenorPublisher::attached() {
  qn::MutexLock g(attachLock_);
  return attached_;
}

// The shell's publisher thread: the facade's queue runs on the thread the
// bridge starts for it, so there is nothing to run here.
void ZenorPublisher::startPublish() {}

// Only counts the request for stopCount(); the attached facade is not stopped from here.
void ZenorPublisher::stopPublish() { stops_.fetch_add(1); }

cu_error_t* ZenorPublisher::validateConsumerList(const char* names, const char* enabled, char** newList,
                                                 bool flag) {
  {
    qn::MutexLock g(attachLock_);
    if (attached_ != nullptr) return attached_->validateConsumerList(names, enabled, newList, flag);
  }
  if (newList != nullptr) *newList = names != nullptr ? strdup(names) : nullptr;
  return nullptr;
}

int ZenorPublisher::publish(const void* qxtData) {
  qn::MutexLock g(attachLock_);
  return attached_ != nullptr ? attached_->publish(qxtData) : -1;
}

void ZenorPublisher::setPublishers(int pubs, const char* names, int automationMode) {
  qn::MutexLock g(attachLock_);
  if (attached_ != nullptr) attached_->setPublishers(pubs, names, automationMode);
}
