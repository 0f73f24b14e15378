// The started timers of one worker, in the order they were started.
//
// Not thread safe: the worker's lock guards it. A timer is due when it is
// not locked and its expiry second is not later than the given second.
// Lookups are linear: a worker has few timers, at one-second resolution.
#pragma once

#include <ctime>
#include <list>

#include "morvane/shell/TimeBlock.h"

class TimerList {
 public:
  void add(TimeBlock* t) { timers_.push_back(t); }
  bool contains(const TimeBlock* t) const {
    for (const TimeBlock* x : timers_)
      if (x == t) return true;
    return false;
  }
  // Takes `t` off the list; false when it was not listed.
  bool remove(const TimeBlock* t) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (*it == t) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }
  // Takes the first due timer (in start order) off the list; null if none.
  TimeBlock* takeFirstDue(time_t now) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      TimeBlock* t = *it;
      if (!t->locked && t->waitTime.tv_sec <= now) {
        timers_.erase(it);
        return t;
      }
    }
    return nullptr;
  }
  std::size_t size() const { return timers_.size(); }

 private:
  std::list<TimeBlock*> timers_;
};
