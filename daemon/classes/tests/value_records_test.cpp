// Move states in their packed form, replication records, subscriptions,
// simulation entries and resource lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/classes/MoveState.h"
#include "morvane/classes/ResList.h"
#include "morvane/classes/StateRecords.h"

namespace {

// The packed value is 0x32402: state 2, the move-prepare bit 0x400, the cleanup bit 0x2000 and
// order 3 in bits 16 to 19. For this value toInt_StateAndHasCleanup also returns the move-prepare
// bit and the order, whatever its name suggests.
TEST(MoveState, PackedValueUnpacksAndPacksAgain) {
  const unsigned packed = 2 | kMsMovePrepare | kMsCleanup | (3u << 16);
  zenor_movestate_t m(packed);
  EXPECT_EQ(m.moveState, QN_MOVESTATE_READY);
  EXPECT_TRUE(m.hasMovePrepare);
  EXPECT_TRUE(m.hasCleanup);
  EXPECT_FALSE(m.hasMoveComplete);
  EXPECT_EQ(m.order, 3);
  EXPECT_EQ(m.toInt(), packed);
  EXPECT_EQ(m.toInt_StateAndHasCleanup(), packed);
}

TEST(MoveState, HighBitsIgnoredAndOrderFifteenSurvives) {
  // State 999 fits the ten state bits (at most 1023) and 15 is the largest order four bits can
  // hold, which makes 0xFD3E7. The twelve bits set above the order on the next line are dropped
  // when unpacking.
  const unsigned packed = 999 | kMsDirty | kMsIneligible | kMsMoveCancel | (15u << 16);
  zenor_movestate_t m(packed | 0xFFF00000u);
  EXPECT_EQ(m.toInt(), packed);
  EXPECT_EQ(m.order, 15);
}

TEST(MoveState, UnpackWithoutTargetZeroesTheTarget) {
  qn_resource_handle t = {1, 2, 3, 4, 5};
  zenor_movestate_t m;
  m.set(1, &t);
  EXPECT_EQ(m.target.id4, 5u);
  m.set(1, nullptr);
  // The fields are ORed together, so one nonzero field would be enough to fail. The earlier target
  // must not survive an unpack that gives none.
  EXPECT_EQ(m.target.header | m.target.id1 | m.target.id2 | m.target.id3 | m.target.id4, 0u);
}

// Code that has to notice a changed target must compare the handles itself, since two states
// differing only there are equal. A different order does make them unequal.
TEST(MoveState, TargetIsNotCompared) {
  qn_resource_handle t = {1, 2, 3, 4, 5};
  zenor_movestate_t a, b;
  a.set(2, &t);
  b.set(2, nullptr);
  EXPECT_TRUE(a == b);
  b.order = 1;
  EXPECT_TRUE(a != b);
}

TEST(MoveState, ReadyForMovePrepareOnlyWhenNoneAndEligible) {
  zenor_movestate_t m;
  EXPECT_TRUE(m.readyForMovePrepare());
  m.isIneligible = true;
  EXPECT_FALSE(m.readyForMovePrepare());
  // Eligible again before the state changes, so that each condition is seen to refuse on its own.
  m.isIneligible = false;
  m.moveState = QN_MOVESTATE_READY;
  EXPECT_FALSE(m.readyForMovePrepare());
}

TEST(MoveState, TargetTexts) {
  zenor_movestate_t m;
  // The header is nonzero but the ids are all zero, which still counts as no target.
  m.target = {0x12345678, 0, 0, 0, 0};
  EXPECT_EQ(m.TargetNameAsString(), "-None-");
  m.target = {0x00020001, 3, 4, 5, 6};
  // The low half of the header is printed before the high half: 0x00020001 gives 0x0001 0x0002.
  EXPECT_EQ(m.TargetAsString(), "0x0001 0x0002 0x00000003 0x00000004 0x00000005 0x00000006");
  zenor_movestate_t::setTargetNamer([](const qn_resource_handle*, std::string*) { return false; });
  EXPECT_EQ(m.TargetNameAsString(), "-Unresolved-");
  zenor_movestate_t::setTargetNamer([](const qn_resource_handle*, std::string* n) {
    *n = "rg1";
    return true;
  });
  EXPECT_EQ(m.TargetNameAsString(), "rg1");
  // The namer is static and shared by every move state, so the default is put back for the tests
  // that follow.
  zenor_movestate_t::setTargetNamer(nullptr);
}

TEST(StateReplication, NullOnlyWhenEveryWordIsZero) {
  StateReplication sr;
  EXPECT_TRUE(sr.isNull());
  sr.rsrcHndl.header = 1;
  EXPECT_FALSE(sr.isNull());
  StateReplication other = sr;
  EXPECT_FALSE(sr != other);
  other.flag = 2;
  EXPECT_TRUE(sr != other);
  char small[8];
  sr.toString(small, sizeof small);
  // The text is longer than the buffer, so it is cut and index 7 holds the terminator.
  EXPECT_EQ(small[7], '\0');
}

TEST(StateReplication, ListFindsByHandle) {
  StateRepList list;
  list.push_back(StateReplication({1, 1, 1, 1, 1}, 1, 2, 0));
  list.push_back(StateReplication({2, 2, 2, 2, 2}, 3, 4, 0));
  auto it = list.findRH({2, 2, 2, 2, 2});
  // Has to stop the test on failure, because the next line would dereference end().
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->observedState, 3u);
  EXPECT_EQ(list.findRH({3, 3, 3, 3, 3}), list.end());
}

TEST(Subscription, EqualityIgnoresTheFilter) {
  subscription a, b;
  std::snprintf(a.Consumer, sizeof a.Consumer, "pub");
  // Copies the consumer, so from here on only the family and the filter can differ.
  b = a;
  a.EventFamily = b.EventFamily = 3;
  a.EventFilter = 1;
  b.EventFilter = 2;
  EXPECT_TRUE(a == b);
  b.EventFamily = 4;
  EXPECT_FALSE(a == b);
}

TEST(SimulationEntry, SortsHighestStepFirstAndCopiesTexts) {
  std::vector<SimulationEntry> v;
  v.emplace_back("a", 1, 0);
  v.emplace_back("b", 3, 0, "src");
  v.emplace_back("c", 2, 1, 0, "s", "node1");
  // Sorting copies entries, as the class has no move operations, so each must own separate texts
  // or they would be freed twice.
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0].stepnumber, 3u);
  EXPECT_EQ(v[1].stepnumber, 2u);
  EXPECT_EQ(v[2].stepnumber, 1u);
  // Entry c with step 2 is now at index 1; its texts count without terminators: 24 + 1 + 1 + 5 =
  // 31.
  EXPECT_EQ(v[1].size(), 24u + 1 + 1 + 5);
  EXPECT_EQ(v[0].sizeAsOutput(), 13u);
  SimulationEntry copy = v[1];
  SimulationEntry& self = copy;
  copy = self;  // cloning from itself keeps the texts
  EXPECT_STREQ(copy.nodeName, "node1");
  // Entry a was built without a source, and its null pointer survives the copying.
  EXPECT_EQ(v[2].source, nullptr);
}

TEST(ResList, EnumerateWithEraseEmptiesInOrder) {
  ResList l;
  // These made-up addresses are never dereferenced; the list only stores and compares pointers.
  auto* a = reinterpret_cast<ResBase*>(0x10);
  auto* b = reinterpret_cast<ResBase*>(0x20);
  auto* c = reinterpret_cast<ResBase*>(0x30);
  l.enqueue(a);
  l.enqueue(b);
  l.enqueue(c);
  // Erasing invalidates a std::list iterator, so the cursor must already stand on the next object
  // for getNext to carry on with b.
  EXPECT_EQ(l.getFirst(true), a);
  EXPECT_EQ(l.getNext(true), b);
  EXPECT_EQ(l.getNext(true), c);
  EXPECT_EQ(l.getNext(true), nullptr);
  EXPECT_TRUE(l.listEmpty());
}

TEST(ResList, FindByKeyAndCopy) {
  ResList l;
  auto* a = reinterpret_cast<ResBase*>(0x10);
  auto* b = reinterpret_cast<ResBase*>(0x20);
  l.enqueue(a);
  l.enqueue(b);
  ResList copy;
  // The copy has its own nodes but points to the same objects, so erasing b from l leaves the copy
  // with two.
  copy = l;
  auto same = [](ResBase* o, ResBase* const& k) { return o == k; };
  EXPECT_EQ(l.findItemByKey(b, same, true), b);
  EXPECT_EQ(l.getCount(), 1u);
  EXPECT_EQ(copy.getCount(), 2u);
  ResBase* first = nullptr;
  copy.dequeue(first);
  EXPECT_EQ(first, a);
}

}  // namespace
