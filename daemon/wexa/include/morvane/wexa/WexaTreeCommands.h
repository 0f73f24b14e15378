// The daemon's own commands on trees and nodes, into the rules engine:
// deactivate a tree (a "desiredStatus" offline request of source "zenor"
// until a cancel removes it), reset a tree on a node (a "reset" request
// that lives for one evaluation), test whether a tree is still active,
// tell an equivalency which members were removed, and include or exclude a
// node (directly, or only when the engine finds it empty).
//
// A tree is worked on through the engine resource of its base group.
//
// Answers: the bridge's code, reset on entry. A tree the engine does not
// hold is RC_SNO for the test, RC_NOGO for the failover and the node
// actions, RC_OK (nothing to do) for the conditional exclude. A failed push
// or engine call is RC_OH_NO.
//
// Thread safety: on the thread that holds the engine lock inside a sequence.
#pragma once

#include <list>

#include "morvane/wexa/WexaRc.h"

class Node;
class ResBase;
class WexaBridge;

enum Node_Action : int { NODE_INCLUDE = 0, NODE_EXCLUDE = 1 };

WEXA_RC deactivateResource(WexaBridge& bridge, ResBase* base);
WEXA_RC cancelResource(WexaBridge& bridge, ResBase* base);
// The reset request names the node by its address ("%p"); the engine's
// reset orders carry it back, and the order drain compares it with the
// live nodes, never following it. A node that is not live is refused
// (RC_NOGO) before anything reaches the engine.
WEXA_RC resetResource(WexaBridge& bridge, ResBase* base, Node* node);
// RC_NOGO while the tree is observed pending online, online, degraded,
// stuck online, pending offline or was online.
WEXA_RC testResource(WexaBridge& bridge, ResBase* base);
// `members` is taken (emptied).
WEXA_RC initiateFailover(WexaBridge& bridge, ResBase* equivalency, std::list<ResBase*>* members);
WEXA_RC excludeIfEmpty(WexaBridge& bridge, Node* node);
WEXA_RC excludeNode(WexaBridge& bridge, Node* node);
WEXA_RC includeNode(WexaBridge& bridge, Node* node);
// "node/excluded": include 0 "Included", exclude 1 "Excluded", with the top
// bit added when events are suppressed.
void actionNode(WexaBridge& bridge, Node* node, Node_Action action, bool suppressEvent);
