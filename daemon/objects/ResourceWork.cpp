// The work items a managed resource runs on the worker threads, and the
// registry updates of its monitoring attributes that it queues for itself.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/Resource.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/shell/WorkBlock.h"

namespace {

std::atomic<ResourceUpdater*> gUpdater{nullptr};

const char* nameOf(Resource* r) {
  const char* n = r->getNameConst();
  return n != nullptr ? n : "(no name)";
}

// Releases what an item of reasons 4 to 6 holds.
void releaseParm(WorkBlock* work) {
  switch (work->getReason()) {
    case RSRC_WORK_TARN_EQUIVALENCY:
    case RSRC_WORK_TARN_RESOURCE:
      if (auto* o = static_cast<ResBase*>(work->parm2.vp)) o->decRef(false);
      break;
    case RSRC_WORK_TARN_TEXT:
      std::free(work->parm2.vp);
      break;
    default:
      break;
  }
  work->parm2.vp = nullptr;
}

}  // namespace

void setResourceUpdater(ResourceUpdater* updater) { gUpdater.store(updater); }
ResourceUpdater* resourceUpdater() { return gUpdater.load(); }

void Resource::doWork(WorkBlock* work) {
  if (work == nullptr) return;
  switch (work->getReason()) {
    case RSRC_WORK_REGISTER_CONSTITUENTS: {
      const qn_resource_handle* h = getRsrcHndl();
      char selection[sizeof(kConstituentSelection) + 64];
      std::snprintf(selection, sizeof selection, kConstituentSelection,
                    static_cast<unsigned long>(h->header & 0xFFFFu),
                    static_cast<unsigned long>(h->header >> 16), static_cast<unsigned long>(h->id1),
                    static_cast<unsigned long>(h->id2), static_cast<unsigned long>(h->id3),
                    static_cast<unsigned long>(h->id4));
      ClassInfo* cls = getClassInfo();
      bool ok = false;
      try {
        ok = regConstituents(selection, cls != nullptr ? cls->getClsName() : nullptr);
      } catch (const std::exception& e) {
        tarnTrace(1, "constituents of %s: %s", nameOf(this), e.what());
      }
      // A later registration or type change tries again. The unit that
      // waits for the first constituent stays as member counting left it:
      // a constituent that came while the registration ran took it
      // already, and one that comes later still takes it.
      if (!ok) its_HasConstInfo.store(false);
      endConstituentRegistration();
      break;
    }
    case RSRC_WORK_REPORTED_STATE:
      setReportedState(work->parm.s, work->parm2.ms, TARN_OPSTATE_UNKNOWN);
      break;
    case RSRC_WORK_TARN_EQUIVALENCY:
      TarnUpd(static_cast<chgd_t>(work->parm.i), static_cast<Equivalency*>(work->parm2.vp));
      releaseParm(work);
      break;
    case RSRC_WORK_TARN_RESOURCE:
      TarnUpd(static_cast<chgd_t>(work->parm.i), static_cast<Resource*>(work->parm2.vp));
      releaseParm(work);
      break;
    case RSRC_WORK_TARN_TEXT:
      TarnUpd(static_cast<chgd_t>(work->parm.i), static_cast<const char*>(work->parm2.vp));
      releaseParm(work);
      break;
    case RSRC_WORK_CANCEL_TIMEOUTS:
      // In the order given: the kinds name the time-outs that a state just
      // reached ends.
      cancelTimeOut(static_cast<RESOURCE_TO>(work->parm.i));
      cancelTimeOut(static_cast<RESOURCE_TO>(work->parm2.i));
      cancelTimeOut(static_cast<RESOURCE_TO>(work->parm3.i));
      break;
    default:
      runSelectionWork(work);
      break;
  }
}

void Resource::dropWork(WorkBlock* work) {
  if (work == nullptr) return;
  if (work->getReason() == RSRC_WORK_REGISTER_CONSTITUENTS) endConstituentRegistration();
  releaseParm(work);
  dropSelectionWork(work);
}

namespace {

// Queues reason `reason` for `r` on the timer worker with the verb and the
// parameter; false (nothing queued) without a worker or an item.
bool queueTarnUpd(Resource* r, int reason, chgd_t verb, void* parm) {
  ObjectCore* core = objectCore();
  workparm_t p{};
  p.i = verb;
  workparm_t p2{};
  p2.vp = parm;
  if (core == nullptr || !core->scheduleWork(ObjectCore::WorkerThread::kTimer, r, reason, false, p, p2)) {
    tarnTrace(1, "registry update %d of %s dropped: no timer worker", reason, nameOf(r));
    return false;
  }
  return true;
}

}  // namespace

void Resource::scheduleTarnUpd(chgd_t verb, Equivalency* equivalency) {
  if (equivalency != nullptr) equivalency->upRef(false, false);
  if (!queueTarnUpd(this, RSRC_WORK_TARN_EQUIVALENCY, verb, equivalency) && equivalency != nullptr)
    equivalency->decRef(false);
}

void Resource::scheduleTarnUpd(chgd_t verb, Resource* other) {
  if (mayBeDeleted()) {
    tarnTrace(2, "registry update of %s skipped: it is being deleted", nameOf(this));
    return;
  }
  if (other != nullptr) other->upRef(false, false);
  if (!queueTarnUpd(this, RSRC_WORK_TARN_RESOURCE, verb, other) && other != nullptr) other->decRef(false);
}

void Resource::scheduleTarnUpd(chgd_t verb, const char* text) {
  // The text is usually part of an event record that is gone by the time
  // the item runs: the item carries its own copy.
  char* copy = text != nullptr ? strdup(text) : nullptr;
  if (text != nullptr && copy == nullptr) {
    tarnTrace(1, "registry update of %s dropped: no memory", nameOf(this));
    return;
  }
  if (!queueTarnUpd(this, RSRC_WORK_TARN_TEXT, verb, copy)) std::free(copy);
}

void Resource::setType(std::uint32_t type) {
  {
    ObjLockUnlessHeld g(its_Lock, false);
    its_ResType.store(type);
    if (type != RSRC_FLOATING && type != RSRC_CONCURRENT) return;
    if ((getRsrcPolicy() & SELPOL_TRUE_AGGREGATE) != 0 || !its_Registered.load()) return;
    its_Report = false;
    ClassInfo* cls = its_pClass.load();
    if (its_HasConstInfo.load() || cls == nullptr || !cls->hasAggregate()) return;
    ObjectCore* core = objectCore();
    if (core == nullptr || !core->hasWorker(ObjectCore::WorkerThread::kTimer)) {
      tarnTrace(1, "constituents of %s not registered: no timer worker", nameOf(this));
      return;
    }
    its_HasConstInfo.store(true);
  }
  // Invalid first, so that a constituent that comes at once finds the unit;
  // a retry finds it taken already.
  if (!its_ConstUnitTaken.exchange(true)) incInvalidCnt(false, false);
  // Pending before the item is queued: the worker may run it at once.
  {
    std::lock_guard<std::mutex> lk(its_ConstLock);
    its_ConstPending = true;
  }
  ObjectCore* core = objectCore();
  if (core == nullptr || !core->scheduleWork(ObjectCore::WorkerThread::kTimer, this,
                                             RSRC_WORK_REGISTER_CONSTITUENTS, false, {}, {})) {
    its_HasConstInfo.store(false);
    endConstituentRegistration();
  }
}

void Resource::endConstituentRegistration() {
  {
    std::lock_guard<std::mutex> lk(its_ConstLock);
    its_ConstPending = false;
  }
  its_ConstCV.notify_all();
}

bool Resource::awaitConstituents(qn::Duration bound) {
  std::unique_lock<std::mutex> lk(its_ConstLock);
  const qn::MonoTime deadline = qn::clock().now() + bound;
  while (its_ConstPending) {
    if (qn::clock().waitUntil(its_ConstCV, lk, deadline) == std::cv_status::timeout) break;
  }
  return !its_ConstPending;
}

void Resource::setRegistered(bool v) {
  bool now = false;
  std::uint32_t type = 0;
  {
    ObjLockUnlessHeld g(its_Lock, false);
    type = its_ResType.load();
    now = type != RSRC_FIXED && !its_Registered.load() && v;
    its_Registered.store(v);
  }
  if (now) setType(type);
}

bool Resource::getReport() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_Report;
}
