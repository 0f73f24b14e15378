/*
 * Checks the lists through which objects refer to each other: how entries are added and removed,
 * what is counted, and which objects are destroyed when a link goes. Most tests change a list
 * through chgResinList and read its result: 0 when nothing changed, 1 when the list changed, 2
 * when the change also destroyed an object. They then look at the list through getPtr, which gives
 * either the object's own list or a copy that the caller deletes. Heap objects with a counter show
 * a destruction, while local objects are kept from it by the managed mark or the dontDelete
 * argument. The last tests turn to names, the order of handles and the kinds of objects.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "object_doubles.h"
#include "qn_test/case_print.h"

namespace {

TEST(LinkList, AddingTwiceChangesNothingTheSecondTime) {
  ProbeResource container(nullptr, RSRC_FLOATING);
  Resource member;
  EXPECT_EQ(container.chgResinList(CHG_ADD, MBRS, &member, false, false), 1);
  EXPECT_EQ(container.chgResinList(CHG_ADD, MBRS, &member, false, false), 0);
  EXPECT_EQ(container.getMemberCnt(), 1);
  EXPECT_EQ(container.getSize(MBRS, false), 1u);
  // Locals go in reverse order, so the member is destroyed before the container; clearing the list
  // ends the link while both still exist.
  container.setPtr(MBRS, nullptr, false, false);
}

// An entry is looked for in a list only when the holder lists it at all:
// held in another list, or given in a whole new list, it is still found.
TEST(LinkList, AnEntryHeldElsewhereOrGivenInAListIsStillFoundWhenAddedAgain) {
  Resource res;
  ManagedRelationship rel, other;
  res.setMgdRes(true);
  ASSERT_EQ(res.chgResinList(CHG_ADD, SRC_OF, &rel, false, false), 1);
  // The resource already lists the relationship under SRC_OF. That must not pass for an entry in
  // TGTS_OF, so the first addition there gives 1 and only the second gives 0.
  EXPECT_EQ(res.chgResinList(CHG_ADD, TGTS_OF, &rel, false, false), 1);
  EXPECT_EQ(res.chgResinList(CHG_ADD, TGTS_OF, &rel, false, false), 0);
  res.setPtr(EQUIVS, new ResBasePtrList{&other}, false, false);
  EXPECT_EQ(res.chgResinList(CHG_ADD, EQUIVS, &other, false, false), 0);
  EXPECT_EQ(res.getSize(EQUIVS, false), 1u);
  // The relationship stays in SRC_OF, so the resource still holds it after this removal; adding it
  // to TGTS_OF again must nevertheless give 1.
  EXPECT_EQ(res.chgResinList(CHG_REMOVE, TGTS_OF, &rel, false, false), 1);
  EXPECT_EQ(res.chgResinList(CHG_ADD, TGTS_OF, &rel, false, false), 1);
  EXPECT_EQ(res.getSize(TGTS_OF, false), 1u);
  for (ObjChg_t k : {SRC_OF, TGTS_OF, EQUIVS}) res.setPtr(k, nullptr, false, false);
}

TEST(LinkList, RemovingTheLastEntryLeavesNoList) {
  Resource res;
  ManagedRelationship rel;
  res.setMgdRes(true);  // managed: stays when unlinked
  ASSERT_EQ(res.chgResinList(CHG_ADD, TGTS_OF, &rel, false, false), 1);
  ASSERT_NE(res.getPtr(TGTS_OF, false, true), nullptr);
  EXPECT_EQ(res.chgResinList(CHG_REMOVE, TGTS_OF, &rel, false, false), 1);
  EXPECT_EQ(res.getPtr(TGTS_OF, false, true), nullptr);
  EXPECT_FALSE(res.hasPtr(TGTS_OF, false));
  EXPECT_EQ(res.chgResinList(CHG_REMOVE, TGTS_OF, &rel, false, false), 0);
}

// Which members raise a container's member count.
struct MemberCase {
  const char* name;
  std::uint32_t type;  // resource type of the member
  // Matters for a floating member: it counts only when it has members of its own, while a fixed
  // one counts without any.
  bool memberHasMembers;
  int countAfterAdd;
  int countAfterRemove;
};

void PrintTo(const MemberCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "type", c.type, "memberHasMembers", c.memberHasMembers,
                       "countAfterAdd", c.countAfterAdd, "countAfterRemove", c.countAfterRemove);
}

class MemberCount : public ::testing::TestWithParam<MemberCase> {};

TEST_P(MemberCount, OnlyMembersThatCountRaiseIt) {
  const MemberCase& c = GetParam();
  ProbeResource container(nullptr, RSRC_FLOATING);
  ProbeResource member(nullptr, c.type);
  Resource inner;
  // The inner link comes first, so that the member already has a member when the container decides
  // whether to count it.
  if (c.memberHasMembers) member.chgResinList(CHG_ADD, MBRS, &inner, false, false);
  container.chgResinList(CHG_ADD, MBRS, &member, false, false);
  EXPECT_EQ(container.getMemberCnt(), c.countAfterAdd);
  // The member is a local object and must outlive its removal, so it is marked managed and the
  // removal is also told not to delete.
  member.setMgdRes(true);
  container.chgResinList(CHG_REMOVE, MBRS, &member, false, true);
  EXPECT_EQ(container.getMemberCnt(), c.countAfterRemove);
  member.setPtr(MBRS, nullptr, false, false);
}

// In the emptyFloating case the member was never counted, so its removal must leave the count at 0
// and not take it to -1.
INSTANTIATE_TEST_SUITE_P(Cases, MemberCount,
                         ::testing::Values(MemberCase{"emptyFloating", RSRC_FLOATING, false, 0, 0},
                                           MemberCase{"fullFloating", RSRC_FLOATING, true, 1, 0},
                                           MemberCase{"fixed", RSRC_FIXED, false, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkList, UnreferencedResourceGoesWithItsLastLink) {
  std::atomic<int> destroyed{0};
  // On the heap because the list change itself destroys it: the removal that returns 2 has freed
  // it, and the test neither deletes nor reads it afterwards.
  auto* res = new ProbeResource(&destroyed);
  ManagedRelationship rel;
  res->chgResinList(CHG_ADD, SRC_OF, &rel, false, false);
  EXPECT_EQ(res->chgResinList(CHG_REMOVE, SRC_OF, &rel, false, true), 1);  // dontDelete
  EXPECT_EQ(destroyed.load(), 0);
  res->chgResinList(CHG_ADD, SRC_OF, &rel, false, false);
  EXPECT_EQ(res->chgResinList(CHG_REMOVE, SRC_OF, &rel, false, false), 2);
  EXPECT_EQ(destroyed.load(), 1);
}

// The result 2 does not say which object went. Here it stands for the aggregate, while the
// constituent whose list was changed survives and is left for the test to delete.
TEST(LinkList, AFixedConstituentTakesItsAggregateAlong) {
  std::atomic<int> aggrGone{0};
  std::atomic<int> partGone{0};
  auto* aggr = new ProbeResource(&aggrGone, RSRC_FLOATING);
  auto* part = new ProbeResource(&partGone, RSRC_FIXED);
  part->setAggregate(aggr);
  ManagedRelationship rel;
  part->chgResinList(CHG_ADD, SRC_OF, &rel, false, false);
  // The constituent's last link goes: nothing holds the aggregate either.
  EXPECT_EQ(part->chgResinList(CHG_REMOVE, SRC_OF, &rel, false, false), 2);
  EXPECT_EQ(aggrGone.load(), 1);
  EXPECT_EQ(partGone.load(), 0);
  delete part;
}

TEST(LinkList, WhenBothEndsOfTheLastLinkAreLeftUnreferencedBothGo) {
  std::atomic<int> holderGone{0};
  std::atomic<int> memberGone{0};
  auto* holder = new ProbeResource(&holderGone, RSRC_FLOATING);
  auto* member = new ProbeResource(&memberGone, RSRC_FLOATING);
  holder->chgResinList(CHG_ADD, MBRS, member, false, false);
  // The holder loses its only entry and the member its only holder. Both are freed within this
  // call, so neither pointer may be used after it.
  EXPECT_EQ(holder->chgResinList(CHG_REMOVE, MBRS, member, false, false), 2);
  EXPECT_EQ(holderGone.load(), 1);
  EXPECT_EQ(memberGone.load(), 1);
}

TEST(LinkList, DeleteListNeverHoldsEntries) {
  Resource res;
  Resource other;
  EXPECT_EQ(res.chgResinList(CHG_ADD, DELETE_LIST, &other, false, false), 0);
  EXPECT_EQ(res.chgResinList(CHG_REMOVE, DELETE_LIST, &other, false, false), 0);
  EXPECT_EQ(res.getPtr(DELETE_LIST, false, true), nullptr);
}

TEST(LinkList, SetPtrWithActualLeavesTheObjectAlone) {
  Resource res;
  Equivalency e1;
  res.chgResinList(CHG_ADD, EQUIVS, &e1, false, false);
  // With the last argument true this is the object's own list, not a copy, so it must not be
  // deleted; comparing the pointers later shows that the list was not replaced.
  ResBasePtrList* own = res.getPtr(EQUIVS, false, true);
  ResBasePtrList other;
  // Nothing is stored with the last argument true, which is why a local list can be passed here;
  // the call below hands over a list from the heap.
  res.setPtr(EQUIVS, &other, false, true);
  EXPECT_EQ(res.getPtr(EQUIVS, false, true), own);
  res.setPtr(EQUIVS, new ResBasePtrList(), false, false);  // empty: stored as none
  EXPECT_EQ(res.getPtr(EQUIVS, false, true), nullptr);
}

TEST(LinkList, ACopyLeavesOutObjectsGoneFromTheTable) {
  Resource res;
  res.setMgdRes(true);
  auto* gone = new Equivalency();
  Equivalency kept;
  res.chgResinList(CHG_ADD, EQUIVS, gone, false, false);
  res.chgResinList(CHG_ADD, EQUIVS, &kept, false, false);
  delete gone;
  // Asking for a copy also drops the destroyed entry: of the two added, one is left in the copy
  // and one in the object's own list.
  ResBasePtrList* copy = res.getPtr(EQUIVS, false, false);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->size(), 1u);
  EXPECT_EQ(copy->front(), &kept);
  delete copy;
  EXPECT_EQ(res.getSize(EQUIVS, false), 1u);  // dropped from the own list too

  auto* last = new Equivalency();
  Resource lone;
  lone.chgResinList(CHG_ADD, EQUIVS, last, false, false);
  delete last;
  // When no entry is left the copy is null, not an empty list, so a caller has to test the pointer
  // before using it.
  EXPECT_EQ(lone.getPtr(EQUIVS, false, false), nullptr);
  EXPECT_EQ(lone.getPtr(EQUIVS, false, true), nullptr);  // no empty list left behind
  res.setPtr(EQUIVS, nullptr, false, false);
}

TEST(LinkList, EachKindAnswersForItsOwnLists) {
  RG group;
  Node node(1, 11);
  Resource res;
  Equivalency equ;
  // A new group and a new resource answer true for this kind although nothing was added, unlike
  // TGTS_OF, where hasPtr turns false once the last entry is gone.
  EXPECT_TRUE(group.hasPtr(INVALID_RES, false));
  EXPECT_TRUE(res.hasPtr(INVALID_RES, false));
  EXPECT_FALSE(node.hasPtr(INVALID_RES, false));
  EXPECT_FALSE(equ.hasPtr(INVALID_RES, false));
  EXPECT_FALSE(res.hasPtr(static_cast<ObjChg_t>(16), false));
  EXPECT_EQ(node.chgResinList(CHG_ADD, RESOURCES, &res, false, false), 1);
  EXPECT_TRUE(node.hasPtr(RESOURCES, false));
  EXPECT_EQ(res.chgResinList(CHG_ADD, RESOURCES, &node, false, false), 0);  // not a resource's list
  node.setPtr(RESOURCES, nullptr, false, false);
}

TEST(LinkList, ChgListWorksOnEitherEnd) {
  Equivalency equ;
  Resource a, b;
  // chgList has no dontDelete argument, so the managed mark is what keeps these local objects when
  // their last link is removed below.
  a.setMgdRes(true);
  b.setMgdRes(true);
  ResBasePtrList members{&a, &b};
  // The last argument picks the end whose list changes: false changes the lists of the given
  // members, true the list of the object called. The given list itself is only read and keeps its
  // 2 entries.
  equ.chgList(CHG_ADD, EQUIVS, &members, false);  // each member lists the equivalency
  EXPECT_EQ(a.getSize(EQUIVS, false), 1u);
  EXPECT_EQ(b.getSize(EQUIVS, false), 1u);
  equ.chgList(CHG_ADD, MBRS, &members, true);  // the equivalency lists them
  EXPECT_EQ(equ.getSize(MBRS, false), 2u);
  EXPECT_FALSE(equ.notReferenced(false));
  equ.chgList(CHG_REMOVE, EQUIVS, &members, false);
  equ.chgList(CHG_REMOVE, MBRS, &members, true);
  EXPECT_TRUE(equ.notReferenced(false));
  EXPECT_EQ(members.size(), 2u);
}

TEST(Names, CopiesAreMadeBeforeTheOldTextGoes) {
  Resource res;
  EXPECT_STREQ(res.getNameConst(), "INVALID RESOURCE");
  EXPECT_FALSE(res.isValid());
  // The mark is remembered although isValid stays false: once the resource has a name, isValid
  // turns true further down without another setValid.
  res.setValid(true, false);
  EXPECT_FALSE(res.isValid());  // unnamed
  res.setName("alpha");
  const char* first = res.getName(true);
  res.setName("alpha");
  // Compares pointers, not text: a caller that holds the object's own name keeps a usable pointer
  // when an equal name is set.
  EXPECT_EQ(res.getName(true), first);  // equal name: kept as it is
  res.modifyName("beta");
  EXPECT_STREQ(res.getName(true), "beta");
  // With false the caller gets a copy to release with free; with true it gets the object's own
  // text, which it must not free.
  char* old = res.getOldName(false);
  EXPECT_STREQ(old, "alpha");
  std::free(old);
  EXPECT_TRUE(res.isValid());
  // Renaming to the text the object holds itself must not read freed memory.
  res.setName(res.getName(true));
  res.setOldName(res.getOldName(true));
  EXPECT_STREQ(res.getOldName(true), "alpha");
}

TEST(Handles, OrderComparesTheHeaderFirst) {
  ixo_qn_resource_handle_less_than less;
  // The first word decides alone: 1 comes before 2 although the other words of this handle are all
  // larger.
  qn_resource_handle a{1, 9, 9, 9, 9};
  qn_resource_handle b{2, 0, 0, 0, 0};
  qn_resource_handle c{2, 0, 0, 0, 0xFFFFFFFFu};
  EXPECT_TRUE(less(a, b));
  EXPECT_FALSE(less(b, a));
  EXPECT_TRUE(less(b, c));  // unsigned words
  // A handle is not less than itself, as ordered standard containers require of their comparison.
  EXPECT_FALSE(less(b, b));
  EXPECT_TRUE(ZENOR_isNullHandle(&ZENOR_NullHandle));
  EXPECT_FALSE(ZENOR_isNullHandle(&a));
}

TEST(Kinds, MemberKindsCountAsResources) {
  Resource r;
  r.setKind(TGTMBR);
  // With true a member kind is folded into RESOURCE; without it the exact kind is given.
  EXPECT_EQ(r.getKind(true), RESOURCE);
  EXPECT_EQ(r.getKind(), TGTMBR);
  Node n(1, 1);
  n.addContainer(NODE, &r);  // no list for that kind
  EXPECT_EQ(n.getContainer(NODE), nullptr);
  // The sizes are unsigned, so a sum of 0 proves both lists empty: the ignored kind did not end up
  // in another list.
  EXPECT_EQ(n.getSize(TGTS_OF, false) + n.getSize(EQUIVS, false), 0u);
}

}  // namespace
