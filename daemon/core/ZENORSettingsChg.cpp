// Changes of the cluster-wide settings and of the cluster's excluded
// nodes: what the core object stores and the engine work that tells the
// rules engine.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "morvane/classes/TarnMessages.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "moxa_rmf/RMVerUpd.h"

namespace {

// A change in either bit counts as a deck change: stored 0x4 against new 0x8 gives 0xc after the
// xor, which is non-zero under this mask.
constexpr std::uint32_t kDeckBits = 0x4u | 0x8u;
constexpr std::uint32_t kMemoryLockedBit = 0x80u;

// Null when the update controller or the engine queue is missing, so a caller that got a work
// block may use gpWEXAQ without a check of its own.
WorkBlock* coreWork(ZENOR* core, int selector) {
  if (gpUpdCtl == nullptr || gpWEXAQ == nullptr) return nullptr;
  return gpUpdCtl->newResWork(core, selector);
}

}  // namespace

void ZENOR::updAutomation(bool ctl) {
  const bool on = its_Automation.load() != 0;
  if (ctl == on) {
    tarnTrace(3, "updAutomation: automation stays %s", on ? "on" : "off");
    return;
  }
  tarnTrace(1, "updAutomation: automation %s", ctl ? "on" : "off");
  // The setting is stored before the work is made, so it holds even when there is no engine queue
  // to tell.
  setAutomation(ctl ? 1u : 0u);
  if (WorkBlock* w = coreWork(this, ctl ? START_WEXA : STOP_WEXA)) {
    // Not the start-up pass, automation not off; not an immediate stop.
    w->parm.b = false;
    w->parm2.b = false;
    gpWEXAQ->enqueue(w, false);
  }
}

void ZENOR::updEnablePublishers(const char* publisher) {
  const char* text = publisher != nullptr ? publisher : "";
  tarnTrace(3, "updEnablePublishers '%s'", text[0] != '\0' ? text : " ");
  {
    its_Lock.lock();
    // An empty stored text never counts as the same, so an empty text after an empty one still
    // goes on to the engine work below.
    const bool same = !its_Publishers.empty() && its_Publishers == text;
    its_Lock.unlock();
    if (same) return;
  }
  // The item owns the copy; a queue that is not enabled drops items
  // without their parameters, and the engine takes the publishers with its
  // start anyway.
  if (gpWEXAQ == nullptr || !gpWEXAQ->enabled()) return;
  char* copy = strdup(text);
  if (copy == nullptr) return;
  WorkBlock* w = coreWork(this, SET_PUBLISHER);
  if (w == nullptr) {
    // No work item took the copy, so it is still owned here.
    std::free(copy);
    return;
  }
  w->parm.vp = copy;  // the item's
  gpWEXAQ->enqueue(w, false);
}

bool ZENOR::updOperationalFlags(std::uint32_t flags, UpdObj* pUpdObj) {
  // Read once before setOperationalFlags overwrites it; both comparisons below need the old flags.
  const std::uint32_t stored = its_OperationalFlags.load();
  tarnTrace(3, "updOperationalFlags %#x (stored %#x)", flags, stored);
  const bool deckChanges = ((flags ^ stored) & kDeckBits) != 0;
  if (pUpdObj != nullptr) return deckChanges;
  // Only a bit going from set to clear unlocks: stored 0x84 with new 0x4 calls munlockall, while
  // the reverse change locks nothing here.
  if (((flags ^ stored) & kMemoryLockedBit) != 0 && (flags & kMemoryLockedBit) == 0) ::munlockall();
  setOperationalFlags(flags);
  if (its_WEXAAutomation.load()) {
    if (WorkBlock* w = coreWork(this, SET_OPERATIONAL_FLAGS)) {
      w->parm.ms = flags;
      gpWEXAQ->enqueue(w, false);
    }
  }
  return deckChanges;
}

// The engine is asked first and the node's flag follows only on success, so the two do not drift
// apart after a refusal. A node that is not touched skips the engine and only has its flag
// changed.
bool ZENOR::TarnUpd(chgd_t chg, Node* pNode) {
  if (pNode == nullptr) return false;
  bool done = true;
  if (chg == CHG_DELETE) {
    tarnTrace(2, "TarnUpd: exclude %s", pNode->getNameConst());
    if (pNode->isTouched()) {
      // Without an engine queue the result is 1, so a touched node is refused rather than marked
      // without the engine knowing.
      const int rc = gpWEXAQ != nullptr ? gpWEXAQ->invokeWEXA(WexaArgs<EXCLUDE_IF>{pNode}, 1) : 1;
      if (rc != 0) done = false;
    }
    if (done) pNode->setExcluded(true, true);
  } else if (chg == CHG_ADD) {
    tarnTrace(2, "TarnUpd: include %s", pNode->getNameConst());
    if (pNode->isTouched()) {
      // Including a node that is not excluded is a success with nothing to do, and the engine is
      // not called.
      if (!pNode->checkExcluded(false)) {
        tarnTrace(3, "TarnUpd: %s is not excluded", pNode->getNameConst());
        return true;
      }
      const int rc = gpWEXAQ != nullptr ? gpWEXAQ->invokeWEXA(WexaArgs<INCLUDE_NODE>{pNode, false}, 1) : 1;
      if (rc != 0) done = false;
    }
    if (done) pNode->setExcluded(false, true);
  } else {
    // Any change other than delete or add is refused.
    done = false;
  }
  tarnTrace(3, "TarnUpd: %s", done ? "done" : "refused");
  return done;
}

std::vector<Node*> ZENOR::getExcludedList() {
  its_Lock.lock();
  std::vector<Node*> v = its_ExcludedList;
  its_Lock.unlock();
  return v;
}

void ZENOR::updExcludedNodes(ResBasePtrList* Nodes) {
  std::vector<Node*> fresh;
  if (Nodes != nullptr) {
    // Null entries and objects that are not nodes are dropped without a trace.
    for (ResBase* o : *Nodes)
      if (o != nullptr && o->getKind() == NODE) fresh.push_back(static_cast<Node*>(o));
    delete Nodes;
  }
  its_Lock.lock();
  std::vector<Node*> current = its_ExcludedList;
  its_Lock.unlock();
  if (fresh.empty() && current.empty()) return;
  // The search needs sorted pointers; fresh itself keeps the caller's order for the exclude work
  // and the stored list.
  std::vector<Node*> sorted = fresh;
  std::sort(sorted.begin(), sorted.end());
  // With current {A, B} and fresh {B, C}, A is included here, then B and C are excluded below; B
  // is queued again although it was already in the list.
  for (Node* n : current) {
    if (std::binary_search(sorted.begin(), sorted.end(), n)) continue;
    tarnTrace(3, "updExcludedNodes: include %s", n->getNameConst());
    queueEngineWork(n, INCLUDE_NODE, false);
  }
  for (Node* n : fresh) {
    tarnTrace(3, "updExcludedNodes: exclude %s", n->getNameConst());
    queueEngineWork(n, EXCLUDE_NODE, true);
  }
  // The engine work is queued without its_Lock held; the lock covers just the swap, and the old
  // list goes with fresh on return.
  its_Lock.lock();
  its_ExcludedList.swap(fresh);
  its_Lock.unlock();
}

void ZENOR::rmvExcludedNode(Node* pNode, bool Repl) {
  its_Lock.lock();
  const std::size_t before = its_ExcludedList.size();
  its_ExcludedList.erase(std::remove(its_ExcludedList.begin(), its_ExcludedList.end(), pNode),
                         its_ExcludedList.end());
  const bool shrank = its_ExcludedList.size() != before;
  // Copied under the lock so that building the handles and updating the registry can run after it
  // is released.
  ResBasePtrList rest(its_ExcludedList.begin(), its_ExcludedList.end());
  its_Lock.unlock();
  if (before == 0) {
    tarnTrace(3, "rmvExcludedNode: the cluster excludes no node");
    return;
  }
  // The node was not in the list, so the stored attribute needs no rewrite.
  if (!shrank) return;
  qn_array_t* array = bldHandleArray(&rest);
  registryStage("ZENOR::rmvExcludedNode", Repl, [&](moxa_rmf2v::RMVerUpd& reg) {
    rm_attribute_value v{};
    v.rm_attribute_id = kAttrExcludedNodes;
    v.rm_data_type = QN_RSRC_HANDLE_PTR_ARRAY;
    v.rm_value.array = array;
    reg.chgClass(kRegZENORControl, &v, 1);
  });
  // The attribute value only points at the array, so it is freed after the registry stage has
  // returned.
  freeHandleArray(array);
}
