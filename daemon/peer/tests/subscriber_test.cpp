// The node membership ("HostMembership") as each daemon's subscriber keeps
// it: one record per node number, joined or left.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "morvane/peer/ZENORSubscriber.h"
#include "peer_harness.h"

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
  // that daemon ends without restart.
  ASSERT_TRUE(signal_.waitFor([&] { return Exits::get().has(255); }));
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

}  // namespace
