// The engine mirror of groups, managed resources, equivalencies, nodes and
// relationships.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/wexa/WexaOrders.h"
#include "wexae_model.h"
#include "wexae_dump.h"
#include "qn_test/case_print.h"

namespace {

using Strings = std::vector<std::string>;

class MirrorTest : public wexa_test::MirrorFixture {};

constexpr char kWeb[] = "web/ResGroup/Quor.ResourceGroup";
constexpr char kIp[] = "ip/Float/Unknown";
constexpr char kIpAlpha[] = "ip/Fixed/Unknown/alpha";
constexpr char kIpBeta[] = "ip/Fixed/Unknown/beta";

// The engine relationships of the floating "ip" that selects its alpha
// constituent first and its beta one second.
Strings ipSelectsAlphaThenBeta() {
  return {"InCluster>Cluster", "HasMember>" + std::string(kIpAlpha), "Selects/1>" + std::string(kIpAlpha),
          "HasMember>" + std::string(kIpBeta), "Selects/2>" + std::string(kIpBeta)};
}

TEST_F(MirrorTest, AFloatingResourceSelectsItsConstituentsInNodeOrderAndBindsOnlyTheFirstAtFirst) {
  RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
  Resource* ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
  add(web, ip);
  bridge.defineResource(web);
  // Looked at before the sequence ends: the engine's own binding follows.
  openPush();
  EXPECT_EQ(out(kIp), ipSelectsAlphaThenBeta());
  EXPECT_EQ(var(kIpAlpha, "status/binding"), 1);
  EXPECT_EQ(var(kIpBeta, "status/binding"), 0);
  EXPECT_EQ(var(kIp, "resource/nature"), 2);
  EXPECT_EQ(var(kIp, "node/mask_0"), 3);
  EXPECT_EQ(var(kIpAlpha, "node/mask_0"), 1);
  EXPECT_FALSE(ip->isBindingStateInitial());
  closePush();
  // The group holds it by "HasMember" (and "MovePropagator": the group has
  // a handle).
  EXPECT_EQ(out(kWeb), (Strings{"InCluster>Cluster", "MovePropagator>" + std::string(kIp),
                                "HasMember>" + std::string(kIp)}));
}

// The engine is told how many constituents the selection matched at
// definition, not how many have registered so far.
TEST_F(MirrorTest, AnAggregateCarriesItsInitialMemberCountNotItsCurrentSize) {
  RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
  Resource* ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
  ip->setInitialMemberCount(3);
  add(web, ip);
  bridge.defineResource(web);
  openPush();
  EXPECT_EQ(var(kIp, "member/count"), 3);
  closePush();
}

// An aggregate whose manager names no nodes for it (its own node ids are
// empty; only its constituents say where they are) runs where its
// constituents are: it selects them in node order and its mask holds
// their nodes.
TEST_F(MirrorTest, AnAggregateWithoutNodesOfItsOwnRunsWhereItsConstituentsAre) {
  RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
  Resource* ip = aggregate("ip", RSRC_FLOATING, {beta, alpha});
  ip->setPtr(NODELIST, nullptr, false, false);
  add(web, ip);
  bridge.defineResource(web);
  openPush();
  EXPECT_EQ(out(kIp), ipSelectsAlphaThenBeta());
  EXPECT_EQ(var(kIp, "node/mask_0"), 3);
  EXPECT_EQ(var(kIp, "resource/disallowed"), 0);
  closePush();
}

struct RelCase {
  const char* what;
  Relationship rel;
  Conditional cond;
  bool fromGroup;  // else from a fixed resource (an aggregate source)
  Strings names;   // the engine relationships to the target, in order
};

void PrintTo(const RelCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "rel", c.rel, "cond", c.cond, "fromGroup", c.fromGroup, "names",
                       c.names);
}

class RelationshipNameTest : public wexa_test::MirrorFixture,
                             public ::testing::WithParamInterface<RelCase> {};

TEST_P(RelationshipNameTest, ATypeAndConditionGiveTheirEngineRelationships) {
  const RelCase& c = GetParam();
  RG* web = group("web", 0, TARN_OPSTATE_OFFLINE, {alpha});
  RG* app = group("app", 0, TARN_OPSTATE_OFFLINE, {alpha});
  Resource* apache = fixed("apache", alpha);
  add(web, apache);
  relate(c.fromGroup ? static_cast<ResBase*>(web) : apache, c.rel, c.cond, {app});
  bridge.defineResource(web);
  push();
  Strings seen;
  for (const std::string& r : out(c.fromGroup ? kWeb : "apache/Fixed/Unknown/alpha")) {
    const std::string tail = ">app/ResGroup/Quor.ResourceGroup";
    if (r.size() > tail.size() && r.compare(r.size() - tail.size(), tail.size(), tail) == 0)
      seen.push_back(r.substr(0, r.size() - tail.size()));
  }
  EXPECT_EQ(seen, c.names) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Names, RelationshipNameTest,
    ::testing::Values(
        RelCase{"DependsOn if online from a group",
                DEPENDSON,
                IFONLINE,
                true,
                {"DependsOn/IfOnline", "Collocated/IfOnline"}},
        RelCase{
            "DependsOn no-local from a group", DEPENDSON, NOLOCAL, true, {"DependsOn/NoLocal", "Collocated"}},
        RelCase{"DependsOn from an aggregate source",
                DEPENDSON,
                NOCONDITION,
                false,
                {"DependsOn/Chosen", "Collocated"}},
        RelCase{"DependsOnAny alone", DEPENDSONANY, NOCONDITION, true, {"DependsOn"}},
        RelCase{"StartAfter", STARTAFTER, NOCONDITION, true, {"StartsAfter"}},
        RelCase{"AntiCollocated", ANTICOLLOCATE, NOCONDITION, true, {"AntiCollocated"}},
        RelCase{"ForceDown if offline", FORCEDOWN, IFOFFLINE, true, {"ForceDown/IfOffline"}}),
    [](const auto& info) { return wexa_test::caseName(info.param.what); });

TEST_F(MirrorTest, ATargetThatCannotBeNamedIsLinkedToTheClusterAndFlagged) {
  RG* web = group("web", 0, TARN_OPSTATE_OFFLINE, {alpha});
  RG* app = group("app", 0, TARN_OPSTATE_OFFLINE, {alpha});
  Resource* ghost = fixed("ghost", nullptr);  // no node: no engine name
  RG* db = group("db", 0, TARN_OPSTATE_OFFLINE, {alpha});
  relate(web, STARTAFTER, NOCONDITION, {app, ghost, db});
  bridge.defineResource(web);
  push();
  EXPECT_EQ(out(kWeb), (Strings{"InCluster>Cluster", "StartsAfter>app/ResGroup/Quor.ResourceGroup",
                                "StartsAfter>Cluster", "StartsAfter>db/ResGroup/Quor.ResourceGroup"}));
  EXPECT_EQ(var(kWeb, "flag/ignoredRelTarget"), 0);  // the last target was named
  relate(app, STOPSAFTER, NOCONDITION, {ghost});
  bridge.defineResource(app);
  push();
  EXPECT_EQ(var("app/ResGroup/Quor.ResourceGroup", "flag/ignoredRelTarget"), 1);
  EXPECT_EQ(bridge.rc(), RC_OK);
}

TEST_F(MirrorTest, AnUnknownRelationshipTypeIsBadDataAndAddsNothing) {
  RG* web = group("web", 0, TARN_OPSTATE_OFFLINE, {alpha});
  RG* app = group("app", 0, TARN_OPSTATE_OFFLINE, {alpha});
  relate(web, static_cast<Relationship>(42), IFONLINE, {app});
  bridge.defineResource(web);
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  // Logged as a configuration error and skipped: the daemon goes on.
  EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  EXPECT_EQ(out(kWeb), Strings{"InCluster>Cluster"});
  EXPECT_EQ(find("app/ResGroup/Quor.ResourceGroup"), nullptr);
  const std::vector<std::string> bad = host.badAnswers();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_NE(bad[0].find("1482"), std::string::npos) << bad[0];
  EXPECT_TRUE(host.fatalCodes().empty());
}

// One tree's group lists a node the engine does not hold: that tree is
// refused its mask with an error, and every other object of the push gets
// its own mask, its members and its relationships.
TEST_F(MirrorTest, ANodeMissingFromOneTreeLeavesTheOtherObjectsOfThePushTheirMasks) {
  Node gamma(9, 109);
  gamma.setName("gamma");
  gamma.setState(NODE_UP);
  RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
  Resource* apache = fixed("apache", alpha);
  add(web, apache);
  Resource* ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
  add(web, ip);
  RG* odd = group("odd", 0, TARN_OPSTATE_ONLINE, {alpha, &gamma});
  Resource* probe = fixed("probe", alpha);
  add(odd, probe);
  relate(web, STARTAFTER, NOCONDITION, {odd});
  bridge.defineResource(web);
  bridge.defineResource(odd);  // pushed first: the chain's head
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  EXPECT_GE(host.count("CalculateNodeMask: Node not defined"), 1);
  const Ixo_Int alphaBit = 1, bothBits = 3;
  EXPECT_EQ(var("odd/ResGroup/Quor.ResourceGroup", "node/mask_0"), alphaBit);  // what came before gamma
  EXPECT_EQ(var(kWeb, "node/mask_0"), bothBits);
  EXPECT_EQ(var(kWeb, "resource/disallowed"), 0);
  EXPECT_EQ(var("apache/Fixed/Unknown/alpha", "node/mask_0"), alphaBit);
  EXPECT_EQ(var("apache/Fixed/Unknown/alpha", "resource/disallowed"), 0);
  EXPECT_EQ(var("ip/Float/Unknown", "node/mask_0"), bothBits);
  EXPECT_EQ(var("ip/Float/Unknown", "resource/disallowed"), 0);
  EXPECT_EQ(out(kWeb),
            (Strings{"InCluster>Cluster", "MovePropagator>apache/Fixed/Unknown/alpha",
                     "HasMember>apache/Fixed/Unknown/alpha", "MovePropagator>ip/Float/Unknown",
                     "HasMember>ip/Float/Unknown", "StartsAfter>odd/ResGroup/Quor.ResourceGroup"}));
  EXPECT_EQ(out("ip/Float/Unknown").size(), 5u);  // InCluster, HasMember and Selects for both
  EXPECT_TRUE(host.badAnswers().empty());
  EXPECT_TRUE(host.fatalCodes().empty());
}

TEST_F(MirrorTest, ATargetWhoseSourceIsMissingIsFlaggedUntilTheSourceComesInALaterSequence) {
  RG* web = group("web", 0, TARN_OPSTATE_OFFLINE, {alpha});
  RG* app = group("app", 0, TARN_OPSTATE_OFFLINE, {alpha});
  relate(app, DEPENDSONANY, NOCONDITION, {web});
  bridge.defineResource(web);
  push();
  EXPECT_EQ(var(kWeb, "flag/automation"), 1);  // app is not in the engine
  EXPECT_EQ(bridge.pendingSourceTargets(), 0u);
  bridge.defineResource(app);
  push();
  EXPECT_EQ(var(kWeb, "flag/automation"), 0);  // the end of the sequence saw app
}

// web is pushed first and notes app as missing; app comes later in the same
// push. The end of the sequence finds app there, and web still marked for
// the outsider, which never comes.
TEST_F(MirrorTest, ATargetStaysFlaggedWhileAnyOfItsSourcesIsMissing) {
  RG* web = group("web", 0, TARN_OPSTATE_OFFLINE, {alpha});
  RG* app = group("app", 0, TARN_OPSTATE_OFFLINE, {alpha});
  relate(app, DEPENDSONANY, NOCONDITION, {web});
  relate(fixed("outsider", alpha), FORCEDOWN, NOCONDITION, {web});
  bridge.defineResource(app);
  bridge.defineResource(web);  // the head of the chain: pushed first
  push();
  EXPECT_EQ(var(kWeb, "flag/automation"), 1);
  EXPECT_EQ(bridge.pendingSourceTargets(), 0u);
}

TEST_F(MirrorTest, AGroupWhoseAllowedNodesAreAllOutsideThePushedMaskIsDisallowed) {
  RG* web = group("web", 0, TARN_OPSTATE_OFFLINE, {});
  Resource* apache = fixed("apache", beta);
  add(web, apache);
  RG* outer = group("outer", 0, TARN_OPSTATE_OFFLINE, {alpha});
  add(outer, web);
  bridge.defineResource(outer);
  push();
  EXPECT_EQ(var("apache/Fixed/Unknown/beta", "node/mask_0"), 0);  // beta is outside alpha
  EXPECT_EQ(var("apache/Fixed/Unknown/beta", "resource/disallowed"), 1);
  EXPECT_EQ(text("apache/Fixed/Unknown/beta", "resource/disallowed"), "Disallowed at Config load");
  EXPECT_EQ(var(kWeb, "resource/disallowed"), 0);  // no node list: not disallowed
  EXPECT_EQ(host.count("WARNING: Resource has no node list defined"), 1);
}

TEST_F(MirrorTest, AServerGroupGetsItsPreferenceAndEachMemberItsPolicy) {
  RG* db = group("db", 16, TARN_OPSTATE_ONLINE, {alpha, beta});
  for (const char* n : {"d1", "d2", "d3"}) add(db, fixed(n, alpha));
  bridge.defineResource(db);
  push();
  const std::string m = model();
  EXPECT_NE(
      m.find("resource db/ResGroup/Quor.ResourceGroup config ZENOR Resources group Server\n  policy 1 3\n"),
      std::string::npos)
      << m;
  EXPECT_NE(m.find("  memberpolicy d2/Fixed/Unknown/alpha 3200 500\n"), std::string::npos) << m;
  EXPECT_EQ(var("db/ResGroup/Quor.ResourceGroup", "group/constraint"), 16);
  EXPECT_EQ(var("db/ResGroup/Quor.ResourceGroup", "status/desired/default"), 1);
  EXPECT_EQ(var("db/ResGroup/Quor.ResourceGroup", "group/request/changed"), 1);
}

// A parallel-resource group (registry object type 6) is a concurrent
// aggregator: a "Server" group that offers its members in their Ordering,
// marks each as its member and hands them its recovery policy.
TEST_F(MirrorTest, AParallelResourceGroupOffersItsMembersInTheirOrder) {
  constexpr char kPar[] = "par/Concurrent/Quor.ParallelResource";
  constexpr char kW1[] = "w1/Fixed/Unknown/alpha";
  constexpr char kW2[] = "w2/Fixed/Unknown/beta";
  RG* par = parallelGroup("par", {alpha, beta}, 1, {{"w2", beta, 2}, {"w1", alpha, 1}});
  bridge.defineResource(par);
  openPush();
  EXPECT_EQ(out(kPar),
            (Strings{"InCluster>Cluster", "HasMember>" + std::string(kW1), "Selects/1>" + std::string(kW1),
                     "HasMember>" + std::string(kW2), "Selects/2>" + std::string(kW2)}));
  EXPECT_EQ(var(kPar, "resource/nature"), 4);
  EXPECT_EQ(text(kPar, "resource/nature"), "Concurrent Selector");
  EXPECT_EQ(var(kPar, "policy/selection"), 1);  // ORDERED
  EXPECT_EQ(var(kPar, "flag/isManagedResource"), 1);
  EXPECT_EQ(var(kPar, "node/mask_0"), 3);
  EXPECT_EQ(var(kPar, "status/move"), 64);  // no move state
  EXPECT_EQ(var(kPar, "recovery/policy"), 1);
  for (const char* m : {kW1, kW2}) {
    EXPECT_EQ(var(m, "resource/nature"), 2049) << m;
    EXPECT_EQ(text(m, "resource/nature"), "Member of ParallelResource") << m;
    EXPECT_EQ(text(m, "recovery/policy"), "Aggregate: LockOnResFailure") << m;
    EXPECT_EQ(var(m, "status/binding"), 1) << m;  // the group's binding is still initial
    EXPECT_EQ(var(m, "flag/isManagedResource"), 0) << m;
  }
  closePush();
  const std::string m = model();
  const std::string head = std::string("resource ") + kPar + " config ZENOR Resources group Server\n";
  const std::size_t at = m.find(head);
  ASSERT_NE(at, std::string::npos) << m;
  // Its roles: no "ClusterManager".
  const std::string roles =
      "  agent ZENOR_Agent/AGT BasicAgent\n  agent ZENOR_Agent/AGT CMObserver\n  trigger";
  EXPECT_EQ(m.substr(at + head.size(), roles.size()), roles) << m;
  EXPECT_NE(m.find("request desiredStatus zenor value=8 priority=0x740000"), std::string::npos);
}

TEST_F(MirrorTest, AConcurrentResourceHasAnAnchorAndEachConstituentInBothForms) {
  RG* web = group("web", 0, TARN_OPSTATE_OFFLINE, {alpha, beta});
  add(web, aggregate("fs", RSRC_CONCURRENT, {alpha, beta}));
  bridge.defineResource(web);
  push();
  EXPECT_EQ(out("fs/CleanupAnchor/Unknown"),
            (Strings{"CleanUp>fs/Concurrent/Unknown", "InCluster>Cluster",
                     "HasMember>fs/CleanupFix/Unknown/alpha", "Selects/1>fs/CleanupFix/Unknown/alpha",
                     "HasMember>fs/CleanupFix/Unknown/beta", "Selects/2>fs/CleanupFix/Unknown/beta"}));
  EXPECT_EQ(var("fs/CleanupFix/Unknown/alpha", "resource/nature"), 1025);
  EXPECT_EQ(var("fs/CleanupAnchor/Unknown", "resource/nature"), 2);
  EXPECT_EQ(var("fs/CleanupAnchor/Unknown", "flag/publish"), 0);
  EXPECT_EQ(var("fs/CleanupAnchor/Unknown", "status/desired"), 2);
  EXPECT_EQ(out("fs/CleanupFix/Unknown/beta"), Strings{"RunsOn>beta/Node/Quor.PeerNode"});
}

// The model as text without the pass stamp every push writes.
std::string withoutTokens(const std::string& m) {
  std::string kept;
  std::size_t at = 0;
  while (at < m.size()) {
    const std::size_t end = m.find('\n', at);
    const std::string line = m.substr(at, end - at + 1);
    if (line.find("var config/token") == std::string::npos) kept += line;
    at = end + 1;
  }
  return kept;
}

TEST_F(MirrorTest, ARePushOfAnUnchangedConfigurationChangesNothingButTheToken) {
  RG* web = group("web", 1, TARN_OPSTATE_ONLINE, {alpha, beta});
  Resource* apache = fixed("apache", alpha);
  add(web, apache);
  add(web, aggregate("ip", RSRC_FLOATING, {alpha, beta}));
  RG* app = group("app", 0, TARN_OPSTATE_OFFLINE, {alpha});
  relate(apache, DEPENDSON, NOCONDITION, {app});
  RG* par = parallelGroup("par", {alpha, beta}, 0, {{"w1", alpha, 1}, {"w2", beta, 2}});
  bridge.defineResource(web);
  bridge.defineResource(app);
  bridge.defineResource(par);
  push();
  // The first re-make tells "Allowed at Refresh" where the first make told
  // "Allowed at Config load"; from then on a re-make changes nothing.
  bridge.defineResource(web);  // changed: web is made again, app kept
  push();
  const std::string before = withoutTokens(model());
  bridge.defineResource(web);
  push();
  EXPECT_EQ(withoutTokens(model()), before);
}

// The replicated cleanup flag is the object's own row, without the bits
// that mark it pending (0x01000000) and awaiting replication (0x20000000),
// on the first make and on every re-make of a replace.
TEST_F(MirrorTest, EveryMakeWritesTheReplicatedCleanupFlagOfTheObjectsRow) {
  RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
  Resource* apache = fixed("apache", alpha);
  add(web, apache);
  Resource* ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
  add(web, ip);
  apache->setSrFlag(0x61000001u);
  ip->setSrFlag(0x80000000u);
  web->setSrFlag(0x40000000u);
  bridge.defineResource(web);
  push();
  const char* kApache = "apache/Fixed/Unknown/alpha";
  const char* kIp = "ip/Float/Unknown";
  const char* kWeb = "web/ResGroup/Quor.ResourceGroup";
  EXPECT_EQ(var(kApache, "flag/cleanup"), 0x40000001);
  EXPECT_EQ(var(kApache, "old/flag/cleanup"), 0x40000001);
  EXPECT_EQ(static_cast<std::uint32_t>(var(kIp, "flag/cleanup")), 0x80000000u);
  EXPECT_EQ(var(kWeb, "flag/cleanup"), 0x40000000);

  // A replace makes the tree again: the flags stay what the rows say.
  apache->setSrFlag(0x1u);
  bridge.defineResource(web);
  push();
  EXPECT_EQ(var(kApache, "flag/cleanup"), 1);
  EXPECT_EQ(static_cast<std::uint32_t>(var(kIp, "flag/cleanup")), 0x80000000u);
  EXPECT_EQ(var(kWeb, "old/flag/cleanup"), 0x40000000);
}

// Members whose names collide once "/" becomes "?" would share one engine
// resource: the later one is refused with an error naming both, the first
// keeps its resource, and nothing links to the refused one.
TEST_F(MirrorTest, AMemberWhoseEngineNameAnotherHasIsRefusedAndTheFirstKeepsIt) {
  RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha});
  Resource* first = fixed("a?b", alpha);
  Resource* second = fixed("a/b", alpha);
  add(web, first);
  add(web, second);
  RG* app = group("app", 0, TARN_OPSTATE_ONLINE, {alpha});
  Resource* probe = fixed("probe", alpha);
  add(app, probe);
  relate(probe, STARTAFTER, NOCONDITION, {second, first});
  bridge.defineResource(app);
  bridge.defineResource(web);  // the chain's head: pushed first
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  const char* kShared = "a?b/Fixed/Unknown/alpha";
  EXPECT_EQ(text(kShared, "config/pointer"), WexaBridge::configPointerText(first));
  EXPECT_GE(host.count(
                "MakeResource: Engine name already in use: a?b/Fixed/Unknown/alpha: a/b refused, a?b has it"),
            1);
  EXPECT_EQ(out(kWeb), (Strings{"InCluster>Cluster", "MovePropagator>a?b/Fixed/Unknown/alpha",
                                "HasMember>a?b/Fixed/Unknown/alpha"}));
  EXPECT_EQ(out("probe/Fixed/Unknown/alpha"),
            (Strings{"RunsOn>alpha/Node/Quor.PeerNode", "StartsAfter>a?b/Fixed/Unknown/alpha"}));
  EXPECT_TRUE(first->isTouched());
  EXPECT_FALSE(second->isTouched());
  // A re-push keeps it so.
  bridge.defineResource(web);
  push();
  EXPECT_EQ(text(kShared, "config/pointer"), WexaBridge::configPointerText(first));
  EXPECT_TRUE(host.fatalCodes().empty());
}

// A replicated dependent takes its roles from a replicated supporter: each
// member of the supporter gets "HasRole" to each member of the dependent on
// a node they share, when the engine's containership request names the
// dependent, and also during a push once the engine has set the
// dependent up.
TEST_F(MirrorTest, AReplicatedDependentsMembersTakeTheirRolesFromTheSupportersOnTheirNodes) {
  RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
  Resource* app = aggregate("app", RSRC_FLOATING, {alpha, beta});
  Resource* store = aggregate("store", RSRC_FLOATING, {alpha, beta});
  for (Resource* r : {app, store}) {
    r->setRsrcPolicy(static_cast<ResSelPolicy>(SELPOL_REPLICATION));
    add(web, r);
  }
  relate(app, DEPENDSONANY, NOCONDITION, {store});
  bridge.defineResource(web);
  push();
  const auto roles = [&](const char* member) {
    Strings r;
    for (const std::string& e : out(member))
      if (e.rfind("HasRole", 0) == 0) r.push_back(e);
    return r;
  };
  // The engine had set nothing up during the push: no roles yet.
  EXPECT_TRUE(roles("store/Fixed/Unknown/alpha").empty());
  for (const char* n : {"app/Float/Unknown", "store/Float/Unknown"})
    IXOResourceSetVarInt(find(n), "flag/initialized", 1);

  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  ASSERT_TRUE(bridge.engine()->enqueueOrder(nullptr, "BasicAgent", 16, find("app/Float/Unknown"), {}));
  ActionList none;
  bridge.orders().getActions(&none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << bridge.errorText();
  EXPECT_EQ(roles("store/Fixed/Unknown/alpha"), Strings{"HasRole>app/Fixed/Unknown/alpha"});
  EXPECT_EQ(roles("store/Fixed/Unknown/beta"), Strings{"HasRole>app/Fixed/Unknown/beta"});
  EXPECT_TRUE(roles("app/Fixed/Unknown/alpha").empty());
  // A dependent the engine has not set up is refused.
  IXOResourceSetVarInt(find("app/Float/Unknown"), "flag/initialized", 0);
  EXPECT_FALSE(bridge.createContainerRelationship("app/Float/Unknown", "store/Float/Unknown"));
}

TEST_F(MirrorTest, ARePushOfOneChangedGroupLeavesTheModelAFullRePushLeaves) {
  RG* web = group("web", 1, TARN_OPSTATE_ONLINE, {alpha, beta});
  Resource* apache = fixed("apache", alpha);
  add(web, apache);
  add(web, aggregate("ip", RSRC_FLOATING, {alpha, beta}));
  RG* app = group("app", 0, TARN_OPSTATE_ONLINE, {alpha});
  add(app, fixed("db", alpha));
  RG* batch = group("batch", 0, TARN_OPSTATE_OFFLINE, {beta});
  add(batch, fixed("job", beta));
  relate(apache, DEPENDSON, NOCONDITION, {app});
  relate(batch, STARTAFTER, NOCONDITION, {web});
  Resource* php = fixed("php", beta);

  // The full re-push every tree got before: a second bridge with its own
  // engine, given the same configuration and changes.
  wexa_test::RecordingHost otherHost;
  wexa_test::DumpingBridge full{otherHost};
  ASSERT_EQ(full.beginSequence(), RC_OK);
  ASSERT_EQ(full.initializeCluster(), RC_OK);
  ASSERT_EQ(full.defineNode(alpha), RC_OK);
  ASSERT_EQ(full.defineNode(beta), RC_OK);
  ASSERT_EQ(full.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  auto both = [&](auto&& change) {
    change(bridge);
    push();
    change(full);
    ASSERT_EQ(full.beginSequence(), RC_OK);
    ASSERT_EQ(full.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << full.errorText();
  };
  auto fullModel = [&] {
    std::string t;
    IXOwriteModelText(full.engine(), &t);
    return wexa_test::readableModel(t);
  };
  auto defineAll = [&](WexaBridge& b) {
    b.defineResource(web);
    b.defineResource(app);
    b.defineResource(batch);
  };
  both(defineAll);
  // Every tree made again once, so both say "at Refresh" from here on.
  both(defineAll);
  ASSERT_EQ(withoutTokens(model()), withoutTokens(fullModel()));

  // web changes: a member more. Only web is pushed again here; the second
  // engine gets every tree again.
  add(web, php);
  both([&](WexaBridge& b) {
    if (&b == &bridge) {
      b.defineResource(web);
    } else {
      defineAll(b);
    }
  });
  EXPECT_NE(find("php/Fixed/Unknown/beta"), nullptr);
  EXPECT_EQ(withoutTokens(model()), withoutTokens(fullModel()));

  // A report after it is taken alike.
  both([&](WexaBridge& b) {
    for (const char* r : {"db/Fixed/Unknown/alpha", "apache/Fixed/Unknown/alpha"}) {
      IxoResource* res = IXOfindResource(b.engine(), r);
      ASSERT_NE(res, nullptr) << r;
      IXOResourceSetVarInt(res, "status/observed", 2);
    }
  });
  EXPECT_EQ(withoutTokens(model()), withoutTokens(fullModel()));
}

// The unchanged trees of a push of one changed group are kept by one engine
// call (none of their resources is kept by name), unless "ZENOR Resources"
// holds a resource no tree made: that one goes, as a keep of each tree's
// names lets it go, and the push after it keeps the rest by one call again.
TEST_F(MirrorTest, AChangedGroupKeepsTheOthersByOneCallAndWhatNoTreeMadeStillGoes) {
  RG* web = group("web", 1, TARN_OPSTATE_ONLINE, {alpha, beta});
  add(web, fixed("apache", alpha));
  RG* app = group("app", 0, TARN_OPSTATE_ONLINE, {alpha});
  add(app, fixed("db", alpha));
  bridge.defineResource(web);
  bridge.defineResource(app);
  push();
  const char* kApp = "app/ResGroup/Quor.ResourceGroup";
  const char* kDb = "db/Fixed/Unknown/alpha";
  const auto keptByName = [&](const char* n) { return find(n)->keptSeq != 0; };

  bridge.defineResource(web);
  push();
  ASSERT_NE(find(kDb), nullptr);
  EXPECT_FALSE(keptByName(kApp));
  EXPECT_FALSE(keptByName(kDb));
  EXPECT_EQ(var(kApp, "config/token"), bridge.configToken() - 1);

  // A resource of the configuration that no tree's push made.
  ASSERT_EQ(IXOinsUpdateConfiguration(bridge.engine(), WexaBridge::kResourcesName, IXO_CONFIG_UPDATE), 0);
  ASSERT_EQ(IXOinsCreateResource(bridge.engine(), "stray"), 0);
  ASSERT_EQ(IXOinsCompleteConfiguration(bridge.engine()), 0);
  bridge.defineResource(web);
  push();
  EXPECT_EQ(find("stray"), nullptr);
  ASSERT_NE(find(kDb), nullptr);
  EXPECT_TRUE(keptByName(kDb));
  EXPECT_EQ(var(kApp, "config/token"), bridge.configToken() - 2);

  const std::uint64_t keptBefore = find(kDb)->keptSeq;
  bridge.defineResource(web);
  push();
  ASSERT_NE(find(kDb), nullptr);
  EXPECT_EQ(find(kDb)->keptSeq, keptBefore);
  EXPECT_EQ(var(kApp, "config/token"), bridge.configToken() - 3);
}

// A changed tree that no longer makes something it made: every tree is
// pushed again, so a relationship of an unchanged one is made anew too.
TEST_F(MirrorTest, AChangedTreeThatLosesAMemberHasEveryTreePushedAgain) {
  RG* web = group("web", 1, TARN_OPSTATE_ONLINE, {alpha, beta});
  add(web, fixed("apache", alpha));
  Resource* php = fixed("php", beta);
  add(web, php);
  RG* app = group("app", 0, TARN_OPSTATE_ONLINE, {alpha});
  add(app, fixed("db", alpha));
  bridge.defineResource(web);
  bridge.defineResource(app);
  push();
  const char* kApp = "app/ResGroup/Quor.ResourceGroup";
  // web changed alike: app is kept, with the token of its last push.
  bridge.defineResource(web);
  push();
  EXPECT_EQ(var(kApp, "config/token"), bridge.configToken() - 1);
  EXPECT_EQ(var(kWeb, "config/token"), bridge.configToken());
  // web loses php: app is pushed again and php leaves the engine.
  web->chgResinList(CHG_REMOVE, MBRS, php, false, true);
  bridge.defineResource(web);
  push();
  EXPECT_EQ(find("php/Fixed/Unknown/beta"), nullptr);
  EXPECT_NE(find("apache/Fixed/Unknown/alpha"), nullptr);
  EXPECT_EQ(var(kApp, "config/token"), bridge.configToken());
}

}  // namespace
