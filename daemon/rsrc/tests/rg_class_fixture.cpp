/*
 * Puts the group classes' control points on a real registry tree, versioned registry and update
 * controller, and gives tests short ways to define, store, commit and count groups. SetUp builds
 * the chain from the tree upwards and installs it in process-wide pointers; TearDown waits for it
 * to fall idle, undefines the groups the classes built, then releases the chain and restores the
 * globals. Rows enter in three ways: through a command (define), straight into the table
 * (storeRow), or through the registry's commit (commitFromMaster).
 */
#include "rg_class_fixture.h"

#include <cstring>

#include "morvane/config/ControlClassSettings.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/shell/WEXAQ.h"
#include "moxa_rmf/RMCachedTable.h"

namespace rgtest {
namespace {

// Copies each answer into plain values and then releases its error object. The pointer in the
// response is not cleared, so a response is read through this function once; tests keep the
// returned vector instead of asking again.
template <typename R>
std::vector<HandleResult> collectAnswers(const R& r) {
  std::vector<HandleResult> out;
  for (auto& a : r.getAnswers()) {
    HandleResult h;
    h.handle = a.handle;
    h.code = a.error != nullptr ? static_cast<int>(a.error->cu_error_id) : 0;
    // The text has to be copied before the release below, because it is read from the error
    // object.
    h.text = cfgtest::text(a.error);
    if (a.error != nullptr) cu_rel_error_1(a.error);
    out.push_back(h);
  }
  return out;
}

}  // namespace

std::vector<HandleResult> answers(const moxa_rmf2v::RMDefineResourceResponse& r) { return collectAnswers(r); }
std::vector<HandleResult> answers(const moxa_rmf2v::RMUndefineResourcesResponse& r) {
  return collectAnswers(r);
}

rm_attribute_value u32(rm_attribute_id_t id, std::uint32_t v) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_UINT32;
  a.rm_value.u32 = v;
  return a;
}

// The const_cast only fits the value's non-const member. The string is not copied, so it has to
// outlive the call that takes the value.
rm_attribute_value text(rm_attribute_id_t id, const char* s) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_CHAR_PTR;
  a.rm_value.str = const_cast<char*>(s);
  return a;
}

rm_attribute_value handleValue(rm_attribute_id_t id, const qn_resource_handle* h) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_RSRC_HANDLE_PTR;
  a.rm_value.rh = const_cast<qn_resource_handle*>(h);
  return a;
}

rm_attribute_value arrayValue(rm_attribute_id_t id, qn_data_type_t type, const qn_array_t* a) {
  rm_attribute_value v{};
  v.rm_attribute_id = id;
  v.rm_data_type = type;
  v.rm_value.array = const_cast<qn_array_t*>(a);
  return v;
}

// Compares all bytes of the handle, so a single set bit anywhere makes it non-zero.
bool isZero(const qn_resource_handle& h) {
  static const qn_resource_handle zero{};
  return std::memcmp(&h, &zero, sizeof h) == 0;
}

// The order follows the raw pointers handed on: the control point needs the tree, the registry the
// control point, and the controller the registry, tree and host. The nodes and their equivalency
// come last.
void RgClassFixture::SetUp() {
  cfgtest::ConfigFixture::SetUp();
  gpRcpGlobalTable = &rcpTable_;
  tree_ = std::make_unique<moxa_rmf::RMTree>(dir_ + "/registry.db");
  rmcp_ = std::make_unique<rsrc_test::TreeRmcp>(tree_.get());
  const auto objects = morvane_rsrc::clusterObjects();
  // The tree is mounted just while the versioned registry is constructed over it; applyAndCommit
  // mounts it again for its own work.
  tree_->mountTree();
  reg_ = std::make_unique<moxa_rmf2v::RMVerUpd>(objects.data(), static_cast<std::uint32_t>(objects.size()),
                                                rmcp_.get(), "UT", nullptr);
  tree_->unmountTree();
  runner_ = std::make_unique<updtest::WorkRunner>();
  host_ = std::make_unique<updtest::RecordingHost>(runner_.get());
  ctl_ = std::make_unique<UpdController>(reg_.get(), tree_.get(), host_.get());
  gpUpdCtl = ctl_.get();
  node1_ = node("n1", 1);
  node2_ = node("n2", 2);
  peers_ = equivalency("peers", "Quor.PeerNode", {node1_, node2_});
}

void RgClassFixture::TearDown() {
  // Work still running could reach the controller, registry or tree, so both sides have to be idle
  // before any of them is released.
  EXPECT_TRUE(updtest::eventually([&] { return runner_->idle() && ctl_->idle(); }));
  // The groups the classes built go before the objects they link to.
  std::vector<RG*> built;
  // Groups are gathered first and undefined afterwards, so the walk over the list does not step
  // through entries that are being removed. The default group and those in groups_ are left alone
  // here.
  for (ResBase* r = core_->getFirst(LISTRG, false); r != nullptr; r = core_->getNext(LISTRG, false)) {
    RG* g = static_cast<RG*>(r);
    if (g == core_->getDefaultRG()) continue;
    if (std::find(groups_.begin(), groups_.end(), g) != groups_.end()) continue;
    built.push_back(g);
  }
  for (RG* g : built) g->objUnDef(false);
  WEXAQ::runDeleteList();
  awaitAnswers();
  rmcp_.reset();  // destroys the class control points and their resource control points
  // The controller was given plain pointers to the registry, tree and host, so it goes before
  // them.
  ctl_.reset();
  reg_.reset();
  host_.reset();
  runner_.reset();
  tree_.reset();
  gpRcpGlobalTable = nullptr;
  gpUpdCtl = &pools_;
  // These globals outlive the fixture and tests store their own values in them; without the reset
  // the next test would start with the previous one's flags and code level.
  gOpFlagsInRegistry.store(0);
  gActiveZENOR_VN.store(kDefaultActiveVersion);
  awaitAnswers();
  cfgtest::ConfigFixture::TearDown();
}

void RgClassFixture::allowCommands() {
  core_->setMasterID(0x1111);
  core_->setInConfig(true);
  core_->setInConfigQuorum(true);
  core_->setMaster(true);
  core_->setJoined(true);
  core_->setInCluster(1);
  core_->setInSession(true);
  // The host keeps its own master flag, which has to agree with the core's; becomeOtherNode clears
  // both.
  host_->master = true;
}

void RgClassFixture::becomeOtherNode() {
  // Starts from the full command state, so mastership is the one thing that differs from
  // allowCommands.
  allowCommands();
  core_->setMaster(false);
  core_->setMasterID(0x1234);
  core_->setMasterNodeNum(2);
  host_->master = false;
}

void RgClassFixture::define(morvane_rsrc::ResourceGroupRccp* rccp, moxa_rmf2v::RMDefineResourceResponse& r,
                            std::vector<rm_attribute_value> values) {
  rccp->defineResource(&r, values.data(), static_cast<std::uint32_t>(values.size()), nullptr);
  // A failed ASSERT leaves just this helper; the calling test carries on.
  ASSERT_TRUE(r.isComplete());
}

RG* RgClassFixture::groupNamed(const char* name) {
  return static_cast<RG*>(core_->findRsrcByName(LISTRG, name, nullptr));
}

RG* RgClassFixture::groupOf(morvane_rsrc::ResourceGroupRccp* rccp, const qn_resource_handle& h) {
  // An unknown handle and a control point of another type both end as null here.
  auto* rcp = dynamic_cast<morvane_rsrc::ResourceGroupRcp*>(rccp->findRcpByHandle(&h));
  return rcp != nullptr ? rcp->getpRG() : nullptr;
}

qn_resource_handle RgClassFixture::storeRow(morvane_rsrc::ResourceGroupRccp* rccp,
                                            std::vector<rm_attribute_value> values) {
  qn_resource_handle h = rccp->makeResourceHandles(1, 0, 1);
  // The handle goes in as attribute 0 and the variety as attribute 1, the two columns a define
  // command refuses from its caller.
  values.insert(values.begin(), handleValue(0, &h));
  values.push_back(u32(1, 1));
  rccp->getTable()->addRow(values.data(), static_cast<std::uint32_t>(values.size()));
  rccp->createRcpForCommitted(&h, values.data(), static_cast<std::uint32_t>(values.size()));
  return h;
}

namespace {
// Takes the staged updates out as bytes, then applies and commits them, as a node does with a
// change it received.
void applyAndCommit(moxa_rmf2v::RMVerUpd& reg, moxa_rmf::RMTree& tree) {
  const void* b = nullptr;
  std::uint32_t n = 0;
  reg.getUpdates(&b, &n);
  ASSERT_NE(nullptr, b);
  // Copied before clearUpdates, since the pointer refers to the registry's own update data.
  const std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(b),
                                        static_cast<const std::uint8_t*>(b) + n);
  reg.clearUpdates();
  tree.mountTree();
  reg.applyUpdates(bytes.data(), n);
  reg.commitUpdates();
  tree.unmountTree();
}
}  // namespace

qn_resource_handle RgClassFixture::commitFromMaster(morvane_rsrc::ResourceGroupRccp* rccp,
                                                    std::uint32_t objType,
                                                    std::vector<rm_attribute_value> values) {
  qn_resource_handle h = rccp->makeResourceHandles(2, 0, 1);
  values.insert(values.begin(), handleValue(0, &h));
  reg_->addResource(objType, &h, values.data(), static_cast<std::uint32_t>(values.size()));
  applyAndCommit(*reg_, *tree_);
  return h;
}

void RgClassFixture::commitRemovalFromMaster(std::uint32_t objType, const qn_resource_handle& h) {
  reg_->delResource(objType, &h);
  applyAndCommit(*reg_, *tree_);
}

std::uint32_t RgClassFixture::storedRows(morvane_rsrc::ResourceGroupRccp* rccp) {
  moxa_rmf::RMRowSet* rows = rccp->getTable()->selectAll();
  const std::uint32_t n = rows->getRowCount();
  // The row set is released through the table that made it, after its count has been read.
  rccp->getTable()->freeRowSet(rows);
  return n;
}

}  // namespace rgtest
