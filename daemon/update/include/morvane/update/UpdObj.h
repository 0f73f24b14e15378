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

#include <atomic>
#include <cstdint>
#include <list>

#include "ixolock.h"
#include "morvane/shell/WorkOwner.h"
#include "morvane/update/UpdCodes.h"

class UpdController;
class UpdObj;
class Root;

// What a bound internal update carries to its continuation.
struct TarnParms {
  int changeKind = CHG_NONE;
  void* resource = nullptr;       // the automation object (ResBase)
  void* changedObject = nullptr;  // what changed (a request list, a cleanup list ...)
  void* rcp = nullptr;            // the resource control point
};

// The seam of a bound internal update (UpdController::newUpdObj(Tarn_UPD,
// object) with setTarnParms): what the daemon's classes plug in, once at
// start-up, for each change kind (CHG_CLEANUPLIST 5, CHG_SUBMITREQUEST 6,
// CHG_SUBMITMBRREQUEST 7, and any later one below 16).
//
// TarnStep runs on the timer worker, at BGN_DONE and at END_DONE, with
// the update's code in getRC():
//   BGN_DONE: the begin's result. UPD_OWNED_RC: the step stages its
//     changes through controller()->registry() from getTarnParms() and
//     calls controller()->endUpdate(update) (or cancelUpd on a staging
//     error); any other code: nothing was begun, the step only tells its
//     object. (ZENORControlRccp::doStateReplUpd, ResourceGroupRcp::
//     doRequestUpd and ManagedResourceRcp::doRequestUpd have this shape.)
//   END_DONE: the end's result (UPD_SUCCESSFUL_RC, UPD_FAILED_RC,
//     UPD_CANCEL_RC, UPD_INVALID_RC); the step tells its object.
// A change kind without a step ends the update at BGN_DONE.
//
// TarnTrees names the resource trees the change touched, each added with a
// reference (as ResBase::getTrees adds them; typically the trees a command
// locked before it began the update). Once the update has its final code,
// at END_DONE or already at BGN_DONE when the step's endUpdate gave it,
// the trees go back to the rules engine exactly once (informTrees, marked
// changed when the update succeeded), after success and failure alike.
// None: no trees.
//
// The step must not delete the update: it goes back to its pool by itself
// after its last work item.
using TarnStep = void (*)(UpdObj* update, int reason);
using TarnTrees = void (*)(UpdObj* update, std::list<Root*>& trees);
void setTarnStep(int changeKind, TarnStep step, TarnTrees trees = nullptr);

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
  // The bound update's continuation for its change kind (see TarnStep).
  void doUpdTarn(int reason);

  void setTarnParms(int changeKind, void* resource, void* changedObject, void* rcp);
  const TarnParms& getTarnParms() const { return parms_; }
  bool hasTarnParms() const { return hasParms_; }

  int getRC() const { return rc_.load(); }
  void setRC(int rc) { rc_.store(rc); }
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
  // Read by the update's continuation on the timer worker while the
  // controller may set it on another thread.
  std::atomic<int> rc_{UPD_OWNED_RC};
  void* object_ = nullptr;
  void* notify_ = nullptr;
  int kind_ = COMMAND_UPD;
  unsigned scheduled_ = 0;
  bool posted_ = false;
  bool hasParms_ = false;
  // Its trees went back to the engine (only the timer worker, which runs
  // the update's items one after the other, touches it).
  bool treesHanded_ = false;
  TarnParms parms_;
  long stamp_ = 0;
  Ixo_Condition cond_;
  UpdController* ctl_ = nullptr;
};
