// A settings change of the control class made on the master of three
// in-process daemons: it commits on every member, each member's commit
// call-back renews that member's stored operational flags, and only the
// master applies the values to its core.
#include <gtest/gtest.h>

#include <memory>

#include "control_fakes.h"
#include "group_harness.h"
#include "morvane/control/ControlCleanupList.h"
#include "morvane/control/ControlSettings.h"

namespace {

using namespace ctltest;

// One member's control class over its own registry and controller.
struct ControlMember {
  explicit ControlMember(updtest::Member& m) : member(m) {
    core.master = m.core.isMaster();
    member.reg.onClassCommitted(
        [this](const rm_attribute_value* v, std::uint32_t n) { settings.chgClassCommitted(v, n); });
  }
  ~ControlMember() { member.reg.onClassCommitted(nullptr); }
  updtest::Member& member;
  FakeCore core;
  std::atomic<std::uint32_t> opFlagsInRegistry{kDefOperationalFlags};
  ControlCleanupList cleanup{core, &member.ctl, nullptr};
  ControlSettings settings{core, &member.ctl, cleanup, nullptr, &opFlagsInRegistry};
};

class ThreeControlMembers : public updtest::GroupFixture {
 protected:
  void SetUp() override {
    objects_ = kControlObjects;
    for (std::uint32_t n : {1u, 2u, 3u}) add(n);
    for (std::size_t i = 0; i < 3; ++i) joinAndWait(i);
    ASSERT_TRUE(m(0).core.isMaster());
    for (std::size_t i = 0; i < 3; ++i) control_.push_back(std::make_unique<ControlMember>(m(i)));
  }
  void TearDown() override {
    EXPECT_TRUE(signal_.waitFor([&] { return allIdle(); }));
    control_.clear();
  }
  std::vector<std::unique_ptr<ControlMember>> control_;
};

TEST_F(ThreeControlMembers, AChangeOnTheMasterCommitsOnEveryMemberAndRenewsItsStoredFlags) {
  FakeResponse r;
  const rm_attribute_value values[] = {u32Value(kCtlTimeOut, 120), u32Value(kCtlOperationalFlags, 0x1FD8)};
  control_[0]->settings.setClassAttributeValues(r, values, 2);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(1, r.completes);
  ASSERT_TRUE(signal_.waitFor([&] { return allIdle(); }));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(signal_.waitFor([&] { return m(i).reg.commits() == std::vector<std::string>{"class"}; }))
        << "member " << i;
    EXPECT_EQ(1u, m(i).reg.upd().getCommittedVersion()) << "member " << i;
    EXPECT_EQ(0x1FD8u, control_[i]->opFlagsInRegistry.load()) << "member " << i;
    moxa_rmf::RMCachedTable* t = openControlClassTable(&m(i).reg.tree());
    EXPECT_EQ(0x1FD8u, readOperationalFlagsClassAttr(t)) << "member " << i;
    m(i).reg.tree().closeTable(t);
    EXPECT_EQ(m(0).reg.dump(), m(i).reg.dump()) << "member " << i;
  }
  // The master's core took the values once; the others read them when
  // they load their configuration.
  EXPECT_EQ(120u, control_[0]->core.timeOut.load());
  EXPECT_EQ(1, control_[0]->core.flagUpdates.load());
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(0u, control_[i]->core.timeOut.load());
    EXPECT_EQ(0, control_[i]->core.flagUpdates.load());
  }
  EXPECT_EQ(-1, control_[0]->core.dieCode.load());
}

TEST_F(ThreeControlMembers, ARefusingPeerLeavesTheSettingsUnchangedEverywhereAndTheClientIsTold) {
  m(2).core.rejectApply = true;
  FakeResponse r;
  const rm_attribute_value v = u32Value(kCtlRetryCount, 7);
  control_[0]->settings.setClassAttributeValues(r, &v, 1);
  ASSERT_EQ(1u, r.errors.size());
  EXPECT_EQ(8, r.errors[0].row);
  EXPECT_EQ(0u, control_[0]->core.retryCount.load());
  ASSERT_TRUE(signal_.waitFor([&] { return allIdle(); }));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(0u, m(i).reg.upd().getCommittedVersion()) << "member " << i;
  m(2).core.rejectApply = false;
}

}  // namespace
