// The managed-resource class in process, on one master whose changes
// really commit: the configuration fixture's core object (classes, default
// objects, nodes), a registry tree in the test's folder with the six
// classes' versioned registry over the framework's control point (so a
// commit reaches the class's call-backs), a single-member update
// controller that commits locally (gpUpdCtl), and the global table of
// resource control points.
//
// Groups are made through the configuration services (createRGObj) and
// members as the core finds them (fixed resources in the managed-resource
// list, each on node n1). Whatever the test leaves is taken apart at the
// end: the framework's control point and its classes first, then the
// objects.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config_verify_support.h"
#include "morvane/config/ConfigVerifyRG.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcCore.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/shell/WEXAQ.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMRcpList_MT.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"
#include "rsrc_fixture.h"
#include "update_harness.h"

namespace mrtest {

using morvane_rsrc::ManagedResourceRccp;
using morvane_rsrc::ManagedResourceRcp;

inline constexpr std::uint64_t kMasterId = 0x1111222233334444ull;
inline constexpr std::uint32_t kFlagsWithRequestsOnMaster = 0x1F98;

inline rm_attribute_value handleValue(rm_attribute_id_t id, const qn_resource_handle* h) {
  rm_attribute_value v{};
  v.rm_attribute_id = id;
  v.rm_data_type = QN_RSRC_HANDLE_PTR;
  v.rm_value.rh = const_cast<qn_resource_handle*>(h);
  return v;
}
inline rm_attribute_value u32(rm_attribute_id_t id, std::uint32_t x) { return rmf_test::u32(id, x); }
inline rm_attribute_value text(rm_attribute_id_t id, const char* s) { return rmf_test::text(id, s); }

inline int errorId(const cu_error_t* e) { return e != nullptr ? e->cu_error_id : 0; }

class MRFixture : public cfgtest::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    savedVersion_ = gActiveZENOR_VN.load();
    gActiveZENOR_VN.store(0x03020200);
    savedFlags_ = gOpFlagsInRegistry.load();
    core_->setMasterID(kMasterId);
    core_->setInConfig(true);
    core_->setInConfigQuorum(true);
    core_->setMaster(true);
    core_->setInCluster(1);
    core_->setOperationalFlags(kFlagsWithRequestsOnMaster);
    node_ = node("n1", 1);

    tree_ = std::make_unique<moxa_rmf::RMTree>(dir_ + "/registry.db");
    rmcp_ = std::make_unique<rsrc_test::TreeRmcp>(tree_.get());
    const auto objects = morvane_rsrc::clusterObjects();
    tree_->mountTree();
    upd_ = std::make_unique<moxa_rmf2v::RMVerUpd>(objects.data(), static_cast<std::uint32_t>(objects.size()),
                                                  rmcp_.get(), "UT", nullptr);
    tree_->unmountTree();
    host_ = std::make_unique<updtest::RecordingHost>(&runner_);
    ctl_ = std::make_unique<UpdController>(upd_.get(), tree_.get(), host_.get());
    gpUpdCtl = ctl_.get();
    savedTable_ = gpRcpGlobalTable;
    gpRcpGlobalTable = &table_;
    // The framework's control point owns the class control point.
    rccp_ = new ManagedResourceRccp(rmcp_.get(), morvane_rsrc::coreRsrcView(core_));
  }

  void TearDown() override {
    ctl_.reset();
    upd_.reset();
    rmcp_.reset();  // the class control point and its resource control points
    tree_.reset();
    gpRcpGlobalTable = savedTable_;
    gpUpdCtl = &pools_;
    WEXAQ::runDeleteList();
    // What the test made or the class built and still stands: resources
    // (not a group's companion, which goes with its group).
    for (ResBase* o = core_->getFirst(LISTMGDRSRC, false); o != nullptr;
         o = core_->getNext(LISTMGDRSRC, false)) {
      auto* r = static_cast<Resource*>(o);
      if (r->RsrcToRG() == nullptr && std::find(resources_.begin(), resources_.end(), r) == resources_.end())
        resources_.push_back(r);
    }
    gOpFlagsInRegistry.store(savedFlags_);
    gActiveZENOR_VN.store(savedVersion_);
    ConfigFixture::TearDown();
  }

  // A group made as the configuration services make it.
  RG* makeGroup(const char* name, std::uint32_t memberLocation = 0) {
    qn_resource_handle h = handle(cfgtest::kRGClass);
    RG* g = nullptr;
    cu_error_t* e = zenor_config::createRGObj(&h, name, memberLocation, 0, TARN_OPSTATE_OFFLINE,
                                              core_->getDefaultEqu(), g, false);
    EXPECT_EQ(nullptr, e);
    if (e != nullptr) cu_rel_error_1(e);
    if (g != nullptr) groups_.push_back(g);
    return g;
  }
  // A fixed resource of the application class on node n1, known to the
  // core and in no group (the fixture takes it apart unless the class
  // deleted it).
  Resource* member(const char* name) {
    auto* r = new Resource(RSRC_FIXED);
    qn_resource_handle h = handle(cfgtest::kAppClass);
    r->setRsrcHndl(&h);
    r->setName(name);
    r->setClassInfo(cls(cfgtest::kAppClass));
    r->setNode(node_);
    core_->enqueue(LISTMGDRSRC, r);
    return r;
  }

  // Defines a membership; the handle answered and its error id (0: none).
  struct Defined {
    qn_resource_handle handle{};
    int error = 0;
    bool redirected = false;
  };
  Defined define(std::vector<rm_attribute_value> values, const qn_structured_data* options = nullptr) {
    moxa_rmf2v::RMDefineResourceResponse r;
    rccp_->defineResource(&r, values.data(), static_cast<std::uint32_t>(values.size()), options);
    Defined d;
    EXPECT_TRUE(r.isComplete());
    d.redirected = r.isRedirected();
    auto answers = r.getAnswers();
    EXPECT_LE(answers.size(), 1u);
    if (!answers.empty()) {
      d.handle = answers[0].handle;
      d.error = errorId(answers[0].error);
    }
    moxa_rmf2v::RMReleaseAnswers(answers);
    return d;
  }
  Defined place(ResBase* what, const char* group) {
    return define({handleValue(morvane_rsrc::kMRManagedResource, what->getRsrcHndl()),
                   text(morvane_rsrc::kMRMemberOf, group)});
  }
  // The error id each handle was answered with (0: none), in order.
  std::vector<int> undefine(std::vector<qn_resource_handle> handles) {
    moxa_rmf2v::RMUndefineResourcesResponse r;
    rccp_->undefineResources(&r, handles.data(), static_cast<std::uint32_t>(handles.size()), nullptr);
    EXPECT_TRUE(r.isComplete());
    std::vector<int> out;
    auto answers = r.getAnswers();
    for (const auto& a : answers) out.push_back(errorId(a.error));
    moxa_rmf2v::RMReleaseAnswers(answers);
    return out;
  }
  ManagedResourceRcp* rcpOf(const qn_resource_handle& h) {
    return dynamic_cast<ManagedResourceRcp*>(rccp_->findRcpByHandle(&h));
  }
  // Stores the membership row `h` of `member` in `group` in one command
  // update, as the master's define does (the commit makes its control
  // point; the master builds nothing at the commit).
  void storeMembership(const qn_resource_handle& h, Resource* member, const char* group) {
    std::vector<rm_attribute_value> row = {
        handleValue(morvane_rsrc::kMRResourceHandle, &h), u32(morvane_rsrc::kMRVariety, 1),
        handleValue(morvane_rsrc::kMRManagedResource, member->getRsrcHndl()),
        text(morvane_rsrc::kMRMemberOf, group)};
    UpdObj* u = ctl_->newUpdObj(COMMAND_UPD);
    ASSERT_EQ(UPD_OWNED_RC, ctl_->bgnUpdate(u));
    upd_->addResource(morvane_rsrc::kObjManagedResource, &h, row.data(),
                      static_cast<std::uint32_t>(row.size()));
    ASSERT_EQ(UPD_SUCCESSFUL_RC, ctl_->endUpdate(u));
    ctl_->CMDComplete(u);
    ctl_->deleteUpdObj(u);
  }
  // Rows of the class's resource table.
  std::uint32_t rows() {
    moxa_rmf::RMCachedTable* t = rccp_->getTable();
    moxa_rmf::RMRowSet* set = t->selectAll();
    const std::uint32_t n = set->getRowCount();
    t->freeRowSet(set);
    return n;
  }
  // A stored value of a row (freed by the caller with RMFreeValue).
  bool stored(const qn_resource_handle& h, rm_attribute_id_t id, qn_data_type_t* type, qn_value_t* value) {
    const char* names[] = {morvane_rsrc::managedResourceClassDef.pPersResAttrs[id].pName};
    rm_attribute_value v{};
    qn_value_t key{};
    key.rh = const_cast<qn_resource_handle*>(&h);
    try {
      rccp_->getTable()->getKeyedValues(QN_RSRC_HANDLE_PTR, key, names, 1, &v);
    } catch (const std::exception&) {
      return false;
    }
    *type = v.rm_data_type;
    *value = v.rm_value;
    return true;
  }
  // One command update of the relationship class's table (its row, as the
  // relationship class would stage it).
  void storeRelationshipRow(const qn_resource_handle& rel, const qn_resource_handle& source,
                            std::uint32_t kind) {
    UpdObj* u = ctl_->newUpdObj(COMMAND_UPD);
    ASSERT_EQ(UPD_OWNED_RC, ctl_->bgnUpdate(u));
    std::vector<rm_attribute_value> v = {handleValue(0, &rel), u32(1, 1), handleValue(2, &source),
                                         u32(4, kind)};
    upd_->addResource(morvane_rsrc::kObjManagedRelationship, &rel, v.data(),
                      static_cast<std::uint32_t>(v.size()));
    EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_->endUpdate(u));
    ctl_->CMDComplete(u);
    ctl_->deleteUpdObj(u);
  }
  bool relationshipRowStored(const qn_resource_handle& rel) {
    moxa_rmf::RMTree* tree = tree_.get();
    tree->mountTree();
    const moxa_rmf::RMClassDef& def = morvane_rsrc::managedRelationshipClassDef;
    moxa_rmf::RMCachedTable* t = moxa_rmf::RMCreateResourceTable(
        tree, moxa_rmf::RMResourceTablePath(def.pClassName).c_str(), def.pPersResAttrs, def.persResAttrCount,
        moxa_rmf::RM_RESOURCE_KEY_COLUMN, nullptr, 1);
    tree->unmountTree();
    bool found = false;
    moxa_rmf::RMRowSet* set = t->selectAll();
    for (std::uint32_t i = 0; i < set->getRowCount(); ++i) {
      rm_attribute_value v{};
      t->getColumnValue(set, i, moxa_rmf::RM_RESOURCE_KEY_COLUMN, &v);
      if (cu_rsrcs_are_same(v.rm_value.rh, &rel)) found = true;
      RMFreeValue(v.rm_data_type, &v.rm_value);
    }
    t->freeRowSet(set);
    tree->closeTable(t);
    return found;
  }
  // A relationship made through the core's services, with its stored row.
  ManagedRelationship* relate(Resource* source, ResBase* target, std::uint32_t kind) {
    qn_resource_handle rel = handle(cfgtest::kRelClass);
    cfgtest::HandleArray targets({*target->getRsrcHndl()});
    ResBasePtrList found;
    Resource* src = nullptr;
    cu_error_t* e = core_->verifyRelObj(source->getRsrcHndl(), targets.get(), kind, 0, nullptr, &found, src,
                                        nullptr, false, ObjectCore::VERIFY_NORMAL);
    EXPECT_EQ(nullptr, e) << cfgtest::text(e);
    if (e != nullptr) {
      cu_rel_error_1(e);
      return nullptr;
    }
    ManagedRelationship* made = nullptr;
    e = core_->createRelObj(&rel, source->getRsrcHndl(), kind, 0, nullptr, &found, src, &made, false);
    EXPECT_EQ(nullptr, e);
    if (e != nullptr) cu_rel_error_1(e);
    storeRelationshipRow(rel, *source->getRsrcHndl(), kind);
    return made;
  }

  Node* node_ = nullptr;
  std::unique_ptr<moxa_rmf::RMTree> tree_;
  std::unique_ptr<rsrc_test::TreeRmcp> rmcp_;
  std::unique_ptr<moxa_rmf2v::RMVerUpd> upd_;
  updtest::WorkRunner runner_;
  std::unique_ptr<updtest::RecordingHost> host_;
  std::unique_ptr<UpdController> ctl_;
  moxa_rmf2v::RMRcpList_MT table_;
  moxa_rmf2v::RMRcpList_MT* savedTable_ = nullptr;
  ManagedResourceRccp* rccp_ = nullptr;
  std::uint32_t savedVersion_ = 0;
  std::uint32_t savedFlags_ = 0;
};

}  // namespace mrtest
