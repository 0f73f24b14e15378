// The load of the stored configuration at start-up: the class information
// of the classes groups usually manage, commands served, the objects of
// the daemon's classes rebuilt in dependency order (equivalencies, groups,
// parallel groups, managed resources), the wait for the managed resources'
// first states, the control class's settings, the relationships, and then
// the in-configuration step of the core object.
//
// The class control points rebuild the objects (ClassBuilders, which they
// implement and install); the load runs their steps in order as work of
// its own and never blocks the thread it runs on: every wait (a class
// that gives no answer yet, resources still waiting for their first
// state) is a timer after which the load goes on.
//
// Decisions kept here:
//  - a class that answers that it is unknown (not installed on the node)
//    is left out with a system-log entry, and the load goes on with the
//    classes that answer;
//  - a class that gives no answer is asked again with back-off (10, 20,
//    40 ... seconds, at most kClassRetryCapSeconds apart) up to
//    kClassAttempts times; its members are not built meanwhile, and after
//    the last attempt the load goes on without it (traced and logged)
//    rather than ending the daemon;
//  - resources still invalid after kFirstStateRounds rounds of
//    kFirstStateSeconds are left waiting; the load goes on.
//
// Thread safety: the steps run one at a time (on the timer worker in the
// daemon); the builders are called from there only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class ZENOR;

namespace zenor_config {

// The classes whose class information must be readable first, in order.
inline constexpr const char* kLoadClasses[] = {"Quor.Application",  "Quor.ServiceIP",     "Quor.Test",
                                               "Quor.AgFileSystem", "Quor.LogicalVolume", "Quor.VolumeGroup"};
inline constexpr int kClassAttempts = 10;
inline constexpr int kClassRetrySeconds = 10;
inline constexpr int kClassRetryCapSeconds = 80;
inline constexpr int kFirstStateRounds = 10;
inline constexpr int kFirstStateSeconds = 35;

class ClassBuilders {
 public:
  enum ClassAnswer { CLASS_OK, CLASS_UNKNOWN, CLASS_SILENT };
  virtual ~ClassBuilders() = default;
  // The class information of one class (getRsrcClsAttr with the control
  // interface check).
  virtual ClassAnswer readClass(const char* className) = 0;
  // createCmdThread.
  virtual void serveCommands() = 0;
  virtual void buildEquivalencies() = 0;
  virtual void buildGroups() = 0;
  virtual void buildParallelGroups() = 0;
  virtual void buildManagedResources() = 0;
  // The same for a rebuild that waits without holding the thread: `done`
  // is called once it has ended, possibly after this returned and on
  // another thread. This form builds at once, then calls `done`.
  virtual void buildManagedResourcesThen(std::function<void()> done) {
    buildManagedResources();
    done();
  }
  virtual void readControlSettings() = 0;
  virtual void buildRelationships() = 0;
};
// The class control points' builders (null: the load builds nothing).
void setClassBuilders(ClassBuilders* builders);
ClassBuilders* classBuilders();

// How the load goes on: at once (as new work) or after `seconds`. The
// daemon's form queues work and timers on the timer worker.
class LoadScheduler {
 public:
  virtual ~LoadScheduler() = default;
  virtual void next(std::function<void()> step, int seconds) = 0;
};

// The daemon's scheduler: work and timers on the timer worker (at once
// when there is none).
LoadScheduler& timerWorkerScheduler();

// Starts the load for `core` (once per entry into the cluster:
// ZENOR::claimVerifiedConfig). `scheduler` null: the timer worker's.
// On the master the whole load is one internal update.
void verifyConfig(ZENOR& core, LoadScheduler* scheduler = nullptr);

// Whether a load of this process holds its update now (the master's, from
// its begin to its end): the builders stage the registry changes of the
// rebuild (rows deleted or rewritten) only then, so that every change goes
// out with that update and none is staged outside an update.
bool loadHoldsUpdate();

}  // namespace zenor_config
