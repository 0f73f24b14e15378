// Action results into the engine: a refusal before an action is carried
// out, the return of its command, a time-out while it runs. Each becomes the
// order's progress and reason on the target's engine resource
// ("order/automation/progress" and its "/reason"; "moveorder/..." for
// floating and concurrent resources), read by the engine's next evaluation.
//
// Ownership: rejectAction and returnAction take the action over and free it
// on every path, a null target included, so nothing is left unanswered and
// nothing leaks. reportAction gets no action.
//
// Thread safety: called by the thread that holds the engine sequence.
#pragma once

#include "morvane/wexa/ActionRc.h"
#include "morvane/wexa/WexaRc.h"
#include "wexae_action.h"

class ResBase;
class WexaBridge;

// Frees an action and the state array it owns.
void freeAction(Action* act);

void reportProgress(WexaBridge& bridge, ResBase* res, long reason, const char* reasonText, long progress);
WEXA_RC reportAction(WexaBridge& bridge, Action_RC reason, ResBase* res, ActType action);
WEXA_RC returnAction(WexaBridge& bridge, Action_RC rc, Action* act);
WEXA_RC rejectAction(WexaBridge& bridge, Action_RC reason, Action* act);
