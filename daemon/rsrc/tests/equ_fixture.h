// The equivalency class in process: a core object with its class slots
// and member objects (the configuration checks' fixture), a registry tree
// with the daemon's versioned registry over the six classes, a
// single-member update controller (a change commits locally, and the
// framework's control point hears the commit call-backs), and the class
// control point on it. The node is the master, in configuration and in
// session, unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config_verify_support.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcCore.h"
#include "morvane/rsrc/RsrcEquivalency.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMVerUpd.h"
#include "rsrc_fixture.h"
#include "selection_double.h"
#include "update_harness.h"

namespace equtest {

using morvane_rsrc::EquivalencyRccp;
using morvane_rsrc::EquivalencyRcp;

// A host whose updates are allowed `allowFor` more times, then refused
// (negative: always allowed): how a test makes an update end refused
// after its begin was granted.
class LimitedHost : public updtest::RecordingHost {
 public:
  using RecordingHost::RecordingHost;
  bool updAllowed(bool internal) override {
    int left = allowFor.load();
    if (left < 0) return RecordingHost::updAllowed(internal);
    if (left == 0) return false;
    allowFor.store(left - 1);
    return true;
  }
  std::atomic<int> allowFor{-1};
};

// Attribute values of a request; the texts and arrays live as long as it.
class Values {
 public:
  Values& text(rm_attribute_id_t id, const char* s) {
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QN_CHAR_PTR;
    v.rm_value.str = const_cast<char*>(s);
    v_.push_back(v);
    return *this;
  }
  Values& u32(rm_attribute_id_t id, std::uint32_t n) {
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = n;
    v_.push_back(v);
    return *this;
  }
  Values& handles(rm_attribute_id_t id, const std::vector<ResBase*>& objects) {
    std::vector<qn_resource_handle> hs;
    for (ResBase* o : objects) hs.push_back(*o->getRsrcHndl());
    arrays_.push_back(std::make_unique<cfgtest::HandleArray>(hs));
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QN_RSRC_HANDLE_PTR_ARRAY;
    v.rm_value.array = const_cast<qn_array_t*>(arrays_.back()->get());
    v_.push_back(v);
    return *this;
  }
  Values& handle(rm_attribute_id_t id, const qn_resource_handle& h) {
    keys_.push_back(h);
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QN_RSRC_HANDLE_PTR;
    v.rm_value.rh = &keys_.back();
    v_.push_back(v);
    return *this;
  }
  const rm_attribute_value* data() const { return v_.data(); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(v_.size()); }

 private:
  std::vector<rm_attribute_value> v_;
  std::vector<std::unique_ptr<cfgtest::HandleArray>> arrays_;
  std::deque<qn_resource_handle> keys_;
};

// What a define answered: the handle and the error id (0: none).
struct Defined {
  qn_resource_handle handle{};
  int code = 0;
  bool redirected = false;
  bool complete = false;
  bool zero() const {
    static const qn_resource_handle none{};
    return std::memcmp(&handle, &none, sizeof none) == 0;
  }
};

class EquFixture : public cfgtest::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // The node is the master, in configuration, in quorum and in session.
    core_->setInConfig(true);
    core_->setMasterID(0x1111222233334444ull);
    core_->setInConfigQuorum(true);
    core_->setMaster(true);
    core_->setInCluster(1);
    core_->setInSession(true);
    // The peer nodes' class is known in full: no query goes out for it.
    ClassInfo* nodes = cls(cfgtest::kNodeClass);
    nodes->setClsAttrAvail(true);
    nodes->setAttrNameAvail(true);
    nodes->setStateQueried(kQueriedAllStates);
    tree_ = std::make_unique<moxa_rmf::RMTree>(dir_ + "/registry.db");
    rmcp_ = std::make_unique<rsrc_test::TreeRmcp>(tree_.get());
    const auto objects = morvane_rsrc::clusterObjects();
    tree_->mountTree();
    reg_ = std::make_unique<moxa_rmf2v::RMVerUpd>(objects.data(), static_cast<std::uint32_t>(objects.size()),
                                                  rmcp_.get(), "UT", nullptr);
    tree_->unmountTree();
    ctl_ = std::make_unique<UpdController>(reg_.get(), tree_.get(), &host_);
    gpUpdCtl = ctl_.get();
    rccp_ = new EquivalencyRccp(rmcp_.get(), morvane_rsrc::coreRsrcView(core_), core_);
  }
  void TearDown() override {
    selections_.drain();
    // The equivalencies the class made, links first; the fixture's own
    // objects go with the configuration fixture.
    std::vector<ResBase*> made;
    for (ResBase* o = core_->getFirst(LISTEQU, false); o != nullptr; o = core_->getNext(LISTEQU, false))
      if (o != core_->getDefaultEqu() && !mine(o)) made.push_back(o);
    for (ResBase* o : made) {
      core_->removeThis(LISTEQU, o);
      delete o;
    }
    rmcp_.reset();  // the class control point and its resource control points
    selections_.stop();
    gpUpdCtl = &pools_;
    ctl_.reset();
    reg_.reset();
    tree_.reset();
    ConfigFixture::TearDown();
  }
  bool mine(ResBase* o) const {
    for (Equivalency* e : equivalencies_)
      if (e == o) return true;
    return false;
  }

  // A fixture resource that the class's undefinitions never delete (the
  // configuration fixture does, at its end).
  Resource* member(const char* name) {
    Resource* r = resource(name);
    r->upRef(false, false);
    return r;
  }

  // A peer node that is up and valid, as the node events leave it.
  Node* peer(const char* name, std::uint32_t number) {
    Node* n = node(name, number);
    n->setValid(true, false);
    return n;
  }

  Defined define(const Values& v) {
    moxa_rmf2v::RMDefineResourceResponse r;
    rccp_->defineResource(&r, v.data(), v.size(), nullptr);
    Defined d;
    d.complete = r.isComplete();
    d.redirected = r.isRedirected();
    auto answers = r.getAnswers();
    if (!answers.empty()) {
      d.handle = answers[0].handle;
      d.code = answers[0].error != nullptr ? static_cast<int>(answers[0].error->cu_error_id) : 0;
    }
    for (auto& a : answers)
      if (a.error != nullptr) cu_rel_error_1(a.error);
    return d;
  }
  // The error ids of an undefine's answers, in order (0: none).
  std::vector<int> undefine(const std::vector<qn_resource_handle>& handles, bool* complete = nullptr) {
    moxa_rmf2v::RMUndefineResourcesResponse r;
    rccp_->undefineResources(&r, handles.data(), static_cast<std::uint32_t>(handles.size()), nullptr);
    if (complete != nullptr) *complete = r.isComplete();
    std::vector<int> codes;
    for (auto& a : r.getAnswers()) {
      codes.push_back(a.error != nullptr ? static_cast<int>(a.error->cu_error_id) : 0);
      if (a.error != nullptr) cu_rel_error_1(a.error);
    }
    return codes;
  }
  // The error ids per attribute id of a change.
  std::map<rm_attribute_id_t, std::vector<std::int32_t>> change(EquivalencyRcp* rcp, const Values& v,
                                                                bool* complete = nullptr) {
    moxa_rmf2v::RMAttributeIdResponse r;
    rcp->setAttributeValues(&r, v.data(), v.size());
    if (complete != nullptr) *complete = r.isComplete();
    return rsrc_test::idCodes(r);
  }
  Equivalency* object(const qn_resource_handle& h) {
    return static_cast<Equivalency*>(core_->findRsrcByRH(LISTEQU, &h, false));
  }
  EquivalencyRcp* rcpOf(const qn_resource_handle& h) { return rccp_->findEquRcp(&h); }
  std::uint32_t storedRows() {
    moxa_rmf::RMCachedTable* t = rccp_->getTable();
    moxa_rmf::RMRowSet* rows = t->selectAll();
    const std::uint32_t n = rows->getRowCount();
    t->freeRowSet(rows);
    return n;
  }
  // The stored text of column `column` of the row of `h` ("" for none).
  std::string storedText(const qn_resource_handle& h, const char* column) {
    qn_value_t key{};
    key.rh = const_cast<qn_resource_handle*>(&h);
    rm_attribute_value v{};
    rccp_->getTable()->getKeyedValues(QN_RSRC_HANDLE_PTR, key, &column, 1, &v);
    std::string s = v.rm_data_type == QN_CHAR_PTR && v.rm_value.str != nullptr ? v.rm_value.str : "";
    if (RMIsPointerType(v.rm_data_type)) RMFreeValue(v.rm_data_type, &v.rm_value);
    return s;
  }
  std::uint32_t storedU32(const qn_resource_handle& h, const char* column) {
    qn_value_t key{};
    key.rh = const_cast<qn_resource_handle*>(&h);
    rm_attribute_value v{};
    rccp_->getTable()->getKeyedValues(QN_RSRC_HANDLE_PTR, key, &column, 1, &v);
    return v.rm_value.u32;
  }

  std::unique_ptr<moxa_rmf::RMTree> tree_;
  std::unique_ptr<rsrc_test::TreeRmcp> rmcp_;
  std::unique_ptr<moxa_rmf2v::RMVerUpd> reg_;
  updtest::WorkRunner runner_;
  LimitedHost host_{&runner_};
  std::unique_ptr<UpdController> ctl_;
  EquivalencyRccp* rccp_ = nullptr;  // the framework's control point owns it
  // The members' manager: a selection matches nothing yet, and its
  // registrations are granted unless a test has them refused.
  rsrc_test::SelectionManager selections_;
};

}  // namespace equtest
