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
class Root;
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

// What the daemon holds of the cluster when the start-up pass runs.
struct StartUpState {
  bool automate = true;  // false: the engine is set up but does not automate
  unsigned operationalFlags = 0;
  bool inQuorum = false;
  bool pendingQuorum = false;
  bool inSession = false;
};

// The start-up pass on the master: the deck loaded (a refused deck ends the
// pass with its code), the engine marked set up, the cluster set up,
// automation started or stopped, the operational flags, quorum and session
// given; then every node and every tree that can be defined is defined, all
// in one sequence, which the last tree (or, without trees, the pass) closes.
// Answers the first code other than RC_OK of the steps before the nodes.
WEXA_RC startUpPass(WexaQueue& queue, const StartUpState& state, std::span<Node* const> nodes,
                    std::span<Root* const> roots);

// The trees part of the start-up pass, for an engine that is set up: every
// tree of `roots` that can be defined and is not yet defined is defined,
// all in one sequence that the last tree (or, when it leaves one open, this
// call) closes; a defined tree that changed is changed. What the load of
// the stored configuration rebuilt after the start-up pass reaches the
// engine this way. Nothing is called before the engine is set up (the
// start-up pass then defines them).
void defineTrees(WexaQueue& queue, std::span<Root* const> roots);
