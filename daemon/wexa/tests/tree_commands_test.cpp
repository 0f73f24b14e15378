// Tree and node commands into the engine, and attribute changes of a
// mirrored group.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/wexa/WexaAttrChanges.h"
#include "morvane/wexa/WexaLocks.h"
#include "morvane/wexa/WexaTreeCommands.h"

namespace {

// The helpers read the requests from the engine's own resource, so the tests see what a command
// left there and not what the daemon's objects say.
class CommandTest : public wexa_test::WebFixture {
 protected:
  // (type, source, value, priority) of each engine request of `name`.
  std::vector<std::string> requests(const std::string& name) {
    std::vector<std::string> out;
    // The callback is a plain function pointer, so the lambda cannot capture and the vector
    // travels through the untyped argument. Returning 1 lets the walk go on to the next request.
    IXOforEachRequest(
        find(name),
        [](IxoRequest* q, void* c) -> int {
          // Both numbers are written in decimal: a priority of 0x2720000 ends the row as 41025536.
          static_cast<std::vector<std::string>*>(c)->push_back(
              std::string(IXORequestGetType(q)) + "/" + IXORequestGetSource(q) + "/" +
              std::to_string(IXORequestGetOrderId(q)) + "/" + std::to_string(IXORequestGetPriority(q)));
          return 1;
        },
        &out);
    return out;
  }
  // Compares whole rows, so a request that differs only in its order id or priority does not
  // count.
  bool has(const std::string& name, const std::string& row) {
    for (const std::string& r : requests(name))
      if (r == row) return true;
    return false;
  }
};

TEST_F(CommandTest, DeactivateStaysUntilCancelRemovesIt) {
  const std::string row = "desiredStatus/zenor/4/" + std::to_string(0x2720000);
  EXPECT_EQ(deactivateResource(bridge, web), RC_OK) << bridge.errorText();
  EXPECT_TRUE(has(kWeb, row));
  EXPECT_EQ(cancelResource(bridge, web), RC_OK) << bridge.errorText();
  EXPECT_FALSE(has(kWeb, row));
}

TEST_F(CommandTest, AResetLeavesNoResetRequestBehind) {
  EXPECT_EQ(resetResource(bridge, web, alpha), RC_OK) << bridge.errorText();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The slash keeps out a longer type that merely begins with the same word.
  for (const std::string& r : requests(kWeb)) EXPECT_NE(r.rfind("reset/", 0), 0u) << r;
}

TEST_F(CommandTest, AResetForANodeThatIsNotLiveIsRefusedBeforeTheEngineHearsOfIt) {
  // An address that names no live object; it is compared, never followed.
  static int notANode = 0;
  Node* gone = reinterpret_cast<Node*>(&notANode);
  EXPECT_EQ(resetResource(bridge, web, gone), RC_NOGO);
  // Null gets the same answer as an address that belongs to no live node.
  EXPECT_EQ(resetResource(bridge, web, nullptr), RC_NOGO);
}

TEST_F(CommandTest, TheTestOfAnInactiveTreeAnswersOkAndOfAnOnlineTreeNogo) {
  RG* db = group("db", 0, TARN_OPSTATE_OFFLINE, {alpha});
  bridge.defineResource(db);
  EXPECT_EQ(testResource(bridge, db), RC_OK) << bridge.errorText();
  // The state is reported for the member, but the tree is tested and read at the group, so it has
  // to pass from apache up to web. The last check also shows that the refused test left the
  // group's observed value in place.
  ASSERT_EQ(bridge.reportState(apache, TARN_OPSTATE_ONLINE), RC_OK) << bridge.errorText();
  EXPECT_EQ(testResource(bridge, web), RC_NOGO);
  EXPECT_EQ(var(kWeb, "status/observed"), 0x200);
}

TEST_F(CommandTest, NodeExclusionAndInclusionWriteTheExcludedFlag) {
  // The local string hides the fixture's node of the same name, which is why the node is reached
  // through this below.
  const std::string beta = lockNameOf(this->beta);
  EXPECT_EQ(excludeNode(bridge, this->beta), RC_OK);
  EXPECT_EQ(var(beta, "node/excluded"), 1);
  EXPECT_EQ(text(beta, "node/excluded"), "Excluded");
  EXPECT_EQ(includeNode(bridge, this->beta), RC_OK);
  EXPECT_EQ(var(beta, "node/excluded"), 0);
  EXPECT_EQ(text(beta, "node/excluded"), "Included");
  const WEXA_RC rc = excludeIfEmpty(bridge, this->beta);
  // Whether the engine counts the node as empty decides the outcome, so both are accepted: refused
  // with the flag still 0, or carried out.
  if (var(beta, "%bd:nodeEmpty") == 1) {
    EXPECT_EQ(rc, RC_NOGO);
    EXPECT_EQ(var(beta, "node/excluded"), 0);
  } else {
    EXPECT_EQ(rc, RC_OK) << bridge.errorText();
    // The top bit sets this value apart from the plain 1 that excludeNode writes. The cast brings
    // the unsigned literal to the type that var is compared in.
    EXPECT_EQ(var(beta, "node/excluded"), static_cast<Ixo_Int>(0x80000001u));
  }
  EXPECT_GE(host.audits().size(), 2u);
}

TEST_F(CommandTest, AFailoverSetsTheExcludeListForOneEvaluation) {
  Resource* a = fixed("a", alpha);
  Resource* b = fixed("b", beta);
  Equivalency* eq = equivalency("pool", {a, b});
  bridge.defineResource(eq);
  bridge.Sync_Config();
  // The list includes apache, which is not in the equivalency; its name is still expected in the
  // exclude list. The command empties the caller's list.
  std::list<ResBase*> removed{a, b, apache};
  EXPECT_EQ(initiateFailover(bridge, eq, &removed), RC_OK) << bridge.errorText();
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(host.count("InitiateFailover: Set the exclude list to: " + lockNameOf(a) + " " + lockNameOf(b) +
                       " " + kApache),
            1);
  const std::string name = lockNameOf(eq);
  // The variable is back at 0 once the command returns, so the log line is the only trace here
  // that the list was ever set.
  EXPECT_EQ(var(name, "resource/exclude/list"), 0);
}

TEST_F(CommandTest, RenameAndGroupAttributesTogetherRenameFirst) {
  // The old name is stored beside the new one before the change is sent, while the engine's
  // resource still carries the old name.
  web->setOldName("web");
  web->setName("shop");
  bridge.changeResource(web);
  EXPECT_EQ(WexaAttrChanges::modifyAttr(bridge, web, kAttrName | kAttrGroup, nullptr), RC_OK)
      << bridge.errorText();
  // Reading the priority under the new name shows that the group attributes were written to the
  // renamed resource.
  EXPECT_EQ(var("shop/ResGroup/Quor.ResourceGroup", "group/priority"),
            static_cast<Ixo_Int>(web->getPriority()));
  const int renamed = host.count("ModifyAttrName, newName : shop/ResGroup/Quor.ResourceGroup");
  EXPECT_EQ(renamed, 1);
}

}  // namespace
