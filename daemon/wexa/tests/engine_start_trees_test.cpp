// The trees that the load of the stored configuration rebuilt after the
// engine's start-up pass reach the engine in one more pass over the trees:
// the new ones are defined, the ones defined already are left as they are;
// before the engine is set up nothing is called.
#include <gtest/gtest.h>

#include <vector>

#include "morvane/wexa/EngineStart.h"
#include "queued_fixture.h"

namespace {

class EngineStartTreesTest : public wexa_test::QueuedFixture {
 protected:
  void SetUp() override {
    QueuedFixture::SetUp();
    n1 = node("n1");
    n2 = node("n2");
  }
  Node* n1 = nullptr;
  Node* n2 = nullptr;
};

TEST_F(EngineStartTreesTest, TreesBuiltAfterTheStartUpPassAreDefinedAndDefinedOnesAreLeftAlone) {
  // The start-up pass of a new master: no stored object is built yet.
  ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, {}));
  // The load builds "web" afterwards, without engine work of its own.
  RG* web = group("web", {n1, n2});
  fixed(web, "apache", n1);
  Root* first = web->getRoot();
  ASSERT_FALSE(first->isDefined());
  EXPECT_EQ(find("apache/Fixed/Unknown/n1"), nullptr);

  std::vector<Root*> roots = {first};
  defineTrees(*queue, roots);
  EXPECT_TRUE(first->isDefined());
  EXPECT_NE(find("web/ResGroup/Quor.ResourceGroup"), nullptr);
  EXPECT_NE(find("apache/Fixed/Unknown/n1"), nullptr);
  EXPECT_FALSE(queue->inSequence()) << "the pass closes its sequence";

  // A second load's end: "db" is new, "web" is defined already and
  // unchanged, so the engine's copy of it is not pushed again.
  RG* db = group("db", {n2});
  fixed(db, "store", n2);
  const int pushes = host.count("Sync_Config: Updating resource configuration");
  roots.push_back(db->getRoot());
  defineTrees(*queue, roots);
  EXPECT_TRUE(db->getRoot()->isDefined());
  EXPECT_NE(find("store/Fixed/Unknown/n2"), nullptr);
  EXPECT_EQ(host.count("Sync_Config: Updating resource configuration"), pushes + 1) << "only db's tree";
  EXPECT_TRUE(first->isDefined());
  EXPECT_FALSE(queue->inSequence());
  EXPECT_TRUE(host.fatalCodes().empty());
}

TEST_F(EngineStartTreesTest, BeforeTheEngineIsSetUpTheTreesAreLeftForTheStartUpPass) {
  queue->createBridge();
  queue->activate(1);
  RG* web = group("web", {n1});
  fixed(web, "apache", n1);
  const std::vector<Root*> roots = {web->getRoot()};
  defineTrees(*queue, roots);
  EXPECT_FALSE(web->getRoot()->isDefined());
  ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, roots));
  EXPECT_TRUE(web->getRoot()->isDefined());
}

}  // namespace
