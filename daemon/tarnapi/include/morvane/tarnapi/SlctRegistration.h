// The event registration of a container (a selection equivalency, or one
// of the core object's internal resources standing for a whole class) by a
// selection string over a class of another resource manager: one command
// group per watched attribute, each awaited in turn on the caller's thread.
//
// The selection callbacks are made through an installed maker, so that the
// family that keeps the container's members current can be supplied by the
// daemon (and a probe by tests). Without a maker nothing is registered.
//
// Ownership: a granted registration's callback goes into the container's
// selection slot (ResBase::setRegEvntID(..., false, cb)) and is the
// container's from then on. A refused one, or one never sent, is deleted
// here. One whose answer had not come by the deadline is made invalid and
// left alive (an event may still reach it), without an id in the container.
//
// Thread safety: the registration may run on several threads at once; each
// call has its own bundle and groups. The maker is read atomically.
#pragma once

#include "morvane/classes/ResEnums.h"
#include "morvane/tarnapi/SlctCallback.h"

class ConditionBundle;
class ResBase;
class TarnCore;

// The selection-registration event expressions (the others are the
// by-handle ones of TarnOps.h).
inline constexpr char kExprSlctMoveState[] = "MoveState.State!=MoveState.State@P";

// Deadlines (seconds) of the selection registration's groups.
inline constexpr int kSlctConfigWait = 60;
inline constexpr int kSlctStateWait = 30;
inline constexpr int kSlctOpStateWaitNoContainer = 60;

// Makes the selection callback of a slot (CONFIGCHG_EVENT, OPSTATE_EVENT,
// MOVESTATE_EVENT, RBOQ_EVENT, HEALTHSTATE_EVENT); null when none can be
// made. `cond` is null when no first event is awaited.
using SlctCallbackMaker = SlctQUIVEventCallback* (*)(RegEvent_t slot, ResBase* container, TarnCore* core,
                                                     ConditionBundle* cond, bool secondary);
void setSlctCallbackMaker(SlctCallbackMaker maker);
SlctCallbackMaker slctCallbackMaker();
