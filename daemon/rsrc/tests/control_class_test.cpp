// The control class as the daemon serves it: the frame's class control
// point over the control room's logic, on one master's registry and update
// controller, with a recording core.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "control_fakes.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/control/ControlActions.h"
#include "morvane/control/ControlSettings.h"
#include "morvane/core/ControlClassPort.h"
#include "morvane/objects/ResBase.h"
#include "morvane/rsrc/ZENORControlRccp.h"
#include "moxa_rmf/RMErrors.h"
#include "rsrc_fixture.h"
#include "update_harness.h"

namespace {

using namespace morvane_rsrc;
using moxa_rmf2v::RMActionResponse;
using moxa_rmf2v::RMAttributeIdResponse;
using moxa_rmf2v::RMAttributeValueResponse;
using rsrc_test::Answers;
using rsrc_test::collect;
using rsrc_test::idCodes;

// Sets up the class control point on a temporary registry with a real update controller. A change
// made through set() runs to its commit, which the registry hands back to the class, so a test can
// check the answer, the core's recorded effects and a later read without waiting.
class ServedControlClass : public ::testing::Test {
 protected:
  ServedControlClass()
      : reg_(dir_.file("n1.db"), ctltest::kControlObjects),
        host_(&runner_),
        ctl_(&reg_.upd(), &reg_.tree(), &host_),
        rmcp_(std::make_unique<rsrc_test::TreeRmcp>(&reg_.tree())) {
    // The framework's control point owns the class control point.
    rccp_ = new morvane_rsrc::ZENORControlRccp(rmcp_.get(), &where_, &core_, [this] { return &ctl_; });
    // Closes the loop from the registry to the class: committed class attributes go to
    // chgClassCommitted, as the test of the stored flags needs.
    reg_.onClassCommitted(
        [this](const rm_attribute_value* v, std::uint32_t n) { rccp_->chgClassCommitted(v, n, nullptr); });
  }
  ~ServedControlClass() override {
    // The callback uses rccp_, so it is detached before the reset below destroys that object.
    reg_.onClassCommitted(nullptr);
    rmcp_.reset();
    // The flags are a process-wide global; left set, they would leak from one test into the next.
    gOpFlagsInRegistry.store(0);
  }
  void set(RMAttributeIdResponse& r, std::vector<rm_attribute_value> values) {
    rccp_->setClassAttributeValues(&r, values.data(), static_cast<std::uint32_t>(values.size()));
  }
  static rm_attribute_value u32(std::uint32_t id, std::uint32_t v) { return ctltest::u32Value(id, v); }

  // Declaration order matters from here on: the registry opens its file in dir_, the controller
  // takes the registry and the host, and rmcp_ takes the registry's tree. Destruction runs in
  // reverse.
  updtest::TempDir dir_;
  updtest::Registry reg_;
  updtest::WorkRunner runner_;
  updtest::RecordingHost host_;
  UpdController ctl_;
  // Two separate fakes: this one carries the master flag and records the effects of commits, while
  // where_ is the core view handed to the class control point.
  ctltest::FakeCore core_;
  rsrc_test::FakeCore where_;
  std::unique_ptr<rsrc_test::TreeRmcp> rmcp_;
  // Not owned: rmcp_ deletes it, so the pointer dangles once rmcp_ is reset.
  morvane_rsrc::ZENORControlRccp* rccp_ = nullptr;
};

TEST_F(ServedControlClass, AReadAnswersEveryIdOnceWithItsValueOrItsError) {
  RMAttributeIdResponse w;
  set(w, {u32(kCtlTimeOut, 45)});
  ASSERT_TRUE(w.isComplete());
  ASSERT_TRUE(idCodes(w).empty());
  // One id is unknown (12) and one is repeated, so five ids should yield three values.
  const rm_attribute_id_t ids[] = {kCtlTimeOut, 12, kCtlTimeOut, kCtlRetryCount, kCtlEnablePublisher};
  RMAttributeValueResponse r;
  rccp_->getClassAttributeValues(&r, ids, 5);
  ASSERT_TRUE(r.isComplete());
  Answers a;
  collect(r, a);
  EXPECT_EQ(a.codes[12], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_ID}));
  // The first request for the id succeeds with 0 and the repeat gets its own error, so both codes
  // collect under one id.
  EXPECT_EQ(a.codes[kCtlTimeOut], (std::vector<std::int32_t>{0, moxa_rmf::RM_E_ATTR_TWICE}));
  EXPECT_EQ(a.codes[kCtlRetryCount], (std::vector<std::int32_t>{0}));
  ASSERT_EQ(3u, a.values.size());
  // Values come in the order of the request: the 45 written above, then two that this test never
  // wrote.
  EXPECT_EQ(45u, a.values[0].rm_value.u32);
  EXPECT_EQ(3u, a.values[1].rm_value.u32);
  EXPECT_STREQ("Tarn", a.values[2].rm_value.str);
}

TEST(ServedControlClassWithoutRegistry, AFailedReadGivesEveryReadIdTheError) {
  ctltest::FakeCore core;
  rsrc_test::FakeCore where;
  rsrc_test::TreeRmcp rmcp(nullptr);
  // The lambda returns no controller and the tree is null. The local rmcp owns the object and,
  // being declared last, goes before the two fakes it refers to.
  auto* rccp = new morvane_rsrc::ZENORControlRccp(&rmcp, &where, &core, [] { return nullptr; });
  const rm_attribute_id_t ids[] = {kCtlTimeOut, kCtlAutomation, 40};
  RMAttributeValueResponse r;
  rccp->getClassAttributeValues(&r, ids, 3);
  ASSERT_TRUE(r.isComplete());
  Answers a;
  collect(r, a);
  EXPECT_TRUE(a.values.empty());
  EXPECT_EQ(1u, a.codes[kCtlTimeOut].size());
  EXPECT_NE(0, a.codes[kCtlTimeOut][0]);
  EXPECT_EQ(1u, a.codes[kCtlAutomation].size());
  // An unknown id keeps its own error even when the read as a whole fails.
  EXPECT_EQ(a.codes[40], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_ID}));
  // Without a controller a change is refused, once, as not replicable.
  RMAttributeIdResponse w;
  const rm_attribute_value v = ctltest::u32Value(kCtlTimeOut, 30);
  rccp->setClassAttributeValues(&w, &v, 1);
  ASSERT_TRUE(w.isComplete());
  const auto codes = idCodes(w);
  ASSERT_EQ(1u, codes.size());
  EXPECT_EQ(0x1000f, codes.begin()->second.at(0));
}

TEST_F(ServedControlClass, AChangeCommitsIsReadBackAndTheCommitRenewsTheStoredFlags) {
  RMAttributeIdResponse r;
  set(r, {u32(kCtlOperationalFlags, 0x1FB8), u32(kCtlResourceRestartTimeOut, 9)});
  ASSERT_TRUE(r.isComplete());
  EXPECT_TRUE(idCodes(r).empty());
  // The committed flags reach both the global and the core, and the second attribute of the same
  // change reaches the core too.
  EXPECT_EQ(0x1FB8u, gOpFlagsInRegistry.load());
  EXPECT_EQ(0x1FB8u, core_.flags.load());
  EXPECT_EQ(9u, core_.restartTimeOut.load());
  EXPECT_EQ(-1, core_.dieCode.load());
  const rm_attribute_id_t ids[] = {kCtlOperationalFlags};
  RMAttributeValueResponse read;
  rccp_->getClassAttributeValues(&read, ids, 1);
  Answers a;
  collect(read, a);
  ASSERT_EQ(1u, a.values.size());
  EXPECT_EQ(0x1FB8u, a.values[0].rm_value.u32);
  // A refused value is answered for its attribute; nothing is staged.
  RMAttributeIdResponse bad;
  set(bad, {u32(kCtlTimeOut, 361)});
  // An accepted change leaves this map empty; a refused one has an entry under the attribute's id.
  auto codes = idCodes(bad);
  ASSERT_EQ(1u, codes[kCtlTimeOut].size());
  EXPECT_EQ(0x1000f, codes[kCtlTimeOut][0]);
}

TEST_F(ServedControlClass, ANodeThatIsNotMasterRedirectsChangesAndActions) {
  core_.master = false;
  RMAttributeIdResponse r;
  set(r, {u32(kCtlTimeOut, 30)});
  EXPECT_TRUE(r.isRedirected());
  EXPECT_EQ(0xabcdef01u, r.getRedirectNodeId());
  RMActionResponse a;
  // The same action succeeds on a master in the next test, so the redirect here comes from the
  // master flag alone.
  rccp_->invokeClassAction(&a, kActControlAutomationEngine, nullptr);
  EXPECT_TRUE(a.isRedirected());
}

TEST_F(ServedControlClass, EveryActionIsAnsweredOnceThroughTheFramework) {
  struct Case {
    std::int32_t id;
    int errorId;  // 0: an output
  };
  // The bare ids -1 and 14 are refused with the same code as kActZalReplaceConfig; kActZaldiag
  // gets a different one.
  for (const Case& c : {Case{kActControlAutomationEngine, 0}, Case{kActZalReplaceConfig, 0x1000e},
                        Case{-1, 0x1000e}, Case{14, 0x1000e}, Case{kActZaldiag, 0x1000f}}) {
    SCOPED_TRACE(c.id);
    RMActionResponse r;
    rccp_->invokeClassAction(&r, c.id, nullptr);
    ASSERT_TRUE(r.isComplete());
    // The caller takes over both the error and the output, hence the releases at the end of the
    // loop body.
    cu_error_t* e = r.getError();
    qn_structured_data* out = r.getOutput();
    if (c.errorId == 0) {
      EXPECT_EQ(nullptr, e);
      ASSERT_NE(nullptr, out);
      EXPECT_EQ(0u, out->elements[0].value.u32);
    } else {
      ASSERT_NE(nullptr, e);
      EXPECT_EQ(c.errorId, e->cu_error_id);
      EXPECT_EQ(nullptr, out);
    }
    if (e != nullptr) cu_rel_error_1(e);
    std::free(out);
  }
}

TEST_F(ServedControlClass, MonitoringTheClusterStateReportsItAtOnceAndCompletesOnce) {
  // Set before monitoring starts, so the values below are the current state and not the report of
  // a later change.
  rccp_->setClusterState(0x203, 0);
  const rm_monitoring_data watch[] = {{kCtlDynAutomating, 0}, {kCtlDynNodeExclusionCompleted, 0}};
  RMAttributeValueResponse r;
  rccp_->startMonitoringClassAttrs(&r, watch, 2);
  ASSERT_TRUE(r.isComplete());
  Answers a;
  collect(r, a);
  ASSERT_EQ(2u, a.values.size());
  EXPECT_EQ(0x203u, a.values[0].rm_value.u32);
  EXPECT_EQ(QN_UINT32_ARRAY, a.values[1].rm_data_type);
  EXPECT_EQ(2u, a.values[1].rm_value.array->element_count);
  // Monitoring outlasts the completed response: the flag stays set for later changes.
  EXPECT_TRUE(rccp_->testMonitoringFlag(kCtlDynAutomating));
}

TEST_F(ServedControlClass, WhileTheClassLivesItIsThePortOfTheRoomsBelow) {
  ASSERT_EQ(static_cast<ControlClassPort*>(rccp_), controlClassPort());
  // Writers of different bits of the cluster state keep each other's.
  rccp_->updateClusterStateBits(kClusterStateQueue, 1);
  rccp_->updateClusterStateBits(kClusterStateConfigQuorum, kClusterStateConfigQuorum);
  // The first argument is the mask of bits the writer owns. The 0x2 passed here lies outside the
  // engine's mask and is dropped, which leaves 0x200 | 0x40 | 0x1 = 0x241.
  rccp_->updateClusterStateBits(kClusterStateEngine, 0x40 | 0x3);
  EXPECT_EQ(0x241u, rccp_->getClusterState());
  // A zero value clears just the masked bits: 0x241 without 0x200 is 0x41.
  rccp_->updateClusterStateBits(kClusterStateConfigQuorum, 0);
  EXPECT_EQ(0x41u, rccp_->getClusterState());
  // Destroying the owner destroys the class, which must withdraw itself as the port so that no
  // dangling pointer stays behind.
  rmcp_.reset();
  EXPECT_EQ(nullptr, controlClassPort());
}

}  // namespace
