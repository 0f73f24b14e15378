// Numbers that stand for names, as a table shows them: the number first
// and its name beside it, for the attributes and classes whose numbers
// have names; every other number stays bare.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "moxa_cli/ValueNames.h"
#include "qn_test/case_name.h"

namespace moxa_cli {
namespace {

// Checks the text that namedNumberText gives for a class, an attribute and a number. Each row of
// the table at the end becomes one test, which passes the row's three inputs to that function and
// compares the answer with the row's expected text. The rows pair hits with near misses, so that
// both the choice of attribute and the choice of class are tested.
struct NameCase {
  const char* label;
  const char* className;
  const char* attribute;
  std::uint32_t value;
  std::string shown;  // "" for a number the table shows bare
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase; without it a failing case would be printed as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ValueNamesTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ValueNamesTest, NumberFirstNameBeside) {
  const NameCase& c = GetParam();
  // An empty answer differs from bare digits: Relationship 99 of kRel gives "99", as the attribute
  // has names but this value has none, while Priority 3 gives "".
  EXPECT_EQ(namedNumberText(c.className, c.attribute, c.value), c.shown);
}

// NameCase keeps only pointers to its class names, so these arrays need static storage, which
// namespace scope gives them.
constexpr char kRel[] = "Quor.ManagedRelationship";
constexpr char kGroup[] = "Quor.ResourceGroup";

// The class matters for some attributes: Relationship 7 is "7 (DependsOn)" for kRel but "" for
// Fixture.Other.
INSTANTIATE_TEST_SUITE_P(
    Names, ValueNamesTest,
    ::testing::Values(
        NameCase{"op state of any class", "Quor.Test", "OpState", 1, "1 (online)"},
        NameCase{"op state under manual control", "Quor.Application", "OpState", 130,
                 "130 (offline, manual)"},
        NameCase{"quorum state", "Quor.PeerDomain", "OpQuorumState", 2, "2 (no quorum)"},
        NameCase{"depends on", kRel, "Relationship", 7, "7 (DependsOn)"},
        NameCase{"depends on any", kRel, "Relationship", 8, "8 (DependsOnAny)"},
        NameCase{"start after in the administrator's word", kRel, "Relationship", 6, "6 (StartAfter)"},
        NameCase{"forced down by", kRel, "Relationship", 10, "10 (ForcedDownBy)"},
        NameCase{"last relationship kind", kRel, "Relationship", 19, "19 (MovePropagator)"},
        NameCase{"relationship kind without a name", kRel, "Relationship", 99, "99"},
        NameCase{"no condition", kRel, "Conditional", 0, "0 (NoCondition)"},
        NameCase{"if online", kRel, "Conditional", 1, "1 (IfOnline)"},
        NameCase{"if not online", kRel, "Conditional", 3, "3 (IfNotOnline)"},
        NameCase{"no local", kRel, "Conditional", 8, "8 (NoLocal)"},
        NameCase{"condition without a name", kRel, "Conditional", 42, "42"},
        NameCase{"nominal state online", kGroup, "NominalState", 0, "0 (online)"},
        NameCase{"nominal state offline of a parallel resource", "Quor.ParallelResource", "NominalState", 1,
                 "1 (offline)"},
        NameCase{"group locked", kGroup, "LockState", 1, "1 (locked)"},
        NameCase{"group unlocked", kGroup, "LockState", 0, "0 (unlocked)"},
        NameCase{"another class's Relationship stays a number", "Fixture.Other", "Relationship", 7, ""},
        NameCase{"another class's LockState stays a number", "Quor.Test", "LockState", 1, ""},
        NameCase{"a plain number", kRel, "Priority", 3, ""}),
    qn_test::nameBy(&NameCase::label));

}  // namespace
}  // namespace moxa_cli
