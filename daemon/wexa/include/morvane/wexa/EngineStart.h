// Bringing the engine up on the master: the logic deck read and loaded, the
// cluster resource set up, the nodes defined and automation started. The
// work handler of the core object's START_WEXA work runs these steps on the
// engine queue thread; they may as well run on any thread that owns the
// queue's bridge (tests).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "morvane/wexa/WexaRc.h"

class Node;
class WexaHost;
class WexaQueue;

// The deck file whole. An absent file is an empty deck (false, `deck`
// empty); a file that opens but cannot be read ends the daemon (code 6).
bool readLogicDeck(WexaHost& host, const std::string& path, std::vector<char>& deck);

// Reads the deck at the host's path and loads it in a sequence of its own;
// the core's deck-loaded mark is set whatever the result. A refused deck
// marks the queue's deck invalid (every later call answers RC_NOGO).
WEXA_RC loadLogicDeck(WexaQueue& queue);

// After a loaded deck: the cluster set-up, every node defined, and, with
// `automate`, automation started. Answers the first code other than RC_OK.
WEXA_RC startEngine(WexaQueue& queue, std::span<Node* const> nodes, bool automate);
