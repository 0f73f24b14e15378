// The daemon's form of the selection callbacks' model: the core object's
// lists, its check of new members, and the updates the callbacks
// schedule, carried out on the timer worker as internal registry updates
// (Resource::TarnUpd, Node::TarnUpd).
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
#include "morvane/objects/ObjChg.h"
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

  // The registry update of the change, on this thread: an internal update
  // of the member's equivalency or aggregate, or a rename.
  void run() {
    ResBase* member = member_.load();
    ResBase* other = other_.load();
    if (member == nullptr) return;
    auto* node = member->getKind() == NODE ? static_cast<Node*>(member) : nullptr;
    auto* r = node == nullptr ? dynamic_cast<Resource*>(member) : nullptr;
    switch (what_) {
      case RESOURCE_RENAME:
        if (r != nullptr) r->TarnUpd(CHG_REPLACE, name_.c_str());
        return;
      case NODE_RENAME:
        if (node != nullptr) node->TarnUpd(CHG_REPLACE, name_.c_str());
        return;
      case NODE_UPD:
        if (node != nullptr)
          node->TarnUpd(ctl_, other != nullptr && other->getKind() == EQUIVALENCY
                                  ? static_cast<Equivalency*>(other)
                                  : nullptr);
        return;
      case RESOURCE_UPD:
        break;
    }
    if (r == nullptr || other == nullptr) return;
    if (other->getKind() == EQUIVALENCY)
      r->TarnUpd(ctl_, static_cast<Equivalency*>(other));
    else if (auto* aggregate = dynamic_cast<Resource*>(other))
      r->TarnUpd(ctl_, aggregate);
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
    ZENOR* z = gpZENOR.load();
    return z != nullptr && z->verifyDynamicSelectRes(object, equ);
  }
  // A member came: the groups allowed on the equivalency follow its new
  // members, and the trees of the relationships that target it change.
  void notifyResourceMembership(ResBase* equ) override {
    if (equ == nullptr || equ->getKind() != EQUIVALENCY) return;
    static_cast<Equivalency*>(equ)->reevaluateGroups();
    flagTargetingTrees(equ);
  }
  // The node becomes an allowed node of those groups as a member of the
  // equivalency (notifyResourceMembership), not before.
  void addAllowedNode(ResBase* /*equ*/, Node* /*node*/) override {}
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
