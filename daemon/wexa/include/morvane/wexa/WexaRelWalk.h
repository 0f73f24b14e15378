// The relationship-partner walker of the subscriptions: collects the
// subscriptions whose "SubscribeEvent/<consumer>/<family>" relationships end
// at an engine resource (op 0), and removes (op 1) or adds (op 2) the
// relationship named in the context from the selected resources (the
// daemon's agent) to each partner an aggregate or equivalency reaches by a
// "Selects" relationship.
//
// Thread safety: on the thread that holds the engine lock, inside the walk.
#pragma once

#include <string>
#include <vector>

#include "morvane/classes/StateRecords.h"
#include "wexae.h"

namespace relwalk {

enum RelWalkOp : int { COLLECT_SUBSCRIPTIONS = 0, REMOVE_ALONG_MEMBERS = 1, ADD_ALONG_MEMBERS = 2 };

struct RelWalkContext {
  Ixo_WEXAE* engine;
  std::string relName;  // ops 1 and 2
  int rc = 0;           // the answer of the last engine change
  int op;
  std::vector<subscription>* subList = nullptr;  // op 0
};

// "SubscribeEvent/" consumer "/" family: false (nothing filled) for a name
// whose consumer or family part is empty or whose family does not read as
// a decimal number; a consumer longer than 19 characters is cut.
bool parseSubscription(const char* relName, subscription* out);

// Always answers 1 (go on).
int handleRelationships(const char* relName, const char* partner, void* context);

}  // namespace relwalk
