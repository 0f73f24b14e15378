#include "morvane/wexa/EngineStart.h"

#include <fstream>

#include "morvane/wexa/WexaHost.h"
#include "morvane/wexa/WexaQueue.h"

bool readLogicDeck(WexaHost& host, const std::string& path, std::vector<char>& deck) {
  deck.clear();
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return false;
  const std::streamoff size = in.tellg();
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
  auto rc = static_cast<WEXA_RC>(queue.invokeWEXA(EXECUTE_WORK_ITEM, 1, static_cast<const void*>(deck.data()),
                                                  static_cast<long>(deck.size())));
  queue.setStarted(rc == RC_OK);
  return rc;
}

WEXA_RC startEngine(WexaQueue& queue, std::span<Node* const> nodes, bool automate) {
  WEXA_RC rc = loadLogicDeck(queue);
  if (rc != RC_OK) return rc;
  rc = static_cast<WEXA_RC>(queue.invokeWEXA(INITIALIZE_CLUSTER, 0));
  for (Node* n : nodes) {
    WEXA_RC r = static_cast<WEXA_RC>(queue.invokeWEXA(DEFINE_NODE, 0, static_cast<void*>(n)));
    if (rc == RC_OK) rc = r;
  }
  if (automate) {
    WEXA_RC r = static_cast<WEXA_RC>(queue.invokeWEXA(START_WEXA, 0));
    if (rc == RC_OK) rc = r;
  }
  return rc;
}
