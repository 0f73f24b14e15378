// The partner walk's callbacks of the supporter collection
// (OrderDrain::gatherSupporters), for the walkers that read the accepted
// engine resources themselves (failed members, constituents' recovery
// policy) and for tests.
//
// A callback answers 1 for every partner, also for one it skips: a partner
// the engine does not hold is logged with its place and the walk goes on,
// so one missing partner never costs the others.
//
// Thread safety: on the thread that holds the engine lock, inside the walk.
#pragma once

#include <list>

#include "wexae.h"

class WexaBridge;

namespace supporters {

// Lives on the walker's stack for one walk.
struct RelCallBackParmBlock {
  WexaBridge* bridge;
  int mode;  // SupporterMode
  std::list<IxoResource*>* supporters;
};

// Forward partners of the relationships the mode selects (by name prefix);
// mode 3 keeps only cleanup candidates, mode 5 takes a partner's ongoing
// cleanup target instead of the partner.
int checkForwardRelationship(const char* relName, const char* supName, void* parm);
// Backward "HasMember" partners (the containers), whatever the mode.
int checkBackwardRelationship(const char* relName, const char* supName, void* parm);

}  // namespace supporters
