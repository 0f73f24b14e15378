/*
 * Checks how trace levels are set, combined and enforced, and which category tables are refused at
 * creation. The tests make components through CTraceManager, change levels with specification
 * strings, and read the result back through getLevel, the string from getTraceLevels, or the
 * records that reach a trace file. Components and settings outlive a single call as shared state,
 * so the fixtures derive from TraceTest, which resets the manager around each test.
 */
#include <ostream>
#include <gtest/gtest.h>

#include "tr_test_util.h"
#include "qn_test/case_name.h"

namespace {

using moxa_base::CTraceComponent;
using moxa_base::CTraceManager;
using trtest::kAudit;
using trtest::kErrors;
using trtest::kInfo;
using trtest::kMvdRows;
using trtest::kTydRows;

class Levels : public trtest::TraceTest {};

TEST_F(Levels, NewComponentStartsAtDefaultsRaisedToMinimum) {
  // A row is id, name, starting level, minimum. Errors starts at 0 but has minimum 3, so it reads
  // 3; Info asks for 300 and is held to 255. Ids may leave gaps, here between 0 and 5.
  const tr_category_description rows[] = {{0, "Errors", 0, 3}, {5, "Info", 300, 0}};
  CTraceComponent* c = CTraceManager::newComponent("_X", rows, 2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getLevel(0), 3);
  EXPECT_EQ(c->getLevel(5), 255);
  EXPECT_EQ(c->getLevel(1), -1);  // ids between categories are not categories
  EXPECT_EQ(c->getLevel(64), -1);
  // An unknown category is off even for level 0, which a known category at level 0 would let
  // through.
  EXPECT_FALSE(c->isOn(1, 0));
  EXPECT_FALSE(c->isOn(99, 0));
}

struct LevelCase {
  const char* spec;
  const char* expected;  // getTraceLevels() afterwards
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << qn_test::caseName(c.spec); }

class LevelSpec : public trtest::TraceTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelSpec, AppliesInOrderFromDefaults) {
  ASSERT_NE(CTraceManager::newComponent("_MVD", kMvdRows, 5), nullptr);
  ASSERT_NE(CTraceManager::newComponent("_TYD", kTydRows, 3), nullptr);
  // Something set before must not survive a new setting.
  ASSERT_EQ(tr_set_trace_levels("*:*=200"), TR_OK);
  // Starts over from the table defaults: with the empty specification the 200 set above is gone
  // and _MVD:Info reads 2 again.
  ASSERT_EQ(tr_set_trace_levels(GetParam().spec), TR_OK);
  EXPECT_EQ(CTraceManager::getTraceLevels(), GetParam().expected);
}

// In the third case _MVD:Info goes 2, 255, 3 and _MVD:Audit 2, 255, 0. With *:*=0 only _MVD:Errors
// keeps 1, as it is the one row with a non-zero minimum.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelSpec,
    ::testing::Values(LevelCase{"",
                                "_MVD:Errors=1,_MVD:Info=2,_MVD:Exceptions=2,_MVD:Publisher=2,_MVD:Audit=2,"
                                "_TYD:Errors=1,_TYD:Info=1,_TYD:Audit=1"},
                      LevelCase{"*:Errors=255,_GSA:Info=2,_MVD:Info=2,_MVD:Audit=2,_MVD:Publisher=2",
                                "_MVD:Errors=255,_MVD:Info=2,_MVD:Exceptions=2,_MVD:Publisher=2,_MVD:Audit=2,"
                                "_TYD:Errors=255,_TYD:Info=1,_TYD:Audit=1"},
                      // Later entries override earlier ones, wildcards included.
                      LevelCase{
                          "*:*=255,_MVD:Info=3,*:Audit=0",
                          "_MVD:Errors=255,_MVD:Info=3,_MVD:Exceptions=255,_MVD:Publisher=255,_MVD:Audit=0,"
                          "_TYD:Errors=255,_TYD:Info=255,_TYD:Audit=0"},
                      LevelCase{"_MVD:Info=3,*:*=9",
                                "_MVD:Errors=9,_MVD:Info=9,_MVD:Exceptions=9,_MVD:Publisher=9,_MVD:Audit=9,"
                                "_TYD:Errors=9,_TYD:Info=9,_TYD:Audit=9"},
                      // No category goes below its minimum (_MVD:Errors is at least 1).
                      LevelCase{"*:*=0",
                                "_MVD:Errors=1,_MVD:Info=0,_MVD:Exceptions=0,_MVD:Publisher=0,_MVD:Audit=0,"
                                "_TYD:Errors=0,_TYD:Info=0,_TYD:Audit=0"},
                      // Names are exact: no such component or category changes nothing.
                      LevelCase{"_mvd:Info=7,_MVD:info=7,_GSA:*=7",
                                "_MVD:Errors=1,_MVD:Info=2,_MVD:Exceptions=2,_MVD:Publisher=2,_MVD:Audit=2,"
                                "_TYD:Errors=1,_TYD:Info=1,_TYD:Audit=1"}),
    qn_test::nameBy(&LevelCase::spec));

TEST_F(Levels, MalformedSpecificationChangesNothing) {
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  // Moves away from the defaults first, so that a refused call that reset the levels would show up
  // too.
  ASSERT_EQ(tr_set_trace_levels("_MVD:Info=9"), TR_OK);
  const std::string before = CTraceManager::getTraceLevels();
  // The first entry is well formed, but the bad level in the second refuses the whole string, so
  // Errors must still read 1 below.
  EXPECT_EQ(tr_set_trace_levels("*:Errors=255,_MVD:Info=x"), TR_E_SPEC);
  EXPECT_EQ(tr_set_trace_levels(nullptr), TR_E_SPEC);
  EXPECT_EQ(CTraceManager::addTraceLevels("*:*=1000"), TR_E_SPEC);
  EXPECT_EQ(CTraceManager::getTraceLevels(), before);
  EXPECT_EQ(c->getLevel(kErrors), 1);
}

TEST_F(Levels, SettingReachesComponentsCreatedLater) {
  // No component exists yet, so the manager has to keep the entries and apply them on creation:
  // Errors 1 becomes 255, Info 2 becomes 4, Audit 2 becomes 6.
  ASSERT_EQ(tr_set_trace_levels("*:Errors=255,_MVD:Info=4"), TR_OK);
  ASSERT_EQ(CTraceManager::addTraceLevels("_MVD:Audit=6"), TR_OK);
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getLevel(kErrors), 255);
  EXPECT_EQ(c->getLevel(kInfo), 4);
  EXPECT_EQ(c->getLevel(kAudit), 6);
}

TEST_F(Levels, AddBuildsOnCurrentSetRestartsFromDefaults) {
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  ASSERT_EQ(CTraceManager::addTraceLevels("_MVD:Info=255"), TR_OK);
  ASSERT_EQ(CTraceManager::addTraceLevels("_MVD:Audit=255"), TR_OK);
  EXPECT_EQ(c->getLevel(kInfo), 255);
  EXPECT_EQ(c->getLevel(kAudit), 255);
  // Setting drops both earlier additions: Info falls back from 255 to its default 2, and Audit
  // takes the new 3.
  ASSERT_EQ(CTraceManager::setTraceLevels("_MVD:Audit=3"), TR_OK);
  EXPECT_EQ(c->getLevel(kInfo), 2);
  EXPECT_EQ(c->getLevel(kAudit), 3);
}

TEST_F(Levels, RecordPassesOnlyAtOrBelowCurrentLevel) {
  ASSERT_EQ(tr_set_filename("/var/qn/IW/log/tn/Quor.Morvane/trace"), TR_OK);
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  ASSERT_EQ(tr_set_trace_levels("_MVD:Info=2,_MVD:Audit=0"), TR_OK);
  c->recordId(kInfo, 1, 101);
  c->recordId(kInfo, 2, 102);
  c->recordId(kInfo, 3, 103);   // above the level
  c->recordId(kAudit, 1, 104);  // category at 0
  c->recordId(kAudit, 0, 105);  // level 0 records pass a category at 0
  c->recordString(7, 0, 106, "%s", "no such category");
  c->recordString(kInfo, 3, 107, "%s", "off");
  c->recordValue(kErrors, 1, 108, 3);
  auto lines = records(real("/var/qn/IW/log/tn/Quor.Morvane/trace"));
  std::vector<std::string> points;
  for (const auto& l : lines) {
    // A record starts with time, thread id, component:category, level and point. The first two
    // differ from run to run, so only the other three are compared, in the order written.
    std::istringstream in(l);
    std::string t, tid, cat, level, point;
    in >> t >> tid >> cat >> level >> point;
    points.push_back(cat + "/" + level + "/" + point);
  }
  EXPECT_EQ(points, (std::vector<std::string>{"_MVD:Info/1/101", "_MVD:Info/2/102", "_MVD:Audit/0/105",
                                              "_MVD:Errors/1/108"}));
}

TEST_F(Levels, OffRecordDoesNotEvaluateItsFormat) {
  // A format that would crash if it were used: the level check comes first.
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  // Info starts at 2, so level 9 is off and address 1 must not be read; the test passes by not
  // crashing.
  c->recordString(kInfo, 9, 1, "%s", reinterpret_cast<const char*>(1));
  SUCCEED();
}

const std::string kLongName(TR_MAX_NAME + 1, 'x');

// The count is kept apart from the rows so that a case can pass one that does not match, such as
// -1 with one row.
struct BadTable {
  const char* name;
  std::vector<tr_category_description> rows;
  int count;
};
void PrintTo(const BadTable& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class InvalidComponent : public trtest::TraceTest, public ::testing::WithParamInterface<BadTable> {};

TEST_P(InvalidComponent, IsRefused) {
  const BadTable& t = GetParam();
  EXPECT_EQ(CTraceManager::newComponent(t.name, t.rows.empty() ? nullptr : t.rows.data(), t.count), nullptr);
}

// Characters refused in names are those a specification could not carry: ':' and '=' separate its
// parts, '*' is the wildcard, and a blank inside a name does not parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidComponent,
    ::testing::Values(BadTable{nullptr, {{0, "Errors", 1, 1}}, 1}, BadTable{"", {{0, "Errors", 1, 1}}, 1},
                      BadTable{"_M:VD", {{0, "Errors", 1, 1}}, 1},
                      BadTable{"_M VD", {{0, "Errors", 1, 1}}, 1}, BadTable{"*", {{0, "Errors", 1, 1}}, 1},
                      BadTable{"_MVD", {}, 1}, BadTable{"_MVD", {{0, "Errors", 1, 1}}, 0},
                      BadTable{"_MVD", {{0, "Errors", 1, 1}}, -1}, BadTable{"_MVD", {{0, nullptr, 1, 1}}, 1},
                      BadTable{"_MVD", {{0, "Err=ors", 1, 1}}, 1},
                      BadTable{"_MVD", {{64, "Errors", 1, 1}}, 1},
                      BadTable{"_MVD", {{0, "Errors", 1, 1}, {0, "Info", 1, 1}}, 2},
                      BadTable{"_MVD", {{0, "Errors", 1, 1}, {1, "Errors", 1, 1}}, 2},
                      BadTable{kLongName.c_str(), {{0, "Errors", 1, 1}}, 1}),
    qn_test::indexAndNameBy(&BadTable::name));

TEST_F(Levels, OneComponentPerNameUntilDeleted) {
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(CTraceManager::newComponent("_MVD", kMvdRows, 5), nullptr);
  // Gives the name back, so the creation at the end succeeds where the one above was refused.
  CTraceManager::deleteComponent(c);
  CTraceManager::deleteComponent(nullptr);
  EXPECT_EQ(CTraceManager::getTraceLevels(), "");
  EXPECT_NE(CTraceManager::newComponent("_MVD", kMvdRows, 5), nullptr);
}

}  // namespace
