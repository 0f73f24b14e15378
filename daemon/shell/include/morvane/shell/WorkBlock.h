// A work item: what an owner is to do on a worker thread or on the
// rules-engine queue, with up to three parameters.
//
// Work items come from the pools of the update controller (gpUpdCtl) and go
// back to them after they have run. One thread uses an item at a time:
// the one that prepares it, then the thread that runs it.
#pragma once

#include <cstdint>
#include <ctime>

#include "morvane/shell/WorkOwner.h"
#include "morvane/shell/WorkParm.h"

// Engine selectors that are still run for an owner marked for deletion.
inline constexpr int kWexaDeleteNode = 8;
inline constexpr int kWexaDeleteTree = 10;

class WorkBlock {
 public:
  WorkBlock() = default;
  ~WorkBlock();

  // Reset for reuse from a pool.
  void init() { time.tv_sec = 0; }
  void init(WorkOwner* owner, int reason);
  void init(UpdWorkOwner* owner, int reason);

  int getReason() const { return reason; }
  WORK_TYPE getType() const { return _type; }
  void* getObj() const { return pCallback; }
  WorkOwner* getResOwner() const {
    return _type == RESWORK_TYPE ? static_cast<WorkOwner*>(pCallback) : nullptr;
  }
  void setCurrentTime();
  void getTime(struct timespec* out) const { *out = time; }

  // The reference a queued item holds on an automation-object owner; other
  // kinds hold none.
  void upRef(bool locked);
  void decRef(bool locked);
  bool hasSameCallbackResource(const WorkOwner* obj) const {
    return _type == RESWORK_TYPE && pCallback == static_cast<const void*>(obj);
  }

  // Runs the item on a worker thread and gives it back to its pool. An
  // automation-object owner marked for deletion is not called (it gets the
  // item through dropWork instead), but the item's reference on it is still
  // dropped while the owner is live.
  void doWork();
  // Runs the item on the rules-engine queue thread; the queue gives it back.
  bool doWEXAWork();

  struct timespec time = {0, 0};
  std::int32_t reason = 0;
  workparm_t parm = {};
  workparm_t parm2 = {};
  workparm_t parm3 = {};
  WORK_TYPE _type = UNKNOWN_TYPE;
  void* pCallback = nullptr;
};
