// Read-only walks over a resource's agent links and triggers, for the
// daemon's checks of what its cluster set-up linked (IXOinsLinkToAgent,
// IXOinsLinkToTrigger of wexae.h).
//
// Thread safety: as every engine call, by the holder of the engine lock.
#pragma once

#include "wexae_types.h"

// Answers 1 to go on, 0 to stop the walk.
typedef int (*Ixo_AgentLinkCallback)(const char* agent, const char* role, void* context);
typedef int (*Ixo_TriggerCallback)(const char* trigger, void* context);

// Calls `callback` once per (software agent, role) link of `resource`, in
// name order, until it answers 0. The walk runs over a copy. 0; 12 for a
// null resource or callback.
int IXOResourceForEachAgentLink(IxoResource* resource, Ixo_AgentLinkCallback callback, void* context);
// The same for the resource's triggers, in name order.
int IXOResourceForEachTrigger(IxoResource* resource, Ixo_TriggerCallback callback, void* context);
