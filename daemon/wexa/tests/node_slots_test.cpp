// Engine node slots, node masks and node definitions.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "morvane/objects/Node.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/NodeSlots.h"
#include "wexa_test_support.h"
#include "wexae.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// Checks how nodes get numbered slots and how a slot becomes one bit in a mask of 32-bit words.
// The first tests exercise the slot arithmetic and the slot table alone. The fixture's tests go
// through a bridge with an open sequence and an initialised cluster, defining and deleting nodes
// and reading the results back from the engine's resources, the slot lookup and the error text.
// Most results depend on the order of definitions, because a new node takes the lowest free slot
// and a deleted one gives its slot back.
struct SlotCase {
  int slot;
  int block;
  std::uint32_t bit;
};

void PrintTo(const SlotCase& c, std::ostream* os) {
  qn_test::printFields(os, "slot", c.slot, "block", c.block, "bit", c.bit);
}

class SlotBitsTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SlotBitsTest, EachSlotOwnsOneBitOfItsBlock) {
  EXPECT_EQ(NodeSlots::blockOf(GetParam().slot), GetParam().block);
  EXPECT_EQ(NodeSlots::bitOf(GetParam().slot), GetParam().bit);
}

// The block is slot / 32 and the bit follows slot % 32, with remainder 1 at the lowest bit and
// remainder 0 at the highest. Slot 33 is therefore block 1, bit 1, while slot 32 is block 1, bit
// 0x80000000. The rows sit on both sides of the block borders, where an error of one would show.
INSTANTIATE_TEST_SUITE_P(Slots, SlotBitsTest,
                         ::testing::Values(SlotCase{1, 0, 1u}, SlotCase{2, 0, 2u},
                                           SlotCase{31, 0, 0x40000000u}, SlotCase{32, 1, 0x80000000u},
                                           SlotCase{33, 1, 1u}, SlotCase{64, 2, 0x80000000u},
                                           SlotCase{159, 4, 0x40000000u}),
                         [](const ::testing::TestParamInfo<SlotCase>& i) {
                           return qn_test::caseName("slot", i.param.slot);
                         });

TEST(NodeSlotsTable, BitsOfABlockAreAllDifferent) {
  for (int block = 1; block <= 4; ++block) {
    std::uint32_t seen = 0;
    for (int s = block * 32; s < block * 32 + 32 && s <= NodeSlots::kLastSlot; ++s) {
      EXPECT_EQ(seen & NodeSlots::bitOf(s), 0u) << s;
      seen |= NodeSlots::bitOf(s);
    }
  }
}

class NodeDefineTest : public ::testing::Test {
 protected:
  // The order matters: the cluster can only be initialised inside an open sequence, and it must
  // exist before a node is defined. ASSERT ends the set-up at the first failure, so no test body
  // runs on a half-made engine.
  void SetUp() override {
    installEngineNamer();
    ASSERT_EQ(bridge.beginSequence(), RC_OK);
    ASSERT_EQ(bridge.initializeCluster(), RC_OK);  // what every node is linked to
  }
  void TearDown() override { bridge.endSequence(nullptr, nullptr, nullptr, nullptr); }
  // Ids count from 1 because the size is read before the new node is added. The fixture owns the
  // node; the returned pointer stays good while the vector grows, since only the unique_ptr moves.
  Node* node(const std::string& name) {
    nodes.push_back(std::make_unique<Node>(static_cast<std::uint32_t>(nodes.size() + 1), nodes.size() + 100));
    nodes.back()->setName(name.c_str());
    return nodes.back().get();
  }
  IxoResource* engineNode(const std::string& name) {
    return IXOfindResource(bridge.engine(), (name + "/Node/Quor.PeerNode").c_str());
  }
  wexa_test::RecordingHost host;
  WexaBridge bridge{host};
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(NodeDefineTest, NodesTakeSlotsInOrderAndTheHundredSixtiethFindsNone) {
  for (int i = 1; i <= 160; ++i) {
    WEXA_RC rc = bridge.defineNode(node("n" + std::to_string(i)));
    EXPECT_EQ(rc, i < 160 ? RC_OK : RC_SNO) << i;
  }
  struct Expect {
    int slot;
    Ixo_Int block;
    std::uint32_t bit;
  };
  for (Expect e : {Expect{1, 0, 1u}, Expect{31, 0, 0x40000000u}, Expect{32, 1, 0x80000000u}}) {
    IxoResource* r = engineNode("n" + std::to_string(e.slot));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(IXOResourceGetVarInt(r, "node/block"), e.block) << e.slot;
    // Slot 32 uses the top bit of a 32-bit word, which a signed read may give as negative, so the
    // values are compared unsigned.
    EXPECT_EQ(static_cast<std::uint32_t>(IXOResourceGetVarInt(r, "node/bit")), e.bit) << e.slot;
    EXPECT_EQ(bridge.nodeSlotOf(nodes[e.slot - 1].get()), e.slot);
  }
  EXPECT_NE(engineNode("n160"), nullptr);  // made all the same
  EXPECT_EQ(bridge.nodeSlotOf(nodes[159].get()), 0);
  EXPECT_NE(std::string(bridge.errorText()).find("DefineNode: To many nodes defined"), std::string::npos);
  // Defining a node again keeps its slot.
  EXPECT_EQ(bridge.defineNode(nodes[31].get()), RC_OK);
  EXPECT_EQ(bridge.nodeSlotOf(nodes[31].get()), 32);
}

TEST_F(NodeDefineTest, TheMaskOfANodeListHasEachNodesBit) {
  Node* a = node("a");
  Node* b = node("b");
  ASSERT_EQ(bridge.defineNode(a), RC_OK);
  ASSERT_EQ(bridge.defineNode(b), RC_OK);
  // The nodes hold slots 1 and 2, so word 0 becomes 1 | 2 = 3. The call consumes the list, so a
  // caller that still needs the nodes must keep its own copy.
  std::list<Node*> list{a, b};
  NodeMask mask;
  bridge.calculateNodeMask(list, mask);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(mask.words[0], 3);
  for (int w = 1; w < 5; ++w) EXPECT_EQ(mask.words[w], 0);
}

TEST_F(NodeDefineTest, AnUndefinedNodeInAMaskIsRefusedNamingIt) {
  Node* a = node("a");
  Node* stray = node("stray");
  ASSERT_EQ(bridge.defineNode(a), RC_OK);
  // The defined node comes first, so its bit is already in word 0 when the second one fails. The
  // failure is read from the bridge's return code, and the mask must not be used without checking
  // it.
  std::list<Node*> list{a, stray};
  NodeMask mask;
  bridge.calculateNodeMask(list, mask);
  EXPECT_EQ(bridge.rc(), RC_NOGO);
  EXPECT_NE(std::string(bridge.errorText()).find("stray/Node/Quor.PeerNode"), std::string::npos);
  EXPECT_EQ(mask.words[0], 1);  // the words computed before it stay
}

TEST_F(NodeDefineTest, DeletingANodeFreesItsSlotAndAnUnindexedOneIsBadData) {
  Node* a = node("a");
  ASSERT_EQ(bridge.defineNode(a), RC_OK);
  EXPECT_EQ(bridge.deleteNode(a), RC_OK);
  EXPECT_EQ(engineNode("a"), nullptr);
  EXPECT_EQ(bridge.nodeSlotOf(a), 0);
  EXPECT_EQ(bridge.deleteNode(a), RC_SNO);  // no slot any more
  Node* b = node("b");
  EXPECT_EQ(bridge.defineNode(b), RC_OK);
  EXPECT_EQ(bridge.nodeSlotOf(b), 1);  // the freed slot is taken again
}

TEST_F(NodeDefineTest, ANodeDefinedAgainAfterALowerSlotWasFreedKeepsItsOwnSlotOnly) {
  Node* a = node("a");
  Node* b = node("b");
  ASSERT_EQ(bridge.defineNode(a), RC_OK);
  ASSERT_EQ(bridge.defineNode(b), RC_OK);
  ASSERT_EQ(bridge.deleteNode(a), RC_OK);
  // Slot 1 is free here, so a search for the lowest free slot that ignored the node's present slot
  // would give it a second one. The bit must stay 2, the bit of slot 2.
  EXPECT_EQ(bridge.defineNode(b), RC_OK);
  EXPECT_EQ(bridge.nodeSlotOf(b), 2);
  IxoResource* r = engineNode("b");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(IXOResourceGetVarInt(r, "node/bit"), 2);
  // Once deleted it holds no slot at all: none is left pointing at it.
  ASSERT_EQ(bridge.deleteNode(b), RC_OK);
  EXPECT_EQ(bridge.nodeSlotOf(b), 0);
  Node* c = node("c");
  EXPECT_EQ(bridge.defineNode(c), RC_OK);
  EXPECT_EQ(bridge.nodeSlotOf(c), 1);
}

TEST(NodeSlotsTable, AssignKeepsANodesOwnSlotBeforeALowerFreeOne) {
  Node a(1, 101);
  Node b(2, 102);
  NodeSlots slots;
  ASSERT_EQ(slots.assign(&a), 1);
  ASSERT_EQ(slots.assign(&b), 2);
  ASSERT_EQ(slots.release(&a), 1);
  EXPECT_EQ(slots.assign(&b), 2);
  EXPECT_EQ(slots.at(1), nullptr);
  EXPECT_EQ(slots.release(&b), 2);
  EXPECT_EQ(slots.slotOf(&b), 0);
}

TEST_F(NodeDefineTest, ANodeWhoseNameCollidesIsRefusedNamingBoth) {
  Node* first = node("x/y");
  Node* second = node("x?y");
  // Both names give the same engine name, so the second definition must not take over the first
  // node's resource. The refused node gets no slot, and the error text shows the two names as the
  // daemon spells them.
  ASSERT_EQ(bridge.defineNode(first), RC_OK);
  EXPECT_EQ(bridge.defineNode(second), RC_NOGO);
  const std::string text = bridge.errorText();
  EXPECT_NE(text.find("x?y refused"), std::string::npos) << text;
  EXPECT_NE(text.find("x/y has it"), std::string::npos) << text;
  EXPECT_EQ(bridge.nodeSlotOf(first), 1);
  EXPECT_EQ(bridge.nodeSlotOf(second), 0);
}

}  // namespace
