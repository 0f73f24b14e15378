// Validity and member counting through resources, nested groups, roots,
// equivalencies and relationships.
#include <gtest/gtest.h>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "owned_group.h"

namespace {

using Group = OwnedGroup;

TEST(Validity, NewGroupFirstMemberAndNestedUnitsReachTheRoot) {
  Group top("top");
  EXPECT_EQ(top.rg->getInvalidCt(), 2);
  EXPECT_EQ(top.root()->getInvalidCt(), 2);
  EXPECT_FALSE(top.rg->isGroupValid());
  ASSERT_NE(top.rg->getRGToRsrc(false), nullptr);
  EXPECT_TRUE(top.rg->getRGToRsrc(false)->isZENORObj());

  top.rg->incMembCnt(1, false);
  EXPECT_EQ(top.rg->getInvalidCt(), 1);
  EXPECT_EQ(top.root()->getInvalidCt(), 1);

  // A group nested in the top group passes every unit up to the root.
  RG inner;
  inner.setOuter(top.rg);
  inner.incInvalidCnt(3, false);
  EXPECT_EQ(top.rg->getInvalidCt(), 4);
  EXPECT_EQ(top.root()->getInvalidCt(), 4);
  inner.decInvalidCnt(3, false);
  top.rg->decInvalidCnt(1, false);  // the allowed nodes became usable
  EXPECT_EQ(top.root()->getInvalidCt(), 0);
  EXPECT_TRUE(top.rg->isGroupValid());

  // The last member puts the "no member" unit back in group and root.
  EXPECT_TRUE(top.rg->decMembCnt(1, false));
  EXPECT_EQ(top.rg->getInvalidCt(), 1);
  EXPECT_EQ(top.root()->getInvalidCt(), 1);
  EXPECT_FALSE(top.rg->isGroupValid());
}

TEST(Validity, ResourcePassesOnlyItsEdgesToItsGroup) {
  Group g("g");
  Resource r;
  r.setRG(g.rg);
  r.incInvalidCnt(false, false);
  r.incInvalidCnt(false, false);
  EXPECT_EQ(r.getInvalidCt(), 2);
  EXPECT_EQ(g.rg->getInvalidCt(), 3);  // one edge
  r.decInvalidCnt(false);
  EXPECT_EQ(g.rg->getInvalidCt(), 3);
  r.decInvalidCnt(false);
  EXPECT_EQ(g.rg->getInvalidCt(), 2);
  r.incInvalidCnt(false, true);  // quiet: the group is not told
  EXPECT_EQ(g.rg->getInvalidCt(), 2);
}

TEST(Validity, PreliminaryCountingHidesRiseAndFallUntilItEnds) {
  Group g("g");
  Resource r(RSRC_FIXED, true);
  r.setRG(g.rg);
  r.incInvalidCnt(false, false);
  r.decInvalidCnt(false);
  EXPECT_EQ(g.rg->getInvalidCt(), 2);
  EXPECT_EQ(r.getInvalidCt(), 1);
  EXPECT_EQ(r.getPreliminaryInvalidCt(), -1);
  r.noLongerPreliminaryCnt(false);
  EXPECT_EQ(r.getInvalidCt(), 0);
  EXPECT_EQ(g.rg->getInvalidCt(), 1);  // told once
  r.noLongerPreliminaryCnt(false);
  EXPECT_EQ(g.rg->getInvalidCt(), 1);
}

TEST(Validity, MemberCountOfAResourceTellsItsEquivalenciesAtTheEdgesOnly) {
  Resource r(RSRC_FLOATING);
  Equivalency e(1);
  r.chgResinList(CHG_ADD, EQUIVS, &e, false, false);
  r.incInvalidCnt(false, false);  // waiting for its first constituent
  r.incMembCnt(1, false);
  r.incMembCnt(1, false);
  EXPECT_EQ(r.getInvalidCt(), 0);
  EXPECT_EQ(e.getMemberCnt(), 1);
  EXPECT_EQ(e.getInvalidCt(), 0);
  EXPECT_FALSE(r.decMembCnt(1, false));
  EXPECT_EQ(e.getMemberCnt(), 1);
  EXPECT_TRUE(r.decMembCnt(1, false));
  EXPECT_EQ(e.getMemberCnt(), 0);
  EXPECT_EQ(e.getInvalidCt(), 1);
  EXPECT_EQ(r.getInvalidCt(), 1);
  r.chgResinList(CHG_REMOVE, EQUIVS, &e, false, true);
}

// An aggregate placed in a group before it has constituents (a managed
// resource defined while its constituents are still being registered)
// counts as the group's member from its first constituent on, and no more
// after its last: the group's "no member" unit follows.
TEST(Validity, AnAggregateCountsForItsGroupFromItsFirstConstituent) {
  Group g("g");
  Resource agg(RSRC_FLOATING), constituent;
  agg.setRG(g.rg);
  g.rg->chgResinList(CHG_ADD, MBRS, &agg, false, false);
  EXPECT_EQ(g.rg->getMemberCnt(), 0);
  const int before = g.rg->getInvalidCt();
  agg.incMembCnt(1, false);
  EXPECT_EQ(g.rg->getMemberCnt(), 1);
  EXPECT_EQ(g.rg->getInvalidCt(), before - 1);
  agg.incMembCnt(1, false);  // a second constituent changes nothing
  EXPECT_EQ(g.rg->getMemberCnt(), 1);
  EXPECT_FALSE(agg.decMembCnt(1, false));
  EXPECT_TRUE(agg.decMembCnt(1, false));
  EXPECT_EQ(g.rg->getMemberCnt(), 0);
  EXPECT_EQ(g.rg->getInvalidCt(), before);
  // Removed while it counts, it is counted out once.
  agg.incMembCnt(1, false);
  g.rg->chgResinList(CHG_REMOVE, MBRS, &agg, false, true);
  EXPECT_EQ(g.rg->getMemberCnt(), 0);
  EXPECT_EQ(g.rg->getInvalidCt(), before);
  // Not listed by the group: the group is not told.
  agg.decMembCnt(1, false);
  agg.incMembCnt(1, false);
  EXPECT_EQ(g.rg->getMemberCnt(), 0);
  agg.setRG(nullptr);
}

TEST(Validity, EquivalencyMinimumTwoTellsGroupsAndRelationshipsAtTheFirstMember) {
  Group g("g");
  Equivalency e(2);
  ManagedRelationship rel;
  e.chgResinList(CHG_ADD, RG_ALLOWEDNODES, g.rg, false, false);
  e.chgResinList(CHG_ADD, TGTS_OF, &rel, false, false);
  e.incMembCnt(1, false);
  EXPECT_EQ(g.rg->getInvalidCt(), 1);
  EXPECT_EQ(rel.getInvalidCt(), -1);
  EXPECT_EQ(e.getInvalidCt(), 1);
  e.incMembCnt(1, false);
  EXPECT_EQ(e.getInvalidCt(), 0);
  EXPECT_EQ(g.rg->getInvalidCt(), 1);
  // Losing every member tells the relationships; the groups keep counts.
  EXPECT_FALSE(e.decMembCnt(1, false));
  EXPECT_EQ(e.getInvalidCt(), 1);
  EXPECT_TRUE(e.decMembCnt(1, false));
  EXPECT_EQ(rel.getInvalidCt(), 0);
  EXPECT_EQ(g.rg->getInvalidCt(), 1);
  e.chgResinList(CHG_REMOVE, RG_ALLOWEDNODES, g.rg, false, true);
  e.chgResinList(CHG_REMOVE, TGTS_OF, &rel, false, true);
}

TEST(Validity, EquivalencyWithMinimumZeroStaysInvalidUntilToldOtherwise) {
  Equivalency e(0);
  e.incMembCnt(1, false);
  EXPECT_EQ(e.getInvalidCt(), 1);
  e.decInvalidCnt(false);
  EXPECT_EQ(e.getInvalidCt(), 0);
}

// A relationship that loses and regains its supporter, or is marked invalid
// and valid again, leaves its source group's count where it was.
TEST(Validity, RelationshipKeepsItsSourceGroupCountInStep) {
  Group g("g");
  Resource source;
  source.setRG(g.rg);
  ManagedRelationship rel(DEPENDSON, NOCONDITION);
  rel.setSource(&source);
  const int start = g.rg->getInvalidCt();
  for (int round = 0; round < 3; ++round) {
    rel.incMembCnt(3, false);
    rel.incMembCnt(1, false);
    EXPECT_EQ(rel.getMemberCnt(), 3);
    EXPECT_TRUE(rel.decMembCnt(3, false));
    EXPECT_EQ(g.rg->getInvalidCt(), start);
  }
  rel.incInvalidCnt(false);  // a check found it invalid
  EXPECT_EQ(g.rg->getInvalidCt(), start + 1);
  rel.decInvalidCnt(false);
  EXPECT_EQ(g.rg->getInvalidCt(), start);
  rel.decInvalidCnt(false);  // below 0: the group is not lowered again
  EXPECT_EQ(g.rg->getInvalidCt(), start);
}

TEST(Validity, RelationshipWithAMemberListCountsItsUsableSupporters) {
  ManagedRelationship rel;
  Resource a(RSRC_FLOATING), b(RSRC_FLOATING), inner;
  a.chgResinList(CHG_ADD, MBRS, &inner, false, false);
  b.chgResinList(CHG_ADD, MBRS, &inner, false, false);
  rel.chgResinList(CHG_ADD, MBRS, &a, false, false);
  rel.chgResinList(CHG_ADD, MBRS, &b, false, false);
  EXPECT_EQ(rel.getMemberCnt(), 1);  // only the first increment counts
  EXPECT_EQ(rel.getInvalidCt(), -1);
  // a loses its last constituent: b still supports the relationship.
  EXPECT_TRUE(a.decMembCnt(1, false));
  EXPECT_FALSE(rel.decMembCnt(1, false));
  EXPECT_EQ(rel.getMemberCnt(), 1);
  EXPECT_EQ(rel.getInvalidCt(), -1);
  EXPECT_TRUE(b.decMembCnt(1, false));
  EXPECT_TRUE(rel.decMembCnt(1, false));
  EXPECT_EQ(rel.getMemberCnt(), 0);
  EXPECT_EQ(rel.getInvalidCt(), 0);
  rel.setPtr(MBRS, nullptr, false, false);
  a.setPtr(MBRS, nullptr, false, false);
  b.setPtr(MBRS, nullptr, false, false);
}

}  // namespace
