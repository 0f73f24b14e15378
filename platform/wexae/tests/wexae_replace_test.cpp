// Configuration transactions: update and replace, as the bridge pushes
// "ZENOR Config", "ZENOR Nodes", "ZENOR Resources" and the dynamic
// relationships.
#include <ostream>
#include <algorithm>

#include "wexae_internal.h"
#include "wexae_test_util.h"
#include "qn_test/case_name.h"

namespace wexae_test {
namespace {

// Tests start from what SetUp leaves: a Cluster, two nodes, and web, app1, app2, app3 and inner in
// kResources. Between pushes a reported status, an Operator request, an agent subscription and a
// dynamic relationship are added, so a later push shows what it keeps and what it drops.
class ReplaceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Cluster is made before the nodes and web because they name it as a relationship target, and
    // an unknown target is answered with IXO_RC_UNKNOWN_NAME.
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kConfig, IXO_CONFIG_REPLACE), 0);
    IxoResource* cluster = make("Cluster");
    IXOResourceSetVar(cluster, "flag/mode", 1, "Ready to issue orders");
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);

    ASSERT_EQ(IXOinsUpdateConfiguration(e, kNodes, IXO_CONFIG_UPDATE), 0);
    // The relationship goes on the resource that make just left selected, so it has to follow that
    // make inside the loop.
    for (const char* n : {"alpha/Node/Quor.PeerNode", "beta/Node/Quor.PeerNode"}) {
      IXOResourceSetVar(make(n), "node/block", 0, nullptr);
      ASSERT_EQ(IXOinsAddRelationship(e, "InCluster", "Cluster"), 0);
    }
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);

    pushResources(/*withOld=*/true);

    // Run-time state the daemon gives the resources between pushes.
    IXOResourceSetVar(find("app1"), "status/reported", 512, "Online");
    // Exactly one history entry is recorded here; the first test counts one again after the
    // replace.
    IXOResourceRecordVariableHistory(find("app1"), "status/reported");
    select({"web"});
    // The request lands on web because web alone is selected. It is no part of any push, so a
    // replace that makes web again has to leave it there.
    ASSERT_EQ(IXOinsAddRequest(e, "desiredStatus", "Operator", "Request Online", 8, 0x1728000, 0x40000100, 0,
                               0, nullptr),
              0);
    // The agent's subscription, pushed in update mode.
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
    // The agent is the source and app1 the target, so app1 has to exist by now. The relationship
    // outlasts a replace that makes app1 again and goes with app1 when a replace leaves it out.
    ASSERT_EQ(relate(kAgent, "SubscribeEvent/Tarn/1", "app1"), 0);
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
    // A cleanup constituent in the dynamic configuration.
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kDynamic, IXO_CONFIG_UPDATE), 0);
    // Both ends belong to kResources while the relationship itself is made under kDynamic. A
    // replace of kResources that makes app1 and app3 again must therefore not drop it.
    ASSERT_EQ(relate("app1", "CleanUp/Constituent", "app3"), 0);
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  }

  // One push of "ZENOR Resources" as Sync_Config makes it: web holds app1
  // and app3 and the nested group inner; app2 and the DependsOn only with
  // `withOld`.
  void pushResources(bool withOld) {
    // Each push is a replace, also the first one from SetUp, which finds kResources empty and so
    // has nothing to delete.
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
    makeGroup("Zenor", "web");
    // The agent selection is emptied before each SelectAgent so that the calls after it work on
    // one agent only: the real agent for LinkToAgent here, the group web for AddGroupMember
    // further down.
    IXOinsClearAgentSelection(e);
    ASSERT_EQ(IXOinsSelectAgent(e, kAgent), 0);
    Names roles{"BasicAgent", "CMObserver"};
    ASSERT_EQ(IXOinsLinkToAgent(e, roles.get()), 0);
    ASSERT_EQ(IXOinsAddRelationship(e, "InCluster", "Cluster"), 0);
    std::vector<std::string> members{"app1", "app3"};
    // app2 joins last, so a push without it differs from the full one only by app2, its two
    // relationships and the DependsOn of app1.
    if (withOld) members.push_back("app2");
    for (const std::string& m : members) {
      make(m);
      ASSERT_EQ(IXOinsAddRelationship(e, "RunsOn", "alpha/Node/Quor.PeerNode"), 0);
      ASSERT_EQ(relate("web", "HasMember", m), 0);
    }
    // inner joins web through AddGroupMember and not through HasMember. That is why the tests find
    // app1 and app3 among web's partners but inner in web's members.
    makeGroup("Zenor", "inner");
    IXOinsClearAgentSelection(e);
    ASSERT_EQ(IXOinsSelectAgent(e, "web"), 0);
    ASSERT_EQ(IXOinsAddGroupMember(e, "inner"), 0);
    if (withOld) {
      // Both ends have to exist, so this comes after the loop. Leaving it out later is how the
      // tests see that a relationship not made again disappears although its source stays.
      ASSERT_EQ(relate("app1", "DependsOn", "app2"), 0);
    }
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  }

  // Null means the engine no longer holds the name; the tests read a deletion from that.
  IxoResource* find(const std::string& n) { return IXOfindResource(e, n.c_str()); }
};

TEST_F(ReplaceTest, DeletesWhatIsNotMadeAgainAndKeepsTheStateOfWhatIs) {
  pushResources(/*withOld=*/false);

  // app2 was in SetUp's push and is missing from this one, so completing the replace deletes it.
  EXPECT_EQ(find("app2"), nullptr);
  IxoResource* app1 = find("app1");
  ASSERT_NE(app1, nullptr);
  // app1 was made again under its old name, so the value, text and history set between the pushes
  // must still be on it.
  EXPECT_EQ(IXOResourceGetVarInt(app1, "status/reported"), 512);
  EXPECT_STREQ(IXOResourceGetVarStr(app1, "status/reported"), "Online");
  EXPECT_EQ(app1->history.size(), 1u);
  ASSERT_EQ(find("web")->requests.size(), 1u);
  EXPECT_EQ(find("web")->requests[0]->source, "Operator");

  // The relationships of the new push, once each; the old DependsOn is gone.
  EXPECT_EQ(partners("app1", IXO_FORWARD),
            (std::vector<std::string>{"CleanUp/Constituent>app3", "RunsOn>alpha/Node/Quor.PeerNode"}));
  EXPECT_EQ(partners("web", IXO_FORWARD),
            (std::vector<std::string>{"InCluster>Cluster", "HasMember>app1", "HasMember>app3"}));
  // Members are counted apart from HasMember partners. One entry shows that making inner a member
  // a second time did not add it twice.
  ASSERT_EQ(find("web")->members.size(), 1u);
  EXPECT_EQ(find("web")->members.front().member->name, "inner");
}

TEST_F(ReplaceTest, SubscriptionsDynamicRelationshipsNodesAndClusterSurvive) {
  // Only the forward side is compared. The backward side does change, as app2's RunsOn goes and
  // the node's three users become two.
  auto nodeBefore = partners("alpha/Node/Quor.PeerNode", IXO_FORWARD);
  pushResources(/*withOld=*/false);

  EXPECT_EQ(partners(kAgent, IXO_FORWARD), (std::vector<std::string>{"SubscribeEvent/Tarn/1>app1"}));
  // The two relationships come from different configurations: CleanUp/Constituent from kDynamic,
  // which this push does not touch, and HasMember from the push itself.
  EXPECT_EQ(partners("app3", IXO_BACKWARD),
            (std::vector<std::string>{"CleanUp/Constituent>app1", "HasMember>web"}));
  EXPECT_EQ(partners("alpha/Node/Quor.PeerNode", IXO_FORWARD), nodeBefore);
  EXPECT_EQ(IXOResourceGetVarInt(find("Cluster"), "flag/mode"), 1);
  EXPECT_NE(find("beta/Node/Quor.PeerNode"), nullptr);
  EXPECT_EQ(partners("beta/Node/Quor.PeerNode", IXO_FORWARD),
            (std::vector<std::string>{"InCluster>Cluster"}));
}

TEST_F(ReplaceTest, ReplacedRelationshipsDoNotPileUp) {
  // With SetUp's push this makes four full pushes. If old relationships were not dropped, the node
  // would count 4 x 3 = 12 RunsOn relationships instead of 3, and app2 would show each partner
  // four times.
  for (int i = 0; i < 3; ++i) pushResources(/*withOld=*/true);
  EXPECT_EQ(partners("app2", IXO_BACKWARD), (std::vector<std::string>{"HasMember>web", "DependsOn>app1"}));
  EXPECT_EQ(partners("alpha/Node/Quor.PeerNode", IXO_BACKWARD).size(), 3u);
}

TEST_F(ReplaceTest, UpdateModeDeletesNothing) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  make("app4");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  for (const char* n : {"web", "app1", "app2", "app3", "inner", "app4"}) EXPECT_NE(find(n), nullptr) << n;
  // The three are RunsOn, DependsOn and the CleanUp/Constituent of the dynamic configuration.
  EXPECT_EQ(partners("app1", IXO_FORWARD).size(), 3u);
}

TEST_F(ReplaceTest, ARemakeInUpdateModeKeepsRelationships) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  // Unlike in a replace, making app1 again here without its relationships does not drop them: an
  // update only adds.
  make("app1");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  EXPECT_EQ(partners("app1", IXO_FORWARD).size(), 3u);
}

TEST_F(ReplaceTest, AResourceOfAnotherConfigurationIsOnlySelected) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
  // The name already belongs to kNodes. The call still answers 0, but it only selects the node and
  // does not move it into the configuration being replaced.
  EXPECT_EQ(IXOinsCreateResource(e, "alpha/Node/Quor.PeerNode"), 0);
  ASSERT_EQ(e->model->selection.size(), 1u);
  EXPECT_EQ(e->model->selection.front()->name, "alpha/Node/Quor.PeerNode");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  // Nothing of "ZENOR Resources" was made again, so all of it went; the node
  // stayed a node.
  EXPECT_EQ(find("web"), nullptr);
  ASSERT_NE(find("alpha/Node/Quor.PeerNode"), nullptr);
  EXPECT_EQ(find("alpha/Node/Quor.PeerNode")->config->name, kNodes);
  EXPECT_EQ(partners(kAgent, IXO_FORWARD).size(), 0u);  // its target app1 went
}

TEST_F(ReplaceTest, NestedTransactionsKeepTheOuterReplaceApart) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
  // Only app1 is made by the outer replace itself, so web and app3 are expected to go when it
  // completes.
  make("app1");
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  make("app5");
  // This closes the inner update alone. Nothing may be deleted yet; the next completion belongs to
  // the replace and does the deleting.
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  EXPECT_NE(find("app1"), nullptr);
  EXPECT_NE(find("app5"), nullptr);  // made during the replace
  EXPECT_EQ(find("app3"), nullptr);
  EXPECT_EQ(find("web"), nullptr);
}

// A replace that made or kept every resource of its configuration deletes
// nothing without looking at them all; every other replace still deletes
// exactly what it neither made nor kept, whatever was kept, made, deleted
// or nested on the way.
TEST_F(ReplaceTest, WhatGoesDependsOnlyOnWhatWasNeitherMadeNorKept) {
  // One run of a replace: what it makes, what it keeps or deletes by name, and what must then be
  // missing. Resources deleted with "!" are not listed in gone, as the check adds them itself.
  struct Case {
    const char* name;
    std::vector<std::string> made;
    std::vector<std::string> kept;  // "!x": deleted inside the replace after
    bool keepRest;
    bool nested;  // another replace of the same configuration inside
    std::vector<std::string> gone;
  };
  // The five resources of SetUp's full push; every case is checked against each of them.
  const std::vector<std::string> all{"web", "app1", "app2", "app3", "inner"};
  // Several cases defeat a plain count. With app2 kept and then deleted, four keeps face four
  // remaining resources, yet app3 was not among the kept. With web kept twice, six makes and keeps
  // face five resources and app3 is still left out. With app9 made, five were touched, but the
  // configuration now holds six. In each of them app3 must go.
  const std::vector<Case> cases{
      {"every one kept", {}, all, false, false, {}},
      {"one made, the others kept", {"app1"}, {"web", "app2", "app3", "inner"}, false, false, {}},
      {"one neither made nor kept", {"app1"}, {"web", "app2", "inner"}, false, false, {"app3"}},
      {"a kept one deleted, one left out",
       {},
       {"web", "app1", "app2", "!app2", "inner"},
       false,
       false,
       {"app3"}},
      {"a kept one deleted, none left out",
       {},
       {"web", "app1", "app2", "app3", "!app3", "inner"},
       false,
       false,
       {}},
      {"kept twice, one left out", {"app1"}, {"web", "web", "app1", "app2", "inner"}, false, false, {"app3"}},
      {"a new one made, one left out", {"app9"}, {"web", "app1", "app2", "inner"}, false, false, {"app3"}},
      {"the rest kept by one call", {"app1"}, {}, true, false, {}},
      {"nested replaces, one left out", {"app1"}, {"web", "app2", "inner"}, false, true, {"app3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from the fixture's own start.
    TearDown();
    // The framework has already run SetUp once, so each round tears down first and sets up after.
    // The last round leaves a fixture for the framework's own TearDown.
    SetUp();
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
    for (const std::string& m : c.made) make(m);
    for (const std::string& k : c.kept) {
      if (k[0] == '!') {
        // Deletion works on the selection, so the resource is selected by its name without the
        // mark.
        select({k.substr(1)});
        ASSERT_EQ(IXOinsDeleteResource(e), 0);
      } else {
        ASSERT_EQ(IXOinsKeepResource(e, k.c_str()), 0) << k;
      }
    }
    if (c.keepRest) {
      // Called after the makes, so it covers whatever has not been made up to this point.
      ASSERT_EQ(IXOinsKeepRest(e), 0);
    }
    if (c.nested) {
      // The inner replace has to make and keep the same names again, as each replace deletes by
      // its own account of what was made or kept.
      ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
      for (const std::string& m : c.made) make(m);
      for (const std::string& k : c.kept) {
        ASSERT_EQ(IXOinsKeepResource(e, k.c_str()), 0) << k;
      }
      // Still there before the completion: leaving a resource out deletes it only when the
      // transaction completes.
      ASSERT_NE(find("app3"), nullptr);
      ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);  // the inner one: app3 goes here
    }
    // In the nested case app3 is already gone when the outer replace completes, and the rest stays
    // because the outer one made or kept it too.
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
    for (const std::string& r : all) {
      const bool deleted = std::find(c.kept.begin(), c.kept.end(), "!" + r) != c.kept.end();
      const bool gone = std::find(c.gone.begin(), c.gone.end(), r) != c.gone.end();
      // Comparing the two truth values checks both directions: a listed resource must be missing
      // and one not listed must be present.
      EXPECT_EQ(find(r) == nullptr, gone || deleted) << r;
    }
    // This also covers app9, which is not among the five in all.
    for (const std::string& m : c.made) EXPECT_NE(find(m), nullptr) << m;
  }
}

// Kept by one call: what the push makes again drops what it no longer makes
// (app1's DependsOn), what it does not make stays as it was.
TEST_F(ReplaceTest, TheRestKeptByOneCallStaysAsItWas) {
  // web is not made again in the replace below, so its relationships are compared as a whole with
  // this copy.
  const auto webBefore = partners("web", IXO_FORWARD);
  EXPECT_EQ(IXOinsKeepRest(e), IXO_RC_BAD_STATE);  // no transaction open
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  EXPECT_EQ(IXOinsKeepRest(e), IXO_RC_BAD_STATE);  // an update keeps everything anyway
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);

  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
  make("app1");
  // RunsOn is made again and DependsOn is not, so app1 ends with RunsOn and the
  // CleanUp/Constituent that belongs to the dynamic configuration.
  ASSERT_EQ(IXOinsAddRelationship(e, "RunsOn", "alpha/Node/Quor.PeerNode"), 0);
  ASSERT_EQ(IXOinsKeepRest(e), 0);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  for (const char* n : {"web", "app1", "app2", "app3", "inner"}) EXPECT_NE(find(n), nullptr) << n;
  EXPECT_EQ(partners("app1", IXO_FORWARD),
            (std::vector<std::string>{"CleanUp/Constituent>app3", "RunsOn>alpha/Node/Quor.PeerNode"}));
  EXPECT_EQ(partners("web", IXO_FORWARD), webBefore);
  EXPECT_EQ(IXOResourceGetVarInt(find("app1"), "status/reported"), 512);
}

// A snapshot taken inside such a replace brings the call back with it: the
// completion after the restore deletes nothing it did not make either.
TEST_F(ReplaceTest, ASnapshotInsideAReplaceKeepsItsRestKept) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
  make("app1");
  ASSERT_EQ(IXOinsKeepRest(e), 0);
  // The image is taken while the replace is still open, so the transaction and its keepRest mark
  // have to be part of it.
  const std::vector<std::uint8_t> bytes = wexae::serialize(*e->model, wexae::ordersOf(*e));
  std::unique_ptr<wexae::Model> restored;
  wexae::LoadedOrders orders;
  ASSERT_TRUE(wexae::deserialize(bytes, e, restored, orders));
  ASSERT_EQ(restored->transactions.size(), 1u);
  EXPECT_TRUE(restored->transactions.back().keepRest);
  EXPECT_EQ(restored->transactions.back().mode, IXO_CONFIG_REPLACE);
  // The restored model takes the place of the live one, so the completion below works from what
  // the snapshot carried and not from the engine's earlier state.
  e->model = std::move(restored);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  for (const char* n : {"web", "app1", "app2", "app3", "inner"}) EXPECT_NE(find(n), nullptr) << n;
}

TEST_F(ReplaceTest, AGroupMadeAgainAsAPlainResourceLosesItsMembers) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  make("web");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  // Making web as a plain resource ends its group role on both sides: its own member list and the
  // link that inner holds back to it.
  EXPECT_FALSE(find("web")->isGroup);
  EXPECT_TRUE(find("web")->members.empty());
  EXPECT_TRUE(find("inner")->memberOf.empty());
}

TEST_F(EngineTest, ChangesNeedAnOpenTransaction) {
  // The fixture opens no transaction, so completing one is refused like the creations that follow.
  EXPECT_EQ(IXOinsCompleteConfiguration(e), IXO_RC_BAD_STATE);
  EXPECT_EQ(IXOinsCreateResource(e, "x"), IXO_RC_BAD_STATE);
  EXPECT_EQ(IXOinsCreateGroup(e, "Zenor", "g"), IXO_RC_BAD_STATE);
  EXPECT_EQ(IXOfindResource(e, "x"), nullptr);
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  make("x");
  make("y");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  select({"x"});
  // Both ends exist by now, so the refusal can only come from the closed transaction and not from
  // an unknown name.
  EXPECT_EQ(IXOinsAddRelationship(e, "DependsOn", "y"), IXO_RC_BAD_STATE);
  EXPECT_TRUE(partners("x", IXO_FORWARD).empty());
}

TEST_F(ReplaceTest, AConfigurationCountsItsResourcesAsTheyComeAndGo) {
  // The start value -1 is no possible size, so a call that answered 0 without writing the count
  // would show.
  Ixo_Int count = -1;
  ASSERT_EQ(IXOgetConfigurationSize(e, kResources, &count), 0);
  EXPECT_EQ(count, 5);  // web, app1, app2, app3, inner
  pushResources(/*withOld=*/false);
  ASSERT_EQ(IXOgetConfigurationSize(e, kResources, &count), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(IXOgetConfigurationSize(e, "never used", &count), IXO_RC_UNKNOWN_NAME);
  // The count was 4 before the call, so this shows that an unknown name resets it to 0.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(IXOgetConfigurationSize(e, "", &count), IXO_RC_BAD_ARGUMENT);
  EXPECT_EQ(IXOgetConfigurationSize(e, kResources, nullptr), IXO_RC_BAD_ARGUMENT);
}

// The keeps one at a time come back with a snapshot taken between them and
// the completion: what was kept before it stays, what was neither made nor
// kept still goes. A snapshot in the older form has no keeps to bring back
// and still reads (its replace then deletes what it did not make).
struct SnapshotForm {
  // The form the snapshot is written in, followed by the resources expected after the completion
  // and those expected to be deleted by it.
  std::uint32_t version;
  std::vector<std::string> stay, gone;
};
// Without this, googletest would print the raw bytes of the struct in its messages.
void PrintTo(const SnapshotForm& f, std::ostream* os) { *os << "version" << f.version; }

class SnapshotInReplaceTest : public ReplaceTest, public ::testing::WithParamInterface<SnapshotForm> {};

TEST_P(SnapshotInReplaceTest, BringsBackWhatItKept) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
  // app1 is made, web and app2 are kept one by one, and app3 and inner are left out, so each kind
  // is present when the snapshot is taken.
  make("app1");
  for (const char* k : {"web", "app2"}) ASSERT_EQ(IXOinsKeepResource(e, k), 0) << k;
  const std::vector<std::uint8_t> bytes =
      wexae::serialize(*e->model, wexae::ordersOf(*e), GetParam().version);
  std::unique_ptr<wexae::Model> restored;
  wexae::LoadedOrders orders;
  ASSERT_TRUE(wexae::deserialize(bytes, e, restored, orders));
  // From here the completion can rely only on the keeps that the chosen form carried through.
  e->model = std::move(restored);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  for (const std::string& n : GetParam().stay) EXPECT_NE(find(n), nullptr) << n;
  for (const std::string& n : GetParam().gone) EXPECT_EQ(find(n), nullptr) << n;
}

// app1 stays in both forms because it was made. web and app2 stay only in form 2, which carries
// the single keeps; in form 1 they go together with app3 and inner.
INSTANTIATE_TEST_SUITE_P(Forms, SnapshotInReplaceTest,
                         ::testing::Values(SnapshotForm{2, {"web", "app1", "app2"}, {"app3", "inner"}},
                                           SnapshotForm{1, {"app1"}, {"web", "app2", "app3", "inner"}}),
                         [](const auto& i) { return "Version" + std::to_string(i.param.version); });

// The call is a plain function pointer, so the lambdas below capture nothing and take the engine
// as their argument.
struct BadCall {
  const char* what;
  int (*call)(Ixo_WEXAE*);
  int answer;
};
void PrintTo(const BadCall& c, std::ostream* os) { *os << qn_test::caseName(c.what); }

class BadArgumentTest : public EngineTest, public ::testing::WithParamInterface<BadCall> {};

TEST_P(BadArgumentTest, AnswersWithoutChangingTheModel) {
  // The transaction is open and x exists, so a refusal comes from the call's own arguments or
  // selection and not from a closed transaction.
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  make("x");
  // The image is taken after x was made; comparing it with a second one shows even a partial
  // change by a refused call.
  const auto before = image();
  EXPECT_EQ(GetParam().call(e), GetParam().answer) << GetParam().what;
  EXPECT_EQ(image(), before) << GetParam().what;
}

// x is a plain resource, which explains two rows: as an agent it is an unknown name, and as a
// member it finds no selected group to join and gets IXO_RC_BAD_STATE.
INSTANTIATE_TEST_SUITE_P(
    Calls, BadArgumentTest,
    ::testing::Values(
        BadCall{"mode 3", [](Ixo_WEXAE* e) { return IXOinsUpdateConfiguration(e, kResources, 3); },
                IXO_RC_BAD_ARGUMENT},
        BadCall{"empty configuration name", [](Ixo_WEXAE* e) { return IXOinsUpdateConfiguration(e, "", 1); },
                IXO_RC_BAD_ARGUMENT},
        BadCall{"group type", [](Ixo_WEXAE* e) { return IXOinsCreateGroup(e, "Other", "g"); },
                IXO_RC_BAD_ARGUMENT},
        BadCall{"pattern as a name", [](Ixo_WEXAE* e) { return IXOinsCreateResource(e, "a*"); },
                IXO_RC_BAD_ARGUMENT},
        BadCall{"built-in name", [](Ixo_WEXAE* e) { return IXOinsCreateResource(e, "IxoGlobals"); },
                IXO_RC_BAD_ARGUMENT},
        BadCall{"unknown target",
                [](Ixo_WEXAE* e) { return IXOinsAddRelationship(e, "DependsOn", "nobody"); },
                IXO_RC_UNKNOWN_NAME},
        BadCall{"unknown member", [](Ixo_WEXAE* e) { return IXOinsAddGroupMember(e, "nobody"); },
                IXO_RC_UNKNOWN_NAME},
        BadCall{"member without a selected group", [](Ixo_WEXAE* e) { return IXOinsAddGroupMember(e, "x"); },
                IXO_RC_BAD_STATE},
        BadCall{"unknown agent", [](Ixo_WEXAE* e) { return IXOinsSelectAgent(e, "x"); },
                IXO_RC_UNKNOWN_NAME}),
    [](const auto& info) {
      // googletest accepts only letters, digits and underscores in these names, so "built-in name"
      // becomes "built_in_name".
      std::string n = info.param.what;
      std::replace_if(
          n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return n;
    });

TEST_F(EngineTest, AGroupCannotHoldItself) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  makeGroup("Zenor", "outer");
  makeGroup("Zenor", "inner");
  ASSERT_EQ(IXOinsSelectAgent(e, "outer"), 0);
  ASSERT_EQ(IXOinsAddGroupMember(e, "inner"), 0);
  // Without this, outer would remain selected next to inner, and the calls below would not ask
  // about inner alone.
  IXOinsClearAgentSelection(e);
  ASSERT_EQ(IXOinsSelectAgent(e, "inner"), 0);
  // outer already holds inner, so this would close a circle over two groups. The next call tries
  // the direct case, a group inside itself.
  EXPECT_EQ(IXOinsAddGroupMember(e, "outer"), IXO_RC_BAD_ARGUMENT);
  EXPECT_EQ(IXOinsAddGroupMember(e, "inner"), IXO_RC_BAD_ARGUMENT);
  EXPECT_TRUE(IXOfindResource(e, "inner")->members.empty());
}

}  // namespace
}  // namespace wexae_test
