// The root of one resource tree (one per top-level resource group), with the
// tree's lock and report state towards the rules engine.
//
// A locked tree holds one reference on its root for the lock; every place
// that takes the tree from locked to unlocked drops it. The flags are
// guarded by the root's its_Lock. Order: treeLock, then the engine lock,
// then a root's its_Lock.
#pragma once

#include "morvane/objects/ResBase.h"
#include "moxa_rmf/rm_constants.h"

class Root : public ResBase {
 public:
  // Takes a reference on `base` (dropped when the root is deleted).
  explicit Root(RG* base);
  ~Root() override;

  RG* getBaseRG(bool locked);
  bool isDefined();
  void setDefined(bool v);
  bool isChanged();
  bool isDisabled();

  // Tree locks. A tree holds one reference for its lock exactly while it is
  // locked: mustLock and shouldLock tell through `newlyLocked` whether the
  // tree went from unlocked to locked (the caller then takes the reference),
  // unLock whether it went from locked to unlocked (the caller then drops it).
  void mustLock(bool* newlyLocked = nullptr);
  bool unLock();
  bool isLock();
  // Locks the tree when it is defined to the engine or the engine queue is
  // not enabled (then also marks it disabled); false otherwise.
  bool shouldLock(bool* newlyLocked = nullptr);
  // A disabled tree is unlocked on the way (and its lock reference dropped).
  TreeReport toReport();
  bool informWEXAIsInline() { return toReport() == REPORT_DEFINE_TREE; }
  void setChanged();
  // Reports this tree. `noEngineThread` true only queues engine work; false
  // calls the engine from this thread, after waiting for the logic deck when
  // the tree is new. True only when the tree was deleted in the engine and
  // the root is now deletable.
  bool informWEXA(bool noEngineThread) { return report(noEngineThread, true); }
  // As informWEXA, without the wait for the logic deck (the caller has
  // waited already, outside treeLock).
  bool report(bool noEngineThread, bool waitForDeck);

  bool deleteMe(bool onWEXAQ) override;
  bool deleteSelf() override;
  // A tree never defined to the engine goes: it forgets its base group,
  // becomes invalid, leaves the root list and is deleted. A defined one
  // stays (the engine deletes it first).
  void testForDeletion();
  // The base group (on a tree that moves to another base).
  void setBase(RG* base);
  void getTrees(TreeList& trees, ResBase* pRes) override;

  // The root sums the invalid units of its whole tree: above 0 the tree is
  // invalid. Its member count is 0 or 1 (whether the base group has
  // members); the first member takes one invalid unit away, the last puts
  // it back. Under itsRootLock, which is taken last (after any object lock
  // of the tree); `locked` means the caller holds itsRootLock.
  void incInvalidCnt(int n, bool locked) override;
  void decInvalidCnt(int n, bool locked) override;
  void incMembCnt(int n, bool locked) override;
  bool decMembCnt(int n, bool locked) override;
  // OFFLINE ends a deactivation of the tree; other states do nothing.
  void setState(tarn_opstate_t state);
  bool isDeactivatePending();
  void setDeactivatePending(bool v);

  // The engine work's steps on the tree's flags, each one step under the
  // root's lock. markDefinedToEngine: defined, with nothing changed, locked
  // or pending; answers whether it was locked (the caller then drops the
  // lock's reference). markUndefinedToEngine: no longer in the engine,
  // nothing changed. takeChanged: clears the change mark, answers whether
  // it was set.
  bool markDefinedToEngine() {
    its_Lock.lock();
    const bool wasLocked = its_Locked;
    its_DefinedtoWEXA = true;
    its_Changed = false;
    its_Locked = false;
    its_DeactivatePending = false;
    its_Lock.unlock();
    return wasLocked;
  }
  void markUndefinedToEngine() {
    its_Lock.lock();
    its_DefinedtoWEXA = false;
    its_Changed = false;
    its_Lock.unlock();
  }
  bool takeChanged() {
    its_Lock.lock();
    const bool was = its_Changed;
    its_Changed = false;
    its_Lock.unlock();
    return was;
  }

  // Adds `root` to `trees` once, with a reference for the list (under
  // treeLock). Null is ignored.
  static void addTree(TreeList& trees, Root* root);
  // Removes adjacent duplicates (dropping their references), under treeLock.
  static void removeDuplicates(TreeList& trees);

  // Seconds between the checks for the logic deck, and their number.
  static constexpr int kDeckWaitSeconds = 2;
  static constexpr int kDeckChecks = 11;

 private:
  // Drops the lock's reference after the tree went from locked to
  // unlocked; the caller holds no lock of this root.
  bool dropLockRef() { return decRef(false); }
  void queueWork(int selector);

  RG* pBaseRG QN_GUARDED_BY(its_Lock);
  ResBase* pConfigSource QN_GUARDED_BY(its_Lock) = nullptr;
  bool its_DefinedtoWEXA QN_GUARDED_BY(its_Lock) = false;
  bool its_Locked QN_GUARDED_BY(its_Lock) = false;
  bool its_DeactivatePending QN_GUARDED_BY(its_Lock) = false;
  bool its_Changed QN_GUARDED_BY(its_Lock) = false;
  bool its_Disabled QN_GUARDED_BY(its_Lock) = false;
  bool its_HoldsBase QN_GUARDED_BY(its_Lock) = false;
  Ixo_Mutex itsRootLock;
};

// Waits (through qn::clock()) until the logic deck is loaded, at most
// Root::kDeckChecks checks kDeckWaitSeconds apart. Without a core object
// there is no deck to wait for.
void waitForLogicDeck();
// Where the wait reads whether the deck is loaded; null: the core object
// (the default).
using LogicDeckCheck = bool (*)();
void setLogicDeckCheck(LogicDeckCheck check);
