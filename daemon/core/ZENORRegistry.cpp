// The core object as registry of the automation objects.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Resource.h"
#include "morvane/core/ZENOR.h"
#include "morvane/core/ControlClassPort.h"

namespace {

// Managed resources live in its_managedResources, a map keyed by handle, while the other lists are
// TypedLists in lists[]. Methods that take a list number branch on this test before they touch
// either store.
bool isMgdList(Lists which) { return which == LISTMGDRSRC; }

}  // namespace

const char* ZENOR::listName(int which) {
  // Indexed by the Lists value, so the order here must follow that enumeration. Index 8 has a row
  // of its own that reads "Unknown list", the same text an out-of-range number gets.
  static const char* const names[kListCount] = {
      "LISTCLASS",  "LISTRSRC", "LISTNODE",     "LISTROOT",    "LISTRG",         "LISTMGDRSRC",
      "LISTMGDREL", "LISTEQU",  "Unknown list", "LISTINVALID", "LISTZENORCNTRL", "LISTTEMPRSRC"};
  return which >= 0 && which < kListCount ? names[which] : "Unknown list";
}

void ZENOR::getListName(char* name, Lists which) {
  // The caller's buffer must hold at least 15 bytes. The longest name, "LISTZENORCNTRL", has 14
  // characters and just fits with its terminator.
  if (name != nullptr) std::snprintf(name, 15, "%s", listName(which));
}

// Reads the object's present name and handle. Both callers do this before they take a list lock,
// so the object's own methods are not run under it here.
ZENOR::IndexKeys ZENOR::keysOf(ResBase* item) {
  IndexKeys k;
  k.named = item->nameInto(k.name);
  k.handle = *item->getRsrcHndl();
  return k;
}

// Gives the entry the next sequence number, which is both its place in the list and the link
// between the indexes. An object added twice gets two numbers and two entries. The caller holds
// the list's lock.
void ZENOR::TypedList::add(ResBase* item, IndexKeys k) {
  const std::uint64_t seq = nextSeq++;
  entries.emplace(seq, item);
  byObject.emplace(item, seq);
  index(seq, std::move(k));
}

// Removes one entry from all the structures and returns the iterator after it. Since an object can
// be listed more than once, its byObject rows are searched for the one with this sequence number;
// the others stay.
ZENOR::ListMap::iterator ZENOR::TypedList::erase(ListMap::iterator it) {
  const std::uint64_t seq = it->first;
  unindex(seq);
  auto [lo, hi] = byObject.equal_range(it->second);
  for (auto o = lo; o != hi; ++o)
    if (o->second == seq) {
      byObject.erase(o);
      break;
    }
  return entries.erase(it);
}

void ZENOR::TypedList::index(std::uint64_t seq, IndexKeys k) {
  if (k.named) byName.emplace(k.name, seq);
  byHandle.emplace(k.handle, seq);
  // Comes last because it moves the keys away. The stored copy is what unindex later needs to find
  // the same index rows again.
  keys[seq] = std::move(k);
}

// Works from the recorded keys, not from the object, whose name or handle may have changed since
// it was indexed. Asking the object would miss the old rows and leave them behind.
void ZENOR::TypedList::unindex(std::uint64_t seq) {
  auto k = keys.find(seq);
  if (k == keys.end()) return;
  if (k->second.named) byName.erase(NameSeq(k->second.name, seq));
  byHandle.erase(HandleSeq(k->second.handle, seq));
  keys.erase(k);
}

// To be called once an object's name or handle has changed. Each of its entries is indexed again
// under the new keys with its old sequence number, so its place in the list does not move. The
// managed-resource map is passed over: its key is not updated here.
void ZENOR::identityChanged(ResBase* obj) {
  if (obj == nullptr) return;
  const IndexKeys k = keysOf(obj);
  for (int which = 0; which < kListCount; ++which) {
    if (isMgdList(static_cast<Lists>(which))) continue;
    listLocks[which].lock();
    TypedList& l = lists[which];
    auto [lo, hi] = l.byObject.equal_range(obj);
    for (auto it = lo; it != hi; ++it) {
      l.unindex(it->second);
      l.index(it->second, k);
    }
    listLocks[which].unlock();
  }
}

// Each thread has its own cursor for each pair of core and list, so enumerations in different
// threads or over different lists do not disturb one another. Two nested enumerations of the same
// list in one thread do share a cursor.
ZENOR::Cursor& ZENOR::cursor(Lists which) {
  thread_local std::map<std::pair<const ZENOR*, int>, Cursor> cursors;
  return cursors[{this, static_cast<int>(which)}];
}

// Appends to a typed list, or files a managed resource under its handle. The keys are read before
// the lock is taken.
void ZENOR::enqueue(Lists which, ResBase* item) {
  if (item == nullptr || !validList(which)) return;
  // The resource takes its row of the control class's cleanup list before
  // it can be found, outside the list lock (the list's lock comes first).
  if (isMgdList(which))
    if (ControlClassPort* port = controlClassPort()) port->updateResourceReplicationState(item);
  IndexKeys k;
  if (!isMgdList(which)) k = keysOf(item);
  listLocks[which].lock();
  if (isMgdList(which)) {
    // Assignment, not insertion: a second resource with the same handle replaces the first in the
    // map. A typed list would keep both.
    its_managedResources[*item->getRsrcHndl()] = item;
  } else {
    lists[which].add(item, std::move(k));
  }
  listLocks[which].unlock();
}

// Takes the oldest entry, the one with the lowest sequence number. p is null afterwards if the
// list is empty, the number is invalid, or the managed-resource list was asked for, which cannot
// be used as a queue.
void ZENOR::dequeue(Lists which, ResBase*& p) {
  p = nullptr;
  if (!validList(which) || isMgdList(which)) return;
  listLocks[which].lock();
  TypedList& l = lists[which];
  if (!l.entries.empty()) {
    p = l.entries.begin()->second;
    l.erase(l.entries.begin());
  }
  listLocks[which].unlock();
}

// Drops all entries of the object from the list. The object itself is neither deleted nor
// released.
void ZENOR::removeThis(Lists which, ResBase* item) {
  if (item == nullptr || !validList(which)) return;
  listLocks[which].lock();
  if (isMgdList(which)) {
    auto it = its_managedResources.find(*item->getRsrcHndl());
    // The handle may by now belong to another resource that replaced this one in the map, so the
    // entry goes only if it still points to this item.
    if (it != its_managedResources.end() && it->second == item) its_managedResources.erase(it);
  } else {
    TypedList& l = lists[which];
    // The numbers are collected first because erase removes rows from byObject, the very range
    // being walked.
    std::vector<std::uint64_t> seqs;
    auto [lo, hi] = l.byObject.equal_range(item);
    for (auto it = lo; it != hi; ++it) seqs.push_back(it->second);
    for (std::uint64_t seq : seqs)
      if (auto it = l.entries.find(seq); it != l.entries.end()) l.erase(it);
  }
  listLocks[which].unlock();
  // Done after the list lock is released, so the list lock and its_Lock are not nested here.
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

// Steps through a list one call at a time: beginning set to true rewinds the cursor, and each call
// returns the next object until null marks the end. The lock is held only within a call, so the
// list may change in between. The cursor keeps a key instead of an iterator: after entry 5,
// upper_bound(5) finds 7 even if 5 and 6 have been removed. Once at the end, the cursor returns
// null until it is rewound.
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
    // For this list c.last only tells whether a first entry was returned; the position itself is
    // c.lastHandle, and the order is that of the handles.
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
    TypedList& l = lists[which];
    auto it = l.entries.upper_bound(c.last);
    if (it == l.entries.end()) {
      c.atEnd = true;
    } else {
      result = it->second;
      c.last = it->first;
      // Erasing the current entry does no harm to the walk, since c.last already holds its number.
      if (erase) l.erase(it);
    }
  }
  listLocks[which].unlock();
  return result;
}

// With lockRes true, the object comes back with a reference taken through upRef while the list
// lock is held, and an object that is being deleted or refuses the reference counts as not found.
// With lockRes false, no reference is taken.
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
  // The first listed of those indexed under the handle that still has it.
  TypedList& l = lists[which];
  ResBase* found = nullptr;
  // Starts at the lowest possible sequence number for the handle, so entries sharing it are tried
  // in list order.
  for (auto it = l.byHandle.lower_bound(HandleSeq(*pRH, 0));
       found == nullptr && it != l.byHandle.end() && cu_rsrcs_are_same(&it->first, pRH); ++it) {
    auto e = l.entries.find(it->second);
    // The index holds the handle as it was when last indexed, so the object's present handle is
    // compared as well.
    if (e != l.entries.end() && cu_rsrcs_are_same(e->second->getRsrcHndl(), pRH)) found = e->second;
  }
  if (found != nullptr && lockRes && (found->isMarkedForDeletion() || !found->upRef(false, false)))
    found = nullptr;
  listLocks[which].unlock();
  return found;
}

// Without a node name the first object with this name wins. With one, only a resource bound to a
// node of that name matches. No reference is taken on the result.
ResBase* ZENOR::findRsrcByName(Lists which, const char* pName, const char* pNodeName) {
  if (pName == nullptr || !validList(which)) return nullptr;
  std::vector<ResBase*> candidates;
  listLocks[which].lock();
  if (isMgdList(which)) {
    // The map has no name index, so each managed resource becomes a candidate and is compared by
    // name below.
    for (auto& [h, obj] : its_managedResources) {
      (void)h;
      candidates.push_back(obj);
    }
  } else {
    // Those indexed under the name, in the list's order.
    const TypedList& l = lists[which];
    for (auto it = l.byName.lower_bound(NameSeq(pName, 0)); it != l.byName.end() && it->first == pName; ++it)
      if (auto e = l.entries.find(it->second); e != l.entries.end()) candidates.push_back(e->second);
  }
  ResBase* found = nullptr;
  for (ResBase* obj : candidates) {
    // The name is asked for again because the index may be older than the object's present name.
    const char* name = obj->getName(true);
    if (name == nullptr || std::strcmp(name, pName) != 0) continue;
    if (pNodeName == nullptr) {
      found = obj;
      break;
    }
    if (obj->getKind() != RESOURCE) continue;
    auto* r = static_cast<Resource*>(obj);
    // Floating and concurrent resources are not identified by a node, so they never match a search
    // that names one.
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

// A linear search in list order; null when no listed node has the number.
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
  // emplace keeps an existing entry, so the first ClassInfo registered for a class id stays and a
  // repeated insert has no effect. The map by name behaves the same way.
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

// Numbers outside 0 to LISTZENORCNTRL are ignored here and read back as class 0 from
// getZENORclass. initRccp looks its control points up by these ids, so they must be set before it
// runs.
void ZENOR::setZENORclass(int list, int classId) {
  if (list >= 0 && list <= LISTZENORCNTRL) its_ClassIDs[list].store(classId);
}

int ZENOR::getZENORclass(int list) const {
  return list >= 0 && list <= LISTZENORCNTRL ? its_ClassIDs[list].load() : 0;
}

// Takes the list lock and leaves it held. The caller then calls listResourceGroups until it
// returns null and must finish with exitListResourceGroups on each path out, or the list stays
// locked. The equivalency, relationship and managed-resource walks follow the same protocol.
void ZENOR::initListResourceGroups(ListPos& pos) {
  listLocks[LISTRG].lock();
  pos = lists[LISTRG].entries.begin();
}
RG* ZENOR::listResourceGroups(ListPos& pos) {
  if (pos == lists[LISTRG].entries.end()) return nullptr;
  // The position moves on before the object is returned, so pos no longer refers to the entry just
  // handed out.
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

// Uses a MapPos because the managed resources are in the handle map; they come in handle order,
// not in the order they were added.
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
  // Indexed by the DumpList value, so the order must match that enumeration; the index is not
  // checked.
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
  // The entries are filled in while the list lock is still held, so none of the objects can leave
  // the list while its name and state are read.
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

// Refuses a null pointer, the core's own object and a resource still referenced. Otherwise the
// resource leaves the list before it deletes itself, so that lookups can no longer find it by
// then.
bool ZENOR::delRes(Resource* pRes) {
  if (pRes == nullptr || pRes->isZENORObj()) return false;
  if (!pRes->notReferenced(false)) return false;
  removeThis(LISTMGDRSRC, pRes);
  return pRes->deleteSelf();
}

// Empties the list but leaves the list object to the caller. A resource that delRes refuses still
// leaves this list and lives on; objects of other kinds are only unlinked.
void ZENOR::releaseRsrcList(ResBasePtrList* list) {
  if (list == nullptr) return;
  while (!list->empty()) {
    ResBase* e = list->front();
    list->pop_front();
    if (e->getKind() == RESOURCE) delRes(static_cast<Resource*>(e));
  }
}

// Only checks the range, 0 to EQUIV_INVALID_RES, before handing over to the base class; a type
// outside it gives null.
ResBasePtrList* ZENOR::getPtr(ObjChg_t type, bool locked, bool actual) {
  if (type < 0 || type > EQUIV_INVALID_RES) return nullptr;
  return ResBase::getPtr(type, locked, actual);
}

void ZENOR::setPtr(ObjChg_t, ResBasePtrList* ptr, bool, bool actual) {
  // The core object keeps no links; a list given to it is not kept either.
  if (!actual) delete ptr;
}

// Entry point for callers that hold the core only as an untyped pointer. It searches the managed
// resources alone and takes no reference on the result.
ResBase* ZENOR_findRsrcByRH(void* core, qn_resource_handle* rh) {
  return core != nullptr ? static_cast<ZENOR*>(core)->findRsrcByRH(LISTMGDRSRC, rh, false) : nullptr;
}

std::uint32_t translateValueDefault(std::uint32_t hostlong) { return hostlong; }
