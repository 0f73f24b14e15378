// The requests stored on an automation object and the wait of a sender of
// request messages.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"

RequestList ResBase::copyRequests() {
  ObjLockUnlessHeld g(its_Lock, false);
  return itsRequests;
}

namespace {
RequestList takeAll(RequestList& list) {
  RequestList out;
  out.swap(list);
  return out;
}
}  // namespace

RequestList ResBase::getRequestsAndClear() {
  ObjLockUnlessHeld g(its_Lock, false);
  return takeAll(itsRequests);
}

void ResBase::setRequestList(RequestList list) {
  ObjLockUnlessHeld g(its_Lock, false);
  itsRequests.swap(list);
}

bool ResBase::takeOverTemporary() {
  ObjectCore* core = objectCore();
  if (core == nullptr) return false;
  // With a reference: the placeholder cannot go while it is emptied.
  ResBase* temp = core->findRsrcByRH(LISTTEMPRSRC, &rsrcHndl, true);
  if (temp == nullptr) return false;
  if (temp == this) {
    decRef(false);
    return false;
  }
  setRequestList(temp->getRequestsAndClear());
  core->removeThis(LISTTEMPRSRC, temp);
  temp->markDeleted();
  temp->decRef(false);
  return true;
}

namespace {
Node* findNodeOfCore(std::uint64_t id) {
  ObjectCore* core = objectCore();
  return core != nullptr ? core->findNodeByID(&id) : nullptr;
}
}  // namespace

AppliedRequest ResBase::modifyRequest(const RequestPayload& p, bool isMaster, bool isGroup) {
  AppliedRequest res;
  {
    ObjLockUnlessHeld g(its_Lock, false);
    res = applyRequestMessage(itsRequests, p, isMaster, isGroup, &findNodeOfCore);
  }
  if (isMaster) {
    std::lock_guard<std::mutex> lk(its_ReqLock);
    its_ReqFlag = true;
    its_ReqRejected = p.rejected;
    its_ReqCV.notify_all();
  }
  return res;
}

std::string ResBase::listRequest(bool withNodes) {
  ObjLockUnlessHeld g(its_Lock, false);
  return listRequestText(itsRequests, withNodes);
}

// The sending-requests lock is taken only when there is a core object, on
// the same condition on both sides.
bool ResBase::sendRequestAndWait(const std::vector<unsigned char>& msg, RequestSend send, void* ctx,
                                 qn::Duration bound) {
  ObjectCore* core = objectCore();
  if (core != nullptr) core->sendingRequestLock();
  bool applied = false;
  {
    std::unique_lock<std::mutex> lk(its_ReqLock);
    its_ReqFlag = false;
    its_ReqRejected = false;
    bool sent = send != nullptr && send(msg, ctx);
    if (sent) {
      qn::MonoTime deadline = qn::clock().now() + bound;
      while (!its_ReqFlag) {
        if (qn::clock().waitUntil(its_ReqCV, lk, deadline) == std::cv_status::timeout && !its_ReqFlag) break;
      }
      // A rejection wakes the sender too: it is no application.
      applied = its_ReqFlag && !its_ReqRejected;
    }
    its_ReqFlag = false;
    its_ReqRejected = false;
  }
  if (core != nullptr) core->sendingRequestUnlock();
  return applied;
}

std::uint64_t ResBase::tokenIdentity() const {
  // The address widened with sign extension, as peers of every width do.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this)));
}

ResBase* ResBase::liveTokenObject(const request_token& token) {
  gpGlobalTable.lock();
  ResBase* found = nullptr;
  for (ResBase* o : gpGlobalTable.entries()) {
    if (o->tokenIdentity() == token.nodeID) {
      found = o;
      break;
    }
  }
  gpGlobalTable.unlock();
  return found;
}

// ---- committed Requests values and the engine's notes ----

bool ResBase::setRequests(const qn_array_t* value) {
  ObjectCore* core = objectCore();
  const bool enabled = core != nullptr && core->engineEnabled();
  {
    ObjLockUnlessHeld g(its_Lock, false);
    if ((value == nullptr || value->element_count == 0) && itsRequests.empty()) return false;
    RequestList changes = diffRequests(itsRequests, value);
    if (enabled) {
      itsEngineChanges.splice(itsEngineChanges.end(), changes);
    } else {
      // Only the latest value's changes wait for the engine.
      itsNewRequests.swap(changes);
    }
  }
  if (enabled) core->queueWork(this, MODIFY_REQUEST, false, {});
  return true;
}

RequestList ResBase::takeEngineChanges() {
  ObjLockUnlessHeld g(its_Lock, false);
  return takeAll(itsEngineChanges);
}

RequestList ResBase::takeNewRequests() {
  ObjLockUnlessHeld g(its_Lock, false);
  return takeAll(itsNewRequests);
}

void ResBase::keepNewRequests(RequestList list) {
  ObjLockUnlessHeld g(its_Lock, false);
  itsNewRequests.splice(itsNewRequests.end(), list);
}

RequestList ResBase::requestsForNewEngine() {
  ObjLockUnlessHeld g(its_Lock, false);
  itsNewRequests.clear();
  itsEngineChanges.clear();
  RequestList out = itsRequests;
  for (request& r : out) {
    r.flag &= ~kReqFlagWithdrawn;
    r.Nodes.reset();
  }
  return out;
}

void ResBase::queueRequestChanges(RequestList changes) {
  if (changes.empty()) return;
  ObjectCore* core = objectCore();
  const bool enabled = core != nullptr && core->engineEnabled();
  {
    ObjLockUnlessHeld g(its_Lock, false);
    RequestList& into = enabled ? itsEngineChanges : itsNewRequests;
    into.splice(into.end(), changes);
  }
  if (enabled) core->queueWork(this, MODIFY_REQUEST, false, {});
}

namespace {
std::atomic<ResBase::RequestSelectionSink> sSelectionSink{nullptr};
std::atomic<ResBase::ActiveRequestSink> sActiveSink{nullptr};

bool inRequestLists(ResBase* obj) {
  ObjectCore* core = objectCore();
  if (core == nullptr) return false;
  const qn_resource_handle* h = obj->getRsrcHndl();
  return core->findRsrcByRH(LISTRG, h, false) == obj || core->findRsrcByRH(LISTMGDRSRC, h, false) == obj;
}
}  // namespace

void ResBase::setRequestSelectionSink(RequestSelectionSink sink) { sSelectionSink.store(sink); }
void ResBase::setActiveRequestSink(ActiveRequestSink sink) { sActiveSink.store(sink); }

std::string ResBase::activeRequestSource() {
  ObjLockUnlessHeld g(its_Lock, false);
  return itsActiveRequest;
}

namespace {
// A selection on its way to the engine timer worker (parm.vp of the item).
struct SelectionWork {
  request selection;
  std::uint32_t outAction;
};
}  // namespace

void ResBase::flagResourceRequest(RequestList notes) {
  if (!inRequestLists(this)) return;
  const RequestSelectionSink sink = sSelectionSink.load();
  std::optional<std::string> active;
  for (const request& note : notes) {
    FlaggedRequest f;
    {
      ObjLockUnlessHeld g(its_Lock, false);
      f = flagRequests(itsRequests, note);
      if (f.activeSource) active = f.activeSource;
      if (f.selection && note.flag == kReqFlagNew) {
        // A request the engine made itself is the object's active one. The
        // sink brings it back through the peers or the registry, and so
        // into every node's list; without one it is stored here only.
        if (sink == nullptr) itsRequests.push_back(*f.selection);
        active = f.selection->source.value_or("");
      }
      if (active) itsActiveRequest = *active;
    }
    // The engine is done with a move: no move is in progress any more.
    if (f.selection && f.outAction == kReqDropMove && f.selection->action == REQ_MOVE) {
      if (ObjectCore* core = objectCore()) core->clearMoveInProgress(this);
    }
    if (sink != nullptr && f.selection) queueSelection(sink, *f.selection, f.outAction);
  }
  // Published with no object lock held: the control point takes the
  // control points' table lock.
  if (active) {
    if (const ActiveRequestSink publish = sActiveSink.load()) publish(this, *active);
  }
}

void ResBase::queueSelection(RequestSelectionSink sink, const request& selection, std::uint32_t outAction) {
  ObjectCore* core = objectCore();
  if (core != nullptr) {
    workparm_t parm{};
    parm.vp = new SelectionWork{selection, outAction};
    if (core->scheduleWork(ObjectCore::WorkerThread::kEngineTimer, this, kWorkEngineSelection, false, parm,
                           {}))
      return;
    delete static_cast<SelectionWork*>(parm.vp);
  }
  // No workers yet (only in-process use): on this thread.
  sink(this, selection, outAction);
}

bool ResBase::runSelectionWork(WorkBlock* work) {
  if (work == nullptr || work->getReason() != kWorkEngineSelection) return false;
  std::unique_ptr<SelectionWork> w(static_cast<SelectionWork*>(work->parm.vp));
  work->parm.vp = nullptr;
  const RequestSelectionSink sink = sSelectionSink.load();
  if (w && sink != nullptr && !isDeleted()) sink(this, w->selection, w->outAction);
  return true;
}

void ResBase::dropSelectionWork(WorkBlock* work) {
  if (work == nullptr || work->getReason() != kWorkEngineSelection) return;
  delete static_cast<SelectionWork*>(work->parm.vp);
  work->parm.vp = nullptr;
}
