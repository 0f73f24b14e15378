// The internal registry updates that the monitored system prompts: a
// constituent's aggregate changes, a resource or a node joins or leaves an
// equivalency, a node leaves the cluster, an object is renamed.
//
// Each opens an update of its own (not bound to an object: the begin
// waits for its turn), applies the change to the object model whether or
// not the update could be begun (not master, refused, cancelled: then the
// registry writers write nothing), ends it, and reports the trees the
// change touched when it has ended. Registry errors are released (an
// internal change never fails half-way).
#include <algorithm>
#include <exception>
#include <vector>

#include "morvane/classes/TarnMessages.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"

namespace {

bool replicates(int rc) {
  return rc != ObjectCore::kUpdInvalid && rc != ObjectCore::kUpdFailed && rc != ObjectCore::kUpdCancel;
}

// Opens an internal update; null when updates cannot be made.
UpdObj* openUpdate(int* rc) {
  ObjectCore* core = objectCore();
  UpdObj* u = core != nullptr ? core->newUpdObj(ObjectCore::kTarnUpd) : nullptr;
  *rc = u != nullptr ? core->bgnUpdate(u) : ObjectCore::kUpdInvalid;
  return u;
}

// Ends an update that was begun (`Repl`) and reports the thread's trees
// once it has ended; gives the update object back.
void closeUpdate(UpdObj* u, bool Repl) {
  ObjectCore* core = objectCore();
  if (u == nullptr || core == nullptr) return;
  if (Repl) {
    const int rc = core->endUpdate(u);
    if (rc != ObjectCore::kUpdQueued) reportTrees(Trees());
  }
  core->deleteUpdObj(u);
}

void renameTouched(ResBase* obj, const char* name) {
  if (name == nullptr || !obj->isTouched()) return;
  try {
    obj->modifyName(name);
  } catch (const std::exception& e) {
    tarnTrace(1, "rename of %s failed: %s", obj->getNameConst(), e.what());
    return;
  }
  obj->setModified(1);
  queueEngineWork(obj, MODIFY_ATTRIBUTES);
}

}  // namespace

// ---------------------------------------------------------------- resources

void Resource::TarnUpd(chgd_t verb, Equivalency* equivalency) {
  if (ResourceUpdater* u = resourceUpdater()) {
    u->update(this, verb, equivalency);
    return;
  }
  tarnTrace(3, "Resource::TarnUpd %s %s (equivalency)", getNameConst(), getChgName(verb));
  const bool held = equivalency != nullptr && equivalency->upRef(false, false);
  int rc = ObjectCore::kUpdInvalid;
  UpdObj* u = openUpdate(&rc);
  if (rc != ObjectCore::kUpdQueued) doTarnBgn(rc, u, verb, equivalency, false);
  if (held) equivalency->decRef(false);
  tarnTrace(3, "Resource::TarnUpd %s %s", getNameConst(), verb == CHG_ADD ? "ADDED" : "DELETED");
}

void Resource::TarnUpd(chgd_t verb, Resource* other) {
  if (ResourceUpdater* u = resourceUpdater()) {
    u->update(this, verb, other);
    return;
  }
  tarnTrace(3, "Resource::TarnUpd %s %s (aggregate %s)", getNameConst(), getChgName(verb),
            other != nullptr ? other->getNameConst() : "None");
  const bool held = other != nullptr && other->upRef(false, false);
  int rc = ObjectCore::kUpdInvalid;
  UpdObj* u = openUpdate(&rc);
  if (rc != ObjectCore::kUpdQueued) doTarnBgn(rc, u, verb, other, true);
  if (held) other->decRef(false);
  Resource* now = getAggregate();
  tarnTrace(3, "Resource::TarnUpd %s aggregate now %s", getNameConst(),
            now != nullptr ? now->getNameConst() : "None");
}

void Resource::TarnUpd(chgd_t verb, const char* text) {
  if (ResourceUpdater* u = resourceUpdater()) {
    u->update(this, verb, text);
    return;
  }
  tarnTrace(3, "Resource::TarnUpd %s renamed %s", getNameConst(), text != nullptr ? text : "");
  // A name the engine already knows changes with the constituents; an
  // object the engine has not seen yet keeps its name.
  if (!isTouched() || getAggregate() != nullptr) return;
  for (ResBase* c : takeList(getPtr(MBRS, false, false))) {
    try {
      c->modifyName(text);
    } catch (const std::exception& e) {
      tarnTrace(1, "rename of %s failed: %s", c->getNameConst(), e.what());
    }
  }
  renameTouched(this, text);
}

void Resource::doTarnBgn(int RC, UpdObj* update, chgd_t chg, ResBase* pChgObj, bool Aggregate) {
  tarnTrace(3, "Resource::doTarnBgn %s rc %d aggregate %d", getNameConst(), RC, Aggregate ? 1 : 0);
  TreeList& trees = Trees();
  if (pChgObj != nullptr)
    pChgObj->getTrees(trees, nullptr);
  else
    getTrees(trees, nullptr);
  const bool Repl = replicates(RC);
  // Kept for the whole update (a removal below may let it go).
  const bool held = upRef(false, false);
  if (Aggregate) {
    getTrees(trees, nullptr);
    // CHG_ADD and CHG_REPLACE name the new aggregate, CHG_DELETE the one
    // it leaves: the constituent ends in the new one, or in none.
    auto* aggregate =
        pChgObj != nullptr && pChgObj->getKind(true) == RESOURCE ? static_cast<Resource*>(pChgObj) : nullptr;
    ResSwitch(chg == CHG_ADD || chg == CHG_REPLACE ? aggregate : nullptr);
  } else if (pChgObj != nullptr && pChgObj->getKind() == EQUIVALENCY) {
    auto* equ = static_cast<Equivalency*>(pChgObj);
    equ->updMbr(chg, this, Repl, true);
    if (chg == CHG_ADD)
      chgResinList(CHG_ADD, EQUIVS, equ, false, true);
    else
      chgResinList(CHG_REMOVE, EQUIVS, equ, false, true);
  } else if (chg == CHG_ADD) {
    ResDef(Repl);
  } else {
    ResUnDef(Repl, DEL_NONE);
  }
  closeUpdate(update, Repl);
  // A resource only the equivalency knew goes with its last link.
  if (held && !decRef(false) && !isMgdRes() && !isZENORObj() && notReferenced(false) && !isDeleted() &&
      pChgObj != nullptr && !Aggregate) {
    if (ObjectCore* core = objectCore())
      core->delRes(this);
    else
      delResWithoutCore(this);
  }
}

// ---------------------------------------------------------------- nodes

void Node::TarnUpd(chgd_t chg, Equivalency* pRes) {
  tarnTrace(3, "Node::TarnUpd %s %s", getChgName(chg), getNameConst());
  const bool held = pRes != nullptr && pRes->upRef(false, false);
  int rc = ObjectCore::kUpdInvalid;
  UpdObj* u = openUpdate(&rc);
  if (rc != ObjectCore::kUpdQueued) doTarnBgn(rc, u, chg, pRes);
  if (held) pRes->decRef(false);
  tarnTrace(3, "Node::TarnUpd %s", chg == CHG_ADD ? "ADDED" : "DELETED");
}

void Node::scheduleTarnUpd(chgd_t chg, Equivalency* pRes) {
  ObjectCore* core = objectCore();
  if (core == nullptr || !core->hasWorker(ObjectCore::WorkerThread::kTimer)) {
    TarnUpd(chg, pRes);
    return;
  }
  workparm_t parm{};
  parm.i = chg;
  workparm_t parm2{};
  parm2.vp = pRes != nullptr && pRes->upRef(false, false) ? pRes : nullptr;
  if (!core->scheduleWork(ObjectCore::WorkerThread::kTimer, this, NODE_WORK_TARN_UPD, false, parm, parm2) &&
      parm2.vp != nullptr)
    pRes->decRef(false);
}

void Node::doWork(WorkBlock* work) {
  if (work == nullptr || work->getReason() != NODE_WORK_TARN_UPD) return;
  auto* equ = static_cast<Equivalency*>(work->parm2.vp);
  work->parm2.vp = nullptr;
  TarnUpd(static_cast<chgd_t>(work->parm.i), equ);
  if (equ != nullptr) equ->decRef(false);
}

void Node::dropWork(WorkBlock* work) {
  if (work == nullptr || work->getReason() != NODE_WORK_TARN_UPD) return;
  if (auto* equ = static_cast<Equivalency*>(work->parm2.vp)) equ->decRef(false);
  work->parm2.vp = nullptr;
}

void Node::TarnUpd(chgd_t chg, const char* pName) {
  tarnTrace(3, "Node::TarnUpd %s rename %s", getChgName(chg), pName != nullptr ? pName : "");
  renameTouched(this, pName);
}

void Node::doTarnBgn(int RC, UpdObj* update, chgd_t chg, Equivalency* pChgObj) {
  tarnTrace(3, "Node::doTarnBgn %s rc %d", getNameConst(), RC);
  ObjectCore* core = objectCore();
  TreeList& trees = Trees();
  if (pChgObj != nullptr) {
    pChgObj->getTrees(trees, nullptr);
  } else if (Equivalency* def = core != nullptr ? core->getDefaultEqu() : nullptr) {
    def->getTrees(trees, nullptr);
  }
  const bool Repl = replicates(RC);
  const bool held = upRef(false, false);
  if (pChgObj != nullptr) {
    pChgObj->updMbr(chg, this, Repl, true);
    if (chg == CHG_ADD)
      chgResinList(CHG_ADD, EQUIVS, pChgObj, false, true);
    else
      chgResinList(CHG_REMOVE, EQUIVS, pChgObj, false, true);
  }
  if (chg == CHG_ADD) {
    queueEngineWork(this, DEFINE_NODE);
    ResDef();
  } else if (pChgObj != nullptr) {
    // Out of one selection of peer nodes only: the node stays in the
    // cluster (its removal from the cluster comes without an equivalency).
  } else {
    // The engine forgets the node before any resource on it goes.
    queueEngineWork(this, DELETE_NODE);
    setNodeDeletion(true);
    std::vector<ResBase*> survivors;
    for (ResBase* r : takeList(getPtr(RESOURCES, false, false))) {
      if (r->getKind(true) != RESOURCE) continue;
      // One still referenced elsewhere survives its undefinition (and is
      // held here until the node's upkeep below is done).
      if (!static_cast<Resource*>(r)->ResUnDef(Repl, DEL_NODE) && r->upRef(false, false))
        survivors.push_back(r);
    }
    std::vector<ResBase*> equs, rels;
    for (ResBase* r : survivors) {
      for (ResBase* e : takeList(r->getPtr(EQUIVS, false, false)))
        if (std::find(equs.begin(), equs.end(), e) == equs.end()) equs.push_back(e);
      for (ResBase* t : takeList(r->getPtr(TGTS_OF, false, false)))
        if (std::find(rels.begin(), rels.end(), t) == rels.end()) rels.push_back(t);
    }
    for (ResBase* e : equs)
      if (e->getKind() == EQUIVALENCY) static_cast<Equivalency*>(e)->updByNode(this, Repl, true);
    for (ResBase* t : rels)
      if (t->getKind() == RELATIONSHIP) static_cast<ManagedRelationship*>(t)->updByNode(this, Repl, true);
    ResUnDef(Repl);
    for (ResBase* r : survivors) {
      if (Resource* aggregate = r->getAggregate()) aggregate->dynVerifyRel();
      r->decRef(false);
    }
  }
  closeUpdate(update, Repl);
  if (held) decRef(false);
}
