/*
 * Brings the engine up by feeding it the logic deck and then the cluster's state, nodes and trees
 * through the queue. Both startEngine and startUpPass begin with loadLogicDeck and give up if it
 * fails; after that they carry on past failures and return the first one. startUpPass also marks
 * the engine initialized, which defineTrees requires before it does anything.
 */
#include "morvane/wexa/EngineStart.h"

#include <fstream>

#include "morvane/objects/Node.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/wexa/WexaHost.h"
#include "morvane/wexa/WexaWork.h"
#include "morvane/wexa/WexaQueue.h"

bool readLogicDeck(WexaHost& host, const std::string& path, std::vector<char>& deck) {
  deck.clear();
  // Opening at the end makes tellg give the file size; seekg(0) then goes back for the read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return false;
  const std::streamoff size = in.tellg();
  // A missing or empty file just returns false, while a read that fails after this point is a
  // fatal stop.
  if (size <= 0) return false;
  deck.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(deck.data(), size);
  if (!in.good()) {
    deck.clear();
    host.fatalStop(6, "logic deck unreadable");
    return false;
  }
  return true;
}

WEXA_RC loadLogicDeck(WexaQueue& queue) {
  if (queue.bridge() == nullptr) return RC_NOGO;
  WexaHost& host = queue.bridge()->host();
  std::vector<char> deck;
  readLogicDeck(host, host.logicDeckPath(), deck);
  // The engine's answer, not the result of the read, decides whether the queue counts as started.
  // deck must live until this call returns, as only its pointer is passed.
  auto rc = static_cast<WEXA_RC>(
      queue.invokeWEXA(WexaArgs<EXECUTE_WORK_ITEM>{deck.data(), static_cast<long>(deck.size())}, 1));
  queue.setStarted(rc == RC_OK);
  return rc;
}

WEXA_RC startEngine(WexaQueue& queue, std::span<Node* const> nodes, bool automate) {
  WEXA_RC rc = loadLogicDeck(queue);
  if (rc != RC_OK) return rc;
  rc = static_cast<WEXA_RC>(queue.invokeWEXA(WexaArgs<INITIALIZE_CLUSTER>{}, 0));
  for (Node* n : nodes) {
    WEXA_RC r = static_cast<WEXA_RC>(queue.invokeWEXA(WexaArgs<DEFINE_NODE>{n}, 0));
    // Keeps the first failure: if the second node fails, its code is returned even when later
    // nodes and START_WEXA succeed.
    if (rc == RC_OK) rc = r;
  }
  if (automate) {
    WEXA_RC r = static_cast<WEXA_RC>(queue.invokeWEXA(WexaArgs<START_WEXA>{}, 0));
    if (rc == RC_OK) rc = r;
  }
  return rc;
}

namespace {
// Every root's handler with the pass's item, then the last one's once more
// to close the sequence; without roots an open sequence is closed here.
void defineTreesWith(WexaQueue& queue, WorkBlock& item, std::span<Root* const> roots) {
  // With roots A and B the calls are A false, B false, B true.
  for (Root* r : roots) wexaWork(r, &item, false);
  if (!roots.empty())
    wexaWork(roots.back(), &item, true);
  else if (queue.inSequence())
    queue.invokeWEXA(WexaArgs<DEFINE_TREE>{nullptr}, 0);
}
}  // namespace

WEXA_RC startUpPass(WexaQueue& queue, const StartUpState& state, std::span<Node* const> nodes,
                    std::span<Root* const> roots) {
  WEXA_RC rc = loadLogicDeck(queue);
  if (rc != RC_OK) return rc;
  setEngineInitialized(true);
  auto step = [&rc](int answer) {
    if (rc == RC_OK) rc = static_cast<WEXA_RC>(answer);
  };
  step(queue.invokeWEXA(WexaArgs<INITIALIZE_CLUSTER>{}, 0));
  step(state.automate ? queue.invokeWEXA(WexaArgs<START_WEXA>{}, 0)
                      : queue.invokeWEXA(WexaArgs<STOP_WEXA>{false}, 0));
  step(queue.invokeWEXA(WexaArgs<SET_OPERATIONAL_FLAGS>{state.operationalFlags}, 0));
  step(queue.invokeWEXA(WexaArgs<SET_QUORUM>{state.inQuorum, state.pendingQuorum}, 0));
  step(queue.invokeWEXA(WexaArgs<SET_SESSION>{state.inSession}, 0));
  // One item for the whole pass, as the core object's own START_WEXA item:
  // every node and tree joins the sequence that mode 2 leaves open.
  WorkBlock item;
  item.reason = START_WEXA;
  item.parm3.i = 2;
  // Nodes go before the trees, and defineTreesWith closes the sequence. What these handlers do is
  // not reflected in rc.
  for (Node* n : nodes) wexaWork(n, &item, false);
  defineTreesWith(queue, item, roots);
  return rc;
}

void defineTrees(WexaQueue& queue, std::span<Root* const> roots) {
  if (!engineInitialized()) return;
  WorkBlock item;
  item.reason = START_WEXA;
  item.parm3.i = 2;
  defineTreesWith(queue, item, roots);
}
