/*
 * Tracks whether a tree is defined to the engine, changed or locked, and turns that state into
 * define, change, delete and unlock requests. toReport picks the step from the flags and the
 * validity, and report carries it out, directly or through the work queue. its_Lock guards the
 * flags, itsRootLock the invalid and member counters, and treeLock the tree lists. A set
 * its_Locked goes with a reference on the root, so whoever clears it gives that reference back.
 */
#include "morvane/objects/Root.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/RG.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/objects/ObjectCore.h"
#include "qn/clock.h"

namespace {
bool queueEnabled() {
  ObjectCore* core = objectCore();
  return core != nullptr && core->engineEnabled();
}
// The engine's answer to a call; refused without a core.
int engineCall(const WexaCall& call) {
  ObjectCore* core = objectCore();
  return core != nullptr ? core->engineCall(call, 1) : 1;
}
}  // namespace

Root::Root(RG* base) : pBaseRG(base) {
  setKind(ROOT);
  // pBaseRG is kept even when upRef fails; its_HoldsBase records whether there is a reference to
  // release later.
  if (base != nullptr && base->upRef(false, false)) {
    its_Lock.lock();
    its_HoldsBase = true;
    its_Lock.unlock();
  }
}

Root::~Root() {
  its_Lock.lock();
  RG* base = its_HoldsBase ? pBaseRG : nullptr;
  its_HoldsBase = false;
  pBaseRG = nullptr;
  its_Lock.unlock();
  if (base != nullptr) base->decRef(false);
}

RG* Root::getBaseRG(bool locked) {
  ObjLockUnlessHeld g(its_Lock, locked);
  return pBaseRG;
}

bool Root::isDefined() {
  its_Lock.lock();
  bool v = its_DefinedtoWEXA;
  its_Lock.unlock();
  return v;
}

void Root::setDefined(bool v) {
  its_Lock.lock();
  its_DefinedtoWEXA = v;
  its_Lock.unlock();
}

bool Root::isChanged() {
  its_Lock.lock();
  bool v = its_Changed;
  its_Lock.unlock();
  return v;
}

bool Root::isDisabled() {
  its_Lock.lock();
  bool v = its_Disabled;
  its_Lock.unlock();
  return v;
}

void Root::mustLock(bool* newlyLocked) {
  its_Lock.lock();
  bool was = its_Locked;
  its_Locked = true;
  its_Lock.unlock();
  if (newlyLocked != nullptr) *newlyLocked = !was;
}

// True means the tree was locked, and the caller then owes the decRef for the lock's reference.
bool Root::unLock() {
  its_Lock.lock();
  bool was = its_Locked;
  its_Locked = false;
  its_Disabled = false;
  its_Lock.unlock();
  return was;
}

bool Root::isLock() {
  its_Lock.lock();
  bool v = its_Locked;
  its_Lock.unlock();
  return v;
}

// With the queue off even an undefined tree is locked, and its_Disabled remembers this until
// unLock or toReport clears it. With the queue on, an undefined tree without that flag needs no
// lock and gives false.
bool Root::shouldLock(bool* newlyLocked) {
  bool enabled = queueEnabled();
  its_Lock.lock();
  if (!enabled) its_Disabled = true;
  if (!its_DefinedtoWEXA && !its_Disabled) {
    its_Lock.unlock();
    if (newlyLocked != nullptr) *newlyLocked = false;
    return false;
  }
  bool was = its_Locked;
  its_Locked = true;
  its_Lock.unlock();
  if (newlyLocked != nullptr) *newlyLocked = !was;
  return true;
}

// Not a pure query: a lock taken while the queue was off ends here, together with its reference. A
// defined tree that is both invalid and changed gives REPORT_DELETE_TREE, since validity is tested
// first.
TreeReport Root::toReport() {
  bool valid = isValid();
  bool marked = isDeleted();
  its_Lock.lock();
  TreeReport r;
  if (its_DefinedtoWEXA)
    r = !valid ? REPORT_DELETE_TREE : (its_Changed ? REPORT_CHANGED_TREE : NO_REPORT);
  else
    r = valid && !marked ? REPORT_DEFINE_TREE : NO_REPORT;
  bool drop = false;
  if (its_Disabled) {
    its_Disabled = false;
    drop = its_Locked;
    its_Locked = false;
  }
  its_Lock.unlock();
  if (drop) dropLockRef();
  return r;
}

void Root::setChanged() {
  its_Lock.lock();
  its_Changed = true;
  its_Lock.unlock();
}

void Root::queueWork(int selector) {
  if (ObjectCore* core = objectCore()) core->queueWork(this, selector, false, {});
}

bool Root::report(bool noEngineThread, bool waitForDeck) {
  if (!queueEnabled()) return false;
  TreeReport r = toReport();
  // Asks the engine to unlock a defined, locked tree; true when it did.
  auto engineUnlock = [&]() -> bool {
    its_Lock.lock();
    bool ask = its_DefinedtoWEXA && its_Locked && !noEngineThread;
    its_Lock.unlock();
    if (!ask || engineCall(WexaArgs<UNLOCK_TREE>{this}) != 0) return false;
    // its_Lock was free during the engine call, so its_Locked is read again; if another thread
    // cleared it meanwhile, the reference must not be dropped twice.
    its_Lock.lock();
    bool was = its_Locked;
    its_Locked = false;
    its_Lock.unlock();
    if (was) dropLockRef();
    return true;
  };
  switch (r) {
    case REPORT_CHANGED_TREE:
      engineUnlock();
      if (!isMarkedForDeletion()) queueWork(CHANGE_TREE);
      return false;
    case REPORT_DEFINE_TREE: {
      its_Lock.lock();
      // toReport has released its_Lock since it decided, so another thread may have defined the
      // tree already; this check keeps it from being defined twice.
      if (its_DefinedtoWEXA) {
        its_Lock.unlock();
        return false;
      }
      if (!noEngineThread) its_DefinedtoWEXA = true;
      its_Changed = false;
      bool wasLocked = its_Locked;
      its_Locked = false;
      its_DeactivatePending = false;
      its_Lock.unlock();
      if (wasLocked) dropLockRef();
      if (noEngineThread) {
        queueWork(DEFINE_TREE);
      } else {
        if (waitForDeck) waitForLogicDeck();
        engineCall(WexaArgs<DEFINE_TREE>{this});
      }
      return false;
    }
    case REPORT_DELETE_TREE: {
      // The order matters: mayBeDeleted is asked only once the engine has released the lock.
      // DELETE_TREE is queued whatever the answer.
      bool deletable = engineUnlock() && mayBeDeleted();
      queueWork(DELETE_TREE);
      return deletable;
    }
    case NO_REPORT:
      engineUnlock();
      return false;
  }
  return false;
}

bool Root::deleteMe(bool onWEXAQ) {
  if (!isDeleted()) return false;
  its_Lock.lock();
  if (its_DefinedtoWEXA) {
    its_Lock.unlock();
    return false;
  }
  RG* base = pBaseRG;
  its_Lock.unlock();
  // When the base has another root, its reference is released now. Clearing its_HoldsBase under
  // the lock keeps the destructor from releasing it again.
  if (base != nullptr && base->getRoot() != this) {
    its_Lock.lock();
    bool holds = its_HoldsBase;
    its_HoldsBase = false;
    pConfigSource = base;
    pBaseRG = nullptr;
    its_Lock.unlock();
    if (holds) base->decRef(false);
  }
  return ResBase::deleteMe(onWEXAQ);
}

bool Root::deleteSelf() {
  lock();
  markDeleted();
  unlock();
  return deleteMe(false);
}

void Root::getTrees(TreeList& trees, ResBase* pRes) {
  if (pRes != this) addTree(trees, this);
}

void Root::addTree(TreeList& trees, Root* root) {
  if (root == nullptr) return;
  treeLock->lock();
  // Each entry owns one reference; a root whose upRef fails stays out of the list.
  if (std::find(trees.begin(), trees.end(), root) == trees.end() && root->upRef(false, false))
    trees.push_back(root);
  treeLock->unlock();
}

void Root::removeDuplicates(TreeList& trees) {
  std::vector<Root*> dropped;
  treeLock->lock();
  for (auto it = trees.begin(); it != trees.end();) {
    auto next = std::next(it);
    // Only neighbouring equal entries collapse: A, A, B, A becomes A, B, A. The iterator stays put
    // after an erase, so longer runs shrink to one.
    if (next != trees.end() && *next == *it) {
      dropped.push_back(*next);
      trees.erase(next);
    } else {
      it = next;
    }
  }
  treeLock->unlock();
  for (Root* r : dropped) r->decRef(false);
}

namespace {
std::atomic<LogicDeckCheck> gDeckCheck{nullptr};
}  // namespace

void setLogicDeckCheck(LogicDeckCheck check) { gDeckCheck.store(check); }

// Returns after at most kDeckChecks rounds even if the deck is still not loaded. An installed
// check takes precedence over the core's own flag.
void waitForLogicDeck() {
  for (int i = 0; i < Root::kDeckChecks; ++i) {
    if (LogicDeckCheck check = gDeckCheck.load()) {
      if (check()) return;
    } else {
      ObjectCore* core = objectCore();
      if (core == nullptr || core->getLogicDeckLoaded()) return;
    }
    qn::clock().sleepFor(std::chrono::seconds(Root::kDeckWaitSeconds));
  }
}

void Root::incInvalidCnt(int n, bool locked) {
  ObjLockUnlessHeld g(itsRootLock, locked);
  // fetch_add returns the old count, so n is added again to get the new one; the tree is valid at
  // zero or below.
  int now = its_InvalidCt.fetch_add(n) + n;
  its_Valid.store(now < 1);
}

void Root::decInvalidCnt(int n, bool locked) {
  ObjLockUnlessHeld g(itsRootLock, locked);
  int now = its_InvalidCt.fetch_sub(n) - n;
  its_Valid.store(now < 1);
}

void Root::incMembCnt(int n, bool locked) {
  bool first = false;
  {
    ObjLockUnlessHeld g(itsRootLock, locked);
    // The count goes from 0 to 1 whatever n is, and later calls leave it alone: 3 then 2 still
    // gives 1.
    if (its_MbrCnt.load() == 0 && n >= 1) {
      its_MbrCnt.store(1);
      first = true;
    }
  }
  if (first) decInvalidCnt(1, locked);
}

bool Root::decMembCnt(int n, bool locked) {
  bool last = false;
  {
    ObjLockUnlessHeld g(itsRootLock, locked);
    int before = static_cast<int>(its_MbrCnt.load());
    int now = std::max(0, before - n);
    its_MbrCnt.store(static_cast<unsigned>(now));
    // True only on the step down to zero, so a repeated call at zero adds no second invalid unit.
    last = before != 0 && now == 0;
  }
  if (last) incInvalidCnt(1, locked);
  return last;
}

void Root::setState(tarn_opstate_t state) {
  if (state != TARN_OPSTATE_OFFLINE) return;
  setDeactivatePending(false);
}

bool Root::isDeactivatePending() {
  its_Lock.lock();
  bool v = its_DeactivatePending;
  its_Lock.unlock();
  return v;
}

void Root::setDeactivatePending(bool v) {
  its_Lock.lock();
  its_DeactivatePending = v;
  its_Lock.unlock();
}
