// One update of the update controller (UpdController): its code, kind,
// stamp, bound object and the wait of the thread that owns it.
//
// An UpdObj comes from the controller's pool (newUpdObj) and goes back with
// deleteUpdObj, or, for a bound internal update, by itself once its last
// scheduled work item has run (descheduled).
//
// Thread safety: every field is guarded by the controller's update lock,
// which callers of wait, wake and the counters hold. doUpd runs on the
// timer worker.
#pragma once

#include <cstdint>

#include "ixolock.h"
#include "morvane/shell/WorkOwner.h"
#include "morvane/update/UpdCodes.h"

class UpdController;
class UpdObj;

// What a bound internal update carries to its continuation.
struct TarnParms {
  int changeKind = CHG_NONE;
  void* resource = nullptr;       // the automation object (ResBase)
  void* changedObject = nullptr;  // what changed (a request list, a cleanup list ...)
  void* rcp = nullptr;            // the resource control point
};

// A continuation of a bound update for one change kind, run on the timer
// worker at BGN_DONE and at END_DONE. The resource classes install theirs
// (setTarnStep); a change kind without one ends the update at BGN_DONE.
using TarnStep = void (*)(UpdObj* update, int reason);
void setTarnStep(int changeKind, TarnStep step);

class UpdObj : public UpdWorkOwner {
 public:
  UpdObj() = default;
  ~UpdObj() override = default;

  // Pool reset (AllocationList).
  void init() { init(COMMAND_UPD, nullptr); }
  void init(int kind, void* object);

  // Waits on the update's condition with `lock` held until woken, or, with
  // a limit (milliseconds, 0 none), until that much time passed. Answers
  // true when it timed out.
  bool wait(Ixo_Mutex& lock, unsigned limitMs) QN_REQUIRES(lock);
  void wake();
  // One scheduled work item ran: counts it down; an internal update with no
  // item left goes back to its controller's pool.
  void descheduled();

  void doUpd(int reason) override;
  void doUpdTarn(int reason);

  void setTarnParms(int changeKind, void* resource, void* changedObject, void* rcp);
  const TarnParms& getTarnParms() const { return parms_; }
  bool hasTarnParms() const { return hasParms_; }

  int getRC() const { return rc_; }
  void setRC(int rc) { rc_ = rc; }
  int getKind() const { return kind_; }
  void* getObject() const { return object_; }
  bool isBound() const { return object_ != nullptr; }
  long getStamp() const { return stamp_; }
  void setStamp(long s) { stamp_ = s; }
  unsigned getScheduled() const { return scheduled_; }
  void scheduled() { ++scheduled_; }
  void unscheduled() {
    if (scheduled_ > 0) --scheduled_;
  }
  bool isPosted() const { return posted_; }

  UpdController* controller() const { return ctl_; }
  void setController(UpdController* c) { ctl_ = c; }

 private:
  int rc_ = UPD_OWNED_RC;
  void* object_ = nullptr;
  void* notify_ = nullptr;
  int kind_ = COMMAND_UPD;
  unsigned scheduled_ = 0;
  bool posted_ = false;
  bool hasParms_ = false;
  TarnParms parms_;
  long stamp_ = 0;
  Ixo_Condition cond_;
  UpdController* ctl_ = nullptr;
};
