// The start-up rebuild of managed resources (ManagedResourceRccp::
// createRsrc): one Resource for every stored membership of the table
// "/Quor/ManagedResource/Resources".
//
// Phases, as the trace names them: "Validation Started" (the owned
// resources of other resource managers are validated in one request on
// the subscriber worker), "Validation Done", "Subscription Started" (each
// existing one is made and registered for its events, one work item each),
// "Subscription Done", "Verification Started" (each validated membership
// is checked and linked into its group), "Resources verified" (the stored
// memberships of the daemon's own classes, nested groups among them),
// "Groups verified".
//
// Decisions:
//  - a stored membership is deleted only by the master inside the load's
//    update, only its own row, and only when its owned resource was
//    answered as not existing; no answer keeps the row and builds the
//    membership;
//  - a kept membership whose member resource does not exist (answered so,
//    or found gone by the membership check) is built in error: its
//    Resource stands for the gone member, carries the validity row of
//    2621-021 and one more invalid count, and is not registered;
//  - the working state is shared with the work items (a validation or
//    registration that ends after the rebuild writes into state that still
//    lives) and goes with the last of them;
//  - the rebuild never holds the thread it runs on while it waits: a wait
//    for validation or for registrations is a step scheduled again after a
//    pause (1, 2, 4, 8, 8 ... seconds) up to the configured limit; then the
//    rebuild goes on with what it has (traced); it never ends the daemon;
//  - a rebuild that starts while an earlier one waits supersedes it: the
//    earlier one ends at its next step without building (its caller goes
//    on), so two rebuilds never build the same rows.
//
// Failures reach the trace; a row that cannot be read or built is passed
// over. Thread safety: the rebuild's steps run one at a time, the first on
// the caller's thread, each later one on the thread its wait resumes on
// (the timer worker in the daemon); the work items run on the subscriber
// worker. A step that comes after its class control point went does
// nothing (ManagedResourceRebuildLife).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "cu_handle.h"

class Resource;

namespace morvane_rsrc {

struct ManagedResourceRebuildHooks {
  // Runs `task` on the subscriber worker (empty: gpSubscriberThread, or at
  // once when there is none).
  std::function<void(std::function<void()> task)> schedule;
  // Validates `count` handles, writing 1 (exists), -1 (does not) or 0 (no
  // answer) into each state (empty: the Tarn layer's validateRsrcRH).
  std::function<void(const qn_resource_handle* handles, std::int32_t* states, std::uint32_t count)> validate;
  // Registers one resource's events (empty: the Tarn layer's regRsrcEvnt).
  std::function<void(Resource* resource)> registerEvents;
  // Calls `step` again after `seconds` (empty: a timer on the timer
  // worker, as the start-up load schedules its own steps).
  std::function<void(int seconds, std::function<void()> step)> after;
  // The longest wait for validation, and for registrations, in seconds.
  int waitLimitSeconds = 120;
  // How long a floating member that is not answered as existing is asked
  // again, one second apart, before that answer counts (its manager's
  // group leader may be moving: a new master's load meets that moment when
  // the master's node goes).
  int floatingWaitSeconds = 10;
};

// The pauses of a wait: the first, and the longest (each pause doubles).
inline constexpr int kRebuildFirstPauseSeconds = 1;
inline constexpr int kRebuildMaxPauseSeconds = 8;

// Whether a class control point still stands, for rebuild steps that run
// after a wait: a step runs under `mu` and only while `alive`; the end of
// the control point clears `alive` under the same lock, so the control
// point never goes while a step of its rebuild runs. The lock is
// recursive: a wait that resumes at once (a test's) runs the next step
// inside the one before.
class ManagedResourceRebuildLife {
 public:
  struct State {
    std::recursive_mutex mu;
    bool alive = true;
    // Under mu: the number of the latest rebuild; an older one that is
    // still waiting ends at its next step without building.
    std::uint64_t latest = 0;
  };
  ManagedResourceRebuildLife() : state_(std::make_shared<State>()) {}
  ~ManagedResourceRebuildLife() {
    std::lock_guard<std::recursive_mutex> lk(state_->mu);
    state_->alive = false;
  }
  ManagedResourceRebuildLife(const ManagedResourceRebuildLife&) = delete;
  ManagedResourceRebuildLife& operator=(const ManagedResourceRebuildLife&) = delete;
  std::shared_ptr<State> state() const { return state_; }

 private:
  const std::shared_ptr<State> state_;
};

// Replaces the hooks of the process (default-constructed: the daemon's).
void setManagedResourceRebuildHooks(ManagedResourceRebuildHooks hooks);

}  // namespace morvane_rsrc
