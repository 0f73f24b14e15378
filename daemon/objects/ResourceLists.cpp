// A managed resource's node lists and cleanup list.
#include <algorithm>

#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/ObjectCore.h"
#include "cu_handle.h"

namespace {
// The node objects of the ids, in order; the last node of the core's list
// with an id wins. Looked up before any resource lock is taken (list lock
// before object lock).
ResBasePtrList* nodesOf(const std::vector<std::uint64_t>& ids) {
  // The caller gets a list of its own, never null, though it may be empty. An id without a node
  // object is left out, so the list can be shorter than the ids.
  auto* list = new ResBasePtrList();
  ObjectCore* core = objectCore();
  if (core == nullptr) return list;
  for (std::uint64_t id : ids) {
    Node* match = nullptr;
    for (ResBase* o = core->getFirst(LISTNODE, false); o != nullptr; o = core->getNext(LISTNODE, false))
      if (static_cast<Node*>(o)->getNodeID() == id) match = static_cast<Node*>(o);
    if (match != nullptr) list->push_back(match);
  }
  return list;
}
}  // namespace

// Returns true only when a list of the same length existed and held other nodes or another order.
// From {n1, n2} to {n2, n1} gives true; a first list, or one of another length, gives false.
bool Resource::setNodeList(const std::vector<std::uint64_t>& nodeIds) {
  if (nodeIds.empty()) return false;
  ResBasePtrList* fresh = nodesOf(nodeIds);
  bool differs = false;
  {
    ObjLockUnlessHeld g(its_Lock, false);
    // Counts the ids as given, not the nodes found: three ids of which one is unknown give a count
    // of 3 and a list of two.
    its_NodeIDCnt = static_cast<std::uint32_t>(nodeIds.size());
    ResBasePtrList* previous = getPtr(NODELIST, true, false);
    differs = previous != nullptr && previous->size() == fresh->size() && *previous != *fresh;
    delete previous;
  }
  // When none of the ids is known the earlier list stays in place. Otherwise setPtr takes over
  // `fresh`, which must not be used or deleted here afterwards.
  if (fresh->empty()) {
    delete fresh;
    return differs;
  }
  setPtr(NODELIST, fresh, false, false);
  return differs;
}

// Shares its_NodeIDCnt with setNodeList, so the later of the two calls decides the count. Empty
// input is not turned away here: the count becomes 0 and the stored list stays.
void Resource::setMoveFromNodes(const std::vector<std::uint64_t>& nodeIds) {
  ResBasePtrList* fresh = nodesOf(nodeIds);
  {
    ObjLockUnlessHeld g(its_Lock, false);
    its_NodeIDCnt = static_cast<std::uint32_t>(nodeIds.size());
  }
  if (fresh->empty()) {
    delete fresh;
    return;
  }
  setPtr(MOVEFROMNODES, fresh, false, false);
}

std::uint32_t Resource::getNodeIDCnt() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_NodeIDCnt;
}

// Returns whether the stored list was replaced or emptied. Fixed resources keep no cleanup list.
bool Resource::setCleanupList(const std::vector<qn_resource_handle>& handles) {
  if (getType() == RSRC_FIXED) return false;
  ObjLockUnlessHeld g(its_Lock, false);
  if (handles.empty()) {
    if (cleanupList.empty()) return false;
    cleanupList.clear();
    return true;
  }
  // Order does not matter: with {A, B} stored, {B, A} counts as the same list and the stored order
  // stays.
  bool same = handles.size() == cleanupList.size();
  for (std::size_t i = 0; same && i < handles.size(); ++i) {
    bool found = false;
    for (const qn_resource_handle& c : cleanupList)
      if (cu_rsrcs_are_same(&c, &handles[i]) != 0) found = true;
    same = found;
  }
  if (same) return false;
  cleanupList = handles;
  return true;
}

std::vector<qn_resource_handle> Resource::getCleanupList() {
  ObjLockUnlessHeld g(its_Lock, false);
  return cleanupList;
}

Resource* Resource::getNextEligibleCleanupResource(ObjectCore* core) {
  if (core == nullptr) return nullptr;
  // Works on a copy so that its_Lock is not held during the core lookups or while another
  // resource's lock is taken.
  std::vector<qn_resource_handle> handles = getCleanupList();
  std::vector<qn_resource_handle> gone;
  Resource* found = nullptr;
  for (const qn_resource_handle& h : handles) {
    auto* r = static_cast<Resource*>(core->findRsrcByRH(LISTMGDRSRC, &h, false));
    if (r == nullptr) {
      gone.push_back(h);
      continue;
    }
    // Keeps the first match, but the loop runs on so that every handle the core no longer knows is
    // collected.
    if (found == nullptr && r != this) {
      bool reported;
      {
        // The scope is closed before getFullMoveState, which takes the same lock itself.
        ObjLockUnlessHeld g(r->its_Lock, false);
        reported = r->its_Report;
      }
      if (reported && r->getFullMoveState().moveState != QN_MOVESTATE_FAILED) found = r;
    }
  }
  if (!gone.empty()) {
    ObjLockUnlessHeld g(its_Lock, false);
    // Removes by handle and not by position, because the list may have changed since it was
    // copied.
    for (const qn_resource_handle& h : gone)
      cleanupList.erase(
          std::remove_if(cleanupList.begin(), cleanupList.end(),
                         [&](const qn_resource_handle& c) { return cu_rsrcs_are_same(&c, &h) != 0; }),
          cleanupList.end());
  }
  return found;
}
