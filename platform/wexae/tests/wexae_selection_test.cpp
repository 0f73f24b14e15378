// The resource selection: by name and pattern, by relationship, by
// variable values, removal, and the operations that act on it.
#include <ostream>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "wexae_test_util.h"
#include "qn_test/case_name.h"

namespace wexae_test {
namespace {

// Builds one small graph and lets each test change the engine's single resource selection and read
// it back in order. `float` has the members alpha and `app2`, plus a `Selects/1` link to alpha;
// both members run on `node`, and `other` is related to nothing. The engine calls work on whatever
// is selected at that moment, so a test sets its start with `select` and reads the outcome through
// `selected()` or `partners()`. The last test needs no engine: it drives the name index directly.
class SelectionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // `make` and `relate` need an open transaction; this call opens it and
    // `IXOinsCompleteConfiguration` below closes it.
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
    for (const char* n : {"float", "app?1/Fixed/Quor.Application/alpha", "app2", "node", "other"}) make(n);
    // The order of these calls matters: a step along relationships selects partners in the order
    // they were related, so alpha comes before `app2`. In name order it is the other way round,
    // since '2' sorts before '?'.
    ASSERT_EQ(relate("float", "HasMember", "app?1/Fixed/Quor.Application/alpha"), 0);
    ASSERT_EQ(relate("float", "Selects/1", "app?1/Fixed/Quor.Application/alpha"), 0);
    ASSERT_EQ(relate("float", "HasMember", "app2"), 0);
    ASSERT_EQ(relate("app?1/Fixed/Quor.Application/alpha", "RunsOn", "node"), 0);
    ASSERT_EQ(relate("app2", "RunsOn", "node"), 0);
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
    // Set on `app2` alone; alpha stays without the variable, so that a filter on it can tell the
    // two members apart.
    IXOResourceSetVar(IXOfindResource(e, "app2"), "flag/chosen", 1, nullptr);
  }

  // Reads the selection in walk order. The callback is a plain function pointer and cannot
  // capture, so the result vector travels through `ctx`.
  std::vector<std::string> selected() {
    std::vector<std::string> out;
    IXOforEachSelectedResource(
        e,
        [](IxoResource* r, void* ctx) {
          // The name is copied into a string, so the result stays usable after the resource itself
          // is deleted.
          static_cast<std::vector<std::string>*>(ctx)->push_back(IxoResourceGetName(r));
          // Non-zero goes on with the walk; zero would end it after the first resource.
          return 1;
        },
        &out);
    return out;
  }
};

struct ByNameCase {
  std::vector<std::string> names;
  int answer;
  std::vector<std::string> selected;
};
// googletest finds this by argument-dependent lookup and prints the names when a case fails;
// without it the parameter would appear as raw bytes. It has to stay in the namespace of
// `ByNameCase`.
void PrintTo(const ByNameCase& c, std::ostream* os) {
  std::string names;
  for (const std::string& n : c.names) names += n + " ";
  *os << names;
}

class AddByNameTest : public SelectionTest, public ::testing::WithParamInterface<ByNameCase> {};

TEST_P(AddByNameTest, AnswersAndSelects) {
  // The last `relate` in `SetUp` selected `app2`, and `IXOinsAddByName` adds to what is there, so
  // each case begins by clearing.
  IXOinsClearResourceSelection(e);
  Names n(GetParam().names);
  EXPECT_EQ(IXOinsAddByName(e, n.get()), GetParam().answer);
  EXPECT_EQ(selected(), GetParam().selected);
}

// Plain names are selected in the order given, and a repeated one counts once: app2, node, app2
// gives app2, node. Matching is case-sensitive. A pattern that matches nothing answers differently
// from an unknown plain name, and an empty list is a success that selects nothing.
INSTANTIATE_TEST_SUITE_P(
    Names, AddByNameTest,
    ::testing::Values(ByNameCase{{"app2"}, 0, {"app2"}},
                      ByNameCase{{"app2", "node", "app2"}, 0, {"app2", "node"}},
                      // An unknown name answers non-zero; the known ones are selected all the same.
                      ByNameCase{{"nobody"}, IXO_RC_UNKNOWN_NAME, {}},
                      ByNameCase{{"node", "nobody", "app2"}, IXO_RC_UNKNOWN_NAME, {"node", "app2"}},
                      ByNameCase{{"Node"}, IXO_RC_UNKNOWN_NAME, {}},
                      // "*" selects every resource in name order, the built-ins with them.
                      ByNameCase{{"*"},
                                 0,
                                 {"IxoGlobals", "ZENOR_Agent/AGT", "app2",
                                  "app?1/Fixed/Quor.Application/alpha", "float", "node", "other"}},
                      ByNameCase{{"app*"}, 0, {"app2", "app?1/Fixed/Quor.Application/alpha"}},
                      ByNameCase{{"*/alpha"}, 0, {"app?1/Fixed/Quor.Application/alpha"}},
                      ByNameCase{{"zz*"}, IXO_RC_NOTHING, {}}, ByNameCase{{}, 0, {}}),
    [](const auto& i) {
      // Test names may hold only letters, digits and underscores, so a lone "*" is spelled out as
      // a word; the index passed along tells similar cases apart.
      std::string names;
      for (const std::string& n : i.param.names) names += (n == "*" ? std::string("any") : n) + " ";
      return qn_test::caseName(i.index, names);
    });

TEST_F(SelectionTest, NullListsAreRefused) {
  EXPECT_EQ(IXOinsAddByName(e, nullptr), IXO_RC_BAD_ARGUMENT);
  const char* withNull[] = {"app2", nullptr};
  // The count of 2 includes the null entry. The list is refused as a whole: `app2` stands before
  // the null and still must not end up selected.
  Ixo_String_Array_Structure a{2, withNull};
  IXOinsClearResourceSelection(e);
  EXPECT_EQ(IXOinsAddByName(e, &a), IXO_RC_BAD_ARGUMENT);
  EXPECT_TRUE(selected().empty());
}

TEST_F(SelectionTest, ClearAnswersFourWhenAlreadyEmpty) {
  select({"app2"});
  EXPECT_EQ(IXOinsClearResourceSelection(e), 0);
  EXPECT_EQ(IXOinsClearResourceSelection(e), IXO_RC_NOTHING);
}

TEST_F(SelectionTest, RemoveByName) {
  select({"*"});
  // Removal takes patterns as well as plain names. Of the seven resources, `float` goes by name
  // and two go by "app*", which leaves four in their former order.
  Names gone{"float", "app*"};
  EXPECT_EQ(IXOinsRemoveByName(e, gone.get()), 0);
  EXPECT_EQ(selected(), (std::vector<std::string>{"IxoGlobals", "ZENOR_Agent/AGT", "node", "other"}));
  Names unknown{"nobody"};
  EXPECT_EQ(IXOinsRemoveByName(e, unknown.get()), IXO_RC_UNKNOWN_NAME);
}

TEST_F(SelectionTest, ByRelationshipOneStepAndAllTheWay) {
  // The list of relationship names carries no count; the closing null ends it.
  const char* hasMember[] = {"HasMember", nullptr};
  select({"float"});
  // The 1 is the number of steps to follow. The starting resource stays selected, and the partners
  // are appended behind it.
  EXPECT_EQ(IXOinsAddByRelationship(e, 1, IXO_FORWARD, hasMember), 0);
  EXPECT_EQ(selected(), (std::vector<std::string>{"float", "app?1/Fixed/Quor.Application/alpha", "app2"}));

  const char* both[] = {"HasMember", "RunsOn", nullptr};
  // Selected afresh, because the call before has already added the members, and a further step
  // from those would reach `node`.
  select({"float"});
  EXPECT_EQ(IXOinsAddByRelationship(e, 1, IXO_FORWARD, both), 0);
  EXPECT_EQ(selected().size(), 3u);  // one step does not reach the node
  select({"float"});
  // A step count of 0 follows the relationships until they lead no further: float to its members,
  // then from the members to `node`, which therefore comes last.
  EXPECT_EQ(IXOinsAddByRelationship(e, 0, IXO_FORWARD, both), 0);
  EXPECT_EQ(selected().back(), "node");

  const char* runsOn[] = {"RunsOn", nullptr};
  select({"node"});
  // Backward goes from a target to its sources, so `node` leads to the two resources that run on
  // it.
  EXPECT_EQ(IXOinsAddByRelationship(e, 1, IXO_BACKWARD, runsOn), 0);
  EXPECT_EQ(selected(), (std::vector<std::string>{"node", "app?1/Fixed/Quor.Application/alpha", "app2"}));
}

TEST_F(SelectionTest, ARelationshipNameMatchesItsFamilyNotItsPrefix) {
  // "Selects" matches `Selects/1` because it is the whole part before the slash. "Has" below is
  // merely the beginning of `HasMember` and matches nothing.
  const char* selects[] = {"Selects", nullptr};
  select({"float"});
  IXOinsAddByRelationship(e, 1, IXO_FORWARD, selects);
  EXPECT_EQ(selected(), (std::vector<std::string>{"float", "app?1/Fixed/Quor.Application/alpha"}));
  const char* has[] = {"Has", nullptr};
  select({"float"});
  IXOinsAddByRelationship(e, 1, IXO_FORWARD, has);
  EXPECT_EQ(selected(), (std::vector<std::string>{"float"}));
}

TEST_F(SelectionTest, TheMoveSearchFindsTheNodesOfChosenMembers) {
  // As the bridge looks for where a group runs: members, the chosen ones,
  // their nodes.
  IXOResourceSetVar(IXOfindResource(e, "node"), "resource/nature", 32, "Node");
  select({"float"});
  const char* hasMember[] = {"HasMember", nullptr};
  IXOinsAddByRelationship(e, 1, IXO_FORWARD, hasMember);
  const Ixo_Int chosen[] = {1};
  // The filter keeps the resources whose variable equals one of the listed values. From float,
  // alpha and app2 only the last has `flag/chosen` at 1; the other two lack it and drop out.
  EXPECT_EQ(IXOinsFilterByVariableValues(e, "flag/chosen", 1, chosen), 0);
  EXPECT_EQ(selected(), (std::vector<std::string>{"app2"}));
  const char* runsOn[] = {"RunsOn", nullptr};
  IXOinsAddByRelationship(e, 1, IXO_FORWARD, runsOn);
  // The step along `RunsOn` leaves app2 and node selected. `app2` has no `resource/nature`, so
  // filtering for 32 leaves the node alone.
  const Ixo_Int node[] = {32};
  IXOinsFilterByVariableValues(e, "resource/nature", 1, node);
  EXPECT_EQ(selected(), (std::vector<std::string>{"node"}));
}

TEST_F(SelectionTest, AnAbsentVariableFiltersAsZero) {
  select({"app2", "other"});
  // `other` never had the variable and passes as 0, while `app2` holds 1 and is dropped.
  const Ixo_Int zero[] = {0};
  IXOinsFilterByVariableValues(e, "flag/chosen", 1, zero);
  EXPECT_EQ(selected(), (std::vector<std::string>{"other"}));
}

TEST_F(SelectionTest, CreationLeavesTheNewResourceSelectedAlone) {
  // Starts from a full selection, so that the check below shows creation replacing it rather than
  // adding to it.
  select({"*"});
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  ASSERT_EQ(IXOinsCreateGroup(e, "Server", "conc"), 0);
  ASSERT_EQ(IXOinsCreateGroup(e, "Move", "conc-anchor"), 0);
  EXPECT_EQ(selected(), (std::vector<std::string>{"conc-anchor"}));
  // No select is needed here: the group created last is the selection, so `conc-anchor` becomes
  // the source of the relationship.
  ASSERT_EQ(IXOinsAddRelationship(e, "CleanUp", "conc"), 0);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  EXPECT_EQ(partners("conc", IXO_BACKWARD), (std::vector<std::string>{"CleanUp>conc-anchor"}));
}

TEST_F(SelectionTest, DeleteRemovesTheSelectedWithTheirRelationships) {
  select({"app2", "float"});
  EXPECT_EQ(IXOinsDeleteResource(e), 0);
  EXPECT_EQ(IXOfindResource(e, "app2"), nullptr);
  EXPECT_EQ(IXOfindResource(e, "float"), nullptr);
  EXPECT_TRUE(selected().empty());
  // `node` had two `RunsOn` sources, and deleting `app2` took one of them away. Alpha loses both
  // links that came from `float`. No relationship may stay behind pointing to a deleted resource.
  EXPECT_EQ(partners("node", IXO_BACKWARD),
            (std::vector<std::string>{"RunsOn>app?1/Fixed/Quor.Application/alpha"}));
  EXPECT_TRUE(partners("app?1/Fixed/Quor.Application/alpha", IXO_BACKWARD).empty());
  // The deletion emptied the selection, so a second one finds nothing to act on.
  EXPECT_EQ(IXOinsDeleteResource(e), IXO_RC_NOTHING);
}

TEST_F(SelectionTest, AWalkSkipsWhatItsCallbackDeleted) {
  select({"app2", "float", "other"});
  struct Ctx {
    Ixo_WEXAE* e;
    std::vector<std::string> seen;
  } ctx{e, {}};
  // The walk goes through app2, float, other as they were selected at the start. The callback
  // replaces the selection and deletes `float` during the first call, yet `other` is still
  // visited.
  IXOforEachSelectedResource(
      e,
      [](IxoResource* r, void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->seen.push_back(IxoResourceGetName(r));
        if (c->seen.size() == 1) {
          Names n{"float"};
          // Deletion acts on the whole selection; without this clear, `app2` and `other` would be
          // deleted along with `float`.
          IXOinsClearResourceSelection(c->e);
          IXOinsAddByName(c->e, n.get());
          IXOinsDeleteResource(c->e);
        }
        return 1;
      },
      &ctx);
  EXPECT_EQ(ctx.seen, (std::vector<std::string>{"app2", "other"}));
}

TEST_F(SelectionTest, ACallbackAnsweringZeroStopsTheWalk) {
  select({"app2", "float", "other"});
  int calls = 0;
  // The first call counts to 1 and answers 1, the second counts to 2 and answers 0, so the third
  // selected resource is not visited.
  IXOforEachSelectedResource(
      e, [](IxoResource*, void* p) { return ++*static_cast<int*>(p) == 2 ? 0 : 1; }, &calls);
  EXPECT_EQ(calls, 2);
}

TEST_F(SelectionTest, SingleNumericVariableOnEverySelected) {
  select({"app2", "other"});
  EXPECT_EQ(IXOinsSetSingleNumericVariable(e, "flag/ignoredRelTarget", 1), 0);
  EXPECT_EQ(IXOResourceGetVarInt(IXOfindResource(e, "app2"), "flag/ignoredRelTarget"), 1);
  EXPECT_EQ(IXOResourceGetVarInt(IXOfindResource(e, "other"), "flag/ignoredRelTarget"), 1);
  // With an empty selection there is no resource to set, which is reported and not passed off as
  // success.
  IXOinsClearResourceSelection(e);
  EXPECT_EQ(IXOinsSetSingleNumericVariable(e, "x", 1), IXO_RC_NOTHING);
}

TEST_F(SelectionTest, RemoveRelationshipByNameOrPrefix) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  ASSERT_EQ(relate(kAgent, "SubscribeEvent/Tarn/1", "app2"), 0);
  // `relate` has just selected the agent, so this call adds a second relationship from the same
  // source.
  ASSERT_EQ(IXOinsAddRelationship(e, "SubscribeEvent/Other/2", "app2"), 0);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  select({kAgent});
  // With a last argument of 0 the name must match in full, and "SubscribeEvent" alone is not the
  // name of either relationship. With 1 it is taken as a prefix and removes both.
  EXPECT_EQ(IXOinsRemoveRelationship(e, "SubscribeEvent", "app2", 0), IXO_RC_NOTHING);
  EXPECT_EQ(partners(kAgent, IXO_FORWARD).size(), 2u);
  EXPECT_EQ(IXOinsRemoveRelationship(e, "SubscribeEvent", "app2", 1), 0);
  EXPECT_TRUE(partners(kAgent, IXO_FORWARD).empty());
  select({"float"});
  // Removes one of two links between the same pair; the `HasMember` to alpha has to survive.
  EXPECT_EQ(IXOinsRemoveRelationship(e, "Selects/1", "app?1/Fixed/Quor.Application/alpha", 0), 0);
  EXPECT_EQ(partners("float", IXO_FORWARD),
            (std::vector<std::string>{"HasMember>app?1/Fixed/Quor.Application/alpha", "HasMember>app2"}));
  EXPECT_EQ(IXOinsRemoveRelationship(e, "HasMember", "nobody", 0), IXO_RC_NOTHING);
}

TEST_F(SelectionTest, AWalkMayChangeRelationshipsOfItsResource) {
  // As the subscription update removes along "Selects" while walking.
  struct Ctx {
    Ixo_WEXAE* e;
    int calls;
  } ctx{e, 0};
  // `IXOinsRemoveRelationship` in the callback works on the selection, so the walked resource must
  // be the selected one.
  select({"float"});
  IXOResourceForEachRelationshipPartner(
      IXOfindResource(e, "float"), IXO_FORWARD,
      [](const char* rel, const char* partner, void* p) {
        auto* c = static_cast<Ctx*>(p);
        ++c->calls;
        // Removes the very relationship being visited. The count of 3 below proves that the walk
        // does not skip the one that follows it.
        IXOinsRemoveRelationship(c->e, rel, partner, 0);
        return 1;
      },
      &ctx);
  EXPECT_EQ(ctx.calls, 3);
  EXPECT_TRUE(partners("float", IXO_FORWARD).empty());
}

// The index by name keeps every resource findable through erasures in any
// order (an erased entry moves the later ones of its probe run back) and
// through its growth.
TEST(ResourceIndex, FindsWhatStaysThroughErasuresInAnyOrder) {
  constexpr int kCount = 3000;
  std::vector<std::unique_ptr<IxoResource>> all;
  // The index holds plain pointers and `all` owns the resources. Declared after `all`, the index
  // is destroyed first and does not outlive what it points to.
  wexae::ResourceIndex index;
  for (int i = 0; i < kCount; ++i) {
    all.push_back(std::make_unique<IxoResource>(nullptr, "r" + std::to_string(i) + "/Fixed/Quor.Test/n1"));
    ASSERT_TRUE(index.insert(all.back().get()));
  }
  EXPECT_FALSE(index.insert(all.front().get())) << "a name is indexed once";
  std::vector<bool> gone(kCount, false);
  for (int k = 0; k < kCount; ++k) {
    // 7919 shares no factor with 3000, so each position comes up exactly once, in scattered order:
    // 0, 1919, 838 and so on.
    const int victim = static_cast<int>((static_cast<long>(k) * 7919) % kCount);
    if (victim % 3 == 0) continue;  // a third stays
    // Only the index entry goes. The resource lives on in `all`, so its name can still be looked
    // up below and must then give null.
    index.erase(all[victim].get());
    gone[victim] = true;
    // A full check is costly, so it runs at a few steps: k = 500, 1000, 2000 and 2500. At 0 and
    // 1500 the victim is a multiple of 3 and the loop has already moved on.
    if (k % 500 != 0) continue;
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(index.find(all[i]->name), gone[i] ? nullptr : all[i].get()) << all[i]->name;
    }
  }
  // After the last erasure 2000 names must be gone and 1000 still be found.
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(index.find(all[i]->name), gone[i] ? nullptr : all[i].get()) << all[i]->name;
  }
  EXPECT_EQ(index.find("r-none"), nullptr);
}

}  // namespace
}  // namespace wexae_test
