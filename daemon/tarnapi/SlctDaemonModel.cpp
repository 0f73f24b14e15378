// The daemon's form of the selection callbacks' model: the core object's
// lists, and the updates the callbacks schedule, carried out on the timer
// worker.
//
// A scheduled update is carried by an object of the object table of its
// own (SlctUpdate), so that the worker's check of its owner finds it; it
// holds a reference on the member and on the container or aggregate it
// names until it has run, so neither goes under it.
#include <atomic>
#include <string>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/tarnapi/SlctModel.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/core/ZENOR.h"

namespace {

constexpr int kSlctUpdateWork = 1;

// Removes `member` from the container's members (and the container from
// the member's containers); an object the selection made that nothing
// refers to any more goes.
void leaveContainer(ResBase* member, ResBase* container) {
  if (container->getKind(true) == EQUIVALENCY)
    member->chgResinList(CHG_REMOVE, EQUIVS, container, false, true);
  // The link lists uncount only members that count by their own members.
  const bool byMembers = member->getKind(true) == EQUIVALENCY || member->getKind() == RESGROUP;
  if (container->chgResinList(CHG_REMOVE, MBRS, member, false, true) != 0 && !byMembers)
    container->decMembCnt(1, false);
  if (member->getAggregate() == container) member->setAggregate(nullptr);
}

void joinAggregate(Resource* member, Resource* aggregate) {
  aggregate->addMember(member);
  member->setAggregate(aggregate);
}

class SlctUpdate final : public ResBase {
 public:
  enum What { RESOURCE_UPD, RESOURCE_RENAME, NODE_UPD, NODE_RENAME };

  SlctUpdate(What what, chgd_t ctl, ResBase* member, ResBase* other, const char* name)
      : what_(what), ctl_(ctl), name_(name != nullptr ? name : "") {
    if (member != nullptr && member->upRef(false, true)) member_ = member;
    if (other != nullptr && other->upRef(false, true)) other_ = other;
  }

  // Runs the update on the timer worker, or here when there is none.
  static void schedule(SlctUpdate* u) {
    if (gpUpdCtl != nullptr && gpTimerWorkerThread != nullptr) {
      if (WorkBlock* w = gpUpdCtl->newResWork(u, kSlctUpdateWork)) {
        gpTimerWorkerThread->scheduleWork(w, false);
        return;
      }
    }
    u->run();
    u->finish();
  }

  void doWork(WorkBlock* work) override {
    if (work == nullptr || work->getReason() != kSlctUpdateWork) return;
    run();
    // The item drops its reference after this returns; marked, the
    // carrier then goes.
    release();
    markDeleted();
  }

 private:
  ~SlctUpdate() override { release(); }

  void release() {
    if (ResBase* m = member_.exchange(nullptr)) m->decRef(false);
    if (ResBase* o = other_.exchange(nullptr)) o->decRef(false);
  }
  void finish() {
    release();
    deleteSelf();
  }

  void run() {
    ResBase* member = member_.load();
    ResBase* other = other_.load();
    if (member == nullptr) return;
    switch (what_) {
      case RESOURCE_RENAME:
      case NODE_RENAME:
        try {
          member->setName(name_.c_str());
        } catch (const std::exception& e) {
          tarnTrace(1, "selection update: rename failed: %s", e.what());
        }
        return;
      case NODE_UPD:
        if (other != nullptr && ctl_ == CHG_DELETE) leaveContainer(member, other);
        return;
      case RESOURCE_UPD:
        break;
    }
    auto* r = dynamic_cast<Resource*>(member);
    if (r == nullptr || other == nullptr) return;
    switch (ctl_) {
      case CHG_ADD:
        if (auto* agg = dynamic_cast<Resource*>(other)) joinAggregate(r, agg);
        break;
      case CHG_REPLACE:
        if (Resource* now = r->getAggregate()) leaveContainer(r, now);
        if (auto* agg = dynamic_cast<Resource*>(other)) joinAggregate(r, agg);
        break;
      case CHG_DELETE:
      case CHG_REMOVE:
        leaveContainer(r, other);
        // A resource of another manager that only the selection knew.
        if (!r->isMgdRes() && r->notReferenced(false)) {
          member_.store(nullptr);
          r->decRef(false);
          r->deleteSelf();
        }
        break;
      default:
        break;
    }
  }

  const What what_;
  const chgd_t ctl_;
  const std::string name_;
  std::atomic<ResBase*> member_{nullptr};
  std::atomic<ResBase*> other_{nullptr};
};

class ZenorSlctModel final : public SlctModel {
 public:
  Node* findNode(const qn_resource_handle* h) override {
    ZENOR* z = gpZENOR.load();
    return z != nullptr ? dynamic_cast<Node*>(z->findRsrcByRH(LISTNODE, h, false)) : nullptr;
  }
  Node* findNodeById(std::uint64_t id) override {
    ZENOR* z = gpZENOR.load();
    return z != nullptr ? z->findNodeByID(&id) : nullptr;
  }
  Resource* findManaged(const qn_resource_handle* h) override {
    ZENOR* z = gpZENOR.load();
    return z != nullptr ? dynamic_cast<Resource*>(z->findRsrcByRH(LISTMGDRSRC, h, false)) : nullptr;
  }
  Resource* newResource(const qn_resource_handle* h, ClassInfo* cls) override {
    ZENOR* z = gpZENOR.load();
    if (z == nullptr) return nullptr;
    auto* r = new Resource(RSRC_FIXED);
    r->setRsrcHndl(h);
    r->setpClsInfo(cls);
    r->setClassInfo(cls);
    z->enqueue(LISTMGDRSRC, r);
    return r;
  }
  void linkRsrcWithNode(Resource* r) override {
    if (Node* n = r->getNode()) n->chgResinList(CHG_ADD, RESOURCES, r, false, false);
  }
  bool verifyDynamicSelectRes(ResBase* object, ResBase* equ) override {
    auto* r = dynamic_cast<Resource*>(object);
    if (r == nullptr || !r->isMgdRes()) return true;
    ResBase::addInvalidMember(equ, object);
    return false;
  }
  void notifyResourceMembership(ResBase* equ) override {
    tarnTrace(3, "selection: membership of %s changed",
              equ->getNameConst() != nullptr ? equ->getNameConst() : "(equivalency)");
  }
  void addAllowedNode(ResBase* equ, Node* node) override {
    ResBasePtrList* groups = equ->getPtr(RG_ALLOWEDNODES, false, false);
    if (groups == nullptr) return;
    for (ResBase* g : *groups) g->chgResinList(CHG_ADD, ALLOWEDNODES, node, false, false);
    delete groups;
  }
  void scheduleResourceUpd(Resource* r, chgd_t ctl, ResBase* container) override {
    if (r->mayBeDeleted()) {
      tarnTrace(2, "selection: %s is going, no update",
                r->getNameConst() != nullptr ? r->getNameConst() : "");
      return;
    }
    SlctUpdate::schedule(new SlctUpdate(SlctUpdate::RESOURCE_UPD, ctl, r, container, nullptr));
  }
  void scheduleResourceRename(Resource* r, const char* name) override {
    SlctUpdate::schedule(new SlctUpdate(SlctUpdate::RESOURCE_RENAME, CHG_REPLACE, r, nullptr, name));
  }
  void scheduleNodeUpd(Node* n, chgd_t ctl, ResBase* equ) override {
    SlctUpdate::schedule(new SlctUpdate(SlctUpdate::NODE_UPD, ctl, n, equ, nullptr));
  }
  void scheduleNodeRename(Node* n, const char* name) override {
    SlctUpdate::schedule(new SlctUpdate(SlctUpdate::NODE_RENAME, CHG_REPLACE, n, nullptr, name));
  }
  void reportTrees(TreeList& trees) override {
    for (Root* root : trees) {
      if (root == nullptr) continue;
      if (!root->isLock()) {
        root->setChanged();
        root->informWEXA(true);
      }
      root->decRef(false);
    }
    trees.clear();
  }
};

std::atomic<SlctModel*> gModel{nullptr};

}  // namespace

SlctModel* slctModel() {
  if (SlctModel* m = gModel.load()) return m;
  static auto* form = new ZenorSlctModel();
  return form;
}
void setSlctModel(SlctModel* model) { gModel.store(model); }
