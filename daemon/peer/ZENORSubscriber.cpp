/*
 * Keeps one record per node number of the host membership group and tells node objects when their
 * node joins or leaves. Group services calls subscribeCb, which passes the member list to
 * updateNodeMbrs; that stores the new state in the record and calls the node object after
 * releasing nodeGrpMutex. Node objects may register before or after the first notification,
 * because the record keeps the last state for nodeRegister to return.
 */
#include "morvane/peer/ZENORSubscriber.h"

#include <algorithm>

#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/peer/GroupProvider.h"
#include "morvane/peer/PeerFatal.h"
#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/DaemonTrace.h"
#include "moxa_base/CTraceManager.h"

using namespace moxa_gscl_V1;

namespace {
constexpr std::uint32_t kTpSubscriber = 1725;

// The core object's node of that number, with a reference (null for none,
// or one that is going).
Node* knownNode(std::uint32_t num) {
  // A caller that gets a non-null node must end with decRef(false).
  ZENOR* core = gpZENOR.load();
  Node* n = core != nullptr ? core->nodeNum2nodeObj(num) : nullptr;
  return n != nullptr && n->upRef(false, true) ? n : nullptr;
}

GroupProvider* peerProvider() {
  ZenorCoreView* core = gpZenorCore.load();
  return core != nullptr ? dynamic_cast<GroupProvider*>(core->getProvider()) : nullptr;
}
}  // namespace

ZENORSubscriber::ZENORSubscriber(GSController* controller)
    : GSSubscriber(controller, kGSHostMembershipGroup) {}

// An existing record keeps its state and ignores `kind`; only its object is replaced. If node 7
// joined before its object existed, registering 7 returns JOIN_STATE.
int ZENORSubscriber::nodeRegister(Node* object, std::uint32_t nodeNum, int kind) {
  qn::MutexLock lk(nodeGrpMutex);
  for (CBNodeRegister& r : records_)
    if (r.nodeNum == nodeNum) {
      r.object = object;
      r.reported = 1;
      return r.state;
    }
  CBNodeRegister r;
  r.object = object;
  r.nodeNum = nodeNum;
  r.state = object != nullptr ? NO_STATE : kind;
  records_.push_back(r);
  return r.state;
}

void ZENORSubscriber::nodeUnRegister(std::uint32_t nodeNum) {
  qn::MutexLock lk(nodeGrpMutex);
  records_.erase(std::remove_if(records_.begin(), records_.end(),
                                [&](const CBNodeRegister& r) { return r.nodeNum == nodeNum; }),
                 records_.end());
}

// Keeps the record and its state. The pointer comparison stops a departing object from clearing
// its replacement; a null `object` clears whichever is there.
void ZENORSubscriber::forgetObject(std::uint32_t nodeNum, const void* object) {
  qn::MutexLock lk(nodeGrpMutex);
  for (CBNodeRegister& r : records_)
    if (r.nodeNum == nodeNum && (object == nullptr || r.object == object)) r.object = nullptr;
}

// A copy, so callers can walk it without the lock; its object pointers carry no reference.
std::vector<CBNodeRegister> ZENORSubscriber::records() {
  qn::MutexLock lk(nodeGrpMutex);
  return records_;
}

int ZENORSubscriber::getGroupCount() {
  qn::MutexLock lk(nodeGrpMutex);
  return groupCount_;
}

void ZENORSubscriber::delayedErrorCb(const GSNotification& n) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpSubscriber, "subscriber delayed error %d", n.errorCode);
}

void ZENORSubscriber::subscribeCb(std::uint32_t type, const std::vector<std::uint32_t>& members) {
  // The two terminal bits come first, so no membership change is handled once the group is lost.
  // The later bits are not exclusive.
  if (type & HA_GS_SUBSCRIPTION_GS_HAS_DIED) {
    peerExitToRejoin(__LINE__, __FILE__, "group services died");
    return;
  }
  if (type & HA_GS_SUBSCRIPTION_DISSOLVED) {
    peerExitNoRestart(__LINE__, __FILE__, "HostMembership dissolved");
    return;
  }
  if (type & HA_GS_SUBSCRIPTION_MEMBERSHIP) updateNodeMbrs(members, Change::Initial);
  if (type & HA_GS_SUBSCRIPTION_DELTA_JOIN) updateNodeMbrs(members, Change::Joining);
  if (type & HA_GS_SUBSCRIPTION_DELTA_LEAVE) updateNodeMbrs(members, Change::Leaving);
}

// Test and store share one lock, so of two callers only one fills an empty record.
bool ZENORSubscriber::recordTakes(std::uint32_t nodeNum, Node* object) {
  qn::MutexLock lk(nodeGrpMutex);
  for (CBNodeRegister& r : records_)
    if (r.nodeNum == nodeNum && r.object == nullptr) {
      r.object = object;
      return true;
    }
  return false;
}

void ZENORSubscriber::updateNodeMbrs(const std::vector<std::uint32_t>& members, Change change) {
  const bool joining = change != Change::Leaving;
  for (std::uint32_t num : members) {
    Node* object = nullptr;
    bool known = false;
    {
      qn::MutexLock lk(nodeGrpMutex);
      for (CBNodeRegister& r : records_)
        if (r.nodeNum == num) {
          known = true;
          r.state = joining ? JOIN_STATE : LEAVE_STATE;
          r.reported = 1;
          // The node object stays while its join or leave is told; a
          // marked one is going and is told nothing.
          if (r.object != nullptr && r.object->upRef(false, true)) object = r.object;
        }
      if (!known) {
        CBNodeRegister r;
        r.nodeNum = num;
        r.state = joining ? JOIN_STATE : LEAVE_STATE;
        records_.push_back(r);
        if (joining) ++groupCount_;
      }
    }
    // A number first seen here has no object to tell; its state waits in the new record.
    if (!known) continue;
    if (object != nullptr) {
      if (joining)
        object->nodeJoin();
      else
        object->nodeLeave();
      object->decRef(false);
      continue;
    }
    // A leave without an object is complete once recorded; only joins go on to find or make a
    // node.
    if (!joining || objectCore() == nullptr) continue;
    // A node object made without taking its record (before the group
    // existed) takes it now.
    if (Node* known = knownNode(num)) {
      if (recordTakes(num, known)) known->nodeJoin();
      known->decRef(false);
      continue;
    }
    // A node met before its node object: a pseudo node stands for it.
    Node* pseudo = Node::makePseudoNode(num);
    if (GroupProvider* p = peerProvider()) p->Register(pseudo, num);
    pseudo->setProvider(true);
    {
      qn::MutexLock lk(nodeGrpMutex);
      // The mutex was released meanwhile, so an object registered since then is kept.
      for (CBNodeRegister& r : records_)
        if (r.nodeNum == num && r.object == nullptr) r.object = pseudo;
    }
    pseudo->nodeJoin();
    pseudo->decRef(false);
  }
}
