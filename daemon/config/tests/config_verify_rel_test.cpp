// Managed-relationship definitions: each rule with its message, the modes
// that record instead of refusing, the circle and stop-order checks
// (including loops that do not pass through the new source, which must
// still end), and the list comparison of membership upkeep.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config_verify_support.h"
#include "morvane/config/ConfigInstall.h"
#include "morvane/config/ConfigVerifyRel.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "qn_test/case_print.h"

using namespace zenor_config;
using cfgtest::Error;
using cfgtest::HandleArray;

namespace {

// Checks managed-relationship definitions by building a small graph of resources, groups and
// existing relationships, then asking verifyRelObj whether one more may be added. Both verify()
// forms end in the same call, which leaves the resolved source in source_ and the resolved targets
// in found_ for the test to read. Circle tests lay down the old links with relate() first, since
// the new definition is judged against what is already there. One test goes through the core
// object instead, to show the effect of installConfig(), and the last works on diffList alone
// without the fixture.
class VerifyRel : public cfgtest::ConfigFixture {
 protected:
  void SetUp() override {
    // The base comes first because group() is a fixture helper and needs the set-up done.
    ConfigFixture::SetUp();
    g_ = group("g");
  }
  // Checks a relationship from `source` (a handle) to the objects'
  // handles.
  Error verify(const qn_resource_handle* source, const std::vector<const ResBase*>& targets,
               std::uint32_t kind, std::uint32_t cond = NOCONDITION, const char* name = nullptr,
               ObjectCore::VerifyMode mode = ObjectCore::VERIFY_NORMAL, bool chg = false,
               ManagedRelationship* existing = nullptr) {
    std::vector<qn_resource_handle> hs;
    for (const ResBase* t : targets) hs.push_back(*t->getRsrcHndl());
    HandleArray array(hs);
    found_.clear();
    // source_ is cleared for a new definition, so that a value found afterwards was put there by
    // this call. On a change it is left alone: the test sets it beforehand and it goes in as it
    // stands.
    if (!chg) source_ = nullptr;
    return Error(verifyRelObj(*core_, source, targets.empty() ? nullptr : array.get(), kind, cond, name,
                              &found_, source_, existing, chg, mode));
  }
  // Short form for a source that exists as an object, always in VERIFY_NORMAL and without a name.
  // Tests that need a mode, a name or a group as source use the handle form.
  Error verify(Resource* source, const std::vector<const ResBase*>& targets, std::uint32_t kind,
               std::uint32_t cond = NOCONDITION) {
    return verify(source->getRsrcHndl(), targets, kind, cond);
  }
  // Places the resource in g_, because a source outside a group is refused with 150 in normal
  // mode.
  Resource* member(const char* name, std::uint32_t type = 0) { return resource(name, type, g_); }

  RG* g_ = nullptr;
  ResBasePtrList found_;
  Resource* source_ = nullptr;
};

TEST_F(VerifyRel, AcceptedGivesTheSourceAndTheSortedTargets) {
  Resource* a = member("a");
  Resource* b = member("b");
  Resource* c = member("c");
  Error e = verify(a, {c, b}, STARTAFTER);
  EXPECT_EQ(cfgtest::code(e), 0) << cfgtest::text(e);
  EXPECT_EQ(source_, a);
  std::vector<ResBase*> want{b, c};
  // Sorted by pointer value, not by name, so the expected order can differ from b, c. The targets
  // were given as c, b to show that the order of the definition does not matter.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(std::vector<ResBase*>(found_.begin(), found_.end()), want);
}

TEST_F(VerifyRel, RulesOneByOne) {
  Resource* a = member("a");
  Resource* b = member("b");
  Resource* conc = member("conc", 2);
  RG* empty = group("empty");
  RG* full = group("full");
  resource("inside", 0, full);
  Equivalency* eq = equivalency("eq", "Quor.Application", {});
  // Serves two cases below: its name is the one already taken, and its source, target and kind
  // make the last case a duplicate.
  relate(a, {b}, STARTAFTER, NOCONDITION, "named");
  Resource* loose = resource("loose");  // not a group member

  struct Case {
    const char* label;
    Error e;
    int code;
    const char* words;
  };
  std::vector<Case> cases;
  // Every call runs as its case is added and works on the same graph, as a check adds no
  // relationship. A case with null words is compared by code alone.
  cases.push_back({"kind 0", verify(a, {b}, NONE), 154, "2621-154"});
  // COLLOCATE differs from the kind of the existing relationship, so the name is the only thing
  // the two have in common besides their ends.
  cases.push_back({"name taken", verify(a->getRsrcHndl(), {b}, COLLOCATE, 0, "named"), 152, "\"named\""});
  cases.push_back({"self", verify(a, {a}, STARTAFTER), 155, "2621-155"});
  cases.push_back({"twice", verify(a, {b, b}, COLLOCATE), 153, "2621-153"});
  cases.push_back(
      {"empty group", verify(a, {empty}, STARTAFTER), 158, "\"empty\" is an empty resource group"});
  cases.push_back({"group", verify(a, {full}, STARTAFTER), 0, nullptr});
  // The equivalency itself is an acceptable target, as the next case shows with DEPENDSON; it is
  // the pairing with DEPENDSONANY that is refused. This shares code 158 with the empty group, so
  // only the message number tells the two rules apart.
  cases.push_back({"any to equivalency", verify(a, {eq}, DEPENDSONANY), 158, "2621-163"});
  cases.push_back({"on to equivalency", verify(a, {eq}, DEPENDSON), 0, nullptr});
  // The same rule holds for a concurrent resource at either end, so it is tried once as source and
  // once as target.
  cases.push_back({"any from concurrent", verify(conc, {b}, DEPENDSONANY), 158, "2621-163"});
  cases.push_back({"any to concurrent", verify(a, {conc}, DEPENDSONANY), 158, "2621-163"});
  cases.push_back({"not a member", verify(loose, {b}, STARTAFTER), 150, "2621-150"});
  // The cast picks the handle overload; a bare nullptr would fit both forms of verify() equally
  // well and not compile.
  cases.push_back(
      {"no source", verify(static_cast<const qn_resource_handle*>(nullptr), {b}, STARTAFTER), 150, nullptr});
  cases.push_back({"duplicate", verify(a, {b}, STARTAFTER), 157, "2621-157"});
  for (const Case& c : cases) {
    EXPECT_EQ(cfgtest::code(c.e), c.code) << c.label << ": " << cfgtest::text(c.e);
    if (c.words != nullptr) {
      EXPECT_NE(cfgtest::text(c.e).find(c.words), std::string::npos) << c.label << ": " << cfgtest::text(c.e);
    }
  }
  // The container relationship alone may start from a non-member.
  EXPECT_EQ(cfgtest::code(
                verify(loose->getRsrcHndl(), {b}, DEPENDSON, 0, nullptr, ObjectCore::VERIFY_INIT_CONTAINER)),
            0);
}

TEST_F(VerifyRel, TargetsThatNameNothingAndRelationshipsWithoutTargets) {
  Resource* a = member("a");
  const qn_resource_handle noEqu = handle(cfgtest::kEquClass);
  const qn_resource_handle noGroup = handle(cfgtest::kRGClass);
  for (const qn_resource_handle& h : {noEqu, noGroup}) {
    // Calls verifyRelObj directly, because the helper takes its handles from existing objects and
    // these two handles have none.
    HandleArray array({h});
    Error e(verifyRelObj(*core_, a->getRsrcHndl(), array.get(), STARTAFTER, 0, nullptr, &found_, source_,
                         nullptr, false, ObjectCore::VERIFY_NORMAL));
    EXPECT_EQ(cfgtest::code(e), 151) << cfgtest::text(e);
  }
  // No targets: no duplicate, conflict or circle check.
  relate(a, {}, STARTAFTER);
  // The same source, kind and empty target list as the relationship just made, yet not a
  // duplicate.
  EXPECT_EQ(cfgtest::code(verify(a, {}, STARTAFTER)), 0);
  EXPECT_EQ(source_, a);
  EXPECT_TRUE(found_.empty());
}

TEST_F(VerifyRel, DependsOnAnyRuleEndsTheCheckInEveryMode) {
  Resource* a = member("a");
  Equivalency* eq = equivalency("eq", "Quor.Application", {});
  // Twice named, then DependsOnAny to an equivalency: the walk stops there.
  Error e = verify(a->getRsrcHndl(), {eq, eq}, DEPENDSONANY, 0, nullptr, ObjectCore::VERIFY_INIT);
  // At start-up a later refusal replaces an earlier one, so going on to the second naming could
  // have brought back the 153 for a repeated target.
  EXPECT_EQ(cfgtest::code(e), 158);
  EXPECT_NE(cfgtest::text(e).find("2621-163"), std::string::npos);
}

TEST_F(VerifyRel, NameLengthIsAWarning) {
  Resource* a = member("a");
  Resource* b = member("b");
  const std::string n128(128, 'r');
  const std::string n129(129, 'r');
  // 128 bytes is the longest name that passes without remark; one more gives 219, but source and
  // targets are still resolved.
  EXPECT_EQ(cfgtest::code(verify(a->getRsrcHndl(), {b}, STARTAFTER, 0, n128.c_str())), 0);
  Error e = verify(a->getRsrcHndl(), {b}, STARTAFTER, 0, n129.c_str());
  EXPECT_EQ(cfgtest::code(e), 219);
  EXPECT_EQ(source_, a);
  EXPECT_EQ(found_.size(), 1u);  // the check went on to the end
}

TEST_F(VerifyRel, ATakenNameIsNoMatterOnAChange) {
  Resource* a = member("a");
  Resource* b = member("b");
  ManagedRelationship* rel = relate(a, {b}, STARTAFTER, NOCONDITION, "named");
  // Set by hand, since the helper does not reset it on a change.
  source_ = a;
  // Passing `rel` as the existing object matters twice: neither its own name (152) nor its own
  // source, kind and target (157) is held against it.
  EXPECT_EQ(cfgtest::code(
                verify(a->getRsrcHndl(), {b}, STARTAFTER, 0, "named", ObjectCore::VERIFY_NORMAL, true, rel)),
            0);
}

TEST_F(VerifyRel, StartUpKeepsTheLastErrorAndGoesOn) {
  Resource* a = member("a");
  Resource* b = member("b");
  // Self target, then a target twice: the later one comes back, with the
  // source found.
  Error e = verify(a->getRsrcHndl(), {a, b, b}, COLLOCATE, 0, nullptr, ObjectCore::VERIFY_INIT);
  EXPECT_EQ(cfgtest::code(e), 153);
  EXPECT_EQ(source_, a);
}

TEST_F(VerifyRel, CollocatedGroupRefusesAntiCollocatedMembers) {
  // The rule needs both ends in the same collocated group. Here a and b share `col`, which gives
  // 159, while `outside` sits in g_ and may be kept apart from a.
  RG* col = group("col", 1);
  Resource* a = resource("a", 0, col);
  Resource* b = resource("b", 0, col);
  Resource* outside = member("outside");
  EXPECT_EQ(cfgtest::code(verify(a, {b}, ANTICOLLOCATE)), 159);
  EXPECT_EQ(cfgtest::code(verify(a, {outside}, ANTICOLLOCATE)), 0);
  EXPECT_EQ(cfgtest::code(verify(a, {b}, COLLOCATE)), 0);
}

TEST_F(VerifyRel, OppositeKindOnTheSameTargetsInAnyOrderConflicts) {
  Resource* a = member("a");
  Resource* b = member("b");
  Resource* d = member("d");
  relate(a, {d, b}, ANTICOLLOCATE);
  // The target lists are compared as sets, so {d, b} matches {b, d}. The two calls after it each
  // change one thing, first the condition and then the list, to {b}, and either is enough to end
  // the conflict.
  EXPECT_EQ(cfgtest::code(verify(a, {b, d}, COLLOCATE)), 156);
  EXPECT_EQ(cfgtest::code(verify(a, {b, d}, COLLOCATE, IFONLINE)), 0);
  EXPECT_EQ(cfgtest::code(verify(a, {b}, COLLOCATE)), 0);
  // DEPENDSON and DEPENDSONANY are the second pair of kinds that exclude each other on the same
  // targets.
  relate(a, {b}, DEPENDSON);
  EXPECT_EQ(cfgtest::code(verify(a, {b}, DEPENDSONANY)), 156);
}

// One existing relationship between A and B and one new one, which always runs A -> B. The code is
// 0 when the pair is accepted and 160 when it closes a circle or contradicts the stop order.
struct CircleCase {
  const char* label;
  std::uint32_t oldKind, oldCond;
  bool oldFromB;  // the existing relationship runs B -> A (else A -> B)
  std::uint32_t newKind, newCond;
  int code;
};

// GoogleTest finds this through the argument's type and uses it to show the parameter; without it
// a failure would print the raw bytes of the struct.
void PrintTo(const CircleCase& c, std::ostream* os) {
  qn_test::printFields(os, "label", c.label, "oldKind", c.oldKind, "oldCond", c.oldCond, "oldFromB",
                       c.oldFromB, "newKind", c.newKind, "newCond", c.newCond, "code", c.code);
}

class Circles : public VerifyRel, public ::testing::WithParamInterface<CircleCase> {};

TEST_P(Circles, TwoResources) {
  const CircleCase& c = GetParam();
  Resource* a = member("a");
  Resource* b = member("b");
  if (c.oldFromB) {
    relate(b, {a}, c.oldKind, c.oldCond);
  } else {
    relate(a, {b}, c.oldKind, c.oldCond);
  }
  // The old link is in place by now, so the check walks a graph that differs from the finished one
  // only by A -> B.
  Error e = verify(a, {b}, c.newKind, c.newCond);
  EXPECT_EQ(cfgtest::code(e), c.code) << cfgtest::text(e);
  if (c.code == 160) {
    EXPECT_NE(cfgtest::text(e).find("circular"), std::string::npos);
  }
}

// The label becomes part of the test name, so it has to be unique in the table and made of
// letters, digits or underscores. For a start circle the old link runs back from B with the same
// kind and condition: StartAfterBack gives 160, but IFONLINE on the old side alone gives 0. The
// stop-order rows also refuse links in the same direction, as when A depends on B while A already
// stops after B.
INSTANTIATE_TEST_SUITE_P(
    Table, Circles,
    ::testing::Values(CircleCase{"StartAfterBack", STARTAFTER, 0, true, STARTAFTER, 0, 160},
                      CircleCase{"StartAfterOtherCondition", STARTAFTER, IFONLINE, true, STARTAFTER, 0, 0},
                      CircleCase{"DependsOnBack", DEPENDSON, 0, true, DEPENDSON, 0, 160},
                      CircleCase{"DependsOnAnyBack", DEPENDSONANY, 0, true, DEPENDSONANY, 0, 160},
                      CircleCase{"OtherKindBack", STARTAFTER, 0, true, DEPENDSON, 0, 0},
                      CircleCase{"CollocatedBackIsNoCircle", COLLOCATE, 0, true, COLLOCATE, 0, 0},
                      // Stop order: conditions are not compared.
                      CircleCase{"DependsOnWhileStopsAfter", STOPSAFTER, 0, false, DEPENDSON, 0, 160},
                      CircleCase{"DependsOnWhileStopsAfterOtherCond", STOPSAFTER, IFONLINE, false, DEPENDSON,
                                 0, 160},
                      CircleCase{"StopsAfterWhileDependsOn", DEPENDSON, 0, false, STOPSAFTER, 0, 160},
                      CircleCase{"StopsAfterBack", STOPSAFTER, 0, true, STOPSAFTER, 0, 160},
                      CircleCase{"NewConditionNotCompared", STOPSAFTER, 0, false, DEPENDSON, IFONLINE, 160}),
    [](const ::testing::TestParamInfo<CircleCase>& i) { return std::string(i.param.label); });

TEST_F(VerifyRel, AGroupTargetNamedAgainIsADuplicateOrAConflict) {
  Resource* a = member("a");
  RG* other = group("other");
  Resource* inside = resource("inside", 0, other);
  // The resource that stands for the group. Existing relationships name it, while the checks below
  // name the group, and both must count as the same target.
  Resource* c = other->getRGToRsrc(false);
  relate(a, {c}, STARTAFTER);
  relate(a, {c, inside}, COLLOCATE);
  EXPECT_EQ(cfgtest::code(verify(a, {other}, STARTAFTER)), 157);
  EXPECT_EQ(cfgtest::code(verify(a, {inside, other}, ANTICOLLOCATE)), 156);
  // A target in error is no target of the comparison.
  inside->setInError(true);
  // With `inside` in error the old COLLOCATE list {c, inside} counts as {c}, which is the same as
  // {other}, so a conflict appears that two targets against one would not give.
  EXPECT_EQ(cfgtest::code(verify(a, {other}, ANTICOLLOCATE)), 156);
  inside->setInError(false);
  EXPECT_EQ(cfgtest::code(verify(a, {other}, DEPENDSON)), 0);
}

TEST_F(VerifyRel, TheCoreObjectRunsTheFullCheckOnceInstalled) {
  Resource* a = member("a");
  Resource* b = member("b");
  relate(b, {a}, STARTAFTER);
  HandleArray array({*b->getRsrcHndl()});
  // Uses its own source and list, so nothing in the fixture carries over between the two calls.
  // Both calls are identical; only the installed check differs.
  auto viaCore = [&] {
    Resource* source = nullptr;
    ResBasePtrList found;
    return Error(core_->verifyRelObj(a->getRsrcHndl(), array.get(), STARTAFTER, NOCONDITION, nullptr, &found,
                                     source, nullptr, false, ObjectCore::VERIFY_NORMAL));
  };
  // The reduced form knows no circles.
  ZENOR::setRelationshipCheck(nullptr);
  EXPECT_EQ(cfgtest::code(viaCore()), 0);
  zenor_config::installConfig();
  EXPECT_EQ(cfgtest::code(viaCore()), 160);
  // The check is set apart from the fixture's core object, so it is cleared again lest later tests
  // run with it.
  ZENOR::setRelationshipCheck(nullptr);
}

TEST_F(VerifyRel, CircleThroughAChainAndThroughAGroupsMembers) {
  Resource* a = member("a");
  Resource* b = member("b");
  Resource* c = member("c");
  relate(b, {c}, STARTAFTER);
  relate(c, {a}, STARTAFTER);
  // The walk goes from b to c to a, which is the new source, so adding a -> b would close the
  // circle.
  EXPECT_EQ(cfgtest::code(verify(a, {b}, STARTAFTER)), 160);

  // A target group whose member leads back.
  RG* inner = group("inner");
  Resource* m = resource("m", 0, inner);
  Resource* x = member("x");
  relate(m, {x}, DEPENDSON);
  // No relationship starts at `inner` itself. The walk has to look at its member m, whose link
  // leads to x, the new source.
  EXPECT_EQ(cfgtest::code(verify(x->getRsrcHndl(), {inner}, DEPENDSON)), 160);

  // A group as source: a circle that closes on one of its members.
  RG* src = group("src");
  Resource* sm = resource("sm", 0, src);
  Resource* y = member("y");
  relate(y, {sm}, STARTAFTER);
  // Here the walk from y ends at sm, not at the group; reaching a member of the source group
  // counts as reaching the source.
  EXPECT_EQ(cfgtest::code(verify(src->getRsrcHndl(), {y}, STARTAFTER)), 160);
  EXPECT_EQ(source_, src->getRGToRsrc(false));
}

TEST_F(VerifyRel, EquivalenciesAndEmptyGroupsAreNotFollowed) {
  Resource* a = member("a");
  Resource* b = member("b");
  Equivalency* eq = equivalency("eq", "Quor.Application", {});
  // The only link from b ends at the equivalency, and nothing leads on from there to a, so a may
  // depend on b.
  relate(b, {eq}, DEPENDSON);
  EXPECT_EQ(cfgtest::code(verify(a, {b}, DEPENDSON)), 0);
}

TEST_F(VerifyRel, LoopsThatBypassTheSourceEnd) {
  Resource* a = member("a");
  Resource* b = member("b");
  Resource* c = member("c");
  Resource* d = member("d");
  // b -> c -> d -> b: a loop that never reaches a.
  relate(b, {c}, STARTAFTER);
  relate(c, {d}, STARTAFTER);
  relate(d, {b}, STARTAFTER);
  EXPECT_EQ(cfgtest::code(verify(a, {b}, STARTAFTER)), 0);
  // A loop through a group and its own member.
  RG* loop = group("loop");
  Resource* lm = resource("lm", 0, loop);
  // The group leads to its member and the member back to the group, so the walk from the group
  // comes round to where it began without meeting a.
  relate(lm, {loop->getRGToRsrc(false)}, STARTAFTER);
  EXPECT_EQ(cfgtest::code(verify(a->getRsrcHndl(), {loop}, STARTAFTER)), 0);
  // Asked directly, the same graph gives both answers: with the group as source, lm leads back to
  // it; with a as source, the loop is walked and a is not found.
  EXPECT_TRUE(circularRel(loop->getRGToRsrc(false), STARTAFTER, NOCONDITION, lm));
  EXPECT_FALSE(circularRel(a, STARTAFTER, NOCONDITION, loop->getRGToRsrc(false)));
}

TEST_F(VerifyRel, FanOutThatMeetsAgainIsExpandedOnce) {
  // Ten layers of two, each object of a layer pointing at both of the
  // next: without a record of what was expanded the walk would take 2^10
  // paths; with it, each object once.
  Resource* a = member("a");
  std::vector<Resource*> prev;
  std::vector<Resource*> first;
  for (int layer = 0; layer < 10; ++layer) {
    std::vector<Resource*> cur{member(("l" + std::to_string(layer) + "x").c_str()),
                               member(("l" + std::to_string(layer) + "y").c_str())};
    // In the first round `prev` is empty, so no link is made; each later round adds four, from
    // both objects of the layer before to both of this one.
    for (Resource* p : prev) relate(p, {cur[0], cur[1]}, DEPENDSON);
    if (layer == 0) first = cur;
    prev = cur;
  }
  // No circle exists yet, so the walk cannot stop early and has to go through the whole graph.
  EXPECT_EQ(cfgtest::code(verify(a, {first[0], first[1]}, DEPENDSON)), 0);
  // Links the last layer back to a. The second check must find this at the far end, so skipping
  // objects already expanded must not hide it.
  relate(prev[1], {a}, DEPENDSON);
  EXPECT_EQ(cfgtest::code(verify(a, {first[0], first[1]}, DEPENDSON)), 160);
}

// Compares two membership lists and sorts the objects into three results; the return value says
// whether anything was added or removed. For {p, q} against {q, r}, p is added, q is kept and r is
// removed.
TEST(DiffList, AddedKeptRemoved) {
  ResBase p, q, r;
  ResBasePtrList newer{&p, &q};
  ResBasePtrList older{&q, &r};
  // Two results start as null and get their list from the call, while `kept` starts with a list
  // that already has r in it, to show that old contents do not survive.
  ResBasePtrList* removed = nullptr;
  ResBasePtrList* added = nullptr;
  auto* kept = new ResBasePtrList{&r};  // emptied first
  EXPECT_TRUE(diffList(&newer, &older, &removed, &added, &kept));
  EXPECT_EQ(*added, ResBasePtrList{&p});
  EXPECT_EQ(*kept, ResBasePtrList{&q});
  EXPECT_EQ(*removed, ResBasePtrList{&r});

  // The same objects in another order are no difference. The lists from the first call are passed
  // in again, so their emptiness below also shows that they were cleared.
  ResBasePtrList same{&q, &p};
  EXPECT_FALSE(diffList(&newer, &same, &removed, &added, &kept));
  EXPECT_TRUE(removed->empty());
  EXPECT_TRUE(added->empty());
  EXPECT_EQ(kept->size(), 2u);

  // Not asked for the removed ones: the answer alone.
  EXPECT_TRUE(diffList(&newer, &older, nullptr, nullptr, nullptr));
  ResBasePtrList fewer{&q};
  EXPECT_TRUE(diffList(&fewer, &older, nullptr, nullptr, nullptr));  // r left
  // A null list counts as an empty one: both older objects come out as removed, and two null lists
  // do not differ.
  EXPECT_TRUE(diffList(nullptr, &older, &removed, nullptr, nullptr));
  EXPECT_EQ(removed->size(), 2u);
  EXPECT_FALSE(diffList(nullptr, nullptr, nullptr, nullptr, nullptr));
  // The result lists belong to the caller, including those the call made. The objects they point
  // to are locals here, so only the lists are deleted.
  delete removed;
  delete added;
  delete kept;
}

}  // namespace
