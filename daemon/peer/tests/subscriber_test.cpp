// The node membership ("HostMembership") as each daemon's subscriber keeps
// it: one record per node number, joined or left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "morvane/config/NodeEvents.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/peer/PeerInstall.h"
#include "morvane/peer/ZENORSubscriber.h"
#include "morvane/shell/Group.h"
#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/UpdCtl.h"
#include "peer_harness.h"
#include "tarn/tn_constants.h"

namespace {

using peertest::Exits;

class SubscriberTest : public peertest::PeerFixture {
 protected:
  ~SubscriberTest() override { groups_.clear(); }
  GSGroup& add(std::uint32_t node) {
    groups_.push_back(std::make_unique<GSGroup>(config(node)));
    return *groups_.back();
  }
  static int stateOf(GSGroup& g, std::uint32_t node) {
    for (const CBNodeRegister& r : g.subscriber()->records())
      if (r.nodeNum == node) return r.state;
    return -1;
  }
  std::vector<std::unique_ptr<GSGroup>> groups_;
};

TEST_F(SubscriberTest, EveryNodeIsRecordedJoinedAndThenLeft) {
  GSGroup& a = add(1);
  GSGroup& b = add(2);
  ASSERT_TRUE(a.connected() && b.connected());
  for (GSGroup* g : {&a, &b})
    for (std::uint32_t n : {1u, 2u})
      ASSERT_TRUE(signal_.waitFor([&] { return stateOf(*g, n) == JOIN_STATE; })) << n;
  hub_.kill(2, 1002);
  ASSERT_TRUE(signal_.waitFor([&] { return stateOf(a, 2) == LEAVE_STATE; }));
  EXPECT_EQ(JOIN_STATE, stateOf(a, 1));
  // The killed node's own subscriber learns that group services are gone:
  // that daemon ends to rejoin (moxad starts it again, to join once group
  // services are back), not without restart.
  ASSERT_TRUE(signal_.waitFor([&] { return Exits::get().has(kPeerExitRejoin); }));
  EXPECT_FALSE(Exits::get().has(255));
}

TEST_F(SubscriberTest, ANodeObjectRegistersOnceAndIsForgottenWhenItGoes) {
  GSGroup& a = add(1);
  ZENORSubscriber* s = a.subscriber();
  ASSERT_TRUE(signal_.waitFor([&] { return stateOf(a, 1) == JOIN_STATE; }));
  // A record that exists keeps its state and takes the object (a stand-in
  // address: it is forgotten before any membership change could use it).
  auto* fake = reinterpret_cast<Node*>(0x1000);
  EXPECT_EQ(JOIN_STATE, s->nodeRegister(fake, 1, LEAVE_STATE));
  // A new one without object takes the kind.
  EXPECT_EQ(LEAVE_STATE, s->nodeRegister(nullptr, 5, LEAVE_STATE));
  a.forgetNode(1, fake);
  for (const CBNodeRegister& r : s->records())
    if (r.nodeNum == 1) {
      EXPECT_EQ(nullptr, r.object);
    }
  s->nodeUnRegister(5);
  EXPECT_EQ(-1, stateOf(a, 5));
}

// The node objects of a daemon whose node membership changes: real nodes
// are the subscriber's records, so a node that goes and comes back is the
// same object, counted once.
class NodeRecordsTest : public SubscriberTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/peer_records_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("QN_ROOT", dir_.c_str(), 1);
    gpUpdCtl = &pools_;
    // The daemon's wiring of its peer group (the core object made here
    // has no group of its own: the test's connection stands in).
    installPeerGroup(nullptr, nullptr);
    core_ = new ZENOR(nullptr);
    gpZENOR.store(core_);
    gpZenorCore.store(core_);
  }
  void TearDown() override {
    for (auto& g : groups_) g->Quit();
    gpGroup = nullptr;
    for (ResBase* n = core_->enumerate(true, LISTNODE, true); n != nullptr;
         n = core_->enumerate(false, LISTNODE, true))
      delete static_cast<Node*>(n);
    gpZenorCore.store(nullptr);
    delete core_;
    groups_.clear();
    setNodeMembershipLookup(nullptr);
    setGroupFactory(nullptr);
    ZENOR::setProviderFactory(nullptr);
    ZENOR::setPeerActions(nullptr, nullptr);
    ZENOR::setSendAllRequestsAction(nullptr);
    gpUpdCtl = nullptr;
    unsetenv("QN_ROOT");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::vector<Node*> nodesNumbered(std::uint32_t num) {
    std::vector<Node*> found;
    for (ResBase* o = core_->getFirst(LISTNODE, false); o != nullptr; o = core_->getNext(LISTNODE, false))
      if (static_cast<Node*>(o)->getNodeNum() == num) found.push_back(static_cast<Node*>(o));
    return found;
  }
  static Node* recordObject(GSGroup& g, std::uint32_t node) {
    for (const CBNodeRegister& r : g.subscriber()->records())
      if (r.nodeNum == node) return r.object;
    return nullptr;
  }
  // The node goes and comes back in the node membership of `a`.
  void bounce(GSGroup& a, std::uint32_t node) {
    hub_.cut(node);
    ASSERT_TRUE(signal_.waitFor([&] { return stateOf(a, node) == LEAVE_STATE; }));
    hub_.heal(node);
    ASSERT_TRUE(signal_.waitFor([&] { return stateOf(a, node) == JOIN_STATE; }));
  }

  std::string dir_;
  UpdCtl pools_;
  ZENOR* core_ = nullptr;
};

TEST_F(NodeRecordsTest, ANodeThatLeavesAndComesBackIsTheSameRealNodeCountedOnce) {
  GSGroup& a = add(1);
  gpGroup = &a;
  // Node 2's group services only (a subscriber of its own would change
  // this process's nodes too).
  moxa_gscl_V1::GSController other;
  moxa_gscl_V1::GSControllerConfig cc;
  cc.nodeNumber = 2;
  cc.busFactory = hub_.factory(2, 1002);
  ASSERT_EQ(moxa_gscl_V1::HA_GS_OK, other.initialise(cc));
  ASSERT_TRUE(signal_.waitFor([&] { return stateOf(a, 2) == JOIN_STATE; }));
  // Back before its node object is known: a pseudo node stands for it.
  bounce(a, 2);
  ASSERT_TRUE(signal_.waitFor([&] { return recordObject(a, 2) != nullptr; }));
  ASSERT_EQ(1u, nodesNumbered(2).size());
  EXPECT_TRUE(nodesNumbered(2)[0]->getPseudoNode());
  const int up = Node::getSubscriberCt();
  const int providers = Node::getProviderCt();

  // The node's definition arrives: the real node takes the pseudo node's
  // place, its record and its counts.
  NodeEvent ev;
  ev.flags = kEvImmedEval;
  ev.handle = {1, 2, 3, 4, 2};
  ev.name = "n2";
  ev.hasName = true;
  ev.nodeNum = 2;
  ev.nodeID = 0x22;
  ev.hasOpState = true;
  ev.opState = TARN_OPSTATE_ONLINE;
  Node* real = applyNodeEvent(core_, nullptr, ev);
  ASSERT_NE(nullptr, real);
  ASSERT_EQ(std::vector<Node*>{real}, nodesNumbered(2));
  EXPECT_TRUE(real->isSubscriber());
  EXPECT_TRUE(real->isProvider());
  EXPECT_EQ(real, recordObject(a, 2));
  EXPECT_EQ(up, Node::getSubscriberCt());
  EXPECT_EQ(providers, Node::getProviderCt());

  hub_.cut(2);
  ASSERT_TRUE(signal_.waitFor([&] { return stateOf(a, 2) == LEAVE_STATE && !real->isSubscriber(); }));
  EXPECT_EQ(up - 1, Node::getSubscriberCt());
  hub_.heal(2);
  ASSERT_TRUE(signal_.waitFor([&] { return stateOf(a, 2) == JOIN_STATE && real->isSubscriber(); }));
  EXPECT_EQ(std::vector<Node*>{real}, nodesNumbered(2));
  EXPECT_EQ(up, Node::getSubscriberCt());
  EXPECT_EQ(providers, Node::getProviderCt());
}

}  // namespace
