// A recording owner of work items and timers for the worker tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/WorkBlock.h"

// Records the reason codes of the work items and timers handed to it, in order of arrival, and
// counts references, so that a test can compare them from its own thread. One mutex guards the
// three lists, and readers get copies. The optional hooks have no lock, so set them before a
// callback can use them.
class RecordingOwner : public WorkOwner {
 public:
  explicit RecordingOwner(int id = 0) : id_(id) {}
  ~RecordingOwner() override = default;

  void doWork(WorkBlock* w) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      work_.push_back(w->getReason());
    }
    // mu_ is already released here, so a hook may block or call work() without deadlocking.
    if (onWork) onWork(w);
  }
  bool doWEXAWork(WorkBlock* w, bool) override {
    std::lock_guard<std::mutex> g(mu_);
    wexa_.push_back(w->getReason());
    return true;
  }
  void doTime(TimeBlock* t) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      timers_.push_back(t->getReason());
    }
    if (onTime) onTime(t);
  }
  bool upRef(bool, bool) override {
    refs.fetch_add(1);
    return true;
  }
  bool decRef(bool) override {
    // fetch_sub returns the count before the drop, so 1 means this call took it to 0.
    if (refs.fetch_sub(1) == 1 && onLastRef) onLastRef();
    return false;
  }
  bool isMarkedForDeletion() const override { return marked.load(); }

  std::vector<int> work() {
    std::lock_guard<std::mutex> g(mu_);
    return work_;
  }
  std::vector<int> wexa() {
    std::lock_guard<std::mutex> g(mu_);
    return wexa_;
  }
  std::vector<int> timers() {
    std::lock_guard<std::mutex> g(mu_);
    return timers_;
  }
  int id() const { return id_; }

  std::atomic<int> refs{0};
  std::atomic<bool> marked{false};
  std::function<void(WorkBlock*)> onWork;
  std::function<void(TimeBlock*)> onTime;
  std::function<void()> onLastRef;

 private:
  const int id_;
  std::mutex mu_;
  std::vector<int> work_;
  std::vector<int> wexa_;
  std::vector<int> timers_;
};
