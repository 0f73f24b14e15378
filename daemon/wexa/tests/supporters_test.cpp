// The supporters an action carries, collected over the engine's
// relationships of the object's engine resource: an online carries exactly
// one, a cleanup the last two of its candidates, and a partner the engine
// cannot give is logged and skipped without costing the others.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/wexa/WexaOrders.h"
#include "morvane/wexa/WexaSupporters.h"
#include "qn_test/case_print.h"

namespace {

using wexa_test::MirrorFixture;

// The engine's name for the first pool member: name, class, a fixed part and node joined by
// slashes. The cleanup fixture makes m1 on alpha, so a lookup with it finds members[0].
constexpr char kMember[] = "m1/Fixed/Unknown/alpha";

// One relationship of a case. The partner is given by name, because the table of cases is built
// before a test has made the objects it could point to.
struct Rel {
  Relationship type;
  Conditional cond;
  const char* target;  // "db", "cache" or "web2"
};

// The test library finds this by argument-dependent lookup, so it has to stay in the namespace of
// its type. Without it a failing case would be shown as raw bytes.
void PrintTo(const Rel& r, std::ostream* os) {
  qn_test::printFields(os, "type", r.type, "cond", r.cond, "target", r.target);
}

// One row: the relationships that start at app and the single partner that must come out of them.
// An empty list leaves app with nothing but its group.
struct OnlineCase {
  const char* what;
  std::vector<Rel> rels;  // from "app", in making order
  const char* expected;   // the one supporter's name
};

void PrintTo(const OnlineCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "rels", c.rels, "expected", c.expected);
}

// "app" in the group "web" on alpha, beside "db" and "cache" in the same
// group and the group "web2"; the relationships of the case start at app.
class OnlineSupporterTest : public MirrorFixture, public ::testing::WithParamInterface<OnlineCase> {};

// Builds the objects and relationships, pushes them, and gathers inside an open sequence. The
// supporter is compared by address, so the engine's answer must lead back to the daemon's own
// object.
TEST_P(OnlineSupporterTest, AnOnlineCarriesExactlyOneSupporter) {
  const OnlineCase& c = GetParam();
  RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha});
  Resource* app = fixed("app", alpha);
  Resource* db = fixed("db", alpha);
  Resource* cache = fixed("cache", alpha);
  add(web, app);
  add(web, db);
  add(web, cache);
  RG* web2 = group("web2", 0, TARN_OPSTATE_ONLINE, {alpha});
  add(web2, fixed("probe", alpha));
  // Every name other than db, cache and web gives web2, so a row with a new target needs its own
  // line here.
  const auto byName = [&](const std::string& n) -> ResBase* {
    if (n == "db") return db;
    if (n == "cache") return cache;
    if (n == "web") return web;
    return web2;
  };
  // The relationships are made in the order of the row and before the push. One row depends on
  // that order: with cache made before db it expects cache, although db joined the group first.
  for (const Rel& r : c.rels) relate(app, r.type, r.cond, {byName(r.target)});
  bridge.defineResource(web);
  bridge.defineResource(web2);
  push();

  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  Action action(ACT_SEND_ONLINE, app);
  bridge.orders().gatherSupporters(&action, app, SUPPORTERS_ONLINE);
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  // This must stop the test on failure, since front() of an empty list is undefined.
  ASSERT_EQ(action.supporters.size(), 1u) << c.what;
  EXPECT_EQ(action.supporters.front(), byName(c.expected)) << c.what;
  EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
}

// The group web is the answer when no relationship gives a partner: with no rows at all, and with
// COLLOCATE alone. In the other rows a partner takes its place, and db reached by two
// relationships still counts once.
INSTANTIATE_TEST_SUITE_P(
    Rows, OnlineSupporterTest,
    ::testing::Values(
        OnlineCase{"only the container", {}, "web"},
        OnlineCase{
            "a start-after partner comes before the container", {{STARTAFTER, NOCONDITION, "db"}}, "db"},
        OnlineCase{"the first forward partner in making order",
                   {{DEPENDSON, NOCONDITION, "cache"}, {STARTAFTER, NOCONDITION, "db"}},
                   "cache"},
        OnlineCase{"a partner by two relationships",
                   {{DEPENDSONANY, NOCONDITION, "db"}, {STARTAFTER, NOCONDITION, "db"}},
                   "db"},
        OnlineCase{"a relationship that supports nothing", {{COLLOCATE, NOCONDITION, "db"}}, "web"},
        OnlineCase{"a conditioned dependence", {{DEPENDSONANY, NOLOCAL, "db"}}, "db"},
        OnlineCase{"a group as partner", {{STARTAFTER, NOCONDITION, "web2"}}, "web2"}),
    [](const ::testing::TestParamInfo<OnlineCase>& i) { return wexa_test::caseName(i.param.what); });

// A group "pool" of fixed members on alpha that "app" cleans up with.
class CleanupSupporterTest : public MirrorFixture {
 protected:
  // Everything is related and defined before the push, so that the engine knows the CLEANUP
  // relationship. The sequence is left open for the body of the test, and TearDown ends it.
  void SetUp() override {
    MirrorFixture::SetUp();
    RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha});
    app = fixed("app", alpha);
    add(web, app);
    pool = group("pool", 0, TARN_OPSTATE_ONLINE, {alpha});
    // The making order fixes the indexes used in the expected lists: m1 is members[0], m2 is
    // members[1] and m3 is members[2].
    for (const char* n : {"m1", "m2", "m3"}) {
      members.push_back(fixed(n, alpha));
      add(pool, members.back());
    }
    relate(app, CLEANUP, NOCONDITION, {pool});
    bridge.defineResource(web);
    bridge.defineResource(pool);
    push();
    ASSERT_EQ(bridge.beginSequence(), RC_OK);
  }
  // Ends the sequence opened by SetUp while the objects of the base fixture still exist.
  void TearDown() override {
    EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
    MirrorFixture::TearDown();
  }
  // A member that may drive a cleanup: dirty and replicated, idle, offline.
  void candidate(const std::string& name, Ixo_Int cleanup = 0x40000001, Ixo_Int automation = 4,
                 Ixo_Int observed = 4) {
    IxoResource* r = find(name);
    // A failed assertion returns from this helper only; the test that called it runs on.
    ASSERT_NE(r, nullptr) << name;
    // The values go straight into the engine's resource, not through the daemon's objects. The
    // default 0x40000001 joins two bits that the candidate rows take apart: 1 is dirty, 0x40000000
    // is replicated.
    IXOResourceSetVarInt(r, "flag/cleanup", cleanup);
    IXOResourceSetVarInt(r, "status/automation", automation);
    IXOResourceSetVarInt(r, "status/observed", observed);
  }

  Resource* app = nullptr;
  RG* pool = nullptr;
  std::vector<Resource*> members;
};

TEST_F(CleanupSupporterTest, ACleanupKeepsTheLastTwoOfItsCandidates) {
  for (const char* n : {"m1/Fixed/Unknown/alpha", "m2/Fixed/Unknown/alpha", "m3/Fixed/Unknown/alpha"})
    candidate(n);
  Action action(ACT_SEND_CLEANUP, app);
  bridge.orders().gatherSupporters(&action, app, SUPPORTERS_CLEANUP);
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  // The comparison covers the order too: of m1, m2 and m3 the first is dropped, and m2 stays
  // before m3.
  EXPECT_EQ(action.supporters, (std::list<ResBase*>{members[1], members[2]}));
}

// Here m1 and m3 keep the values they have after the push, which do not make them candidates. The
// list is not filled up to two.
TEST_F(CleanupSupporterTest, ACleanupWithOneCandidateKeepsIt) {
  candidate("m2/Fixed/Unknown/alpha");
  Action action(ACT_SEND_CLEANUP, app);
  bridge.orders().gatherSupporters(&action, app, SUPPORTERS_CLEANUP);
  EXPECT_EQ(action.supporters, (std::list<ResBase*>{members[1]}));
}

// The three values written to the member and whether the check takes it with them.
struct CandidateCase {
  const char* what;
  Ixo_Int cleanup;
  Ixo_Int automation;
  Ixo_Int observed;
  bool accepted;
};

void PrintTo(const CandidateCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "cleanup", c.cleanup, "automation", c.automation, "observed",
                       c.observed, "accepted", c.accepted);
}

// Every row gets its own fixture object and runs SetUp again, so the values written for one row do
// not depend on another.
class CleanupCandidateTest : public CleanupSupporterTest,
                             public ::testing::WithParamInterface<CandidateCase> {};

// Calls the check for a single partner directly, without the gathering around it, so the limit of
// two plays no part here.
TEST_P(CleanupCandidateTest, OnlyAnIdleDirtyReplicatedMemberInAStartableStateIsACandidate) {
  const CandidateCase& c = GetParam();
  candidate(kMember, c.cleanup, c.automation, c.observed);
  std::list<IxoResource*> found;
  // The block carries the bridge, the kind of search and the list to fill. The check appends to
  // that list through the pointer, so it has to outlive the call.
  supporters::RelCallBackParmBlock block{&bridge, SUPPORTERS_CLEANUP_CANDIDATES, &found};
  // The count is taken before the call and subtracted afterwards, so rejections logged earlier do
  // not matter.
  const int rejectedBefore = host.count("CheckForwardRelationship: Rejected resource ");
  // The answer is 1 for a rejected member as well; only the list and the log tell the two outcomes
  // apart.
  EXPECT_EQ(supporters::checkForwardRelationship("HasMember", kMember, &block), 1);
  EXPECT_EQ(found.size(), c.accepted ? 1u : 0u) << c.what;
  EXPECT_EQ(host.count("CheckForwardRelationship: Rejected resource ") - rejectedBefore, c.accepted ? 0 : 1)
      << c.what;
}

// Each refused row changes one value of the accepted set 0x40000001, 4, 4. The observed values 4,
// 8 and 0x2000 pass while 0x200 does not, and an automation value of 8 or 16 is refused even for a
// dirty, replicated, offline member.
INSTANTIATE_TEST_SUITE_P(
    Rows, CleanupCandidateTest,
    ::testing::Values(CandidateCase{"idle offline dirty and replicated", 0x40000001, 4, 4, true},
                      CandidateCase{"failed offline", 0x40000001, 4, 8, true},
                      CandidateCase{"was online", 0x40000001, 4, 0x2000, true},
                      CandidateCase{"online", 0x40000001, 4, 0x200, false},
                      CandidateCase{"dirty but not replicated", 1, 4, 4, false},
                      CandidateCase{"replicated but not dirty", 0x40000000, 4, 4, false},
                      CandidateCase{"ordered", 0x40000001, 8, 4, false},
                      CandidateCase{"busy", 0x40000001, 16, 4, false}),
    [](const ::testing::TestParamInfo<CandidateCase>& i) { return wexa_test::caseName(i.param.what); });

// A partner the engine does not hold: logged with its place and skipped,
// the walk goes on and the drain keeps its code.
TEST_F(CleanupSupporterTest, APartnerMissingFromTheEngineIsLoggedAndSkipped) {
  std::list<IxoResource*> found;
  supporters::RelCallBackParmBlock forward{&bridge, SUPPORTERS_ONLINE, &found};
  EXPECT_EQ(supporters::checkForwardRelationship("StartsAfter", "ghost/Fixed/Unknown/alpha", &forward), 1);
  // The same block serves the backward check, and an unknown partner gives the same answer of 1
  // there.
  EXPECT_EQ(supporters::checkBackwardRelationship("HasMember", "ghost/ResGroup/Quor.ResourceGroup", &forward),
            1);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(bridge.rc(), RC_OK);
  EXPECT_GE(host.count("3910 "), 1);
  EXPECT_GE(host.count("3992 "), 1);
  // The partners the engine holds are still taken.
  EXPECT_EQ(supporters::checkForwardRelationship("StartsAfter", kMember, &forward), 1);
  // No values were set on m1 in this test, so the online search takes a member that the cleanup
  // search would reject.
  EXPECT_EQ(found.size(), 1u);
}

TEST_F(CleanupSupporterTest, ASupporterWithoutAReferenceIsSkippedAndTheOthersAreTaken) {
  for (const char* n : {"m1/Fixed/Unknown/alpha", "m2/Fixed/Unknown/alpha", "m3/Fixed/Unknown/alpha"})
    candidate(n);
  // This text cannot be resolved to an object, so m3 still passes as a candidate in the engine but
  // has no object to put into the action.
  IXOResourceSetVar(find("m3/Fixed/Unknown/alpha"), "config/pointer", 0, "garbled");
  Action action(ACT_SEND_CLEANUP, app);
  bridge.orders().gatherSupporters(&action, app, SUPPORTERS_CLEANUP);
  EXPECT_LT(bridge.rc(), RC_OH_NO);
  // With all three usable the result would be m2 and m3. The unusable m3 does not take up one of
  // the two places, so m1 moves in.
  EXPECT_EQ(action.supporters, (std::list<ResBase*>{members[0], members[1]}));
  EXPECT_GE(host.count("4128 "), 1);
}

}  // namespace
