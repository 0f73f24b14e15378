// Definition changes of a managed resource: each kind of change, the move
// to another group with its validity, and the turn between internal
// placeholder and managed resource.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "owned_group.h"
#include "qn_test/case_print.h"

namespace {

using Group = OwnedGroup;

// A resource in group `a`, with its definition attributes at known values.
struct Member {
  explicit Member(Group& g) : r(new Resource(RSRC_FIXED)) {
    r->setName("app");
    r->setRoot(g.root());
    r->setRG(g.rg);
    g.rg->chgResinList(CHG_ADD, MBRS, r, false, false);
    r->setInstances(1);
    r->setMandatory(1);
    r->setOrdering(0);
    r->setRecoveryPolicy(0);
    r->setRsrcPolicy(ANY);
  }
  Resource* r;
};

enum class Change { Nothing, GroupName, Instance, Mandatory, RecoveryPolicy, Policy };
struct ChangeCase {
  const char* name;
  Change change;
  bool changed;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "change", c.change, "changed", c.changed);
}

class DefinitionChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(DefinitionChange, IsStoredAndMarksTheTreeOnlyWhenSomethingChanged) {
  Group a("a"), b("b");
  Member m(a);
  const Change c = GetParam().change;
  bool moved = c == Change::GroupName;
  bool changed = m.r->changeRsrcObj(nullptr, moved ? "b" : nullptr, c == Change::Instance ? 2 : 1,
                                    c == Change::Mandatory ? 0 : 1, 0, c == Change::RecoveryPolicy ? 1 : 0,
                                    moved ? b.rg : nullptr, c == Change::Policy ? ORDERED : ANY);
  EXPECT_EQ(changed, GetParam().changed);
  Root* tree = moved ? b.root() : a.root();
  EXPECT_EQ(tree->isChanged(), GetParam().changed);
  EXPECT_EQ(m.r->getRG(), moved ? b.rg : a.rg);
  EXPECT_EQ(b.holds(m.r), moved);
  EXPECT_EQ(a.holds(m.r), !moved);
  if (moved) {
    EXPECT_EQ(m.r->getRGName(), "b");
  }
  EXPECT_EQ(m.r->getInstances(), c == Change::Instance ? 2u : 1u);
  EXPECT_EQ(m.r->getMandatory(), c == Change::Mandatory ? 0u : 1u);
  EXPECT_EQ(m.r->getRecoveryPolicy(), c == Change::RecoveryPolicy ? 1u : 0u);
  EXPECT_EQ(m.r->getRsrcPolicy(), c == Change::Policy ? ORDERED : ANY);
  (moved ? b : a).rg->chgResinList(CHG_REMOVE, MBRS, m.r, false, true);
  delete m.r;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DefinitionChange,
                         ::testing::Values(ChangeCase{"nothing", Change::Nothing, false},
                                           ChangeCase{"groupName", Change::GroupName, true},
                                           ChangeCase{"instance", Change::Instance, true},
                                           ChangeCase{"mandatory", Change::Mandatory, true},
                                           ChangeCase{"recoveryPolicy", Change::RecoveryPolicy, true},
                                           ChangeCase{"policy", Change::Policy, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DefinitionChanges, CompanionGivesTheTripleToItsGroup) {
  Group g("g");
  Resource* companion = g.rg->getRGToRsrc(false);
  EXPECT_TRUE(companion->changeRsrcObj(nullptr, nullptr, 0, 1, 2, 3, nullptr, ANY));
  EXPECT_EQ(g.rg->getMandatory(), 1u);
  EXPECT_EQ(g.rg->getOrdering(), 2u);
  EXPECT_EQ(g.rg->getRecoveryPolicy(), 3u);
}

TEST(DefinitionChanges, AResourceInErrorLosesTheMarkAndItsUnit) {
  Group a("a");
  Member m(a);
  a.rg->decInvalidCnt(a.rg->getInvalidCt(), false);  // the group valid but for the member
  m.r->setInError(true);
  m.r->incInvalidCnt(false, false);
  EXPECT_EQ(a.rg->getInvalidCt(), 1);
  EXPECT_FALSE(m.r->changeRsrcObj(nullptr, nullptr, 1, 1, 0, 0, nullptr, ANY));
  EXPECT_FALSE(m.r->getInError());
  EXPECT_EQ(m.r->getInvalidCt(), 0);
  EXPECT_EQ(a.rg->getInvalidCt(), 0);
  a.rg->chgResinList(CHG_REMOVE, MBRS, m.r, false, true);
  delete m.r;
}

// An invalid member takes its one unit with it; the groups' counts stay
// exact both ways.
TEST(DefinitionChanges, SwitchRGMovesTheInvalidUnit) {
  Group a("a"), b("b");
  Member m(a);
  Member keeps(a);  // a keeps a member: it loses only the unit
  Member stays(b);  // b's first member came before: only the unit moves
  const int aBefore = a.rg->getInvalidCt();
  const int bBefore = b.rg->getInvalidCt();
  m.r->incInvalidCnt(false, false);
  m.r->incInvalidCnt(false, false);  // two own units, one passed to the group
  EXPECT_EQ(a.rg->getInvalidCt(), aBefore + 1);
  ASSERT_TRUE(m.r->switchRG(b.rg));
  EXPECT_EQ(a.rg->getInvalidCt(), aBefore);
  EXPECT_EQ(b.rg->getInvalidCt(), bBefore + 1);
  EXPECT_EQ(m.r->getRoot(), b.root());
  m.r->decInvalidCnt(false);
  m.r->decInvalidCnt(false);
  EXPECT_EQ(b.rg->getInvalidCt(), bBefore);
  EXPECT_FALSE(m.r->switchRG(nullptr));
  EXPECT_FALSE(m.r->switchRG(b.rg));  // already there
  b.rg->chgResinList(CHG_REMOVE, MBRS, m.r, false, true);
  b.rg->chgResinList(CHG_REMOVE, MBRS, stays.r, false, true);
  a.rg->chgResinList(CHG_REMOVE, MBRS, keeps.r, false, true);
  delete m.r;
  delete stays.r;
  delete keeps.r;
}

// Groups a and n nested in o (one tree); n moves through its companion to
// a: all its units leave o's count with the move and reach a's (and,
// through a, o's again), while its own count stays as it was.
TEST(DefinitionChanges, ANestedGroupMovesWithAllItsUnits) {
  Group o("o"), a("a"), n("n");
  Root* aRoot = a.root();
  Root* nRoot = n.root();
  Resource* aCompanion = a.rg->getRGToRsrc(false);
  Resource* nCompanion = n.rg->getRGToRsrc(false);
  for (Group* inner : {&a, &n}) {
    inner->rg->setRoot(o.root());
    inner->rg->getRGToRsrc(false)->setRoot(o.root());
    inner->rg->setOuter(o.rg);
    o.rg->incInvalidCnt(inner->rg->getInvalidCt(), false);
    o.rg->chgResinList(CHG_ADD, MBRS, inner->rg->getRGToRsrc(false), false, false);
  }
  n.rg->incInvalidCnt(1, false);
  const int nBefore = n.rg->getInvalidCt();
  const int aBefore = a.rg->getInvalidCt();
  const int oBefore = o.rg->getInvalidCt();

  ASSERT_TRUE(nCompanion->switchRG(a.rg));
  EXPECT_EQ(n.rg->getRG(), a.rg);
  EXPECT_EQ(n.rg->getInvalidCt(), nBefore);
  EXPECT_EQ(a.rg->getInvalidCt(), aBefore + nBefore - 1);  // less the unit its first member took
  EXPECT_EQ(o.rg->getInvalidCt(), oBefore);
  EXPECT_TRUE(a.holds(nCompanion));
  EXPECT_FALSE(o.holds(nCompanion));
  EXPECT_FALSE(nCompanion->switchRG(a.rg));  // already there
  EXPECT_FALSE(nCompanion->switchRG(n.rg));  // never into itself

  a.rg->chgResinList(CHG_REMOVE, MBRS, nCompanion, false, true);
  o.rg->chgResinList(CHG_REMOVE, MBRS, nCompanion, false, true);
  o.rg->chgResinList(CHG_REMOVE, MBRS, aCompanion, false, true);
  for (auto [inner, root] : {std::pair{&a, aRoot}, std::pair{&n, nRoot}}) {
    inner->rg->setOuter(nullptr);
    inner->rg->setRoot(root);
    inner->rg->getRGToRsrc(false)->setRoot(root);
  }
}

class RecordingRcp : public ResourceRcpLink {
 public:
  void setpRsrc(Resource* r) override {
    told = r;
    ++calls;
  }
  Resource* told = nullptr;
  int calls = 0;
};

TEST(DefinitionChanges, PlaceholderAndManagedResourceTurnOnlyFromTheOtherState) {
  RecordingRcp rcp;
  auto* r = new Resource(RSRC_FLOATING);
  r->setZENORObj(true);
  EXPECT_FALSE(r->chgMgdRes());  // already internal
  qn_resource_handle h{1, 2, 3, 4, 5};
  EXPECT_TRUE(r->chgMgdRes(&h, 7, 1, 2, 3, ORDERED, &rcp));
  EXPECT_FALSE(r->isZENORObj());
  EXPECT_TRUE(r->isMgdRes());
  EXPECT_EQ(rcp.told, r);
  EXPECT_EQ(r->getMgdResHndl().id4, 5u);
  EXPECT_EQ(r->getInstances(), 7u);
  EXPECT_EQ(r->getRsrcPolicy(), ORDERED);
  RecordingRcp other;
  EXPECT_FALSE(r->chgMgdRes(nullptr, 0, 0, 0, 0, ANY, &other));  // already managed
  EXPECT_EQ(other.calls, 0);
  EXPECT_EQ(r->getpRcp(), &rcp);
  EXPECT_TRUE(r->chgMgdRes());
  EXPECT_TRUE(r->isZENORObj());
  EXPECT_EQ(r->getpRcp(), nullptr);
  EXPECT_EQ(rcp.told, nullptr);  // it no longer reaches the resource
  EXPECT_TRUE(r->chgMgdRes(nullptr, 0, 0, 0, 0, ANY, &rcp));
  EXPECT_EQ(r->getMgdResHndl().id4, 0u);  // no handle: zero
  delete r;
  EXPECT_EQ(rcp.told, nullptr);  // the destructor lets it go too
}

}  // namespace
