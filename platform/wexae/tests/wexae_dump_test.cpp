// The model written out as text.
#include <gtest/gtest.h>

#include <string>

#include "wexae.h"
#include "wexae_dump.h"
#include "wexae_model.h"
#include "wexae_test_util.h"

namespace {

using wexae_test::Names;

// Pins the exact text written for a whole model and for one queued order. Both tests set up
// resources through the configuration calls, give values out of name order and compare the result
// with literal text, so a change in sorting, escaping or spacing shows up here. Each writer must
// also refuse a null source and a null output string.
class DumpTest : public wexae_test::EngineTest {};

TEST_F(DumpTest, EveryFactOfAResourceHasItsLineAndTextsStayOnTheirLine) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, wexae_test::kResources, IXO_CONFIG_UPDATE), 0);
  make("m");
  IxoResource* g = makeGroup("Server", "g");
  ASSERT_EQ(IXOinsClearAgentSelection(e) & ~4, 0);
  ASSERT_EQ(IXOinsSelectAgent(e, "g"), 0);
  // The call names only the member; the agent selected just before, g itself, decides which group
  // m joins.
  ASSERT_EQ(IXOinsAddGroupMember(e, "m"), 0);
  ASSERT_EQ(IXOsetGroupPolicy(g, 1, 3), 0);
  ASSERT_EQ(IXOsetGroupMemberPolicy(e, g, "m", 3200, 500), 0);
  ASSERT_EQ(select({"g"}), 0);
  ASSERT_EQ(IXOinsClearAgentSelection(e) & ~4, 0);
  ASSERT_EQ(IXOinsSelectAgent(e, wexae_test::kAgent), 0);
  ASSERT_EQ(IXOinsLinkToAgent(e, Names{"CMObserver", "BasicAgent"}.get()), 0);
  ASSERT_EQ(IXOinsLinkToTrigger(e, Names{"ZenorBase"}.get()), 0);
  ASSERT_EQ(relate("g", "HasMember", "m"), 0);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  // Set ahead of a/number although it sorts behind it. The quote, the newline and the backslash
  // must each come out escaped, the newline as \x0A, or the entry would break its line.
  IXOResourceSetVar(g, "b/text", 7, "say \"hi\"\nback\\slash");
  IXOResourceSetVarInt(g, "a/number", -2);
  ASSERT_EQ(select({"g"}), 0);
  ASSERT_EQ(IXOinsAddRequest(e, "desiredStatus", "zenor", "Nominal State: Online", 8, 0x740000, 0x100, 0, 0,
                             nullptr),
            0);

  std::string text;
  ASSERT_EQ(IXOwriteModelText(e, &text), 0);
  const std::string block =
      "resource g config ZENOR Resources group Server\n"
      "  policy 1 3\n"
      "  member m\n"
      "  memberpolicy m 3200 500\n"
      "  agent ZENOR_Agent/AGT BasicAgent\n"
      "  agent ZENOR_Agent/AGT CMObserver\n"
      "  trigger ZenorBase\n"
      "  rel HasMember -> m\n"
      "  var a/number = -2\n"
      "  var b/text = 7 \"say \\\"hi\\\"\\x0Aback\\\\slash\"\n"
      "  request desiredStatus zenor value=8 priority=0x740000 third=0x100 \"Nominal State: Online\"\n";
  // The block is searched as one piece, so a line missing, out of order or pushed in between fails
  // too.
  EXPECT_NE(text.find(block), std::string::npos) << text;
  EXPECT_NE(text.find("resource m config ZENOR Resources\n"), std::string::npos) << text;
  // Resources in name order, the engine's own among them.
  EXPECT_LT(text.find("resource IxoGlobals"), text.find("resource g "));
  // A missing name would give npos, which is larger than every position and would pass here; the
  // search for m above rules that out.
  EXPECT_LT(text.find("resource g "), text.find("resource m "));
  EXPECT_EQ(IXOwriteModelText(nullptr, &text), IXO_RC_BAD_ARGUMENT);
  EXPECT_EQ(IXOwriteModelText(e, nullptr), IXO_RC_BAD_ARGUMENT);
}

TEST_F(DumpTest, AnOrderIsOneLineWithItsValuesInNameOrder) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, wexae_test::kResources, IXO_CONFIG_UPDATE), 0);
  IxoResource* app = make("app");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  IXOResourceSetVar(app, "config/pointer", 0, "0x55aa 0 1");
  // config/pointer is not among the values passed: the order picks it up from the variables of
  // app. A value without text, like flag/failed, prints as its number alone.
  ASSERT_TRUE(e->enqueueOrder(nullptr, "ClusterManager", 1, app,
                              {{"flag/failed", {0, std::nullopt}}, {"a/why", {-3, "say \"no\"\n"}}}));
  AgentOrder* o = AgentQueueDequeue(queue);
  ASSERT_NE(o, nullptr);
  // Starts with content to show that the writer appends.
  std::string text = "before\n";
  ASSERT_EQ(IXOwriteOrderText(o, &text), 0);
  EXPECT_EQ(text,
            "before\n"
            "ClusterManager 1 app a/why=-3 \"say \\\"no\\\"\\x0A\" config/pointer=0 \"0x55aa 0 1\" "
            "flag/failed=0\n");
  EXPECT_EQ(IXOwriteOrderText(o, nullptr), IXO_RC_BAD_ARGUMENT);
  EXPECT_EQ(IXOwriteOrderText(nullptr, &text), IXO_RC_BAD_ARGUMENT);
  delete_AgentOrder(o);
}

}  // namespace
