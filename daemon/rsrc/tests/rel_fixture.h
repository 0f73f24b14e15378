// The relationship class in process on one master: the core object with its
// default objects and class slots (the configuration checks' fixture), a
// registry tree with the daemon's six classes, a framework control point as
// the registry's host (so commits make and remove resource control points),
// and a single-node update controller that commits locally.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config_verify_support.h"
#include "morvane/config/ConfigLoad.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/shell/Worker.h"
#include "morvane/update/UpdController.h"
#include "moxa_rmf/RMVerUpd.h"
#include "rsrc_fixture.h"
#include "update_harness.h"

namespace reltest {

// Runs every step of the load at once (its waits are not waited).
struct AtOnce : zenor_config::LoadScheduler {
  void next(std::function<void()> step, int) override { step(); }
};

class RelFixture : public cfgtest::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // A master in configuration and in quorum: commands are accepted.
    core_->setInCluster(1);
    core_->setMaster(true);
    core_->setInConfig(true);
    core_->setMasterID(0x1111222233334444ull);
    core_->setInConfigQuorum(true);
    tree_ = std::make_unique<moxa_rmf::RMTree>(dir_ + "/n1.db");
    rmcp_ = std::make_unique<rsrc_test::TreeRmcp>(tree_.get());
    const auto objects = morvane_rsrc::clusterObjects();
    tree_->mountTree();
    upd_ = std::make_unique<moxa_rmf2v::RMVerUpd>(objects.data(), static_cast<std::uint32_t>(objects.size()),
                                                  rmcp_.get(), "UT", nullptr);
    tree_->unmountTree();
    host_ = std::make_unique<updtest::RecordingHost>(&runner_);
    ctl_ = std::make_unique<UpdController>(upd_.get(), tree_.get(), host_.get());
    gpUpdCtl = ctl_.get();
  }
  void TearDown() override {
    ASSERT_TRUE(updtest::eventually([this] { return runner_.idle(); }));
    gpUpdCtl = &pools_;
    ctl_.reset();
    host_.reset();
    upd_.reset();
    // The class control points go with the framework's control point.
    rmcp_.reset();
    tree_.reset();
    ConfigFixture::TearDown();
  }
  // The master's load of the stored configuration through `builders`, its
  // steps run at once. The core's entry into configuration that the load
  // queues at its end is left out: the core's timer worker would run it
  // after the test let go of the controller its item came from.
  void load(zenor_config::ClassBuilders& builders) {
    Worker* timer = gpTimerWorkerThread;
    gpTimerWorkerThread = nullptr;
    zenor_config::setClassBuilders(&builders);
    AtOnce sched;
    zenor_config::verifyConfig(*core_, &sched);
    zenor_config::setClassBuilders(nullptr);
    gpTimerWorkerThread = timer;
  }
  // Stages `values` as a new row of object type `type` and commits it, as a
  // definition on another node would have: no object is made.
  void storeRow(std::uint32_t type, const qn_resource_handle& h, std::vector<rm_attribute_value> values) {
    rm_attribute_value key{};
    key.rm_attribute_id = 0;
    key.rm_data_type = QN_RSRC_HANDLE_PTR;
    key.rm_value.rh = const_cast<qn_resource_handle*>(&h);
    values.insert(values.begin(), key);
    values.push_back(u32(1, 1));
    UpdObj* u = ctl_->newUpdObj(upd_seam::kCommandUpd);
    ASSERT_EQ(upd_seam::kOwned, ctl_->bgnUpdate(u));
    ctl_->registry()->addResource(type, &h, values.data(), static_cast<std::uint32_t>(values.size()));
    ctl_->endUpdate(u);
    EXPECT_EQ(upd_seam::kSuccessful, u->getRC());
    ctl_->CMDComplete(u);
    ctl_->deleteUpdObj(u);
  }
  static rm_attribute_value u32(rm_attribute_id_t id, std::uint32_t v) {
    rm_attribute_value a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QN_UINT32;
    a.rm_value.u32 = v;
    return a;
  }
  static rm_attribute_value str(rm_attribute_id_t id, const char* s) {
    rm_attribute_value a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QN_CHAR_PTR;
    a.rm_value.str = const_cast<char*>(s);
    return a;
  }
  static rm_attribute_value rh(rm_attribute_id_t id, const qn_resource_handle* h) {
    rm_attribute_value a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QN_RSRC_HANDLE_PTR;
    a.rm_value.rh = const_cast<qn_resource_handle*>(h);
    return a;
  }
  static rm_attribute_value handles(rm_attribute_id_t id, const cfgtest::HandleArray& array) {
    rm_attribute_value a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QN_RSRC_HANDLE_PTR_ARRAY;
    a.rm_value.array = const_cast<qn_array_t*>(array.get());
    return a;
  }

  std::unique_ptr<moxa_rmf::RMTree> tree_;
  std::unique_ptr<rsrc_test::TreeRmcp> rmcp_;
  std::unique_ptr<moxa_rmf2v::RMVerUpd> upd_;
  updtest::WorkRunner runner_;
  std::unique_ptr<updtest::RecordingHost> host_;
  std::unique_ptr<UpdController> ctl_;
  rsrc_test::FakeCore where_;
};

}  // namespace reltest
