// The requests stored on an automation object and the wait of a sender of
// request messages.
#include <cstdint>

#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/ObjectCore.h"

RequestList ResBase::copyRequests() {
  ObjLockUnlessHeld g(its_Lock, false);
  return itsRequests;
}

RequestList ResBase::getRequestsAndClear() {
  ObjLockUnlessHeld g(its_Lock, false);
  RequestList out;
  out.swap(itsRequests);
  return out;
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
    bool sent = send != nullptr && send(msg, ctx);
    if (sent) {
      qn::MonoTime deadline = qn::clock().now() + bound;
      while (!its_ReqFlag) {
        if (qn::clock().waitUntil(its_ReqCV, lk, deadline) == std::cv_status::timeout && !its_ReqFlag) break;
      }
      applied = its_ReqFlag;
    }
    its_ReqFlag = false;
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
