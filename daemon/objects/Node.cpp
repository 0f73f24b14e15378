/*
 * Represents a cluster node from its first mention by number through joins, leaves and removal,
 * and keeps process-wide totals of counted nodes and providers. A pseudo node can stand in until
 * the full constructor replaces it and takes over its membership. nodeJoin and nodeLeave update
 * state and totals, tell the object core and, for a touched node, queue engine work; usability
 * changes are reported through the same work queue. Most state is guarded by its_Lock or atomic,
 * while the two exclusion flags have itsLock to themselves.
 */
#include "morvane/objects/Node.h"

#include <chrono>
#include <vector>

#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/Group.h"
#include "morvane/shell/ZENORMigration.h"
#include "qn/clock.h"

// Moves only together with a node's its_Counted flag, as sProviderCount does with its_Provider, so
// a repeated join or leave does not shift the totals.
std::atomic<int> Node::sNodeCount{0};
std::atomic<int> Node::sProviderCount{0};

namespace {
std::uint32_t installedVersion() {
  return gpZENORMigration != nullptr ? gpZENORMigration->getZENORInstallVersionNum() : 0;
}

// The peer group keeps node objects by node number (the provider's
// registrations, the node membership's records): a node that goes, or a
// pseudo node that is replaced, must leave them before it is released.
void forgetInPeerGroup(std::uint32_t nodeNum, const Node* node) {
  if (ZenorCoreView* view = gpZenorCore.load())
    if (Provider* p = view->getProvider()) p->forgetRegistration(nodeNum, node);
  if (Group* g = gpGroup) g->forgetNode(nodeNum, node);
}
}  // namespace

Node::Node(std::uint32_t nodeNum, std::uint64_t nodeId) : its_NodeNum(nodeNum), its_NodeID(nodeId) {
  setKind(NODE);
}

// The placeholder has node id 0 and becomes the core's self object if the number is this node's
// own. Without a core it is returned but is in no list.
Node* Node::makePseudoNode(std::uint32_t nodeNum) {
  auto* n = new Node(nodeNum, 0);
  n->setPseudoNode(true);
  // Taken before any other thread can find it in the list.
  n->upRef(false, false);
  ObjectCore* core = objectCore();
  if (core != nullptr) {
    if (nodeNum == core->getMyNodeNum()) {
      core->setSelf(n);
      n->its_IVN = installedVersion();
    }
    core->enqueue(LISTNODE, n);
  }
  return n;
}

Node::Node(const char* name, std::uint32_t nodeNum, std::uint64_t nodeId, const qn_resource_handle* handle,
           bool up, std::uint32_t usability)
    : its_NodeNum(nodeNum), its_NodeID(nodeId) {
  setKind(NODE);
  its_State.store(up ? NODE_UP : NODE_DOWN);
  its_Lock.lock();
  its_OpUsabilityState = usability;
  // Old and current value start equal, so there is no change to report yet.
  its_OldOpUsabilityState = usability;
  its_Lock.unlock();
  if (handle != nullptr) setRsrcHndl(handle);
  if (name != nullptr) setName(name);
  ObjectCore* core = objectCore();
  if (core == nullptr) return;
  if (nodeNum == core->getMyNodeNum()) {
    if (name != nullptr) core->setMyNodeName(name);
    core->setSelf(this);
    its_IVN = installedVersion();
  }
  // Pseudo nodes of this number leave the list and are released.
  std::vector<Node*> pseudo;
  // The matches are collected first and removed afterwards, so the list does not change while it
  // is being walked.
  for (ResBase* o = core->getFirst(LISTNODE, false); o != nullptr; o = core->getNext(LISTNODE, false)) {
    auto* n = static_cast<Node*>(o);
    if (n != this && n->getNodeNum() == nodeNum && n->getPseudoNode()) pseudo.push_back(n);
  }
  // The counts move before the pseudo node is released; its destructor then finds its flags
  // cleared and subtracts nothing from the totals.
  for (Node* n : pseudo) {
    // Its membership is this node's now.
    n->handOverCounts(this);
    forgetInPeerGroup(nodeNum, n);
    core->removeThis(LISTNODE, n);
    if (core->getSelf() == n) core->setSelf(nodeNum == core->getMyNodeNum() ? this : nullptr);
    n->deleteSelf();
  }
  if (!pseudo.empty() && nodeNum == core->getMasterNodeNum()) {
    // A pseudo node carries id 0, so when the one replaced was the master's, the core is given the
    // real id and, if known, the name.
    core->setMasterID(nodeId);
    if (name != nullptr) {
      core->setMasterName(name);
      core->statusChanged();
    }
  }
  core->enqueue(LISTNODE, this);
}

Node::~Node() {
  if (ResBasePtrList* rs = getPtr(RESOURCES, false, false)) {
    // Clears the back pointers of the resources, which would otherwise point at a freed node.
    for (ResBase* r : *rs)
      if (r->getKind(true) == RESOURCE) static_cast<Resource*>(r)->setNode(nullptr);
    delete rs;
  }
  setPtr(RESOURCES, nullptr, false, false);
  // With no node to take them, the units still held here come off the totals.
  handOverCounts(nullptr);
  forgetInPeerGroup(getNodeNum(), this);
  ObjectCore* core = objectCore();
  if (core != nullptr) {
    core->removeThis(LISTNODE, this);
    if (core->getSelf() == this) core->setSelf(nullptr);
  }
}

// Moves the membership to `into`, or drops it when that is null. If a counted node hands over to
// an uncounted one, a total of 5 stays 5; if both were counted, one unit is surplus and it becomes
// 4. The two locks are taken one after the other, never together, so no order between two nodes is
// needed.
void Node::handOverCounts(Node* into) {
  its_Lock.lock();
  bool counted = its_Counted;
  its_Counted = false;
  its_Lock.unlock();
  bool provider = its_Provider.exchange(false);
  const bool joined = its_Joined.exchange(false);
  if (into != nullptr) {
    into->its_Lock.lock();
    if (counted && !into->its_Counted) {
      into->its_Counted = true;
      into->its_State.store(NODE_UP);
      counted = false;
    }
    into->its_Lock.unlock();
    // The exchange returns the earlier value: false means that the unit has moved, true that
    // `into` had its own and this one is subtracted below.
    if (provider && !into->its_Provider.exchange(true)) provider = false;
    if (joined) into->its_Joined.store(true);
  }
  if (counted) sNodeCount.fetch_sub(1);
  if (provider) sProviderCount.fetch_sub(1);
}

void Node::queueEngine(int selector, bool parmTrue) {
  ObjectCore* core = objectCore();
  if (core == nullptr) return;
  workparm_t parm{};
  parm.b = parmTrue;
  core->queueWork(this, selector, false, parm);
}

void Node::nodeJoin() {
  bool counted = false;
  its_Lock.lock();
  // Clears the time of an earlier failure, so that the next nodeLeave does not pass on a stale
  // one.
  its_SeenDown = {0, 0};
  if (!its_Counted) {
    its_Counted = true;
    counted = true;
  }
  its_State.store(NODE_UP);
  its_Lock.unlock();
  if (counted) sNodeCount.fetch_add(1);
  if (its_Touched.load()) queueEngine(REPORT_STATE, false);
  if (ObjectCore* core = objectCore()) core->nodeJoin();
  its_Joined.store(true);
}

void Node::nodeLeave() {
  bool changed = false;
  bool uncount = false;
  its_Lock.lock();
  if (its_State.load() != NODE_DOWN) {
    its_State.store(NODE_DOWN);
    changed = true;
  }
  // Tested apart from the state, because a node constructed as up has NODE_UP without being
  // counted; its leave is announced but takes nothing off the total.
  if (its_Counted) {
    its_Counted = false;
    uncount = true;
  }
  its_Lock.unlock();
  if (uncount) sNodeCount.fetch_sub(1);
  if (changed) {
    struct timespec seen = getConfigRMHasSeenNodeDown();
    if (ObjectCore* core = objectCore()) core->nodeLeave(&seen);
  }
  if (its_Touched.load()) {
    its_Suspended.store(false);
    ObjectCore* core = objectCore();
    bool usability = core != nullptr && core->getHasOpUsabilityState();
    // The suspend is queued ahead of the state report, and only when the core has no operational
    // usability state.
    if (!usability) queueEngine(SUSPEND_NODE, true);
    queueEngine(REPORT_STATE, false);
  }
  its_Joined.store(false);
  // A deletion put off until the node left is done now. It stays last, so that nothing here uses
  // the node after it.
  if (its_DeleteMe.load()) deleteMe(false);
}

void Node::setJoining(bool v) {
  its_Lock.lock();
  its_JoinInProgress = v;
  its_Lock.unlock();
}

// True means that a join is in progress, and its_Lock is free again. False means that none is, and
// its_Lock stays held, so setJoining and nodeJoin wait until allowJoin releases it. Call allowJoin
// after false only.
bool Node::preventJoin() {
  its_Lock.lock();
  if (!its_JoinInProgress) return false;
  its_Lock.unlock();
  return true;
}

void Node::allowJoin() { its_Lock.unlock(); }

void Node::setProvider(bool v) {
  bool was = its_Provider.exchange(v);
  if (was != v) sProviderCount.fetch_add(v ? 1 : -1);
}

// The forced and the ordinary exclusion are kept apart, so lifting one leaves the other in force.
void Node::setExcluded(bool value, bool forced) {
  itsLock.lock();
  if (forced)
    its_ForcedExclude = value;
  else
    its_Excluded = value;
  itsLock.unlock();
}

bool Node::checkExcluded(bool forcedOnly) {
  itsLock.lock();
  // With only the ordinary flag set, this gives false for `forcedOnly` and true otherwise.
  bool r = forcedOnly ? its_ForcedExclude : (its_ForcedExclude || its_Excluded);
  itsLock.unlock();
  return r;
}

bool Node::getExcluded() {
  itsLock.lock();
  bool r = its_Excluded;
  itsLock.unlock();
  return r;
}

void Node::setLeaveCode(std::uint32_t leave, std::uint32_t reason) {
  its_Lock.lock();
  its_leave = leave;
  its_reason = reason;
  its_Lock.unlock();
}

// At most one report is outstanding for a touched node. If the state goes from 1 to 2, a report of
// 2 is queued; a 3 that arrives before usabilityReportDone is stored without queueing another. An
// untouched node just stores the value.
void Node::updateOpUsabilityState(std::uint32_t value) {
  bool queue = false;
  its_Lock.lock();
  its_OldOpUsabilityState = its_OpUsabilityState;
  if (its_Touched.load() && !its_UsabilityWork) {
    if (value != its_OpUsabilityState) {
      its_OpUsabilityState = value;
      its_UsabilityWork = true;
      queue = true;
    }
  } else {
    its_OpUsabilityState = value;
  }
  // Released before queueWork, so the core is not called with this node's lock held.
  its_Lock.unlock();
  ObjectCore* core = queue ? objectCore() : nullptr;
  if (core != nullptr) {
    workparm_t parm{};
    parm.ms = value;
    core->queueWork(this, REPORT_NODE_USABILITY_STATE, false, parm);
  }
}

void Node::usabilityReportDone(std::uint32_t reported) {
  ObjLockUnlessHeld g(its_Lock, false);
  its_UsabilityWork = false;
  // The old value becomes what was really reported, which can differ from the current one if that
  // changed in the meantime.
  its_OldOpUsabilityState = reported;
}

std::uint32_t Node::getOpUsabilityState() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_OpUsabilityState;
}

std::uint32_t Node::getOldOpUsabilityState() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_OldOpUsabilityState;
}

void Node::ConfigRMHasSeenNodeDown() {
  struct timespec now = qn::clock().wallTimespec();
  its_Lock.lock();
  its_SeenDown = now;
  its_Lock.unlock();
}

struct timespec Node::getConfigRMHasSeenNodeDown() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_SeenDown;
}

bool Node::keepsList(ObjChg_t type) const { return type == RESOURCES || ResBase::keepsList(type); }

bool Node::hasPtr(ObjChg_t type, bool locked) {
  if (type == RESOURCES) return ownListSize(RESOURCES, locked) != 0;
  if (type < 0 || type >= CHG_MAX) return false;
  if (!ResBase::keepsList(type)) return false;
  return getSize(type, locked) != 0;
}

void Node::getTrees(TreeList& trees, ResBase* /*pRes*/) {
  auto ask = [&](ObjChg_t kind, ResBase* onBehalf) {
    if (ResBasePtrList* l = getPtr(kind, false, false)) {
      for (ResBase* o : *l) o->getTrees(trees, onBehalf);
      delete l;
    }
  };
  ask(RG_ALLOWEDNODES, nullptr);
  ask(RESOURCES, nullptr);
  // Passing this node tells the equivalencies to leave duplicates in, since they are removed once
  // for all four lists below.
  ask(EQUIVS, this);
  ask(TGTS_OF, nullptr);
  Root::removeDuplicates(trees);
}
