// A model double for the selection callbacks: the node and managed-resource
// lists are the test's, new resources are real and kept for the test to
// free, scheduled updates and the other calls are recorded.
//
// Thread safety: the lists of resources are guarded by `mu` (the events of
// a live session make resources on the dispatch thread); read the other
// records once the events have stopped.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/tarnapi/SlctModel.h"

namespace tarntest {

// The model double: the lists are the test's, new resources are real and
// kept for the fixture to free, scheduled updates are recorded.
class FakeModel : public SlctModel {
 public:
  struct Upd {
    ResBase* member;
    chgd_t ctl;
    ResBase* container;
    bool node;
  };
  ~FakeModel() override {
    for (Resource* r : made) delete r;
  }
  Node* findNode(const qn_resource_handle* h) override {
    for (Node* n : nodes)
      if (cu_rsrcs_are_same(n->getRsrcHndl(), h)) return n;
    return nullptr;
  }
  Node* findNodeById(std::uint64_t id) override {
    for (Node* n : nodes)
      if (n->getNodeID() == id) return n;
    return nullptr;
  }
  Resource* findManaged(const qn_resource_handle* h) override {
    std::lock_guard<std::mutex> lk(mu);
    for (Resource* r : managed)
      if (cu_rsrcs_are_same(r->getRsrcHndl(), h)) return r;
    return nullptr;
  }
  Resource* newResource(const qn_resource_handle* h, ClassInfo* cls) override {
    if (onNew) onNew();
    std::lock_guard<std::mutex> lk(mu);
    auto* r = new Resource(RSRC_FIXED);
    r->setRsrcHndl(h);
    r->setClassInfo(cls);
    made.push_back(r);
    managed.push_back(r);
    return r;
  }
  void linkRsrcWithNode(Resource* r) override { linked.push_back(r); }
  bool verifyDynamicSelectRes(ResBase* object, ResBase*) override {
    if (onVerify) onVerify(object);
    return accept;
  }
  void notifyResourceMembership(ResBase*) override { ++notified; }
  void addAllowedNode(ResBase*, Node* n) override { allowed.push_back(n); }
  void scheduleResourceUpd(Resource* r, chgd_t ctl, ResBase* c) override {
    upds.push_back({r, ctl, c, false});
  }
  void scheduleResourceRename(Resource* r, const char* name) override { renames.emplace_back(r, name); }
  void scheduleNodeUpd(Node* n, chgd_t ctl, ResBase* c) override { upds.push_back({n, ctl, c, true}); }
  void scheduleNodeRename(Node* n, const char* name) override { renames.emplace_back(n, name); }
  void reportTrees(TreeList& trees) override {
    for (Root* r : trees) r->decRef(false);
    trees.clear();
    ++reports;
  }

  std::mutex mu;
  std::vector<Node*> nodes;
  std::vector<Resource*> managed;
  std::vector<Resource*> made;
  std::vector<Resource*> linked;
  std::vector<Node*> allowed;
  std::vector<Upd> upds;
  std::vector<std::pair<ResBase*, std::string>> renames;
  std::function<void()> onNew;
  std::function<void(ResBase*)> onVerify;
  bool accept = true;
  int notified = 0;
  int reports = 0;
};

}  // namespace tarntest
