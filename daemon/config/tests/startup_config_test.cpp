// The start-up registrations against a Tarn double: which registrations
// the default node equivalency keeps, whether the cluster has a usability
// state, and the peer domain's quorum state taken from the first event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../../tarnapi/tests/TarnDoubles.h"
#include "morvane/config/EventCallbacks.h"
#include "morvane/core/ZENOR.h"
#include "qn_test/case_print.h"

void installQueue();
void removeQueue();

namespace {

// An event with just an error number set. The memset leaves the attribute pointer null and the
// attribute count zero, so a callback that gets it has a first event to count but no attributes to
// read.
tn_event_2_t errorEvent() {
  tn_event_2_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.tn_error.tn_errnum = 1;
  return ev;
}

class StartupConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/startup_config_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("QN_ROOT", dir_.c_str(), 1);
    installQueue();
    core_ = new ZENOR(nullptr);
    gpZENOR.store(core_);
    setTarnPort(&tarn_);
  }
  void TearDown() override {
    // Teardown runs against the order of SetUp: the double is drained while the port, the core and
    // the queue still exist, and only then are they taken away one after another.
    tarn_.drain();
    setTarnPort(nullptr);
    delete core_;
    removeQueue();
    unsetenv("QN_ROOT");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string dir_;
  tarntest::FakeTarn tarn_;
  ZENOR* core_ = nullptr;
};

// The error numbers are what the double answers, and usability is the state expected afterwards.
// An error number of 0 grants the registration.
struct NodeRegCase {
  const char* label;
  std::uint32_t stateErr;
  std::uint32_t usabilityErr;
  bool usability;
};

void PrintTo(const NodeRegCase& c, std::ostream* os) {
  qn_test::printFields(os, "label", c.label, "stateErr", c.stateErr, "usabilityErr", c.usabilityErr,
                       "usability", c.usability);
}

class NodeRegistrations : public StartupConfigTest, public ::testing::WithParamInterface<NodeRegCase> {};

// A granted registration delivers its first event; a refused one none.
TEST_P(NodeRegistrations, KeepTheGrantedOnesAndGoOn) {
  const NodeRegCase& c = GetParam();
  // Runs for each request sent: index 0 gets stateErr, a later one usabilityErr. A granted
  // registration gets its event before its answer, so the code under test has to cope with that
  // order.
  tarn_.answerOnSend([&](std::size_t i, const tarntest::FakeTarn::Entry& e) {
    const std::uint32_t err = i == 0 ? c.stateErr : c.usabilityErr;
    if (err == 0) {
      tn_event_2_t ev = errorEvent();
      static_cast<NodeRgstrSlctCbk*>(e.request->eventCallback())->handleEvent(&ev);
    }
    tarntest::answerRegistration(e.response, err, static_cast<std::uint32_t>(10 + i));
  });
  // The core starts with the opposite of the expected state, so the check below passes only if
  // initNodes really wrote it. For bothGranted it starts at false and must become true.
  core_->hasOpUsabilityState(!c.usability);
  core_->initNodes();
  EXPECT_EQ(core_->getHasOpUsabilityState(), c.usability);
  // Both defaults must exist in the bothRefused case too, as refusals don't stop the set-up.
  ASSERT_NE(core_->getDefaultEqu(), nullptr);
  ASSERT_NE(core_->getDefaultRG(), nullptr);
  // Every bundle is back to the double's reference alone.
  tarn_.drain();
  // The expected count is one plus one for each registration granted: 3 for bothGranted, 2 for
  // usabilityRefused and 1 for bothRefused.
  for (ConditionBundle* b : tarn_.bundles())
    EXPECT_EQ(b->refCount(), 1 + (c.stateErr == 0) + (c.usabilityErr == 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeRegistrations,
                         ::testing::Values(NodeRegCase{"bothGranted", 0, 0, true},
                                           NodeRegCase{"usabilityRefused", 0, 0x10006, false},
                                           NodeRegCase{"bothRefused", 0x10006, 0x10006, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(StartupConfigTest, PeerDomainFirstEventGivesTheQuorumState) {
  tarn_.answerOnSend([](std::size_t, const tarntest::FakeTarn::Entry& e) {
    // The attribute and the event live on this lambda's stack, so they are valid only during the
    // handleEvent call.
    tn_attribute_t a;
    std::memset(&a, 0, sizeof a);
    a.tn_at_name = const_cast<char*>(kAttrOpQuorumState);
    a.tn_at_dtype = QN_UINT32;
    a.tn_at_value.u32 = HAS_QUORUM;
    tn_event_2_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.tn_event_flags = 0x4u;
    ev.tn_attrs = &a;
    ev.tn_attr_count = 1;
    static_cast<PeerDomainRgstrCbk*>(e.request->eventCallback())->handleEvent(&ev);
    tarntest::answerRegistration(e.response, 0, 5);
  });
  // Checked before the start as well, so that HAS_QUORUM afterwards can only have come from the
  // event.
  EXPECT_EQ(core_->getOpQuorumState(), static_cast<std::uint32_t>(NO_QUORUM));
  core_->initQuorum();
  EXPECT_EQ(core_->getOpQuorumState(), static_cast<std::uint32_t>(HAS_QUORUM));
}

TEST_F(StartupConfigTest, RefusedPeerDomainRegistrationDoesNotWait) {
  // Only the refusal is answered and no event follows. An initQuorum that still counted on a first
  // event would hang here instead of failing a check.
  tarn_.answerOnSend([](std::size_t, const tarntest::FakeTarn::Entry& e) {
    tarntest::answerRegistration(e.response, 0x10006, 0);
  });
  core_->initQuorum();
  EXPECT_EQ(core_->getOpQuorumState(), static_cast<std::uint32_t>(NO_QUORUM));
}

}  // namespace
