// Operator corrections into the engine: the replicated cleanup list, the
// dirty-bit table, automation-state resets and node suspension.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/wexa/WexaResets.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// Corrections are applied to a live engine and checked by reading its variables back. ResetTest
// supplies a CleanupList and a lookup from handle to object, which triggerCleanupFlags uses to
// carry marked rows into flag/cleanup. The derived DirtyBit and AutomationReset fixtures run
// tables over flipDirtyBit and resetAutomationState, seeding the variables first so that an
// untouched value can be told from a written one. Refusals are recognised by the return code
// together with the message number in the bridge's error text.
class ResetTest : public wexa_test::WebFixture {
 protected:
  // Handles of apache, of a resource the engine does not hold and of one
  // the daemon does not know.
  HandleLookup lookup() {
    // Id 7 is apache, id 5 is whatever outside points at when the lookup runs, which is null until
    // a test sets it, and other ids are unknown to the daemon.
    return [this](const qn_resource_handle& h) -> ResBase* {
      if (h.id1 == 7) return apache;
      if (h.id1 == 5) return outside;
      return nullptr;
    };
  }
  // The rows differ in id1 and flag alone, which is why rowsOf compares just these two.
  static StateReplication row(std::uint32_t id1, std::uint32_t flag) {
    return StateReplication(qn_resource_handle{0x2000, id1, 8, 9, 10}, 0, 0, flag);
  }
  // The list's rows as (id1, flag).
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> rowsOf(CleanupList& l) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const StateReplication& r : l.rows()) out.emplace_back(r.rsrcHndl.id1, r.flag);
    return out;
  }

  // Not owned: it points at an object local to the test that sets it.
  Resource* outside = nullptr;
  CleanupList list;
};

TEST_F(ResetTest, ARowWithOnlyThePendingBitWritesZeroAndLeavesTheList) {
  // An old value is planted so that writing zero is visible.
  IXOResourceSetVarInt(find(kApache), "flag/cleanup", 0x20000001);
  // Committing marks the row, so flag 0 is stored as kCleanupFlagPending. The pass takes the mark
  // off again before writing: what is left is 0, so the engine gets 0 and the row has no more to
  // say.
  list.commit({row(7, 0)});
  ASSERT_EQ(rowsOf(list), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, kCleanupFlagPending}}));
  EXPECT_EQ(triggerCleanupFlags(bridge, list, lookup()), RC_OK) << bridge.errorText();
  EXPECT_EQ(var(kApache, "flag/cleanup"), 0);
  EXPECT_TRUE(list.rows().empty());
}

TEST_F(ResetTest, ARowWithAFlagWritesItKeepsItAndCopiesItToTheObject) {
  list.commit({row(7, 0x40000001)});
  EXPECT_EQ(triggerCleanupFlags(bridge, list, lookup()), RC_OK) << bridge.errorText();
  EXPECT_EQ(var(kApache, "flag/cleanup"), 0x40000001);
  EXPECT_EQ(apache->getSrData().flag, 0x40000001u);
  // The row stays because its flag is not zero, and the pending mark is gone from it.
  EXPECT_EQ(rowsOf(list), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, 0x40000001}}));

  // Unmarked now: a second pass writes nothing.
  IXOResourceSetVarInt(find(kApache), "flag/cleanup", 3);
  EXPECT_EQ(triggerCleanupFlags(bridge, list, lookup()), RC_OK);
  EXPECT_EQ(var(kApache, "flag/cleanup"), 3);
}

TEST_F(ResetTest, RowsOfUnknownResourcesAreUnmarkedAndZeroRowsRemovedAllTheSame) {
  Resource stranger(RSRC_FIXED);
  stranger.setName("stranger");
  stranger.setNode(alpha);
  outside = &stranger;
  // Id 5 is known to the daemon but not to the engine, id 6 to neither. The three rows with flag 0
  // go, the duplicates included, and the last stays with 0x11 and no pending mark.
  list.commit({row(5, 0), row(6, 0), row(5, 0), row(6, 0x11)});
  EXPECT_EQ(triggerCleanupFlags(bridge, list, lookup()), RC_OK) << bridge.errorText();
  EXPECT_EQ(rowsOf(list), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6, 0x11}}));
  EXPECT_GE(host.count("ZENOR_WEXA::triggerCleanupFlags() Unable to find WEXA resource for ZENOR resource"),
            1);
  EXPECT_GE(host.count("ZENOR_WEXA::triggerCleanupFlags() Unable to find ZENOR Resource for "), 1);
  EXPECT_EQ(stranger.getSrData().flag, 0u);
}

struct DirtyCase {
  unsigned code;
  Ixo_Int before;
  Ixo_Int after;
};

void PrintTo(const DirtyCase& c, std::ostream* os) {
  qn_test::printFields(os, "code", c.code, "before", c.before, "after", c.after);
}

// ResetTest already is a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class DirtyBit : public ResetTest, public ::testing::WithParamInterface<DirtyCase> {};

TEST_P(DirtyBit, TheOperationCodeGivesTheNewCleanupFlag) {
  const DirtyCase& c = GetParam();
  IXOResourceSetVarInt(find(kApache), "flag/cleanup", c.before);
  // No row starts from 99, so the check on old proves that the call filled it in.
  unsigned old = 99;
  EXPECT_EQ(flipDirtyBit(bridge, apache, nullptr, c.code, &old), RC_OK);
  EXPECT_EQ(old, static_cast<unsigned>(c.before));
  EXPECT_EQ(var(kApache, "flag/cleanup"), c.after) << "code " << c.code << " from " << c.before;
}

// Codes 2 and 5 depend on the value found: 2 turns 1 into 0 but 0 into 0x20000001, and 5 turns 1
// into 0 but 0x20000000 into 1. Codes 0, 6 and 7 leave the value of their row as it was.
INSTANTIATE_TEST_SUITE_P(Codes, DirtyBit,
                         ::testing::Values(DirtyCase{0, 5, 5}, DirtyCase{1, 0, 0x20000001},
                                           DirtyCase{2, 1, 0}, DirtyCase{2, 0, 0x20000001},
                                           DirtyCase{3, 0x20000001, 0}, DirtyCase{4, 0, 1},
                                           DirtyCase{5, 1, 0}, DirtyCase{5, 0x20000000, 1},
                                           DirtyCase{6, 7, 7}, DirtyCase{7, 0x20000001, 0x20000001}),
                         [](const ::testing::TestParamInfo<DirtyCase>& i) {
                           return qn_test::caseName("code", i.param.code, "from", i.param.before);
                         });

TEST_F(ResetTest, ADirtyBitByEngineNameOrForAnUnknownResource) {
  // The resource can be given by engine name with no object, and the place for the old value may
  // be null.
  EXPECT_EQ(flipDirtyBit(bridge, nullptr, kApache, 4, nullptr), RC_OK);
  EXPECT_EQ(var(kApache, "flag/cleanup"), 1);
  EXPECT_EQ(flipDirtyBit(bridge, nullptr, "nobody/Fixed/Unknown/alpha", 4, nullptr), RC_NOGO);
  EXPECT_NE(std::string(bridge.errorText()).find("15746"), std::string::npos);
}

struct AutomationCase {
  const char* what;
  unsigned flag;
  Ixo_Int automation;
  bool reset;
};

void PrintTo(const AutomationCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "flag", c.flag, "automation", c.automation, "reset", c.reset);
}

class AutomationReset : public ResetTest, public ::testing::WithParamInterface<AutomationCase> {};

TEST_P(AutomationReset, OnlyAProblemOrAForcedResetClearsTheLastOrder) {
  const AutomationCase& c = GetParam();
  IxoResource* r = find(kApache);
  // Seeded with values a reset would change, so each of the four variables tells whether one took
  // place.
  IXOResourceSetVarInt(r, "status/automation", c.automation);
  IXOResourceSetVarInt(r, "order/automation/progress", 16);
  IXOResourceSetVarInt(r, "moveorder/automation/progress/reason", 8);
  EXPECT_EQ(resetAutomationState(bridge, apache, c.flag, nullptr), RC_OK) << c.what;
  EXPECT_EQ(var(kApache, "status/automation"), c.reset ? 4 : c.automation) << c.what;
  // This one is not seeded, so without a reset it is expected at 0.
  EXPECT_EQ(var(kApache, "order/automation/outstanding"), c.reset ? 1 : 0) << c.what;
  EXPECT_EQ(var(kApache, "order/automation/progress"), c.reset ? 0 : 16) << c.what;
  EXPECT_EQ(var(kApache, "moveorder/automation/progress/reason"), c.reset ? 0 : 8) << c.what;
}

// Flag 0 resets just a problem state: 64 is cleared to 4, while 16 stays. Flag 1 resets even 16,
// and flag 2 leaves even 64 alone.
INSTANTIATE_TEST_SUITE_P(Rows, AutomationReset,
                         ::testing::Values(AutomationCase{"busy stays", 0, 16, false},
                                           AutomationCase{"a problem is reset", 0, 64, true},
                                           AutomationCase{"forced", 1, 16, true},
                                           AutomationCase{"another flag does nothing", 2, 64, false}),
                         [](const auto& info) { return wexa_test::caseName(info.param.what); });

TEST_F(ResetTest, AnAutomationResetForAnUnknownResourceIsRefused) {
  Resource stranger(RSRC_FIXED);
  stranger.setName("stranger");
  stranger.setNode(alpha);
  unsigned old = 99;
  // Flag 2 returns before the lookup, so an unknown resource is no error and old keeps its 99.
  // Flag 0 has to find the resource and is refused.
  EXPECT_EQ(resetAutomationState(bridge, &stranger, 2, &old), RC_OK);  // not even looked up
  EXPECT_EQ(old, 99u);
  EXPECT_EQ(resetAutomationState(bridge, &stranger, 0, &old), RC_NOGO);
  EXPECT_NE(std::string(bridge.errorText()).find("15816"), std::string::npos);
}

TEST_F(ResetTest, SuspensionIsWrittenToTheNodesEngineResource) {
  const std::string alphaName = "alpha/Node/Quor.PeerNode";
  EXPECT_EQ(setSuspended(bridge, alpha, true), RC_OK);
  EXPECT_EQ(var(alphaName, "flag/suspended"), 1);
  EXPECT_EQ(text(alphaName, "flag/suspended"), "Recovery suspended");
  EXPECT_EQ(setSuspended(bridge, alpha, false), RC_OK);
  EXPECT_EQ(var(alphaName, "flag/suspended"), 0);
  EXPECT_EQ(text(alphaName, "flag/suspended"), "Recovery resumed");

  // Gamma exists as a daemon object but has not been brought into the engine, so there is no
  // resource to write to.
  Node* gamma = node("gamma");
  EXPECT_EQ(setSuspended(bridge, gamma, true), RC_NOGO);
  EXPECT_NE(std::string(bridge.errorText()).find("8492"), std::string::npos);
}

}  // namespace
