// A timer: what an owner is to do once a wall-clock second has passed.
//
// Timers come from the update controller's timer pool; the owner keeps a
// pointer to each running timer and gives it back to the pool itself once it
// has handled or cancelled it. While a timer is started on a worker, the
// worker's lock guards its `locked` flag and expiry.
#pragma once

#include <cstdint>
#include <ctime>

#include "morvane/shell/WorkOwner.h"
#include "morvane/shell/WorkParm.h"

class TimeBlock {
 public:
  TimeBlock() = default;

  // Reset for reuse from a pool.
  void init() { reason = 0; }
  // Owner and expiry (now + seconds, negative counts as 0); unlocked. The
  // reason is left as it is.
  void init(int seconds, WorkOwner* owner);
  // Expiry = now + max(seconds, 0), whole seconds.
  void setTime(int seconds);
  int getReason() const { return reason; }

  // The reference a started timer holds on its owner (none without owner).
  void upRef(bool locked);
  void decRef(bool locked);

  // Runs the expired timer: the owner's doTime, then the timer's reference
  // is dropped (the owner takes its own lock for that).
  void doTime();

  std::int32_t reason = 0;
  workparm_t parm = {};
  workparm_t parm2 = {};
  workparm_t parm3 = {};
  bool locked = false;
  struct timespec waitTime = {0, 0};
  WorkOwner* pCallback = nullptr;
};
