// The core object as registry of the automation objects.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Resource.h"
#include "morvane/core/ZENOR.h"
#include "morvane/core/ControlClassPort.h"

namespace {

bool isMgdList(Lists which) { return which == LISTMGDRSRC; }

}  // namespace

const char* ZENOR::listName(int which) {
  static const char* const names[kListCount] = {
      "LISTCLASS",  "LISTRSRC", "LISTNODE",     "LISTROOT",    "LISTRG",         "LISTMGDRSRC",
      "LISTMGDREL", "LISTEQU",  "Unknown list", "LISTINVALID", "LISTZENORCNTRL", "LISTTEMPRSRC"};
  return which >= 0 && which < kListCount ? names[which] : "Unknown list";
}

void ZENOR::getListName(char* name, Lists which) {
  if (name != nullptr) std::snprintf(name, 15, "%s", listName(which));
}

ZENOR::Cursor& ZENOR::cursor(Lists which) {
  thread_local std::map<std::pair<const ZENOR*, int>, Cursor> cursors;
  return cursors[{this, static_cast<int>(which)}];
}

void ZENOR::enqueue(Lists which, ResBase* item) {
  if (item == nullptr || !validList(which)) return;
  // The resource takes its row of the control class's cleanup list before
  // it can be found, outside the list lock (the list's lock comes first).
  if (isMgdList(which))
    if (ControlClassPort* port = controlClassPort()) port->updateResourceReplicationState(item);
  listLocks[which].lock();
  if (isMgdList(which)) {
    its_managedResources[*item->getRsrcHndl()] = item;
  } else {
    TypedList& l = lists[which];
    l.entries.emplace(l.nextSeq++, item);
  }
  listLocks[which].unlock();
}

void ZENOR::dequeue(Lists which, ResBase*& p) {
  p = nullptr;
  if (!validList(which) || isMgdList(which)) return;
  listLocks[which].lock();
  ListMap& m = lists[which].entries;
  if (!m.empty()) {
    p = m.begin()->second;
    m.erase(m.begin());
  }
  listLocks[which].unlock();
}

void ZENOR::removeThis(Lists which, ResBase* item) {
  if (item == nullptr || !validList(which)) return;
  listLocks[which].lock();
  if (isMgdList(which)) {
    auto it = its_managedResources.find(*item->getRsrcHndl());
    if (it != its_managedResources.end() && it->second == item) its_managedResources.erase(it);
  } else {
    ListMap& m = lists[which].entries;
    for (auto it = m.begin(); it != m.end();) it = it->second == item ? m.erase(it) : std::next(it);
  }
  listLocks[which].unlock();
  if (which == LISTNODE) {
    // A node that goes is excluded no more.
    its_Lock.lock();
    its_ExcludedList.erase(std::remove(its_ExcludedList.begin(), its_ExcludedList.end(), item),
                           its_ExcludedList.end());
    its_Lock.unlock();
  }
}

int ZENOR::getCount(Lists which) {
  if (!validList(which)) return 0;
  listLocks[which].lock();
  std::size_t n = isMgdList(which) ? its_managedResources.size() : lists[which].entries.size();
  listLocks[which].unlock();
  return static_cast<int>(n);
}

ResBase* ZENOR::enumerate(bool beginning, Lists which, bool erase) {
  if (!validList(which)) return nullptr;
  Cursor& c = cursor(which);
  if (beginning) {
    c.begun = true;
    c.atEnd = false;
    c.last = 0;
  }
  if (!c.begun || c.atEnd) return nullptr;
  ResBase* result = nullptr;
  listLocks[which].lock();
  if (isMgdList(which)) {
    auto it = c.last == 0 ? its_managedResources.begin() : its_managedResources.upper_bound(c.lastHandle);
    if (it == its_managedResources.end()) {
      c.atEnd = true;
    } else {
      result = it->second;
      c.lastHandle = it->first;
      c.last = 1;
      if (erase) its_managedResources.erase(it);
    }
  } else {
    ListMap& m = lists[which].entries;
    auto it = m.upper_bound(c.last);
    if (it == m.end()) {
      c.atEnd = true;
    } else {
      result = it->second;
      c.last = it->first;
      if (erase) m.erase(it);
    }
  }
  listLocks[which].unlock();
  return result;
}

ResBase* ZENOR::findRsrcByRH(Lists which, const qn_resource_handle* pRH, bool lockRes) {
  if (pRH == nullptr || !validList(which)) return nullptr;
  if (isMgdList(which)) {
    listLocks[which].lock();
    ResBase* found = nullptr;
    auto it = its_managedResources.find(*pRH);
    if (it != its_managedResources.end()) {
      found = it->second;
      if (lockRes && !(found->isValid() && !found->isDeleted() && found->upRef(false, false)))
        found = nullptr;
    }
    listLocks[which].unlock();
    return found;
  }
  // A snapshot under the list lock; a reference is taken only while the
  // object is still in the global table.
  listLocks[which].lock();
  ResBase* found = nullptr;
  for (auto& [seq, obj] : lists[which].entries) {
    (void)seq;
    if (cu_rsrcs_are_same(obj->getRsrcHndl(), pRH)) {
      found = obj;
      break;
    }
  }
  if (found != nullptr && lockRes && (found->isMarkedForDeletion() || !found->upRef(false, false)))
    found = nullptr;
  listLocks[which].unlock();
  return found;
}

ResBase* ZENOR::findRsrcByName(Lists which, const char* pName, const char* pNodeName) {
  if (pName == nullptr || !validList(which)) return nullptr;
  std::vector<ResBase*> candidates;
  listLocks[which].lock();
  if (isMgdList(which)) {
    for (auto& [h, obj] : its_managedResources) {
      (void)h;
      candidates.push_back(obj);
    }
  } else {
    for (auto& [seq, obj] : lists[which].entries) {
      (void)seq;
      candidates.push_back(obj);
    }
  }
  ResBase* found = nullptr;
  for (ResBase* obj : candidates) {
    const char* name = obj->getName(true);
    if (name == nullptr || std::strcmp(name, pName) != 0) continue;
    if (pNodeName == nullptr) {
      found = obj;
      break;
    }
    if (obj->getKind() != RESOURCE) continue;
    auto* r = static_cast<Resource*>(obj);
    if (r->getType() == RSRC_FLOATING || r->getType() == RSRC_CONCURRENT) continue;
    Node* node = r->getNode();
    const char* nodeName = node != nullptr ? node->getName(true) : nullptr;
    if (nodeName != nullptr && std::strcmp(nodeName, pNodeName) == 0) {
      found = obj;
      break;
    }
  }
  listLocks[which].unlock();
  return found;
}

Node* ZENOR::findNodeByID(const std::uint64_t* id) {
  if (id == nullptr) return nullptr;
  Node* found = nullptr;
  listLocks[LISTNODE].lock();
  for (auto& [seq, obj] : lists[LISTNODE].entries) {
    (void)seq;
    if (static_cast<Node*>(obj)->getNodeID() == *id) {
      found = static_cast<Node*>(obj);
      break;
    }
  }
  listLocks[LISTNODE].unlock();
  return found;
}

Node* ZENOR::nodeNum2nodeObj(std::uint32_t nodeNum) {
  Node* found = nullptr;
  listLocks[LISTNODE].lock();
  for (auto& [seq, obj] : lists[LISTNODE].entries) {
    (void)seq;
    if (static_cast<Node*>(obj)->getNodeNum() == nodeNum) {
      found = static_cast<Node*>(obj);
      break;
    }
  }
  listLocks[LISTNODE].unlock();
  return found;
}

const char* ZENOR::nodeNum2Name(std::uint32_t nodeNum) {
  Node* n = nodeNum2nodeObj(nodeNum);
  return n != nullptr ? n->getName(true) : nullptr;
}

void ZENOR::mapInsert(std::uint16_t classId, ClassInfo* info) {
  mapLock.lock();
  mapClass.emplace(classId, info);
  mapLock.unlock();
}

void ZENOR::mapInsert(const std::string& name, ClassInfo* info) {
  mapLock.lock();
  mapName.emplace(name, info);
  mapLock.unlock();
}

ClassInfo* ZENOR::getClsInfo(std::uint16_t classId) {
  mapLock.lock();
  auto it = mapClass.find(classId);
  ClassInfo* info = it != mapClass.end() ? it->second : nullptr;
  mapLock.unlock();
  return info;
}

// Taken under mapLock all the same: the maps are filled while other
// threads may already look up.
ClassInfo* ZENOR::findClassByName(const char* name) {
  if (name == nullptr) return nullptr;
  mapLock.lock();
  auto it = mapName.find(name);
  ClassInfo* info = it != mapName.end() ? it->second : nullptr;
  mapLock.unlock();
  return info;
}

void ZENOR::setHasClsInfo(bool v) {
  mapLock.lock();
  hasClsInfo = v;
  mapLock.unlock();
}

bool ZENOR::getHasClsInfo() {
  mapLock.lock();
  bool v = hasClsInfo;
  mapLock.unlock();
  return v;
}

void ZENOR::setZENORclass(int list, int classId) {
  if (list >= 0 && list <= LISTZENORCNTRL) its_ClassIDs[list].store(classId);
}

int ZENOR::getZENORclass(int list) const {
  return list >= 0 && list <= LISTZENORCNTRL ? its_ClassIDs[list].load() : 0;
}

void ZENOR::initListResourceGroups(ListPos& pos) {
  listLocks[LISTRG].lock();
  pos = lists[LISTRG].entries.begin();
}
RG* ZENOR::listResourceGroups(ListPos& pos) {
  if (pos == lists[LISTRG].entries.end()) return nullptr;
  return static_cast<RG*>((pos++)->second);
}
void ZENOR::exitListResourceGroups() { listLocks[LISTRG].unlock(); }

void ZENOR::initListEquivalencies(ListPos& pos) {
  listLocks[LISTEQU].lock();
  pos = lists[LISTEQU].entries.begin();
}
Equivalency* ZENOR::listEquivalencies(ListPos& pos) {
  if (pos == lists[LISTEQU].entries.end()) return nullptr;
  return static_cast<Equivalency*>((pos++)->second);
}
void ZENOR::exitListEquivalencies() { listLocks[LISTEQU].unlock(); }

void ZENOR::initListRelationships(ListPos& pos) {
  listLocks[LISTMGDREL].lock();
  pos = lists[LISTMGDREL].entries.begin();
}
ResBase* ZENOR::listRelationships(ListPos& pos) {
  if (pos == lists[LISTMGDREL].entries.end()) return nullptr;
  return (pos++)->second;
}
void ZENOR::exitListRelationships() { listLocks[LISTMGDREL].unlock(); }

void ZENOR::initListManagedResources(MapPos& pos) {
  listLocks[LISTMGDRSRC].lock();
  pos = its_managedResources.begin();
}
ResBase* ZENOR::listManagedResources(MapPos& pos) {
  if (pos == its_managedResources.end()) return nullptr;
  return (pos++)->second;
}
void ZENOR::exitListManagedResources() { listLocks[LISTMGDRSRC].unlock(); }

std::vector<ZenorCoreView::DumpEntry> ZENOR::dumpEntries(DumpList list) const {
  static const Lists of[] = {LISTMGDRSRC, LISTRG, LISTEQU, LISTMGDREL, LISTNODE};
  Lists which = of[list];
  std::vector<ResBase*> objs;
  listLocks[which].lock();
  if (which == LISTMGDRSRC) {
    for (auto& [h, obj] : its_managedResources) {
      (void)h;
      objs.push_back(obj);
    }
  } else {
    for (auto& [seq, obj] : lists[which].entries) {
      (void)seq;
      objs.push_back(obj);
    }
  }
  std::vector<DumpEntry> out;
  for (ResBase* obj : objs) {
    DumpEntry e;
    const char* name = obj->getName(true);
    e.hasName = name != nullptr;
    if (name != nullptr) e.name = name;
    if (list == kResourceGroups) e.invalidCount = obj->getInvalidCt();
    // "has joined": the node's daemon is a member of the peer group.
    if (list == kNodes) e.joined = static_cast<Node*>(obj)->isProvider();
    out.push_back(e);
  }
  listLocks[which].unlock();
  return out;
}

bool ZENOR::delRes(Resource* pRes) {
  if (pRes == nullptr || pRes->isZENORObj()) return false;
  if (!pRes->notReferenced(false)) return false;
  removeThis(LISTMGDRSRC, pRes);
  return pRes->deleteSelf();
}

void ZENOR::releaseRsrcList(ResBasePtrList* list) {
  if (list == nullptr) return;
  while (!list->empty()) {
    ResBase* e = list->front();
    list->pop_front();
    if (e->getKind() == RESOURCE) delRes(static_cast<Resource*>(e));
  }
}

ResBasePtrList* ZENOR::getPtr(ObjChg_t type, bool locked, bool actual) {
  if (type < 0 || type > EQUIV_INVALID_RES) return nullptr;
  return ResBase::getPtr(type, locked, actual);
}

void ZENOR::setPtr(ObjChg_t, ResBasePtrList* ptr, bool, bool actual) {
  // The core object keeps no links; a list given to it is not kept either.
  if (!actual) delete ptr;
}

ResBase* ZENOR_findRsrcByRH(void* core, qn_resource_handle* rh) {
  return core != nullptr ? static_cast<ZENOR*>(core)->findRsrcByRH(LISTMGDRSRC, rh, false) : nullptr;
}

std::uint32_t translateValueDefault(std::uint32_t hostlong) { return hostlong; }
