// The engine mirror of groups, managed resources, equivalencies, nodes and
// relationships.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror_fixture.h"

namespace {

using Strings = std::vector<std::string>;

class MirrorTest : public wexa_test::MirrorFixture {};

constexpr char kWeb[] = "web/ResGroup/Quor.ResourceGroup";
constexpr char kIp[] = "ip/Float/Unknown";
constexpr char kIpAlpha[] = "ip/Fixed/Unknown/alpha";
constexpr char kIpBeta[] = "ip/Fixed/Unknown/beta";

TEST_F(MirrorTest, AFloatingResourceSelectsItsConstituentsInNodeOrderAndBindsOnlyTheFirstAtFirst) {
  RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
  Resource* ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
  add(web, ip);
  bridge.defineResource(web);
  // Looked at before the sequence ends: the engine's own binding follows.
  openPush();
  EXPECT_EQ(out(kIp), (Strings{"InCluster>Cluster", "HasMember>" + std::string(kIpAlpha),
                               "Selects/1>" + std::string(kIpAlpha), "HasMember>" + std::string(kIpBeta),
                               "Selects/2>" + std::string(kIpBeta)}));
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

struct RelCase {
  const char* what;
  Relationship rel;
  Conditional cond;
  bool fromGroup;  // else from a fixed resource (an aggregate source)
  Strings names;   // the engine relationships to the target, in order
};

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
  EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OH_NO);  // the push had RC_SNO
  EXPECT_EQ(out(kWeb), Strings{"InCluster>Cluster"});
  EXPECT_EQ(find("app/ResGroup/Quor.ResourceGroup"), nullptr);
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

TEST_F(MirrorTest, ARePushOfAnUnchangedConfigurationChangesNothingButTheToken) {
  RG* web = group("web", 1, TARN_OPSTATE_ONLINE, {alpha, beta});
  Resource* apache = fixed("apache", alpha);
  add(web, apache);
  add(web, aggregate("ip", RSRC_FLOATING, {alpha, beta}));
  RG* app = group("app", 0, TARN_OPSTATE_OFFLINE, {alpha});
  relate(apache, DEPENDSON, NOCONDITION, {app});
  bridge.defineResource(web);
  bridge.defineResource(app);
  push();
  auto withoutToken = [](std::string m) {
    std::string kept;
    std::size_t at = 0;
    while (at < m.size()) {
      std::size_t end = m.find('\n', at);
      std::string line = m.substr(at, end - at + 1);
      if (line.find("var config/token") == std::string::npos) kept += line;
      at = end + 1;
    }
    return kept;
  };
  // The first re-make tells "Allowed at Refresh" where the first make told
  // "Allowed at Config load"; from then on a re-make changes nothing.
  bridge.defineResource(web);  // changed: a replace push re-makes every entry
  push();
  const std::string before = withoutToken(model());
  bridge.defineResource(web);
  push();
  EXPECT_EQ(withoutToken(model()), before);
}

}  // namespace
