/*
 * Checks how raw resource states are reduced to the common states, each returned as a number with
 * its name. Single cases fix the expected results, while loops over the input tables check that
 * every accepted input lands in the output tables. The compound state is not derived from the raw
 * inputs but from the operational record, so the observed and operational call has to come first.
 * Return codes are 0 for success, 1 for a number outside the tables and -1 for a null pointer; the
 * tests that pass unknown numbers also check that the caller's records stay as they were.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>

#include "ixo_state.h"
#include "qn_test/case_name.h"

namespace {

// The input tables list single values, not masks: 3 is refused for each input below, although 1
// and 2 are both listed. The same number can mean different things per table, as 4096 gives
// "Stopping" as an observed state and "Dormant" as a control state in kOpCases.
constexpr int32_t kObserved[] = {0, 1, 2, 4, 8, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr int32_t kDesired[] = {0, 1, 2, 4, 8};
constexpr int32_t kAutomation[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256};
constexpr int32_t kCompound[] = {0, 1, 2, 4, 8, 16, 32, 64};
constexpr int32_t kControllable[] = {0,     1,     2,     4,     8,     16,    32,    64,    128,   256,
                                     512,   1024,  2048,  4096,  8192,  16384, 32768, 32773, 32774, 32775,
                                     32776, 32777, 32784, 32785, 32786, 32787, 32788, 32789};

// The maps are read with at(), which throws on a missing key, so a number outside the table fails
// the test instead of adding an empty entry.
const std::map<int32_t, std::string> kCommonObservedNames = {
    {0, "Unknown"}, {1, "NotApplicable"}, {2, "Online"}, {3, "Starting"}, {4, "Offline"}, {5, "Stopping"}};
const std::map<int32_t, std::string> kCommonCompoundNames = {
    {0, "Ok"}, {1, "Warning"}, {2, "Error"}, {4, "Fatal"}};
const std::map<int32_t, std::string> kCommonDesiredNames = {
    {0, "NoChange"}, {2, "Online"}, {3, "ForceDown"}, {4, "Offline"}};
const std::set<int32_t> kCommonOperational = {
    0,     1,     2,     6,     7,     12,    13,    15,    16,    32762, 32763, 32764, 32765,
    32766, 32767, 32768, 32769, 32770, 32771, 32772, 32773, 32774, 32775, 32776, 32777, 32778,
    32779, 32780, 32781, 32782, 32783, 32784, 32785, 32786, 33024, 33025, 33026, 33027};

TEST(CommonControl, ControllableValuesMapToThemselves) {
  for (int32_t c : kControllable) {
    // Starts with a number that is not in kControllable and a null name, so a call that returns 0
    // without filling the record is caught.
    ixo_state_status_t st{-5, nullptr};
    ASSERT_EQ(ixo_state_getCommonControlState(c, &st), 0) << c;
    EXPECT_EQ(st.num, c);
    ASSERT_NE(st.string, nullptr);
  }
  ixo_state_status_t st{};
  ASSERT_EQ(ixo_state_getCommonControlState(4096, &st), 0);
  EXPECT_STREQ(st.string, "ResourceSuspended");
  ASSERT_EQ(ixo_state_getCommonControlState(32775, &st), 0);
  EXPECT_STREQ(st.string, "RoleMissmatch");
}

TEST(CommonControl, OtherValuesFailAndLeaveTheRecord) {
  ixo_state_status_t st{77, "kept"};
  EXPECT_EQ(ixo_state_getCommonControlState(3, &st), 1);
  // Here -1 is an ordinary unknown value and gives 1; the return code -1 is kept for the null
  // record below.
  EXPECT_EQ(ixo_state_getCommonControlState(-1, &st), 1);
  EXPECT_EQ(st.num, 77);
  EXPECT_STREQ(st.string, "kept");
  EXPECT_EQ(ixo_state_getCommonControlState(0, nullptr), -1);
}

// The first five numbers are the inputs in call order; the rest are the expected results.
// compoundOut is what the operational state leads to, which is not the compound input:
// "OnlineSatisfied" passes 64 and expects 0.
struct OpCase {
  // Also becomes the test's name, so it must be unique in the table and hold only characters
  // GoogleTest accepts there, such as letters and digits.
  const char* what;
  int32_t observed, desired, automation, compound, control;
  int32_t commonObserved;
  const char* observedName;
  int32_t operational;
  const char* operationalName;
  int32_t compoundOut;
};
void PrintTo(const OpCase& c, std::ostream* os) { *os << qn_test::caseName(c.what); }

// Several rows pin which input wins. "InvalidReferenceFirst" has control 256, which alone gives
// 32771, and automation 64, which alone gives 6, yet observed 32768 decides and the result is
// 32770. Other rows differ in one input: with observed 4, desired 1 and compound 8, automation 8
// gives 32762 and automation 4 gives 32764. Keep such neighbours together when changing a row.
OpCase kOpCases[] = {
    {"OnlineSatisfied", 512, 1, 4, 64, 1, 2, "Online", 1, "Ok", 0},
    {"OfflineSatisfied", 4, 2, 4, 64, 1, 4, "Offline", 1, "Ok", 0},
    {"Null", 0, 0, 0, 0, 0, 0, "Unknown", 0, "Unknown", 1},
    {"InvalidReferenceFirst", 32768, 1, 64, 1, 256, 0, "Unknown", 32770, "InvalidReference", 2},
    {"BrokenReferenceControl", 512, 1, 4, 64, 256, 2, "Online", 32771, "BrokenReference", 2},
    {"NonRecoverable", 8, 1, 4, 1, 1024, 4, "Offline", 7, "NonRecoverableError", 4},
    {"NodeExcluded", 4, 1, 4, 64, 64, 4, "Offline", 33024, "Excluded", 1},
    {"SuspendedPropagated", 512, 1, 4, 64, 16384, 2, "Online", 33025, "ExcludedPropagated", 1},
    {"Suspended", 512, 1, 4, 64, 4096, 2, "Online", 15, "Dormant", 1},
    {"StartInhibitedSuspended", 4, 1, 4, 64, 32776, 4, "Offline", 32777, "StartInhibitedBecauseSuspended", 1},
    {"LockedByFailurePropagated", 4, 1, 4, 64, 32789, 4, "Offline", 32786, "LockedByFailure", 2},
    {"Failed", 8, 1, 4, 1, 1, 4, "Offline", 6, "Error", 2},
    {"StuckOnline", 2048, 2, 4, 1, 1, 2, "Online", 6, "Error", 2},
    {"SystemGone", 2, 1, 2, 1, 1, 4, "Offline", 13, "LostCommunication", 2},
    {"UnknownObserved", 1, 1, 1, 0, 1, 0, "Unknown", 12, "NoContact", 1},
    {"CompoundProblem", 4, 1, 4, 1, 1, 4, "Offline", 6, "Error", 2},
    {"AutomationProblem", 512, 1, 64, 64, 1, 2, "Online", 6, "Error", 2},
    {"StartInhibited", 4, 1, 4, 4, 4, 4, "Offline", 32768, "StartInhibited", 1},
    {"StopInhibited", 512, 2, 4, 4, 16, 2, "Online", 32769, "StopInhibited", 1},
    {"Planned", 512, 1, 4, 64, 8192, 2, "Online", 32782, "PlannedActionOnMember", 1},
    {"PendingOnline", 256, 1, 16, 16, 1, 3, "Starting", 32762, "InProgress", 1},
    {"PendingOffline", 4096, 2, 16, 16, 1, 5, "Stopping", 32762, "InProgress", 1},
    {"OrderedWhileOffline", 4, 1, 8, 8, 1, 4, "Offline", 32762, "InProgress", 1},
    {"StartPending", 4, 1, 4, 8, 1, 4, "Offline", 32764, "StartReqPending", 1},
    {"StopPending", 512, 4, 4, 8, 1, 2, "Online", 32765, "StopReqPending", 1},
    {"Degraded", 1024, 1, 4, 32, 1, 2, "Online", 2, "Degraded", 1},
    {"CompoundDegraded", 512, 1, 4, 32, 1, 2, "Online", 2, "Degraded", 1},
    {"WasOnline", 8192, 8, 4, 64, 1, 4, "Offline", 1, "Ok", 0},
    {"NotApplicable", 65536, 0, 0, 64, 0, 1, "NotApplicable", 1, "Ok", 0},
};

class CommonObservedOperational : public ::testing::TestWithParam<OpCase> {};

TEST_P(CommonObservedOperational, DerivesTheDocumentedStates) {
  const OpCase& c = GetParam();
  ixo_state_status_t obs{}, op{}, comp{};
  ASSERT_EQ(ixo_state_getCommonObservedOperationalStates(c.observed, c.desired, c.automation, c.compound,
                                                         c.control, &obs, &op),
            0);
  EXPECT_EQ(obs.num, c.commonObserved);
  EXPECT_STREQ(obs.string, c.observedName);
  EXPECT_EQ(op.num, c.operational);
  EXPECT_STREQ(op.string, c.operationalName);
  ASSERT_EQ(ixo_state_getCommonCompoundState(&op, &comp), 0);
  EXPECT_EQ(comp.num, c.compoundOut);
  // One side is a std::string, so this compares the text. The checks on obs and op have a C string
  // on both sides and need EXPECT_STREQ, since EXPECT_EQ would compare addresses.
  EXPECT_EQ(comp.string, kCommonCompoundNames.at(c.compoundOut));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommonObservedOperational, ::testing::ValuesIn(kOpCases),
                         [](const ::testing::TestParamInfo<OpCase>& i) { return std::string(i.param.what); });

// Runs 14 * 5 * 10 * 8 * 28 = 156800 combinations. It only proves that each result is a listed
// number with its matching name; whether it is the right one for the inputs is left to kOpCases.
// ASSERT ends the test at the first miss instead of flooding the log.
TEST(CommonObservedOperational, EveryInputCombinationGivesValuesOfTheTables) {
  for (int32_t o : kObserved)
    for (int32_t d : kDesired)
      for (int32_t a : kAutomation)
        for (int32_t c : kCompound)
          for (int32_t k : kControllable) {
            ixo_state_status_t obs{}, op{}, comp{};
            ASSERT_EQ(ixo_state_getCommonObservedOperationalStates(o, d, a, c, k, &obs, &op), 0);
            ASSERT_EQ(kCommonObservedNames.at(obs.num), obs.string);
            ASSERT_TRUE(kCommonOperational.count(op.num)) << op.num;
            ASSERT_EQ(ixo_state_getCommonCompoundState(&op, &comp), 0);
            ASSERT_EQ(kCommonCompoundNames.at(comp.num), comp.string);
          }
}

TEST(CommonObservedOperational, ValuesOutsideTheInputTablesFail) {
  ixo_state_status_t obs{1, "o"}, op{2, "p"};
  // Each call puts 3 in one position and keeps the other four valid, so every argument is shown to
  // be checked on its own.
  EXPECT_EQ(ixo_state_getCommonObservedOperationalStates(3, 1, 4, 64, 1, &obs, &op), 1);
  EXPECT_EQ(ixo_state_getCommonObservedOperationalStates(512, 3, 4, 64, 1, &obs, &op), 1);
  EXPECT_EQ(ixo_state_getCommonObservedOperationalStates(512, 1, 3, 64, 1, &obs, &op), 1);
  EXPECT_EQ(ixo_state_getCommonObservedOperationalStates(512, 1, 4, 3, 1, &obs, &op), 1);
  EXPECT_EQ(ixo_state_getCommonObservedOperationalStates(512, 1, 4, 64, 3, &obs, &op), 1);
  // Checked once after all five failing calls, so a write by one of them to either number shows up
  // here.
  EXPECT_EQ(obs.num, 1);
  EXPECT_EQ(op.num, 2);
  EXPECT_EQ(ixo_state_getCommonObservedOperationalStates(512, 1, 4, 64, 1, nullptr, &op), -1);
}

TEST(CommonCompound, EveryOperationalValueHasACompound) {
  for (int32_t v : kCommonOperational) {
    ixo_state_status_t op{v, ""}, comp{};
    ASSERT_EQ(ixo_state_getCommonCompoundState(&op, &comp), 0) << v;
    EXPECT_EQ(kCommonCompoundNames.at(comp.num), comp.string);
  }
  // 3 is missing from kCommonOperational, and 9 is no compound number, so an unwanted write to
  // comp would be seen.
  ixo_state_status_t bad{3, "x"}, comp{9, "kept"};
  EXPECT_EQ(ixo_state_getCommonCompoundState(&bad, &comp), 1);
  EXPECT_EQ(comp.num, 9);
  EXPECT_EQ(ixo_state_getCommonCompoundState(nullptr, &comp), -1);
}

struct DesiredCase {
  int32_t desired, control, out;
};

// These cases carry no label, so the two inputs identify a failing one.
void PrintTo(const DesiredCase& c, std::ostream* os) {
  *os << "desired " << c.desired << " control " << c.control;
}

class CommonDesired : public ::testing::TestWithParam<DesiredCase> {};

TEST_P(CommonDesired, DerivesTheDocumentedState) {
  ixo_state_status_t st{};
  ASSERT_EQ(ixo_state_getCommonDesiredState(GetParam().desired, GetParam().control, &st), 0);
  EXPECT_EQ(st.num, GetParam().out);
  EXPECT_EQ(st.string, kCommonDesiredNames.at(GetParam().out));
}

// With an ordinary control state, desired 1, 2 and 4 become 2, 4 and 3, while 0 and 8 become 0.
// Control 4096, 16384, 32768, 32776 and 32777 turn the result into 0 whatever was desired. Control
// 64 does not, although it makes the operational state "Excluded" in kOpCases.
INSTANTIATE_TEST_SUITE_P(Cases, CommonDesired,
                         ::testing::Values(DesiredCase{1, 1, 2}, DesiredCase{2, 1, 4}, DesiredCase{4, 1, 3},
                                           DesiredCase{0, 1, 0}, DesiredCase{8, 1, 0}, DesiredCase{1, 0, 2},
                                           DesiredCase{1, 4096, 0}, DesiredCase{2, 16384, 0},
                                           DesiredCase{1, 32768, 0}, DesiredCase{1, 32776, 0},
                                           DesiredCase{4, 32777, 0}, DesiredCase{1, 64, 2}));

TEST(CommonDesired, ValuesOutsideTheTablesFail) {
  ixo_state_status_t st{5, "kept"};
  // 3 is a valid result ("ForceDown") but not a valid input; input and output numbers are separate
  // sets.
  EXPECT_EQ(ixo_state_getCommonDesiredState(3, 1, &st), 1);
  EXPECT_EQ(ixo_state_getCommonDesiredState(1, 3, &st), 1);
  EXPECT_EQ(st.num, 5);
  EXPECT_EQ(ixo_state_getCommonDesiredState(1, 1, nullptr), -1);
}

}  // namespace
