/*
 * Hands publisher lists to target_ on a worker thread, outside the lock, through a single slot in
 * which a newer submit() replaces a list not yet taken.
 */
#include "publisher/PubListWorker.h"

#include "ZenorPublisher.h"
#include "publisher/pub_msg.h"

PubListWorker::PubListWorker(ZenorPublisher* target) : target_(target), thread_([this] { run(); }) {}

PubListWorker::~PubListWorker() {
  {
    qn::MutexLock g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // run() leaves only when has_ is false, so a list still pending here is handed over before
  // join() returns.
  thread_.join();
}

void PubListWorker::submit(const char* names, bool automationMode) {
  {
    qn::MutexLock g(m_);
    names_ = names != nullptr && *names != '\0' ? names : "NONE";
    mode_ = automationMode;
    has_ = true;
  }
  cv_.notify_all();
}

void PubListWorker::waitIdle() {
  qn::MutexLock g(m_);
  g.wait(cv_, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return !has_ && !busy_; });
}

int PubListWorker::handedOver() {
  qn::MutexLock g(m_);
  return handed_;
}

void PubListWorker::run() {
  while (true) {
    std::string names;
    bool mode = true;
    {
      qn::MutexLock g(m_);
      g.wait(cv_, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return has_ || stop_; });
      if (!has_) return;
      names = names_;
      mode = mode_;
      has_ = false;
      // Set under the same lock that clears has_, so waitIdle() cannot see an idle worker between
      // taking a list and handing it over.
      busy_ = true;
    }
    publisher_tracef("SetPublisher %s automationMode: %d", names.c_str(), mode ? 1 : 0);
    if (target_ != nullptr) target_->setPublishers(2, names.c_str(), mode ? 1 : 0);
    {
      qn::MutexLock g(m_);
      busy_ = false;
      ++handed_;
    }
    cv_.notify_all();
  }
}
