// One configuration of every kind pushed into the engine: the engine's model
// as text equals the golden file beside this test. QN_UPDATE_GOLDEN=1 writes
// the file anew (read it against what the mirror must make before you keep
// it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "mirror_fixture.h"

namespace {

// The cluster set-up, the nodes and the configuration in one sequence, as
// the start-up pass makes them.
class GoldenModelTest : public wexa_test::MirrorFixture {
 protected:
  void SetUp() override {
    closeSetUp = false;
    MirrorFixture::SetUp();
  }
};

TEST_F(GoldenModelTest, EveryKindIsMirroredAsTheGoldenFileSays) {
  // A node equivalency, the allowed nodes of the collocated group "web".
  Equivalency* nodes = equivalency("nodes", {alpha, beta});
  RG* web = group("web", 1, TARN_OPSTATE_ONLINE, {nodes});
  Resource* apache = fixed("apache", alpha);
  add(web, apache);
  Resource* ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
  add(web, ip);
  // A nested server group with a fixed and a concurrent resource.
  RG* db = group("db", 16, TARN_OPSTATE_OFFLINE, {alpha, beta});
  add(web, db);
  Resource* dbfix = fixed("dbfix", beta);
  add(db, dbfix);
  add(db, aggregate("fs", RSRC_CONCURRENT, {alpha, beta}));
  // An anti-affine group on one node.
  RG* app = group("app", 4, TARN_OPSTATE_OFFLINE, {alpha});
  Resource* probe = fixed("probe", alpha);
  add(app, probe);
  // A selection equivalency.
  Equivalency* netifs = equivalency("netifs", {fixed("eth0", alpha), fixed("eth0", beta)}, ORDERED);

  relate(web, DEPENDSON, IFONLINE, {app});
  relate(ip, DEPENDSON, NOCONDITION, {netifs});
  relate(apache, STARTAFTER, NOCONDITION, {dbfix});
  // Every type from a fixed resource, every other one with a condition.
  for (int t = COLLOCATE; t <= MOVEPROPAGATOR; ++t) {
    const auto cond = t % 2 == 0 ? static_cast<Conditional>((t / 2) % 8 + 1) : NOCONDITION;
    relate(probe, static_cast<Relationship>(t), cond, {apache});
  }
  // A target that cannot be named, and a source the engine never gets.
  relate(app, STOPSAFTER, NOCONDITION, {fixed("ghost", nullptr)});
  relate(fixed("outsider", beta), FORCEDOWN, NOCONDITION, {apache});

  bridge.defineResource(web);
  bridge.defineResource(app);
  bridge.defineResource(nodes);
  bridge.defineResource(netifs);
  // Written out once the push and its end-of-sequence checks are done and
  // before the engine evaluates: what the mirror made, not what the engine
  // decided from it.
  bridge.capture = true;
  ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << bridge.errorText();
  const std::string model = wexa_test::readableModel(bridge.captured);

  const std::string path = std::string(QN_WEXA_GOLDEN_DIR) + "/every-kind.txt";
  if (const char* update = std::getenv("QN_UPDATE_GOLDEN"); update != nullptr && update[0] == '1') {
    std::ofstream(path, std::ios::binary) << model;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.is_open()) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(model, golden.str());
}

}  // namespace
