// The walks over a resource's agent links and triggers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wexae.h"
#include "wexae_links.h"
#include "wexae_test_util.h"

namespace {

using wexae_test::Names;

// Checks that walking a resource's agent links and triggers reports what was linked, in name order
// for the roles, and that a callback can end the link walk early. The two helpers turn each walk
// into a list of strings, handing their state to the callback through its context pointer. The
// tests then compare those lists.
class LinksTest : public wexae_test::EngineTest {
 protected:
  std::vector<std::string> links(IxoResource* r, int stopAfter = -1) {
    struct Ctx {
      std::vector<std::string> seen;
      int left;
    } ctx{{}, stopAfter};
    IXOResourceForEachAgentLink(
        r,
        [](const char* agent, const char* role, void* c) {
          auto* x = static_cast<Ctx*>(c);
          x->seen.push_back(std::string(agent) + ":" + role);
          // Counts down before comparing: with 1 the first call reaches 0 and ends the walk, while
          // the default -1 goes on to -2 and below, so the walk runs to its end.
          return --x->left == 0 ? 0 : 1;
        },
        &ctx);
    return ctx.seen;
  }
  std::vector<std::string> triggers(IxoResource* r) {
    std::vector<std::string> seen;
    IXOResourceForEachTrigger(
        r,
        [](const char* t, void* c) {
          static_cast<std::vector<std::string>*>(c)->push_back(t);
          return 1;
        },
        &seen);
    return seen;
  }
};

TEST_F(LinksTest, WalksTheLinksAndTriggersThatWereMade) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, wexae_test::kConfig, 2), 0);
  IxoResource* cluster = make("Cluster");
  ASSERT_NE(cluster, nullptr);
  EXPECT_TRUE(links(cluster).empty());
  ASSERT_EQ(IXOinsSelectAgent(e, wexae_test::kAgent), 0);
  // Given in reverse of name order on purpose of the check below, which expects BasicAgent first.
  Names roles{"CMObserver", "BasicAgent"};
  Names trig{"MoveControl"};
  ASSERT_EQ(IXOinsLinkToAgent(e, roles.get()), 0);
  ASSERT_EQ(IXOinsLinkToTrigger(e, trig.get()), 0);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);

  EXPECT_EQ(links(cluster), (std::vector<std::string>{std::string(wexae_test::kAgent) + ":BasicAgent",
                                                      std::string(wexae_test::kAgent) + ":CMObserver"}));
  EXPECT_EQ(links(cluster, 1).size(), 1u);  // a callback answering 0 stops the walk
  EXPECT_EQ(triggers(cluster), std::vector<std::string>{"MoveControl"});
}

TEST_F(LinksTest, NullArgumentsAreRefused) {
  // The callback is a valid one, so the refusal can only be owed to the null resource or the null
  // context.
  EXPECT_EQ(IXOResourceForEachAgentLink(
                nullptr, [](const char*, const char*, void*) { return 1; }, nullptr),
            IXO_RC_BAD_ARGUMENT);
  EXPECT_EQ(IXOResourceForEachTrigger(
                nullptr, [](const char*, void*) { return 1; }, nullptr),
            IXO_RC_BAD_ARGUMENT);
}

}  // namespace
