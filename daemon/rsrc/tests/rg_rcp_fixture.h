// Groups' resource control points in process: the configuration fixture's
// core object (this node the master), a node's registry whose commits the
// framework's control point hands to the group class, the master's update
// controller over it, and an engine queue that says whether the trees may
// be locked. A second node ("peer") has a registry and a group class of its
// own; it receives the master's configuration as a whole, as a node that
// joins does, and its commit call-backs run as on any other node.
//
// Groups are made as the class makes them: the row through a command
// update (the framework makes the control point at its commit), the object
// through the configuration services (createRGObj), then bound (setpRG).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config_verify_support.h"
#include "morvane/config/ConfigVerifyRG.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Root.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcInstall.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/update/UpdController.h"
#include "moxa_rmf/RMRcpList_MT.h"
#include "moxa_rmf/RMVerUpd.h"
#include "rsrc_fixture.h"
#include "update_harness.h"

namespace rgrcp_test {

inline constexpr std::uint64_t kMasterId = 0x1122334455667788ull;

// An enabled engine queue: the trees of a group are busy (a lock without
// force is refused) while `busy` is set; queued work goes back to its pool.
class TreeLockQueue : public WEXAQ {
 public:
  TreeLockQueue() { state_.store(kStateActive); }
  int invokeWEXA(const WexaCall& call, unsigned /*mode*/) override {
    const auto* lock = std::get_if<WexaArgs<LOCK_TREES>>(&call);
    if (lock == nullptr) return 0;
    ++lockCalls;
    return busy.load() && !lock->force ? 1 : 0;
  }
  void enqueue(WorkBlock* work, bool) override {
    if (work == nullptr) return;
    if (work->getReason() == MODIFY_ATTRIBUTES) ++modifyWork;
    if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
  }
  std::atomic<bool> busy{false};
  std::atomic<int> lockCalls{0};
  std::atomic<int> modifyWork{0};
};

// One node's registry: its tree, the framework's control point as the
// updater's host, and the group classes over it (owned by the control
// point).
struct NodeRegistry {
  explicit NodeRegistry(const std::string& file, morvane_rsrc::RsrcCore* where)
      : tree(file), rmcp(std::make_unique<rsrc_test::TreeRmcp>(&tree)) {
    const auto objects = morvane_rsrc::clusterObjects();
    tree.mountTree();
    upd = std::make_unique<moxa_rmf2v::RMVerUpd>(objects.data(), static_cast<std::uint32_t>(objects.size()),
                                                 rmcp.get(), "UT", nullptr);
    tree.unmountTree();
    groups = new morvane_rsrc::ResourceGroupRccp(rmcp.get(), where);
    parallels = new morvane_rsrc::ParallelResourceRccp(rmcp.get(), where);
  }
  ~NodeRegistry() {
    rmcp.reset();
    upd.reset();
  }
  // Takes over the whole configuration of `from`, as a joining node does.
  void receiveConfiguration(NodeRegistry& from) {
    void* b = nullptr;
    std::uint32_t n = 0;
    from.upd->bldChanges(&b, &n);
    tree.mountTree();
    upd->applyUpdates(b, n);
    upd->commitUpdates();
    tree.unmountTree();
    std::free(b);
  }
  moxa_rmf::RMTree tree;
  std::unique_ptr<rsrc_test::TreeRmcp> rmcp;
  std::unique_ptr<moxa_rmf2v::RMVerUpd> upd;
  morvane_rsrc::ResourceGroupRccp* groups = nullptr;
  morvane_rsrc::ParallelResourceRccp* parallels = nullptr;
};

class RgRcpFixture : public cfgtest::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    savedLevel_ = gActiveZENOR_VN.load();
    gActiveZENOR_VN.store(0x03020203);
    core_->setInConfig(true);
    core_->setInConfigQuorum(true);
    core_->setMaster(true);
    core_->setMasterID(kMasterId);
    core_->setMasterNodeNum(1);
    core_->setInCluster(1);
    core_->setInSession(true);
    core_->setOperationalFlags(0x10 | 0x4);
    savedQueue_ = gpWEXAQ;
    gpWEXAQ = &queue_;
    savedTable_ = gpRcpGlobalTable;
    gpRcpGlobalTable = &table_;
    where_ = morvane_rsrc::coreRsrcView(core_);
    master_ = std::make_unique<NodeRegistry>(dir_ + "/n1.db", where_);
    peer_ = std::make_unique<NodeRegistry>(dir_ + "/n2.db", where_);
    host_ = std::make_unique<updtest::RecordingHost>(&runner_);
    ctl_ = std::make_unique<UpdController>(master_->upd.get(), &master_->tree, host_.get());
    gpUpdCtl = ctl_.get();
  }
  void TearDown() override {
    // Bound request updates finish on the runner first.
    EXPECT_TRUE(updtest::eventually([&] { return runner_.idle() && ctl_->idle(); }));
    for (auto* rcp : bound_) rcp->setpRG(nullptr);
    peer_.reset();
    master_.reset();
    gpUpdCtl = &pools_;
    ctl_.reset();
    gpRcpGlobalTable = savedTable_;
    gpWEXAQ = savedQueue_;
    gActiveZENOR_VN.store(savedLevel_);
    ConfigFixture::TearDown();
  }

  // Runs `stage` in one command update of the master; its final code.
  int commandUpdate(const std::function<void(moxa_rmf2v::RMVerUpd&)>& stage) {
    UpdObj* u = ctl_->newUpdObj(COMMAND_UPD);
    if (ctl_->bgnUpdate(u) != UPD_OWNED_RC) {
      ctl_->deleteUpdObj(u);
      return UPD_INVALID_RC;
    }
    stage(*ctl_->registry());
    ctl_->endUpdate(u);
    const int rc = u->getRC();
    ctl_->CMDComplete(u);
    ctl_->deleteUpdObj(u);
    return rc;
  }

  // A group row committed on the master, its control point and its object.
  morvane_rsrc::ResourceGroupRcp* defineGroup(const char* name, bool parallel = false) {
    morvane_rsrc::ResourceGroupRccp* rccp =
        parallel ? static_cast<morvane_rsrc::ResourceGroupRccp*>(master_->parallels) : master_->groups;
    const qn_resource_handle h = rccp->makeResourceHandles(1, 0, 1);
    std::vector<rm_attribute_value> row = {handleValue(0, &h),  rmf_test::u32(1, 1), rmf_test::text(2, name),
                                           rmf_test::u32(3, 1), rmf_test::u32(4, 0), rmf_test::u32(6, 1)};
    const std::uint32_t type =
        parallel ? morvane_rsrc::kObjParallelResource : morvane_rsrc::kObjResourceGroup;
    EXPECT_EQ(UPD_SUCCESSFUL_RC, commandUpdate([&](moxa_rmf2v::RMVerUpd& reg) {
                reg.addResource(type, &h, row.data(), static_cast<std::uint32_t>(row.size()), nullptr);
              }));
    auto* rcp = static_cast<morvane_rsrc::ResourceGroupRcp*>(rccp->findRcpByHandle(&h));
    EXPECT_NE(rcp, nullptr);
    if (rcp == nullptr) return nullptr;
    rcp->setpRG(makeObject(h, name));
    bound_.push_back(rcp);
    return rcp;
  }

  // The peer's control point of `h` bound to an object of its own (the
  // peer's object model).
  morvane_rsrc::ResourceGroupRcp* peerGroup(const qn_resource_handle& h, const char* name) {
    auto* rcp = static_cast<morvane_rsrc::ResourceGroupRcp*>(peer_->groups->findRcpByHandle(&h));
    EXPECT_NE(rcp, nullptr);
    if (rcp == nullptr) return nullptr;
    rcp->setpRG(makeObject(handle(cfgtest::kRGClass), name));
    bound_.push_back(rcp);
    return rcp;
  }

  RG* makeObject(const qn_resource_handle& h, const char* name) {
    RG* made = nullptr;
    cfgtest::Error e(zenor_config::createRGObj(&h, name, 1, 0, TARN_OPSTATE_OFFLINE,
                                               static_cast<ResBase*>(core_->getDefaultEqu()), made, false));
    EXPECT_FALSE(e);
    if (made != nullptr) groups_.push_back(made);
    return made;
  }

  static rm_attribute_value handleValue(rm_attribute_id_t id, const qn_resource_handle* h) {
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QN_RSRC_HANDLE_PTR;
    v.rm_value.rh = const_cast<qn_resource_handle*>(h);
    return v;
  }

  // Waits until the update controller and its worker have nothing left.
  bool settled() {
    return updtest::eventually([&] { return runner_.idle() && ctl_->idle() && ctl_->queued() == 0; });
  }

  std::uint32_t savedLevel_ = 0;
  WEXAQ* savedQueue_ = nullptr;
  moxa_rmf2v::RMRcpList_MT* savedTable_ = nullptr;
  moxa_rmf2v::RMRcpList_MT table_;
  TreeLockQueue queue_;
  morvane_rsrc::RsrcCore* where_ = nullptr;
  std::unique_ptr<NodeRegistry> master_;
  std::unique_ptr<NodeRegistry> peer_;
  updtest::WorkRunner runner_;
  std::unique_ptr<updtest::RecordingHost> host_;
  std::unique_ptr<UpdController> ctl_;
  std::vector<morvane_rsrc::ResourceGroupRcp*> bound_;
};

}  // namespace rgrcp_test
