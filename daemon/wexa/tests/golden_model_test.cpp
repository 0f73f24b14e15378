// One configuration of every kind pushed into the engine: the engine's model
// as text equals the golden file beside this test (after the file's leading
// "#" lines, a note for its reader). QN_UPDATE_GOLDEN=1 writes the model
// anew under the same note (read it against what the mirror must make
// before you keep it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "mirror_fixture.h"

namespace {

// The golden file's reader's note (its leading lines that begin with "#",
// kept when the file is written anew) and the model that follows it.
void splitNote(const std::string& text, std::string* note, std::string* model) {
  std::size_t at = 0;
  while (at < text.size() && text[at] == '#') {
    const std::size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  *note = text.substr(0, at);
  *model = text.substr(at);
}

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

  // A parallel-resource group: its members are offered in their Ordering
  // (w1 before w2, though w2 was added first).
  RG* par = parallelGroup("par", {alpha, beta}, 1, {{"w2", beta, 2}, {"w1", alpha, 1}});

  // DependsOn is sent as DependsOn plus Collocated, each with the
  // condition's suffix; NoLocal gives no suffix to Collocated.
  relate(web, DEPENDSON, IFONLINE, {app});
  relate(web, DEPENDSON, NOLOCAL, {app});
  relate(ip, DEPENDSON, NOCONDITION, {netifs});
  relate(probe, DEPENDSON, NOCONDITION, {dbfix});
  relate(probe, DEPENDSON, IFNOTOFFLINE, {dbfix});
  relate(apache, STARTAFTER, NOCONDITION, {dbfix});
  // A group's unconditioned dependence: "/Chosen" only towards the
  // aggregator, whose relationships are dynamic.
  relate(app, DEPENDSONANY, NOCONDITION, {par, dbfix});
  relate(par, STARTAFTER, IFPOSSIBLE, {apache});
  // Every other type from the fixed resource probe to apache, once without
  // and once with a condition; every condition is used. (Collocated and
  // DependsOnAny do not take NoLocal here: their names would be those of
  // the unconditioned Collocated and of DependsOn/NoLocal, which the
  // engine holds once.)
  const struct {
    Relationship type;
    Conditional cond;
  } kTypes[] = {{COLLOCATE, IFONLINE},
                {ANTICOLLOCATE, IFOFFLINE},
                {AFFINITY, IFNOTONLINE},
                {ANTIAFFINITY, IFNOTOFFLINE},
                {STARTABLE, IFPOSSIBLE},
                {STARTAFTER, HASHEALTH},
                {DEPENDSONANY, HASREDUNDANCY},
                {STOPSAFTER, NOLOCAL},
                {FORCEDOWN, IFONLINE},
                {DEPENDSONNOLOCAL, IFOFFLINE},
                {SHADOW, IFNOTONLINE},
                {MAKESWAY, IFNOTOFFLINE},
                {COLLOCATESITE, IFPOSSIBLE},
                {ANTICOLLOCATESITE, HASHEALTH},
                {CLEANUPDEPENDSON, HASREDUNDANCY},
                {HASMONITOR, NOLOCAL},
                {CLEANUP, IFONLINE},
                {MOVEPROPAGATOR, IFOFFLINE}};
  for (const auto& t : kTypes) {
    relate(probe, t.type, NOCONDITION, {apache});
    relate(probe, t.type, t.cond, {apache});
  }
  // A target that cannot be named, and a source the engine never gets.
  relate(app, STOPSAFTER, NOCONDITION, {fixed("ghost", nullptr)});
  relate(fixed("outsider", beta), FORCEDOWN, NOCONDITION, {apache});

  bridge.defineResource(web);
  bridge.defineResource(app);
  bridge.defineResource(nodes);
  bridge.defineResource(netifs);
  bridge.defineResource(par);
  // Written out once the push and its end-of-sequence checks are done and
  // before the engine evaluates: what the mirror made, not what the engine
  // decided from it.
  bridge.capture = true;
  ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << bridge.errorText();
  const std::string model = wexa_test::readableModel(bridge.captured);

  const std::string path = std::string(QN_WEXA_GOLDEN_DIR) + "/every-kind.txt";
  std::string note, golden;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    splitNote(text.str(), &note, &golden);
  }
  if (const char* update = std::getenv("QN_UPDATE_GOLDEN"); update != nullptr && update[0] == '1') {
    std::ofstream(path, std::ios::binary) << note << model;
    GTEST_SKIP() << "wrote " << path;
  }
  ASSERT_FALSE(golden.empty()) << path;
  EXPECT_EQ(model, golden);
}

}  // namespace
