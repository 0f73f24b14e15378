// The controller's inside: the queue of call-backs its dispatch threads run
// (one at a time per owner, in order), the timers of the group leader, the
// deactivate seam and the "HostMembership" follower.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "moxa_gscl/GSController.h"
#include "qn/mutex.h"

namespace moxa_gscl_V1 {

class GSHostMembership;

struct GSControllerImpl {
  explicit GSControllerImpl(GSController* owner) : owner(owner) {}
  ~GSControllerImpl();

  GSController* const owner;

  // Set once by initialise (before any other use).
  bool initialised = false;
  GSControllerConfig config;
  std::shared_ptr<GSHostMembership> hosts;

  // Call-backs. `owner` keys the one-at-a-time rule.
  void post(const void* key, std::function<void()> fn);
  int dispatch(int flag);
  void quit();
  bool quitting();

  // Timers: `fn` runs on the timer thread once `due` passed on qn::clock().
  std::uint64_t addTimer(qn::MonoTime due, std::function<void()> fn);
  void cancelTimer(std::uint64_t id);

  std::unique_ptr<moxa_gscl::GSBus> makeBus(const std::string& group);
  void runDeactivate(const std::string& flag);
  void setDeactivatePath(const std::string& path);
  GSResponsiveness responsiveness();
  void setResponsiveness(const GSResponsiveness& r);
  void transportFailed();

 private:
  struct Task {
    const void* key;
    std::function<void()> fn;
  };
  struct Timer {
    qn::MonoTime due;
    std::function<void()> fn;
  };
  void timerLoop();

  qn::Mutex m_;
  std::condition_variable cv_;
  std::deque<Task> tasks_ QN_GUARDED_BY(m_);
  std::set<const void*> busy_ QN_GUARDED_BY(m_);
  bool quit_ QN_GUARDED_BY(m_) = false;
  bool failed_ QN_GUARDED_BY(m_) = false;
  std::string deactivatePath_ QN_GUARDED_BY(m_);
  GSResponsiveness responsiveness_ QN_GUARDED_BY(m_);

  qn::Mutex tm_;
  std::condition_variable tcv_;
  std::map<std::uint64_t, Timer> timers_ QN_GUARDED_BY(tm_);
  std::uint64_t nextTimer_ QN_GUARDED_BY(tm_) = 1;
  bool timerStop_ QN_GUARDED_BY(tm_) = false;
  bool timerStarted_ QN_GUARDED_BY(tm_) = false;
  std::thread timerThread_;
};

}  // namespace moxa_gscl_V1
