// Engine names and kinds of daemon objects.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "IString.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/wexa/EngineNames.h"
#include "wexa_test_support.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// Checks the names, return codes, kinds and natures under which daemon objects are presented to
// the engine. Two parameter tables drive getName2 and makeRelName, one row per call, while the
// plain fixture tests cover the default group, null and deleted objects, equivalence and kinds.
// NamesTest installs the engine namer and a default group source that reads gDefault, so a test
// makes a group the default just by storing its address here. TearDown undoes both, because the
// source and the pointer outlive a single test.
const ResBase* gDefault = nullptr;

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installEngineNamer();
    // The lambda reads gDefault at each call, so a test may set the pointer after SetUp has run.
    setEngineDefaultGroupSource([]() { return gDefault; });
  }
  void TearDown() override {
    setEngineDefaultGroupSource(nullptr);
    // The pointer may refer to an RG local to the test body, which is already destroyed by now;
    // clearing it keeps the stale address from the next test.
    gDefault = nullptr;
  }
};

struct NameCase {
  const char* what;
  // A factory rather than an object, because the table is built once and each run deletes what it
  // receives.
  std::function<ResBase*()> make;  // a new object (deleted by the test)
  // These stand in the order of getName2's last three arguments; the rows fill them by position,
  // so reordering them would silently change the cases.
  bool old, sim, cleanup;
  const char* name;
  // The expected return value: 0 for a complete name, 1 when a part such as the name or the node
  // is missing, although a text is still produced.
  int answer;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase. The factory is left out of the printed fields.
void PrintTo(const NameCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "old", c.old, "sim", c.sim, "cleanup", c.cleanup, "name", c.name,
                       "answer", c.answer);
}

// Builds an object for a table row; the caller owns the result. Without a node, a fixed resource
// gets UNKNOWN as its last name part and the answer 1.
Resource* resource(const char* name, std::uint32_t type, Node* node = nullptr, std::uint32_t ip = 4) {
  auto* r = new Resource(type);
  r->setName(name);
  r->setNode(node);
  // Version 6 shows in the engine name as a suffix: "db" becomes "db_6/Float/Unknown".
  r->setIPVersion(ip);
  return r;
}

Node* nodeAlpha() {
  // Static, so that the node outlives every resource that points to it; the rows delete only the
  // resource.
  static Node alpha(1, 101);
  alpha.setName("alpha");
  return &alpha;
}

class NameTableTest : public NamesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameTableTest, NamesAnObjectForTheEngine) {
  const NameCase& c = GetParam();
  std::unique_ptr<ResBase> obj(c.make());
  IString name, cls;
  EXPECT_EQ(ZENOR_WEXA::getName2(obj.get(), name, &cls, c.old, c.sim, c.cleanup), c.answer) << c.what;
  EXPECT_STREQ(name.c_str(), c.name) << c.what;
}

// A full name is the object's name, a kind word and a class, joined by slashes; a fixed resource
// adds its node as a fourth part. The cleanup flag changes only the kind word, for example Fixed
// to CleanupFix.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NameTableTest,
    ::testing::Values(
        NameCase{"group",
                 [] {
                   auto* g = new RG();
                   g->setName("web");
                   return g;
                 },
                 false, false, false, "web/ResGroup/Quor.ResourceGroup", 0},
        NameCase{"slash",
                 [] {
                   auto* g = new RG();
                   // The slash separates name parts, so one inside the object's own name is
                   // replaced: "a/b" gives "a?b/ResGroup/Quor.ResourceGroup".
                   g->setName("a/b");
                   return g;
                 },
                 false, false, false, "a?b/ResGroup/Quor.ResourceGroup", 0},
        NameCase{"slash, short form",
                 [] {
                   auto* g = new RG();
                   // With sim set, the bare object name comes back, and its slash stays since
                   // there are no parts to keep apart.
                   g->setName("a/b");
                   return g;
                 },
                 false, true, false, "a/b", 0},
        NameCase{"previous name",
                 [] {
                   auto* g = new RG();
                   g->setName("new");
                   // Both names are set so that the row proves the old flag selects this one over
                   // "new".
                   g->setOldName("old");
                   return g;
                 },
                 true, false, false, "old/ResGroup/Quor.ResourceGroup", 0},
        NameCase{"parallel-resource group",
                 [] {
                   auto* g = new RG();
                   g->setName("par");
                   // Object type 6 makes the same RG class a parallel resource, which changes both
                   // the kind word and the class part.
                   g->setObjectID(6);
                   return g;
                 },
                 false, false, false, "par/Concurrent/Quor.ParallelResource", 0},
        NameCase{"fixed", [] { return resource("apache", RSRC_FIXED, nodeAlpha()); }, false, false, false,
                 "apache/Fixed/Unknown/alpha", 0},
        NameCase{"fixed, cleanup form", [] { return resource("apache", RSRC_FIXED, nodeAlpha()); }, false,
                 false, true, "apache/CleanupFix/Unknown/alpha", 0},
        NameCase{"fixed without node", [] { return resource("apache", RSRC_FIXED); }, false, false, false,
                 "apache/Fixed/Unknown/UNKNOWN", 1},
        NameCase{"floating", [] { return resource("ip/1", RSRC_FLOATING); }, false, false, false,
                 "ip?1/Float/Unknown", 0},
        NameCase{"IPv6", [] { return resource("db", RSRC_FLOATING, nullptr, 6); }, false, false, false,
                 "db_6/Float/Unknown", 0},
        NameCase{"concurrent", [] { return resource("fs", RSRC_CONCURRENT); }, false, false, false,
                 "fs/Concurrent/Unknown", 0},
        NameCase{"concurrent, cleanup form", [] { return resource("fs", RSRC_CONCURRENT); }, false, false,
                 true, "fs/CleanupAnchor/Unknown", 0},
        NameCase{"equivalency",
                 [] {
                   auto* e = new Equivalency();
                   e->setName("eq");
                   return e;
                 },
                 false, false, false, "eq/Equivalency/Quor.Equivalency", 0},
        NameCase{"node",
                 [] {
                   auto* n = new Node(2, 102);
                   n->setName("beta");
                   return n;
                 },
                 false, false, false, "beta/Node/Quor.PeerNode", 0},
        NameCase{"no name", [] { return new RG(); }, false, false, false, "/ResGroup/Quor.ResourceGroup", 1}),
    [](const auto& info) { return wexa_test::caseName(info.param.what); });

TEST_F(NamesTest, TheDefaultGroupIsAlwaysTheStorageGroup) {
  RG g;
  g.setName("anything");
  // Being the default group overrides the group's own name: "anything" appears nowhere in the
  // result, which has two parts instead of three.
  gDefault = &g;
  IString name, cls;
  EXPECT_EQ(ZENOR_WEXA::getName2(&g, name, &cls, false, false, false), 0);
  EXPECT_STREQ(name.c_str(), "ZENOR_Storage/Group");
  EXPECT_STREQ(cls.c_str(), "Quor.ResourceGroup");
}

TEST_F(NamesTest, AnObjectNoLongerLiveIsUnknown) {
  IString name;
  // The class output may be null when the caller wants only the name.
  EXPECT_EQ(ZENOR_WEXA::getName2(nullptr, name, nullptr, false, false, false), 1);
  EXPECT_STREQ(name.c_str(), "Unknown/Unknown/Unknown");
  EXPECT_EQ(ZENOR_WEXA::getName2(nullptr, name, nullptr, false, true, false), 1);
  EXPECT_STREQ(name.c_str(), "Unknown");
  auto* gone = new RG();
  gone->setName("gone");
  // Keeps the address past the delete; the call below must answer for it exactly as it does for
  // null.
  ResBase* stale = gone;
  delete gone;
  EXPECT_EQ(ZENOR_WEXA::getName2(stale, name, nullptr, false, false, false), 1);  // address only compared
  EXPECT_STREQ(name.c_str(), "Unknown/Unknown/Unknown");
}

struct RelCase {
  bool aggregate;
  Relationship rel;
  Conditional cond;
  const char* name;
};

void PrintTo(const RelCase& c, std::ostream* os) {
  qn_test::printFields(os, "aggregate", c.aggregate, "rel", c.rel, "cond", c.cond, "name", c.name);
}

class RelNameTest : public ::testing::TestWithParam<RelCase> {};

TEST_P(RelNameTest, NamesARelationshipForTheEngine) {
  // The text left in the buffer proves that makeRelName replaces its content; the row expecting an
  // empty name would fail if it appended or returned early.
  IString name("left over");
  makeRelName(GetParam().aggregate, GetParam().rel, GetParam().cond, name);
  EXPECT_STREQ(name.c_str(), GetParam().name);
}

// The name is a relationship word plus an optional condition suffix. An aggregate dependency
// without a condition gets "/Chosen", but IfOnline takes its place. NOLOCAL adds a suffix to
// AntiCollocated and none to Collocated. The value 40 has no word on either side: as a
// relationship it leaves just "/IfOnline", as a condition it adds nothing to "CleanUp".
INSTANTIATE_TEST_SUITE_P(
    Relationships, RelNameTest,
    ::testing::Values(RelCase{false, DEPENDSON, NOCONDITION, "DependsOn"},
                      RelCase{true, DEPENDSON, NOCONDITION, "DependsOn/Chosen"},
                      RelCase{true, DEPENDSONANY, NOCONDITION, "DependsOn/Chosen"},
                      RelCase{true, DEPENDSON, IFONLINE, "DependsOn/IfOnline"},
                      RelCase{false, DEPENDSON, IFONLINE, "DependsOn/IfOnline"},
                      RelCase{false, COLLOCATE, NOLOCAL, "Collocated"},
                      RelCase{false, ANTICOLLOCATE, NOLOCAL, "AntiCollocated/NoLocal"},
                      RelCase{false, DEPENDSONNOLOCAL, NOCONDITION, "DependsOn/NoLocal"},
                      RelCase{false, STARTAFTER, HASHEALTH, "StartsAfter/Health"},
                      RelCase{false, MOVEPROPAGATOR, HASREDUNDANCY, "MovePropagator/Redundancy"},
                      RelCase{false, static_cast<Relationship>(40), IFONLINE, "/IfOnline"},
                      RelCase{false, static_cast<Relationship>(40), NOCONDITION, ""},
                      RelCase{false, CLEANUP, static_cast<Conditional>(40), "CleanUp"}),
    [](const ::testing::TestParamInfo<RelCase>& i) {
      // The index keeps test names unique, as GoogleTest requires: two aggregate rows both expect
      // "DependsOn/Chosen".
      return qn_test::caseName(i.index, i.param.aggregate ? "aggregate" : "single", i.param.name);
    });

TEST_F(NamesTest, ObjectsWithOneEngineNameAreEquivalent) {
  RG a, b, c;
  a.setName("x/y");
  b.setName("x?y");
  c.setName("z");
  // Slash replacement turns "x/y" into "x?y", so two differently named groups meet in one engine
  // name.
  EXPECT_TRUE(engineEquivalent(&a, &b));
  EXPECT_FALSE(engineEquivalent(&a, &c));
}

TEST_F(NamesTest, KindsAndNatures) {
  Resource fixed(RSRC_FIXED), floating(RSRC_FLOATING), concurrent(RSRC_CONCURRENT);
  Node node(3, 103);
  Equivalency eq;
  RG group, parallel;
  parallel.setObjectID(6);  // the registry's object type of a parallel resource
  EXPECT_EQ(whatIs(&fixed), FIXED_RESOURCE);
  EXPECT_EQ(whatIs(&floating), FLOATING_RESOURCE);
  EXPECT_EQ(whatIs(&concurrent), CONCURRENT_RESOURCE);
  EXPECT_EQ(whatIs(&node), NODE);
  EXPECT_EQ(whatIs(&eq), EQUIVALENCY);
  EXPECT_EQ(whatIs(&group), RESGROUP);
  EXPECT_EQ(whatIs(&parallel), CONCURRENT_AGGREGATOR);
  EXPECT_EQ(whatIs(nullptr), UNDEFINED);
  // The second argument selects the cleanup form, whose text is the same word that getName2 puts
  // into a cleanup name.
  EXPECT_EQ(engineNature(FIXED_RESOURCE, true).number, 1025);
  EXPECT_STREQ(engineNature(FIXED_RESOURCE, true).text, "CleanupFix");
  EXPECT_EQ(engineNature(NODE, false).number, 32);
  EXPECT_EQ(engineNature(CONCURRENT_AGGREGATOR, false).number, 4);
  EXPECT_STREQ(engineNature(CONCURRENT_AGGREGATOR, false).text, "Concurrent Selector");
  // A nature can have a null text, so a caller must check before using it as a string;
  // engineKindWord below answers "Unknown" for an undefined kind.
  EXPECT_EQ(engineNature(RELATIONSHIP, false).text, nullptr);
  EXPECT_STREQ(engineKindWord(UNDEFINED, false), "Unknown");
}

}  // namespace
