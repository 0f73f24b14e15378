// The owners of work items and timers, as the work machinery sees them.
//
// WorkOwner is what an automation object offers to the workers and the
// rules-engine queue: its work and timer handlers, its reference count and
// whether it is marked for deletion. The automation object base implements
// it. UpdWorkOwner is the update object's single step. Both are only
// interfaces: the work machinery never creates or destroys an owner.
#pragma once

class WorkBlock;
class TimeBlock;

class WorkOwner {
 public:
  // Runs one work item on a worker thread. Must not let an exception escape.
  virtual void doWork(WorkBlock* work) = 0;
  // Runs one work item on the rules-engine queue thread.
  virtual bool doWEXAWork(WorkBlock* work, bool flag) = 0;
  // Runs one expired timer. Must not let an exception escape.
  virtual void doTime(TimeBlock* timer) = 0;
  // Reference counting; `locked` true: the caller holds the owner's object
  // lock already. upRef answers whether a reference was taken; decRef may
  // destroy the owner and answers whether it did.
  virtual bool upRef(bool locked, bool flag) = 0;
  virtual bool decRef(bool locked) = 0;
  virtual bool isMarkedForDeletion() const = 0;
  // An item of this owner that is not run because the owner is marked for
  // deletion: what the item's parameters hold (references, copies) is
  // released here. The default holds nothing.
  virtual void dropWork(WorkBlock* /*work*/) {}

  // Public so that the engine queue's delete list can destroy an owner it
  // was handed (WEXAQ::deleteMe) without knowing its kind.
  virtual ~WorkOwner() = default;
};

// Whether `owner` is still held in the global object table, i.e. may be
// touched at all. The object model installs the table's check; until it
// does, every owner counts as live.
using LiveOwnerCheck = bool (*)(const WorkOwner* owner);
void setLiveOwnerCheck(LiveOwnerCheck check);
bool isLiveOwner(const WorkOwner* owner);

class UpdWorkOwner {
 public:
  // One step of an update (the reason is the update's own code).
  virtual void doUpd(int reason) = 0;

 protected:
  virtual ~UpdWorkOwner() = default;
};
