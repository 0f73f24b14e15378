// Tree locks through engine "lock" requests, the selections that point the
// engine at trees, and the requests the engine makes itself.
#include "morvane/wexa/WexaLocks.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "IString.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Root.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaObserver.h"
#include "morvane/wexa/WexaSimulation.h"
#include "qn/thread_annotations.h"
#include "wexae_callbacks.h"

namespace lock_detail {

// Type and source together identify the daemon's own lock at the engine. lockTrees adds its
// request with kLockType and kZenorSource and unlockTrees removes it with the same pair, so a
// change here has to reach both sides. lockResource and unlockResource let a caller replace the
// source but not the type.
constexpr char kZenorSource[] = "zenor";
constexpr char kLockType[] = "lock";
constexpr char kLockComment[] = "Test and grant order lock";
constexpr Ixo_Int kWithoutTopBit = 0x7FFFFFFF;

// The cycle of lockTrees and unlockTrees passes; a pass holds the engine
// lock, so the passes themselves never overlap.
std::atomic<Ixo_Int> sLockCycle{0};

// The top bit of "lock/status" is masked off before the comparison: 0x80000001 and 1 both count as
// granted, while 0 and 0x80000002 do not.
bool granted(IxoResource* r) { return (IXOResourceGetVarInt(r, "lock/status") & kWithoutTopBit) == 1; }

// The engine lock for one operation: taken unless the caller holds it in
// its own sequence, released once on every path.
class EngineLockScope {
 public:
  // Construction touches no lock, so a scope may be built before the engine pointers are checked.
  // With take false, obtain and release both answer true and leave the lock to the caller's
  // sequence.
  EngineLockScope(WexaBridge& b, bool take) : b_(b), take_(take) {}
  // Held only on some paths, which the analysis cannot follow: the scope
  // pairs each obtain with its release itself.
  bool obtain(const char* logText, const char* place) QN_NO_THREAD_SAFETY_ANALYSIS {
    if (!take_) return true;
    if (IxoLockObtain(b_.engineLock(), 1) != 0) {
      b_.log(logText, static_cast<long>(b_.rc()));
      b_.setRc(RC_OH_NO, place);
      return false;
    }
    held_ = true;
    return true;
  }
  // False when the release failed (RC_OH_NO recorded).
  bool release(const char* logText, const char* place) QN_NO_THREAD_SAFETY_ANALYSIS {
    if (!held_) return true;
    // The flag drops before the release is tried, so a release that fails is reported once and the
    // destructor does not try a second time.
    held_ = false;
    if (IxoLockRelease(b_.engineLock()) != 0) {
      b_.log(logText, static_cast<long>(b_.rc()));
      b_.setRc(RC_OH_NO, place);
      return false;
    }
    return true;
  }
  // Early returns in the operations leave the release to this destructor. It records no failure,
  // so rc() keeps the reason the operation ended with. A path that has to report a failed release
  // calls release() itself.
  ~EngineLockScope() QN_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) IxoLockRelease(b_.engineLock());
  }

 private:
  WexaBridge& b_;
  bool take_;
  bool held_ = false;
};

// Runs before an obtain, because obtain passes the lock pointer straight to the engine. Engine and
// lock must both be set; either one missing ends the operation with RC_OH_NO.
bool bridgeReady(WexaBridge& b, const char* operation) {
  if (b.engine() != nullptr && b.engineLock() != nullptr) return true;
  b.log(operation, ": MY_WEXAE pointer not set");
  b.setRc(RC_OH_NO, "9011");
  return false;
}

ResBase* baseOf(Root* root) {
  return root != nullptr ? static_cast<ResBase*>(root->getBaseRG(false)) : nullptr;
}

// The lists are the caller's; their roots stay alive for the whole call.
void dropAll(TreeList& roots) { roots.clear(); }

bool addNames(WexaBridge& b, const std::vector<std::string>& names) {
  std::vector<const char*> list;
  list.reserve(names.size());
  // The array holds pointers into the caller's strings, so names must stay alive and unchanged
  // until the engine call returns. The names are added to the current selection; clearing it
  // beforehand is the caller's part.
  for (const std::string& n : names) list.push_back(n.c_str());
  Ixo_String_Array_Structure sel{static_cast<Ixo_Int>(list.size()), list.data()};
  return IXOinsAddByName(b.engine(), &sel) == 0;
}

// The texts and places of one operation's common start.
struct StartTexts {
  const char* obtainLog;
  const char* obtainPlace;
  const char* syncLog;
  const char* syncPlace;
  const char* processing;
  const char* releaseLog;
  const char* releasePlace;
};

// The engine lock (unless the caller holds it), the push and the object's
// engine resource; null when the operation ends here with b.rc() (an
// object the engine does not hold ends it with RC_OK, the lock released).
IxoResource* startOn(WexaBridge& b, EngineLockScope& scope, ResBase* obj, const std::string& name,
                     const StartTexts& t) {
  // After a successful obtain, a failed push returns null with the lock still held. The scope
  // belongs to the calling operation, whose return gives the lock back.
  if (!scope.obtain(t.obtainLog, t.obtainPlace)) return nullptr;
  b.Sync_Config();
  if (b.rc() != RC_OK) {
    b.log(t.syncLog, static_cast<long>(b.rc()));
    b.setRc(RC_OH_NO, t.syncPlace);
    return nullptr;
  }
  // The lookup follows the push, so an object that the push has just brought into the engine is
  // found here.
  IxoResource* r = IXOfindResource(b.engine(), name.c_str());
  if (r == nullptr) {
    b.log(t.processing, obj != nullptr ? obj->getNameConst() : "");
    b.log("Unable to find WEXA resource for ZENOR resource");
    // Released by hand instead of by the destructor: this path ends with RC_OK, and a failed
    // release has to turn that into RC_OH_NO.
    scope.release(t.releaseLog, t.releasePlace);
  }
  return r;
}

// The start of a lockTrees or unlockTrees pass: the engine lock, the push
// and a new lock cycle; false (the list emptied) when the pass ends here.
bool startPass(WexaBridge& b, EngineLockScope& scope, TreeList& roots, const std::string& op,
               const char* obtainPlace, const char* syncPlace) {
  b.resetRc();
  // The order of the chain matters: the pointers are tested before the lock is obtained through
  // them. Each link records its own return code when it fails.
  bool ok = bridgeReady(b, op.c_str()) &&
            scope.obtain((op + ": Unable to obtain WEXAE lock - rc").c_str(), obtainPlace);
  if (ok) {
    b.Sync_Config();
    if (b.rc() != RC_OK) {
      b.log((op + ": Bad RC from Sync_Config").c_str(), static_cast<long>(b.rc()));
      b.setRc(RC_OH_NO, syncPlace);
      ok = false;
    }
  }
  if (!ok) {
    dropAll(roots);
    return false;
  }
  // The cycle moves on once the lock is held and the push has succeeded. From here on, stamps left
  // by earlier passes no longer match, so their resources are handled again.
  nextLockCycle();
  return true;
}

}  // namespace lock_detail

using namespace lock_detail;

// This name is the key under which the operations here find and select a tree's engine resource.
// Lookup and selection must both use it, or a lock would be counted on one resource and requested
// for another.
std::string lockNameOf(ResBase* obj) {
  IString n;
  engineName(obj, n, nullptr, false, WexaSimulation::simulating(), false);
  return n.c_str();
}

// The count lives on the engine resource itself, not in the bridge. A result of 1 means the first
// lock, which has to place the request; a higher one means a request already stands. Reading and
// writing are two calls, so the engine lock must be held around them.
Ixo_Int incrementLock(IxoResource* r) {
  const Ixo_Int n = IXOResourceGetVarInt(r, "lock/count") + 1;
  IXOResourceSetVarInt(r, "lock/count", n);
  return n;
}

// The counterpart of incrementLock: a result of 0 tells the caller that the last lock is gone and
// the request may be withdrawn.
Ixo_Int decrementLock(IxoResource* r) {
  const Ixo_Int n = IXOResourceGetVarInt(r, "lock/count") - 1;
  IXOResourceSetVarInt(r, "lock/count", n);
  return n;
}

// fetch_add answers the value before the addition, hence the + 1: the first pass runs as cycle 1.
Ixo_Int nextLockCycle() { return sLockCycle.fetch_add(1) + 1; }

// Tests and stamps in one step: the first call in a cycle answers false and leaves the cycle
// number on the resource, a second call in the same cycle answers true. A tree listed twice in a
// pass is therefore counted once. Calling it just to look would make the pass skip the tree.
bool lockAlreadyChecked(WexaBridge& /*bridge*/, IxoResource* r) {
  const Ixo_Int cycle = sLockCycle.load();
  const Ixo_Int old = IXOResourceGetVarInt(r, "lock/check");
  IXOResourceSetVarInt(r, "lock/check", cycle);
  return old == cycle;
}

// Replaces the engine's selection with one or two names. The add and remove request calls name no
// resource, so they work on what is selected here; callers must check b.rc() before going on.
// Answers 0 and 4 from the clear both count as success.
void lockSelectResource(WexaBridge& b, const std::string& name, const std::string& second) {
  const int rc = IXOinsClearResourceSelection(b.engine());
  if (rc != 0 && rc != 4) {
    b.setRc(RC_OH_NO, "8528");
    b.log("SelectResource: Clear_Resource_Selection failed", static_cast<long>(rc));
    return;
  }
  std::vector<std::string> names{name};
  if (!second.empty()) names.push_back(second);
  if (addNames(b, names)) return;
  const std::string detail = name + second;
  b.setRc(RC_NOGO, "8548", "SelectResource: resource does not exist", detail.c_str());
  b.log("SelectResource, Processing", detail.c_str());
  b.log("Add_By_Name failed");
}

// Empties the list on every path, so a caller that needs the roots later must keep its own copy,
// as lockTrees does. The selection is cleared once at the start and then grows block by block. A
// failure part way leaves the blocks already added selected and is reported through b.rc().
void selectTrees(WexaBridge& b, TreeList& roots) {
  b.log("SelectTrees: Entering");
  const int rc = IXOinsClearResourceSelection(b.engine());
  if (rc != 0 && rc != 4) {
    b.setRc(RC_OH_NO, "8582");
    b.log("SelectTrees: Clear_Resource_Selection failed", static_cast<long>(rc));
    dropAll(roots);
    return;
  }
  std::vector<std::string> block;
  while (!roots.empty() && b.rc() == RC_OK) {
    Root* root = roots.front();
    roots.pop_front();
    ResBase* base = baseOf(root);
    // A root without a base is passed over and takes no place in the block.
    if (base != nullptr) {
      b.log("SelectTrees: Selecting resource", base->getNameConst());
      block.push_back(lockNameOf(base));
    }
    // A full block is handed over at once. With blocks of 10, 23 trees give two calls here with 10
    // names and one below with the remaining 3; with 20 trees the rest is empty and the last call
    // is left out.
    if (block.size() == static_cast<std::size_t>(kSelectBlock)) {
      b.log("SelectTrees: Selecting block of 10");
      if (!addNames(b, block)) {
        b.setRc(RC_OH_NO, "8627");
        b.log("SelectTrees: Add_By_Name failed");
        dropAll(roots);
        return;
      }
      block.clear();
    }
  }
  dropAll(roots);
  if (!block.empty()) {
    b.log("SelectTrees: Selecting odd group of", static_cast<long>(block.size()));
    if (!addNames(b, block)) {
      b.setRc(RC_OH_NO, "8645");
      b.log("SelectTrees: Add_By_Name failed");
      return;
    }
  }
  b.log("SelectTrees: Complete");
}

// With noGlobalLock the caller already holds the engine lock: the request is placed with the
// caller's variables, and neither the count nor the grant is looked at. Otherwise the daemon's
// count decides whether a request is needed, the engine evaluates it at once, and a lock that is
// not granted is taken back before RC_NOGO is returned.
WEXA_RC lockResource(WexaBridge& b, ResBase* obj, bool noGlobalLock, std::uint32_t priority,
                     const char* source, Ixo_Int count, const Ixo_Variable_Structure* variables) {
  b.resetRc();
  if (!bridgeReady(b, "LockResource")) return b.rc();
  const char* src = source != nullptr ? source : kZenorSource;
  EngineLockScope scope(b, !noGlobalLock);
  const std::string name = lockNameOf(obj);
  IxoResource* r = startOn(
      b, scope, obj, name,
      {"LockResource: Unable to obtain WEXAE lock - rc", "9040", "LockRequest: Bad RC from Sync_Config",
       "9050", "LockResource, Processing", "LockResource: Unable to release WEXAE lock - rc", "9187"});
  if (r == nullptr) return b.rc();
  if (!noGlobalLock && incrementLock(r) != 1) {
    // Locked by the daemon already: the one request stands for both.
    scope.release("LockResource: Unable to release WEXAE lock - rc", "9187");
    return b.rc();
  }
  lockSelectResource(b, name, "");
  if (b.rc() != RC_OK) {
    // The count went up before the request exists. Left at 1, the next lock would raise it to 2
    // and return without placing a request.
    if (!noGlobalLock) decrementLock(r);
    return b.rc();
  }
  int added;
  if (noGlobalLock) {
    b.log("LockResource, rgreq Processing, variables ", static_cast<long>(count));
    b.log("LockResource, rgreq ", obj->getNameConst());
    // Without variables the count passed on is 0, whatever the caller gave, so the engine is not
    // told to read from a null array.
    Ixo_Variable_Array_Structure vars{variables != nullptr ? count : 0, variables};
    added = IXOinsAddRequest(b.engine(), kLockType, src, kLockComment, 1, priority, 0, 0, 0, &vars);
  } else {
    IXOsetSuspendResetLoopProtection(b.engine(), 1);
    added = IXOinsAddRequest(b.engine(), kLockType, src, kLockComment, 1, priority, 0, 0, 0, nullptr);
  }
  if (added != 0) {
    b.setRc(RC_OH_NO, "9128");
    b.log("LockResource, Processing", obj->getNameConst());
    b.log("Add_Request failed", static_cast<long>(added));
    if (!noGlobalLock) decrementLock(r);
    return b.rc();
  }
  if (!noGlobalLock) {
    const int ev = IXOinsEvaluate(b.engine());
    if (ev != 0 && ev != 4) {
      b.setRc(RC_OH_NO, "9147");
      b.log("Evaluate failed", static_cast<long>(ev));
      return b.rc();
    }
    if (!granted(r)) {
      // The count was 1 on this path, so taking it back gives 0 and the request is withdrawn as
      // well. The resource is selected anew because the removal works on the current selection.
      if (decrementLock(r) == 0) {
        lockSelectResource(b, name, "");
        if (IXOinsRemoveRequest(b.engine(), kLockType, kZenorSource) != 0) {
          b.setRc(RC_NOGO, "9167");
          b.log("Remove_Request failed");
          return b.rc();
        }
      }
      b.setRc(RC_NOGO, "9177");
    }
  }
  if (!scope.release("LockResource: Unable to release WEXAE lock - rc", "9187")) return b.rc();
  b.log(b.rc() != RC_OK ? "LockResource: Completed, lock NOT granted"
                        : "LockResource: Completed, lock granted");
  return b.rc();
}

// Mirrors lockResource: with noGlobalLock the request is removed without touching the count.
// Otherwise each call lowers the count and the one that reaches 0 removes the request, so after
// two locks the first unlock just takes 2 to 1.
WEXA_RC unlockResource(WexaBridge& b, ResBase* obj, bool noGlobalLock, const char* source) {
  b.resetRc();
  if (!bridgeReady(b, "UnlockResource")) return b.rc();
  EngineLockScope scope(b, !noGlobalLock);
  const std::string name = lockNameOf(obj);
  IxoResource* r = startOn(
      b, scope, obj, name,
      {"UnlockResource: Unable to obtain WEXAE lock - rc", "9599", "UnlockResource: Bad RC from Sync_Config",
       "9609", "UnlockResource, Processing", "UnlockResource: Unable to release WEXAE lock - rc", "9669"});
  if (r == nullptr) return b.rc();
  if (!noGlobalLock && decrementLock(r) != 0) {
    // Other locks of the daemon remain: the request stays.
    scope.release("UnlockResource: Unable to release WEXAE lock - rc", "9669");
    return b.rc();
  }
  lockSelectResource(b, name, "");
  if (b.rc() != RC_OK) return b.rc();
  const int removed = IXOinsRemoveRequest(b.engine(), kLockType, source != nullptr ? source : kZenorSource);
  // Answers below 5 count as removed. From 5 on the operation reports RC_NOGO but still goes on to
  // release the lock.
  if (removed >= 5) {
    b.setRc(RC_NOGO, "9653");
    b.log("UnlockResource, Processing", obj->getNameConst());
    b.log("Remove_Request for UnlockResource failed", static_cast<long>(removed));
  }
  if (scope.release("UnlockResource: Unable to release WEXAE lock - rc", "9669"))
    b.log("UnlockResource: Complete");
  return b.rc();
}

namespace lock_detail {

// One tree's lock or unlock under the engine lock; the operation's own
// answer unless the release failed.
template <typename Operation>
WEXA_RC underEngineLock(WexaBridge& b, const char* op, const char* obtainPlace, const char* releasePlace,
                        Operation operation) {
  // The operation obtains the engine lock again in a scope of its own, so the lock must be one its
  // holder can obtain twice. Each scope releases what it obtained.
  EngineLockScope scope(b, b.engineLock() != nullptr);
  if (b.engineLock() == nullptr ||
      !scope.obtain((std::string(op) + ": Unable to obtain WEXAE lock - rc").c_str(), obtainPlace)) {
    b.setRc(RC_OH_NO, obtainPlace);
    return b.rc();
  }
  const WEXA_RC rc = operation();
  if (!scope.release((std::string(op) + ": Unable to release WEXAE lock - rc").c_str(), releasePlace))
    return b.rc();
  return rc;
}

}  // namespace lock_detail

WEXA_RC lockTree(WexaBridge& b, Root* root) {
  return underEngineLock(b, "LockTree", "9220", "9234",
                         [&] { return lockResource(b, baseOf(root), false, 1, nullptr, 0, nullptr); });
}

WEXA_RC unlockTree(WexaBridge& b, Root* root) {
  return underEngineLock(b, "UnlockTree", "9697", "9711",
                         [&] { return unlockResource(b, baseOf(root), false, nullptr); });
}

// Works in four steps: count each tree, select those whose count became 1, place one request for
// the whole selection, then verify each tree after the evaluation. The outcome is all or nothing:
// one refused tree undoes the pass.
WEXA_RC lockTrees(WexaBridge& b, TreeList& roots, bool force) {
  EngineLockScope scope(b, true);
  if (!startPass(b, scope, roots, "LockTrees", "9283", "9293")) return b.rc();
  // The same trees go into three lists because two are used up on the way: selectTrees empties
  // toSelect and unlockTrees empties toUndo, while toVerify lasts to the end.
  TreeList toSelect, toUndo;
  std::vector<Root*> toVerify;
  while (!roots.empty() && b.rc() == RC_OK) {
    Root* root = roots.front();
    roots.pop_front();
    ResBase* base = baseOf(root);
    IxoResource* r = base != nullptr ? IXOfindResource(b.engine(), lockNameOf(base).c_str()) : nullptr;
    if (r == nullptr) {
      b.log("LockTrees: Processing", base != nullptr ? base->getNameConst() : "");
      b.log("Unable to find WEXA resource for ZENOR resource");
    } else if (!lockAlreadyChecked(b, r) && incrementLock(r) == 1) {
      toSelect.push_back(root);
      toUndo.push_back(root);
      toVerify.push_back(root);
    }
  }
  dropAll(roots);
  // Trees already locked by the daemon, repeated in the list or not in the engine leave nothing to
  // request. The pass then ends with its counts raised and RC_OK, unless the release fails.
  if (toSelect.empty()) {
    scope.release("LockTree: Unable to release WEXAE lock - rc", "9551");
    return b.rc();
  }
  // A pass that ends before its request is in place takes back the counts
  // it raised: left raised, the trees would count as locked by the daemon
  // and their next lock would place no request at all.
  auto takeBack = [&] {
    for (Root* root : toVerify) {
      ResBase* base = baseOf(root);
      if (IxoResource* r = base != nullptr ? IXOfindResource(b.engine(), lockNameOf(base).c_str()) : nullptr)
        decrementLock(r);
    }
    dropAll(toUndo);
  };
  selectTrees(b, toSelect);
  if (b.rc() != RC_OK) {
    takeBack();
    return b.rc();
  }
  IXOsetSuspendResetLoopProtection(b.engine(), 1);
  const Ixo_Variable_Structure forceVar{"request/lock/force", 1, "Force"};
  const Ixo_Variable_Array_Structure forced{1, &forceVar};
  const int added = IXOinsAddRequest(b.engine(), kLockType, kZenorSource, kLockComment, 1, 0, 0, 0, 0,
                                     force ? &forced : nullptr);
  // Answers up to 4 let the pass go on. A higher one means no request stands, so the counts go
  // back too.
  if (added > 4) {
    b.setRc(RC_OH_NO, "9442");
    b.log("LockTrees: Add_Request for lockTrees failed, rc", static_cast<long>(added));
    takeBack();
    return b.rc();
  }
  const int ev = IXOinsEvaluate(b.engine());
  if (ev > 4) {
    b.setRc(RC_OH_NO, "9462");
    b.log("LockTrees: Evaluate for lockTrees failed", static_cast<long>(ev));
    // The request has been placed by now, so the counts stay raised and go on matching it; only
    // the list is dropped.
    dropAll(toUndo);
    return b.rc();
  }
  // The resources are looked up again by name and the first tree that is missing or refused ends
  // the loop, since one is enough to undo the pass.
  for (Root* root : toVerify) {
    if (b.rc() != RC_OK) break;
    ResBase* base = baseOf(root);
    const std::string name = base != nullptr ? lockNameOf(base) : std::string();
    IxoResource* r = IXOfindResource(b.engine(), name.c_str());
    if (r == nullptr) {
      b.setRc(RC_NOGO, "9492", "LockTrees, unable to find WEXA resource for ZENOR resource", name.c_str());
    } else if (granted(r)) {
      b.log("LockTree: Tree locked", name.c_str());
    } else {
      b.log("LockTrees: lock/status", static_cast<long>(IXOResourceGetVarInt(r, "lock/status")));
      b.log("LockTrees: request/lock", static_cast<long>(IXOResourceGetVarInt(r, "request/lock")));
      b.setRc(RC_NOGO, "9509", "LockTrees: lock not granted", name.c_str());
    }
  }
  if (b.rc() == RC_NOGO) {
    // Nothing of this pass may stay locked once one tree is refused.
    const WEXA_RC undone = unlockTrees(b, toUndo);
    // The undo opens a new cycle. Without that, the stamps of this pass would make
    // lockAlreadyChecked skip the trees and their counts would stay up.
    if (undone != RC_OK) {
      b.log("LockTrees: UnlockTrees failed", static_cast<long>(undone));
      return undone;
    }
    // unlockTrees reset the return code when it started, so the refusal has to be recorded again;
    // otherwise the caller would read RC_OK for trees that are not locked.
    b.setRc(RC_NOGO, "9509");
  }
  dropAll(toUndo);
  if (!scope.release("LockTree: Unable to release WEXAE lock - rc", "9551")) return b.rc();
  b.log(b.rc() != RC_OK ? "LockTrees: Complete, lock NOT granted" : "LockTrees: Complete, lock granted");
  IXOsetSuspendResetLoopProtection(b.engine(), 1);
  return b.rc();
}

// Lowers the count of each tree once per pass and withdraws the request for those that reached 0.
// Trees with other locks of the daemon keep their request. lockTrees calls this while it holds the
// engine lock itself.
WEXA_RC unlockTrees(WexaBridge& b, TreeList& roots) {
  EngineLockScope scope(b, true);
  if (!startPass(b, scope, roots, "UnlockTrees", "9751", "9761")) return b.rc();
  TreeList released;
  while (!roots.empty() && b.rc() == RC_OK) {
    Root* root = roots.front();
    roots.pop_front();
    ResBase* base = baseOf(root);
    IxoResource* r = base != nullptr ? IXOfindResource(b.engine(), lockNameOf(base).c_str()) : nullptr;
    if (r == nullptr) {
      b.log("UnlockTrees: Processing", base != nullptr ? base->getNameConst() : "");
      b.log("Unable to find WEXA resource for ZENOR resource");
    } else if (!lockAlreadyChecked(b, r) && decrementLock(r) == 0) {
      released.push_back(root);
    }
  }
  dropAll(roots);
  if (released.empty()) {
    scope.release("UnlockTrees: Unable to release WEXAE lock - rc", "9868");
    return b.rc();
  }
  selectTrees(b, released);
  if (b.rc() != RC_OK) return b.rc();
  if (IXOinsRemoveRequest(b.engine(), kLockType, kZenorSource) != 0) {
    b.setRc(RC_NOGO, "9854");
    b.log("UnlockTrees: Remove_Request for unlockTrees failed");
    return b.rc();
  }
  scope.release("UnlockTrees: Unable to release WEXAE lock - rc", "9868");
  return b.rc();
}

// ---- requests the engine made ------------------------------------------------

request engineMadeRequest(WexaBridge& b, ResBase* obj, IxoResource* resource, unsigned priority,
                          unsigned action, const char* source, unsigned flag, std::string& detail) {
  detail.clear();
  request r(action, 0, source, true);
  // The priority falls into four bands: 0x1FFFFFF gives 0, 0x2000000 to 0x2FFFFFF gives 1,
  // 0x3000000 to 0x3FFFFFF gives 2, and from 0x4000000 on it is 3.
  r.priority = priority < 0x2000000u ? 0 : priority <= 0x2FFFFFFu ? 1 : priority <= 0x3FFFFFFu ? 2 : 3;
  switch (action) {
    case 1:
      r.action = REQ_LOCK;
      break;
    case 2:
      r.action = REQ_MOVE;
      break;
    case 4:
      r.action = REQ_OFFLINE;
      break;
    case 8:
      r.action = REQ_ONLINE;
      break;
    default:
      r.action = action;
      break;
  }
  // This one priority marks a lock set after a failure. The names of the failed members are
  // gathered into the comment, and detail is filled on this path alone, which is how the callback
  // knows that a system log entry is due.
  if (priority == kFailureLockPriority) {
    std::string text = kFailureLockPrefix;
    WexaObserver(b).gatherFailedMembers(resource, text);
    r.comments = text;
    r.flag = 0x80000000u;
    const char* name = obj != nullptr ? obj->getNameConst() : nullptr;
    detail = std::string(name != nullptr ? name : "") + " " + text;
  } else {
    r.flag = flag == 0x20000000u ? 2 : flag == 0x40000000u ? 4 : 1;
  }
  return r;
}

void ZENOR_notifyNewRequest(void* object, IxoResource* resource, unsigned priority, unsigned action,
                            const char* source, unsigned flag) {
  // A simulation's requests are no orders for the real objects, so they end here before any object
  // is touched.
  if (WexaSimulation::simulating()) return;
  auto* bridge = dynamic_cast<WexaBridge*>(gpWEXA);
  if (bridge == nullptr || resource == nullptr) return;
  // The address the engine hands over is only what it read from the
  // resource: the object is taken once the table of live objects vouches
  // for the resource's "config/pointer", and only when it is the one named.
  const char* pointer = IXOResourceGetVarStr(resource, "config/pointer");
  ResBase* obj = WexaBridge::resolveConfigPointer(pointer);
  if (obj == nullptr || obj != object) {
    bridge->log("NotifyNewRequest: The request names no live object; request dropped",
                pointer != nullptr ? pointer : "");
    return;
  }
  std::string detail;
  request r = engineMadeRequest(*bridge, obj, resource, priority, action, source, flag, detail);
  if (!detail.empty()) bridge->host().systemLogDetail(kSysLogFailureLock, detail.c_str());
  RequestList notes;
  notes.push_back(std::move(r));
  obj->flagResourceRequest(std::move(notes));
}

void registerEngineRequests() {
  // The current table is read first and one entry replaced, so callbacks registered for other
  // events stay in place.
  Ixo_DaemonCallbacks callbacks = IXOgetDaemonCallbacks();
  callbacks.notify_new_request = &ZENOR_notifyNewRequest;
  IXOregisterDaemonCallbacks(&callbacks);
}
