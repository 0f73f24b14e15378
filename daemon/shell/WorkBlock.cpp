/*
 * Carries one unit of work to its owner. The init overload chosen sets a type tag, and that tag
 * alone tells doWork which class to cast pCallback back to. For RESWORK_TYPE, Worker::scheduleWork
 * takes an owner reference through upRef, and doWork gives it back after the call if the owner is
 * still live. doWork ends by handing the block to gpUpdCtl, so callers must not touch the block
 * afterwards.
 */
#include "morvane/shell/WorkBlock.h"

#include <atomic>

#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/DaemonTrace.h"
#include "ixo_time.h"
#include "moxa_base/CTraceManager.h"

namespace {
std::atomic<LiveOwnerCheck> gLiveCheck{nullptr};
constexpr std::uint32_t kTpWorkDestroyed = 1201;
}  // namespace

void setLiveOwnerCheck(LiveOwnerCheck check) { gLiveCheck.store(check); }
bool isLiveOwner(const WorkOwner* owner) {
  LiveOwnerCheck check = gLiveCheck.load();
  // With no check installed, every non-null owner counts as live.
  return owner != nullptr && (check == nullptr || check(owner));
}

WorkBlock::~WorkBlock() {
  if (_type == RESWORK_TYPE) {
    if (moxa_base::CTraceComponent* tr = pTrace)
      tr->recordValue(kCatInfo, 4, kTpWorkDestroyed, static_cast<std::uint32_t>(reason));
  }
}

void WorkBlock::init(WorkOwner* owner, int r) {
  pCallback = owner;
  reason = r;
  parm3.b = false;
  _type = RESWORK_TYPE;
}

void WorkBlock::init(UpdWorkOwner* owner, int r) {
  pCallback = owner;
  reason = r;
  _type = UPDWORK_TYPE;
}

void WorkBlock::setCurrentTime() { ixo_getCurrentTime(&time, 0, 0); }

void WorkBlock::upRef(bool locked) {
  if (WorkOwner* o = getResOwner()) o->upRef(locked, false);
}

void WorkBlock::decRef(bool locked) {
  if (WorkOwner* o = getResOwner()) o->decRef(locked);
}

void WorkBlock::doWork() {
  switch (_type) {
    case RESWORK_TYPE: {
      WorkOwner* owner = static_cast<WorkOwner*>(pCallback);
      if (isLiveOwner(owner)) {
        // A marked owner is not called, but its reference goes: otherwise
        // it could never reach the count at which it is destroyed.
        if (!owner->isMarkedForDeletion())
          owner->doWork(this);
        else
          owner->dropWork(this);
        // Balances the upRef made at queueing. It must follow the call above, since dropping the
        // last reference may destroy the owner.
        owner->decRef(false);
      }
      if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(this);
      break;
    }
    case UPDWORK_TYPE:
      static_cast<UpdWorkOwner*>(pCallback)->doUpd(reason);
      if (gpUpdCtl != nullptr) gpUpdCtl->deleteUpdWork(this);
      break;
    case UNKNOWN_TYPE:
      break;
  }
}

bool WorkBlock::doWEXAWork() {
  WorkOwner* owner = getResOwner();
  if (owner == nullptr) return false;
  if (!owner->isMarkedForDeletion()) return owner->doWEXAWork(this, false);
  // Once the owner is marked, just these two delete reasons still go through.
  if ((reason == kWexaDeleteNode || reason == kWexaDeleteTree) && isLiveOwner(owner))
    return owner->doWEXAWork(this, false);
  return false;
}
