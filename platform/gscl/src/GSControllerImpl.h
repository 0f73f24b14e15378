// The controller's inside: the queue of call-backs its dispatch threads run
// (one at a time per owner, in order), the sources of deliveries they wait
// on, the timers of the group leader, the deactivate seam and the
// "HostMembership" follower.
//
// Deliveries without a hand-over: a bus with a descriptor is no thread's
// own. One idle dispatch thread at a time waits on every such bus (and on
// an eventfd that wakes it for a task posted from elsewhere); the bus's
// deliveries it makes post their call-backs, which that same thread then
// runs, so a message reaches its call-back with no thread woken between.
// The other dispatch threads wait for tasks as before; one of them takes
// over the waiting when the thread that waited runs a call-back, so no bus
// goes unread while a call-back runs (its owner's neither).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "moxa_gscl/GSController.h"
#include "qn/mutex.h"

namespace moxa_gscl_V1 {

class GSHostMembership;
class GSGroupEngine;

struct GSControllerImpl {
  explicit GSControllerImpl(GSController* owner);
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

  // A source of deliveries the dispatch threads wait on themselves: when
  // `fd` is readable, one of them calls `ready` (never two at once, never
  // with a lock of the controller held) and then runs the call-backs it
  // posted, with no other thread in between. Keyed by its owner; one per
  // owner. removeSource returns once no other thread is inside its
  // `ready`; after that the descriptor may be closed.
  void addSource(const void* key, int fd, std::function<void()> ready);
  void removeSource(const void* key);

  // Timers: `fn` runs on the timer thread once `due` passed on qn::clock().
  std::uint64_t addTimer(qn::MonoTime due, std::function<void()> fn);
  void cancelTimer(std::uint64_t id);

  // For tests, each bounded by `bound` in real time (false when it did not
  // come): until exactly `sources` sources are watched, a dispatch thread
  // sleeping in poll() on them (none polling when there are none), with no
  // wake-up on its way and no task that could run; until the timer thread
  // waits for `due`.
  bool waitSettled(std::size_t sources, qn::Duration bound);
  bool waitTimerThreadWaitsUntil(qn::MonoTime due, qn::Duration bound);

  std::unique_ptr<moxa_gscl::GSBus> makeBus(const std::string& group);
  void runDeactivate(const std::string& flag);
  void setDeactivatePath(const std::string& path);
  GSResponsiveness responsiveness();
  void setResponsiveness(const GSResponsiveness& r);
  void transportFailed();

  // See GSController::setAdmittedNodes. Engines register once their bus
  // runs and hear every change of the set.
  void setAdmitted(std::optional<std::vector<std::uint32_t>> nodeIds);
  std::optional<std::vector<std::uint32_t>> admitted();
  void addEngine(const std::weak_ptr<GSGroupEngine>& e);
  // The set given by the program: the file is not read any more.
  void setGivenAdmission(std::optional<std::vector<std::uint32_t>> nodeIds);
  // Reads the admitted-nodes file at `path` now and then every
  // kAdmissionPoll (real time: a test's clock does not drive it) until the
  // controller goes or a set is given.
  void watchAdmission(const std::string& path);
  // What the file at `path` says for this node's processes (see
  // GSControllerConfig::admittedNodesFile); a reason not logged before is
  // logged.
  std::optional<std::vector<std::uint32_t>> readAdmission(const std::string& path);
  static constexpr std::chrono::milliseconds kAdmissionPoll{500};
  void admissionLoop(const std::string& path) QN_NO_THREAD_SAFETY_ANALYSIS;

 private:
  struct Task {
    const void* key;
    std::function<void()> fn;
    // Posted by a source's delivery on that thread, which runs it next:
    // no other thread takes it meanwhile (and no thread is woken for it).
    // None when its owner's call-back ran on another thread then: that
    // thread takes it once the call-back ended.
    std::thread::id reservedFor;
  };
  struct Timer {
    qn::MonoTime due;
    std::function<void()> fn;
  };
  struct Source {
    int fd = -1;
    std::function<void()> ready;
  };
  void timerLoop();
  // The first task of an owner that runs none, unless that task is
  // reserved for another thread.
  std::deque<Task>::iterator runnable() QN_REQUIRES(m_);
  // This thread waits on the sources until one is readable (or it is
  // woken) and makes their deliveries; `lk` is released meanwhile.
  void pollSources(qn::MutexLock& lk) QN_REQUIRES(m_);
  // Wakes the thread that waits on the sources.
  void wakePoller() QN_REQUIRES(m_);

  qn::Mutex m_;
  std::condition_variable cv_;
  std::deque<Task> tasks_ QN_GUARDED_BY(m_);
  std::set<const void*> busy_ QN_GUARDED_BY(m_);
  std::map<const void*, Source> sources_ QN_GUARDED_BY(m_);
  // A dispatch thread waits on the sources or makes their deliveries.
  bool polling_ QN_GUARDED_BY(m_) = false;
  // ... and is inside poll() (a post from elsewhere must wake it).
  bool pollAsleep_ QN_GUARDED_BY(m_) = false;
  bool wakeSent_ QN_GUARDED_BY(m_) = false;
  // The sources that poll() waits on while pollAsleep_.
  std::size_t polled_ QN_GUARDED_BY(m_) = 0;
  // Told when a dispatch thread goes to sleep in poll() or on cv_
  // (waitSettled).
  std::condition_variable pollSleeps_;
  // The source whose `ready` runs, and on which thread.
  const void* inReady_ QN_GUARDED_BY(m_) = nullptr;
  std::thread::id readyThread_ QN_GUARDED_BY(m_);
  std::condition_variable readyDone_;
  // Dispatch threads waiting on cv_.
  int idle_ QN_GUARDED_BY(m_) = 0;
  // Wakes the thread in poll(): an eventfd.
  int wakeFd_ = -1;
  bool quit_ QN_GUARDED_BY(m_) = false;
  bool failed_ QN_GUARDED_BY(m_) = false;
  std::string deactivatePath_ QN_GUARDED_BY(m_);
  GSResponsiveness responsiveness_ QN_GUARDED_BY(m_);

  qn::Mutex am_;
  std::optional<std::vector<std::uint32_t>> admitted_ QN_GUARDED_BY(am_);
  std::vector<std::weak_ptr<GSGroupEngine>> engines_ QN_GUARDED_BY(am_);
  bool admissionGiven_ QN_GUARDED_BY(am_) = false;
  bool admissionStop_ QN_GUARDED_BY(am_) = false;
  std::string admissionWhy_ QN_GUARDED_BY(am_);  // the last unusable file's reason logged
  std::condition_variable admissionWake_;
  std::thread admissionThread_;

  qn::Mutex tm_;
  std::condition_variable tcv_;
  std::map<std::uint64_t, Timer> timers_ QN_GUARDED_BY(tm_);
  std::uint64_t nextTimer_ QN_GUARDED_BY(tm_) = 1;
  bool timerStop_ QN_GUARDED_BY(tm_) = false;
  bool timerStarted_ QN_GUARDED_BY(tm_) = false;
  // Until when the timer thread waits (max: for a timer to come; min: it
  // runs and looks at the timers again before it waits). A timer due no
  // earlier needs no wake-up: the leader arms one for every phase and
  // cancels it a moment later.
  qn::MonoTime timerWaitsUntil_ QN_GUARDED_BY(tm_) = qn::MonoTime::min();
  // Told when the timer thread starts to wait (waitTimerThreadWaitsUntil).
  std::condition_variable timerWaits_;
  std::thread timerThread_;
};

}  // namespace moxa_gscl_V1
