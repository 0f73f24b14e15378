// Tree locks in the rules engine and the requests the engine makes itself.
//
// A lock is an engine request of type "lock" on a tree's engine resource
// (the engine resource of its base group); the engine grants it or not and
// says so in "lock/status" (1 with the top bit masked: granted). Several
// commands may lock one tree, so the daemon counts its locks in the
// resource's "lock/count": the request is placed by the lock that takes the
// count from 0 to 1 and removed by the unlock that brings it back to 0. A
// refused lock leaves no trace: its count is taken back and its request
// removed; lockTrees undoes every tree it newly locked in the same pass.
//
// Answers: the bridge's code, reset on entry where the operation says so
// (lockResource, unlockResource, lockTrees, unlockTrees). A tree without an
// engine resource is skipped with RC_OK, so a list with unknown trees
// still locks the others. A failed engine lock or engine call is RC_OH_NO;
// a refused lock RC_NOGO.
//
// Thread safety: every operation runs on the thread that holds the engine
// lock or takes it itself (mode 1; the lock lets its holder take it again,
// and every obtain here has its release on every path). `noGlobalLock`
// true means the caller holds the engine lock inside its own sequence: no
// lock is taken, no count kept, no evaluation made and no status read.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/objects/Request.h"
#include "morvane/objects/ResBase.h"
#include "morvane/wexa/WexaRc.h"
#include "wexae.h"

class Root;
class WexaBridge;

// Priority of a lock made by the engine for a failed member (and of an
// operator lock whose comments say so).
inline constexpr std::uint32_t kFailureLockPriority = 0x3780000u;
inline constexpr char kFailureLockPrefix[] = "LockedByFailureOf ";
// System-log entry of such a lock ("2621-515 ...").
inline constexpr int kSysLogFailureLock = 36;
// Names per selection call.
inline constexpr int kSelectBlock = 10;

// The daemon's lock count of an engine resource, raised or lowered by one;
// the new count.
Ixo_Int incrementLock(IxoResource* r);
Ixo_Int decrementLock(IxoResource* r);
// Whether the resource was already counted in the bridge's current lock
// cycle (it is marked counted either way).
bool lockAlreadyChecked(WexaBridge& bridge, IxoResource* r);
// Raises the bridge's lock cycle (each lockTrees and unlockTrees pass).
Ixo_Int nextLockCycle();

// The selection becomes `name` (and `second` when not empty).
void lockSelectResource(WexaBridge& bridge, const std::string& name, const std::string& second);
// The selection becomes the base groups of `roots`, in blocks of ten names
// per engine call; the list is emptied.
void selectTrees(WexaBridge& bridge, TreeList& roots);

// The engine name of an object (its short form while a simulation runs).
std::string lockNameOf(ResBase* obj);

WEXA_RC lockResource(WexaBridge& bridge, ResBase* obj, bool noGlobalLock, std::uint32_t priority,
                     const char* source, Ixo_Int count, const Ixo_Variable_Structure* variables);
WEXA_RC unlockResource(WexaBridge& bridge, ResBase* obj, bool noGlobalLock, const char* source);
// LOCK_TREE and UNLOCK_TREE: the tree's base group, under the engine lock.
WEXA_RC lockTree(WexaBridge& bridge, Root* root);
WEXA_RC unlockTree(WexaBridge& bridge, Root* root);
// LOCK_TREES and UNLOCK_TREES. The list is emptied (its roots are the
// caller's and stay alive for the call). A refused tree undoes every tree this pass
// locked newly and answers RC_NOGO; trees after it are not looked at.
WEXA_RC lockTrees(WexaBridge& bridge, TreeList& roots, bool force);
WEXA_RC unlockTrees(WexaBridge& bridge, TreeList& roots);

// The daemon request made from a request the engine placed itself (the
// mapping of priority, action and flag). A failure lock (priority
// 0x3780000) gets the failed members below `resource` in its comments and
// flag 0x80000000; `detail` then receives the system-log detail (the
// object's name, a blank and the comments), else it is left empty.
request engineMadeRequest(WexaBridge& bridge, ResBase* obj, IxoResource* resource, unsigned priority,
                          unsigned action, const char* source, unsigned flag, std::string& detail);

// The engine's callback, by the name it links against: while no
// simulation runs, the request goes to the object's flagResourceRequest.
// Needs a bridge (gpWEXA); without one, or without a resource, nothing.
// `object` is used only when it is the live object that `resource`'s
// "config/pointer" names (WexaBridge::resolveConfigPointer); otherwise the
// request is logged and dropped, and `object` is never touched.
void ZENOR_notifyNewRequest(void* object, IxoResource* resource, unsigned priority, unsigned action,
                            const char* source, unsigned flag);
// Registers ZENOR_notifyNewRequest with the engine (the other callbacks
// stay as they are).
void registerEngineRequests();
