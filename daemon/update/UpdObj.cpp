/*
 * Carries one update through its phases: init readies the object, setTarnParms may attach a
 * change, and doUpd then runs once for each reason reported. With a change attached, the step
 * registered for its kind handles the reason, and the changed trees are handed on once the update
 * is over. Without one, BGN_DONE ends the update at once. A thread can block in wait until wake
 * posts the object.
 */
#include "morvane/update/UpdObj.h"

#include <array>
#include <atomic>

#include "ixo_time.h"
#include "morvane/objects/Root.h"
#include "morvane/objects/TreeReports.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/update/UpdController.h"

namespace {
constexpr int kMaxChangeKind = 16;
std::array<std::atomic<TarnStep>, kMaxChangeKind> gSteps{};
std::array<std::atomic<TarnTrees>, kMaxChangeKind> gTrees{};

bool finalCode(int rc) {
  return rc == UPD_SUCCESSFUL_RC || rc == UPD_FAILED_RC || rc == UPD_CANCEL_RC || rc == UPD_INVALID_RC ||
         rc == UPD_INCORRECT_RC;
}
}  // namespace

// Kinds outside 0 to 15 are ignored, and a later call for a kind replaces its pair.
void setTarnStep(int changeKind, TarnStep step, TarnTrees trees) {
  if (changeKind < 0 || changeKind >= kMaxChangeKind) return;
  gSteps[static_cast<std::size_t>(changeKind)].store(step);
  gTrees[static_cast<std::size_t>(changeKind)].store(trees);
}

const char* updRcName(int rc) {
  static const char* const names[] = {"UPD_INVALID_RC", "UPD_OWNED_RC",   "UPD_SUCCESSFUL_RC",
                                      "UPD_SENT_RC",    "UPD_PENDING_RC", "UPD_QUEUED_RC",
                                      "UPD_FAILED_RC",  "UPD_CANCEL_RC",  "UPD_INCORRECT_RC"};
  return rc >= 0 && rc <= UPD_INCORRECT_RC ? names[rc] : "UPD_UNKNOWN_RC";
}

// Clearing treesHanded_ and hasParms_ lets a reused object run a new change; ctl_ is left as it
// is.
void UpdObj::init(int kind, void* object) {
  object_ = object;
  notify_ = nullptr;
  kind_ = kind;
  stamp_ = 0;
  rc_.store(UPD_OWNED_RC);
  scheduled_ = 0;
  posted_ = false;
  hasParms_ = false;
  treesHanded_ = false;
  parms_ = TarnParms{};
}

// A wake that came before the call is remembered in posted_, so wait then returns at once. A limit
// of 0 waits without end; true means the limit ran out.
bool UpdObj::wait(Ixo_Mutex& lock, unsigned limitMs) {
  bool timedOut = false;
  ++scheduled_;
  if (limitMs == 0) {
    while (!posted_) cond_.wait(lock);
  } else if (!posted_) {
    struct timespec deadline;
    // 2500 ms becomes 2 s and 500000000 ns.
    ixo_getCurrentTime(&deadline, static_cast<long>(limitMs / 1000),
                       static_cast<long>(limitMs % 1000) * 1000000L);
    while (!posted_ && !timedOut) timedOut = cond_.timedWait(lock, &deadline) == ETIMEDOUT;
  }
  posted_ = false;
  if (scheduled_ > 0) --scheduled_;
  return timedOut;
}

void UpdObj::wake() {
  posted_ = true;
  cond_.signal();
}

void UpdObj::setTarnParms(int changeKind, void* resource, void* changedObject, void* rcp) {
  hasParms_ = true;
  parms_ = TarnParms{changeKind, resource, changedObject, rcp};
}

void UpdObj::descheduled() {
  if (ctl_ != nullptr) ctl_->releaseBound(this);
}

void UpdObj::doUpd(int reason) {
  if (hasParms_) {
    doUpdTarn(reason);
  } else if (reason == BGN_DONE && ctl_ != nullptr) {
    ctl_->endUpdate(this);
  }
  descheduled();
}

void UpdObj::doUpdTarn(int reason) {
  const int kind = parms_.changeKind;
  const bool known = kind >= 0 && kind < kMaxChangeKind;
  TarnStep step = known ? gSteps[static_cast<std::size_t>(kind)].load() : nullptr;
  if (step != nullptr) {
    step(this, reason);
  } else if (reason == BGN_DONE && rc_.load() == UPD_OWNED_RC && ctl_ != nullptr) {
    // Nothing staged for an unknown change kind: end the update so the
    // slot goes on.
    ctl_->endUpdate(this);
  }
  TarnTrees trees = known ? gTrees[static_cast<std::size_t>(kind)].load() : nullptr;
  // Read after the step, so a final code the step has just stored hands the trees over in this
  // same call.
  const int rc = rc_.load();
  if (trees == nullptr || treesHanded_ || !(reason == END_DONE || finalCode(rc))) return;
  // Set before the trees are collected, so later reasons cannot hand them over again.
  treesHanded_ = true;
  TreeList changed;
  trees(this, changed);
  if (gpWEXAQ != nullptr) {
    informTrees(*gpWEXAQ, changed, rc == UPD_SUCCESSFUL_RC);
    return;
  }
  for (Root* root : changed) root->decRef(false);
}
