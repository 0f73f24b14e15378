/*
 * These tests drive the cleanup list and the active version through the control class, checking
 * both what is held in memory and what reaches the registry. Rows from the engine go through
 * prepareStateReplicationUpdate, which merges them into the list at once and returns an array to
 * write, or null when nothing is to be written. Saving that array commits it, and the commit leads
 * back to the list and on to the core. Arrays that are not saved are released with
 * freeStateReplication. The version tests write with replicateAVN and read the stored attribute
 * back in two ways.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "morvane/control/ActiveVersion.h"
#include "settings_fixture.h"
#include "qn_test/case_name.h"
#include "qn_test/handle_print.h"
#include "qn_test/case_print.h"

// A state replication row as its fields (found by argument lookup, so
// beside the class's own namespace).
void PrintTo(const StateReplication& r, std::ostream* os) {
  qn_test::printFields(os, "rsrcHndl", r.rsrcHndl, "observedState", r.observedState, "desiredState",
                       r.desiredState, "flag", r.flag);
}

namespace {

using namespace ctltest;

// The default kind 0x4000 is what FakeCore takes for a managed resource; 0x1000 makes a node's
// handle, which the merge drops.
StateReplication row(std::uint32_t n, std::uint32_t flag, std::uint32_t kind = 0x4000) {
  return StateReplication(handle(n, kind), 2, 1, flag);
}

// The rows of a registry array as (id4, flag).
std::vector<std::pair<std::uint32_t, std::uint32_t>> rowsOf(const qn_array_t* a) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // A null array gives no rows, so a merge that writes nothing compares equal to an empty expected
  // array. Element 0 of a row is the handle and element 3 the flag.
  for (std::uint32_t i = 0; a != nullptr && i < a->element_count; ++i)
    out.emplace_back(a->elements[i].sd->elements[0].value.rh->id4, a->elements[i].sd->elements[3].value.u32);
  return out;
}
std::vector<std::pair<std::uint32_t, std::uint32_t>> rowsOf(const std::vector<StateReplication>& l) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const StateReplication& r : l) out.emplace_back(r.rsrcHndl.id4, r.flag);
  return out;
}
using Rows = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The list keeps the full flag while the array carries just bit 0 of it: 0x21 is written as 1 and
// 0x30 as 0.
struct MergeCase {
  const char* what;
  std::vector<StateReplication> given;
  bool written;
  Rows list;   // the list after the merge
  Rows array;  // what is written
};

void PrintTo(const MergeCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "given", c.given, "written", c.written, "list", c.list, "array",
                       c.array);
}

class EngineMerge : public SingleMaster, public ::testing::WithParamInterface<MergeCase> {
 protected:
  // Starts from rows 1 (0x21) and 2 (0x1). The array can be freed unsaved because the merge has
  // already changed the list.
  void SetUp() override {
    qn_array_t* a = cleanup_.prepareStateReplicationUpdate({row(1, 0x21), row(2, 0x1)});
    ASSERT_NE(nullptr, a);
    ControlCleanupList::freeStateReplication(a);
  }
};

TEST_P(EngineMerge, RowsFromTheEngineChangeTheListAndOnlyAChangeIsWritten) {
  const MergeCase& c = GetParam();
  // The list is checked straight after this call, with no save between, so the merge must not wait
  // for the commit.
  qn_array_t* a = cleanup_.prepareStateReplicationUpdate(c.given);
  EXPECT_EQ(c.written, a != nullptr) << c.what;
  EXPECT_EQ(c.list, rowsOf(cleanup_.snapshot())) << c.what;
  EXPECT_EQ(c.array, rowsOf(a)) << c.what;
  // Null in the cases that write nothing, so this relies on freeStateReplication accepting null.
  ControlCleanupList::freeStateReplication(a);
}

// Bit 0 decides whether an unknown handle gets in: 0x5 adds row 3, 0x20 does not add row 9. A row
// already listed stays without bit 0, as row 2 does with 0x30, and leaves only on flag 0. The row
// for a node changes nothing in the list, yet the array is still written.
INSTANTIATE_TEST_SUITE_P(
    Cleanup, EngineMerge,
    ::testing::Values(
        MergeCase{"an equal row", {row(1, 0x21)}, false, {{1, 0x21}, {2, 0x1}}, {}},
        MergeCase{"flag 0 for a handle not in the list", {row(9, 0)}, false, {{1, 0x21}, {2, 0x1}}, {}},
        MergeCase{"a new row without bit 0", {row(9, 0x20)}, false, {{1, 0x21}, {2, 0x1}}, {}},
        MergeCase{"flag 0 removes", {row(1, 0)}, true, {{2, 0x1}}, {{2, 1}}},
        MergeCase{"a changed flag replaces", {row(2, 0x30)}, true, {{1, 0x21}, {2, 0x30}}, {{1, 1}, {2, 0}}},
        MergeCase{"a new row with bit 0 is added",
                  {row(3, 0x5)},
                  true,
                  {{1, 0x21}, {2, 0x1}, {3, 0x5}},
                  {{1, 1}, {2, 1}, {3, 1}}},
        MergeCase{"a row of no managed resource is dropped",
                  {row(4, 0x1, 0x1000)},
                  true,
                  {{1, 0x21}, {2, 0x1}},
                  {{1, 1}, {2, 1}}}),
    qn_test::nameBy(&MergeCase::what));

TEST_F(SingleMaster, TheWrittenListIsOneClassChangeAndTheMastersCommitTriggersTheCleanupWork) {
  qn_array_t* a = cleanup_.prepareStateReplicationUpdate({row(1, 0x20000001), row(2, 0x1)});
  ASSERT_NE(nullptr, a);
  // One prepared update is outstanding until its commit comes back, which returns the count to 0
  // below.
  EXPECT_EQ(1u, cleanup_.updateCount());
  EXPECT_EQ(1, cleanup_.saveStateReplication(a));
  EXPECT_EQ(1u, committed());
  rm_attribute_value v = stored(kCtlCleanupList);
  ASSERT_EQ(QN_SD_PTR_ARRAY, v.rm_data_type);
  EXPECT_EQ((Rows{{1, 1}, {2, 1}}), rowsOf(v.rm_value.array));
  // stored() hands over a value the test has to release, so its rows are compared before this.
  RMFreeValue(v.rm_data_type, &v.rm_value);
  // The commit merged it back (the row awaiting confirmation is confirmed)
  // and queued the engine's cleanup trigger.
  EXPECT_EQ(0u, cleanup_.updateCount());
  EXPECT_EQ((Rows{{1, kSrConfirmed}, {2, 0x1}}), rowsOf(cleanup_.snapshot()));
  std::lock_guard<std::mutex> lk(core_.m);
  ASSERT_EQ(1u, core_.work.size());
  EXPECT_EQ(kEngineTriggerCleanupFlag, core_.work[0].selector);
  EXPECT_TRUE(ctl_.idle());
}

// The list here is what remains after the registry array has been merged in the given mode; wipes
// counts calls of wipeSRData.
struct ReadCase {
  const char* what;
  int mode;
  Rows list;
  int wipes;
  std::vector<std::uint32_t> ownRows;  // resources given their own row
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "mode", c.mode, "list", c.list, "wipes", c.wipes, "ownRows",
                       c.ownRows);
}

class RegistryMerge : public SingleMaster, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RegistryMerge, ARegistryArrayIsMergedByMode) {
  const ReadCase& c = GetParam();
  // Leaves row 1 awaiting confirmation and row 2 plain in the list.
  qn_array_t* start = cleanup_.prepareStateReplicationUpdate({row(1, 0x20000001), row(2, 0x1)});
  ControlCleanupList::freeStateReplication(start);
  // The registry holds rows 1 and 3.
  qn_array_t* reg = cleanup_.prepareStateReplicationUpdate({row(2, 0), row(3, 0x1)});
  // Removing row 2 and adding row 3 made this array, so it holds rows 1 and 3 and can stand in for
  // a registry value.
  ASSERT_NE(nullptr, reg);
  {
    // Takes row 3 out of the list again, while reg still has it. The read therefore starts from a
    // list of row 1 alone, and row 3 is known just to the registry.
    qn_array_t* back = cleanup_.prepareStateReplicationUpdate({row(3, 0)});
    ControlCleanupList::freeStateReplication(back);
  }
  cleanup_.readStateReplication(reg, c.mode);
  // The read does not take the array over; the caller still frees it.
  ControlCleanupList::freeStateReplication(reg);
  EXPECT_EQ(c.list, rowsOf(cleanup_.snapshot())) << c.what;
  EXPECT_EQ(c.wipes, core_.wipes.load()) << c.what;
  std::vector<std::uint32_t> own;
  {
    std::lock_guard<std::mutex> lk(core_.m);
    for (const auto& o : core_.ownRows) own.push_back(o.h.id4);
  }
  EXPECT_EQ(c.ownRows, own) << c.what;
}

// Row 3 shows the difference between the modes: a command on the master and start-up add it and
// give it its own row, the two commit modes leave it out. Start-up also wipes the stored data
// first-hand and marks row 1 as added from the registry instead of confirmed.
INSTANTIATE_TEST_SUITE_P(
    Cleanup, RegistryMerge,
    ::testing::Values(
        ReadCase{"commit on the master", kSrCommitOnMaster, {{1, kSrConfirmed}}, 0, {}},
        ReadCase{"command on the master",
                 kSrCommandOnMaster,
                 {{1, kSrConfirmed}, {3, kSrAddedFromRegistry}},
                 0,
                 {3}},
        ReadCase{"start-up", kSrStartup, {{1, kSrAddedFromRegistry}, {3, kSrAddedFromRegistry}}, 1, {1, 3}},
        ReadCase{"commit elsewhere", kSrCommitElsewhere, {{1, 0x20000001}}, 0, {}}),
    qn_test::nameBy(&ReadCase::what));

TEST_F(SingleMaster, AResourceTakesItsOwnRowOrHasItCleared) {
  qn_array_t* a = cleanup_.prepareStateReplicationUpdate({row(1, 0x5)});
  ControlCleanupList::freeStateReplication(a);
  // Handle 1 is in the list, so the core gets its row; handle 2 is not, so the core gets null and
  // records set as false.
  cleanup_.updateResourceReplicationState(handle(1));
  cleanup_.updateResourceReplicationState(handle(2));
  std::lock_guard<std::mutex> lk(core_.m);
  ASSERT_EQ(2u, core_.ownRows.size());
  EXPECT_TRUE(core_.ownRows[0].set);
  EXPECT_EQ(0x5u, core_.ownRows[0].flag);
  EXPECT_FALSE(core_.ownRows[1].set);
}

// The global resource manager reads the stored text field by field into a
// version that starts at zero.
std::array<unsigned, 4> asTheWatchReadsIt(const char* text) {
  std::array<unsigned, 4> p{0, 0, 0, 0};
  const char* at = text;
  for (unsigned& field : p) {
    char* end = nullptr;
    field = static_cast<unsigned>(std::strtoul(at, &end, 10));
    // Stops at a field with no digits or with no dot after it, leaving the rest zero. For "1.1"
    // the second field ends at the terminator, which gives {1, 1, 0, 0}.
    if (end == at || *end != '.') break;
    at = end + 1;
  }
  return p;
}

TEST_F(SingleMaster, TheFirstVersionIsWrittenAsOneOneAndReadBackByBothReaders) {
  EXPECT_EQ("1.1", activeVersionText(0x01010100));
  EXPECT_EQ("3.2.2.3", activeVersionText(0x03020203));
  EXPECT_EQ(UPD_SUCCESSFUL_RC, replicateAVN(&ctl_, 0x01010100, 0, &notifier_));
  rm_attribute_value v = stored(kCtlActiveVersion);
  ASSERT_EQ(QN_SD_PTR, v.rm_data_type);
  ASSERT_EQ(2u, v.rm_value.sd->element_count);
  EXPECT_STREQ("1.1", v.rm_value.sd->elements[0].value.str);
  EXPECT_EQ((std::array<unsigned, 4>{1, 1, 0, 0}), asTheWatchReadsIt(v.rm_value.sd->elements[0].value.str));
  RMFreeValue(v.rm_data_type, &v.rm_value);
  moxa_rmf::RMCachedTable* t = openControlClassTable(&reg_.tree());
  // The class reader turns "1.1" back into 0x01010100, although the field-by-field reader above
  // sees 1.1.0.0.
  EXPECT_EQ(0x01010100u, readActiveVersionClassAttr(t));
  reg_.tree().closeTable(t);
  // The commit told the clients.
  std::lock_guard<std::mutex> lk(notifier_.m);
  EXPECT_EQ(std::vector<std::uint32_t>{kCtlActiveVersion}, notifier_.notified);
}

TEST_F(SingleMaster, AnActiveVersionTheRegistryHoldsAlreadyIsNotWrittenAgain) {
  // The third argument is the version the registry already holds. When it equals the new one,
  // nothing is committed and the result is UPD_INVALID_RC; with 0x03010000 the write goes ahead.
  // Both calls work without a notifier.
  EXPECT_EQ(UPD_INVALID_RC, replicateAVN(&ctl_, 0x03020203, 0x03020203, nullptr));
  EXPECT_EQ(0u, committed());
  EXPECT_EQ(UPD_SUCCESSFUL_RC, replicateAVN(&ctl_, 0x03020203, 0x03010000, nullptr));
  moxa_rmf::RMCachedTable* t = openControlClassTable(&reg_.tree());
  EXPECT_EQ(0x03020203u, readActiveVersionClassAttr(t));
  reg_.tree().closeTable(t);
}

}  // namespace
