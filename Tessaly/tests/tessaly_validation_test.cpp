// The definition and change checks of Quor.Application.
#include <gtest/gtest.h>

#include "tessaly_fixture.h"

namespace {

using namespace tessaly_test;

// Runs the checks through rccp_ from the fixture. Definition checks call validateDefineParms
// directly and create no resource, while the later tests go through define and set and so need a
// resource or its refusal.
class TessalyValidation : public TessalyFixture {
 protected:
  // The message of the definition check's error (0: accepted).
  int defineCheck(const std::vector<rm_attribute_value>& given, bool fullForm = true) {
    cu_error_t* e = nullptr;
    if (fullForm) {
      std::vector<rm_attribute_value> row = fullRow(given);
      rccp_->validateDefineParms(row.data(), static_cast<std::uint32_t>(row.size()), nullptr, &e);
    } else {
      rccp_->validateDefineParms(given.data(), static_cast<std::uint32_t>(given.size()), nullptr, &e);
    }
    return msgOf(e);
  }
};

// Each row is an independent call, so a refusal in one leaves nothing behind for the next except
// the level, which is set again every time.
TEST_F(TessalyValidation, DefinitionCheckTable) {
  struct Case {
    const char* what;
    const char* level;  // the active version
    std::vector<rm_attribute_value> values;
    int msg;
  };
  const std::vector<Case> cases = {
      {"nothing to refuse", "3.1.0.1", {u32(kAttrRunCommandsSync, 1)}, 0},
      {"Variety", "3.1.0.1", {u32(kAttrVariety, 1)}, kMsgNotDefinable},
      {"ResourceType 3", "3.1.0.1", {u32(kAttrResourceType, 3)}, kMsgResourceType},
      {"MonitorCommandPeriod 0", "3.1.0.1", {u32(kAttrMonitorCommandPeriod, 0)}, kMsgMonitorPeriod},
      {"RunCommandsSync 256 at the newer level", "3.1.0.1", {u32(kAttrRunCommandsSync, 256)}, 0},
      {"RunCommandsSync 256 below it", "3.1.0.0", {u32(kAttrRunCommandsSync, 256)}, kMsgRunCommandsSync},
      {"RunCommandsSync 3 below it", "3.1.0.0", {u32(kAttrRunCommandsSync, 3)}, 0},
      {"RunCommandsSync 511",
       "3.2.0.0",
       {u32(kAttrRunCommandsSync, 511), text(kAttrProcessCommandString, "x")},
       0},
      {"RunCommandsSync 512 at the newer level",
       "3.1.0.1",
       {u32(kAttrRunCommandsSync, 512)},
       kMsgRunCommandsSync},
      {"RunCommandsSync 512 below it", "2.2.0.0", {u32(kAttrRunCommandsSync, 512)}, kMsgRunCommandsSync},
      {"ProtectionMode 2", "3.1.0.1", {u32(kAttrProtectionMode, 2)}, kMsgProtectionMode},
      {"SetHealthState 34", "3.1.0.1", {u32(kAttrSetHealthState, 34)}, kMsgSetHealthState},
      {"SetHealthState 33", "3.1.0.1", {u32(kAttrSetHealthState, 33)}, 0},
      {"cleanup pair",
       "3.1.0.1",
       {text(kAttrCleanupCommand, "/bin/true"), u32(kAttrCleanupCommandTimeout, 0)},
       kMsgCleanupTimeout},
      {"cleanup pair, no command",
       "3.1.0.1",
       {text(kAttrCleanupCommand, ""), u32(kAttrCleanupCommandTimeout, 0)},
       0},
      {"pid probing without a process command", "3.1.0.1", {u32(kAttrRunCommandsSync, 0x40)}, kMsgPidProbing},
      {"pid probing with one",
       "3.1.0.1",
       {u32(kAttrRunCommandsSync, 0x41), text(kAttrProcessCommandString, "/usr/bin/app")},
       0},
      {"pid probing with another fault: only that one",
       "3.1.0.1",
       {u32(kAttrRunCommandsSync, 0x40), u32(kAttrProtectionMode, 5)},
       kMsgProtectionMode},
      {"ProcessCommandString below the newer level",
       "3.1.0.0",
       {text(kAttrProcessCommandString, "x")},
       kMsgNeedsNewerLevel},
      {"ResetState below it", "3.1.0.0", {u32(kAttrResetState, 1)}, kMsgNeedsNewerLevel},
      {"MonitorUserName below it", "3.1.0.0", {text(kAttrMonitorUserName, "root")}, kMsgNeedsNewerLevel},
      {"MonitorUserName at it", "3.1.0.1", {text(kAttrMonitorUserName, "root")}, 0},
  };
  for (const Case& c : cases) {
    setLevel(c.level);
    // The row's label is printed on a mismatch, since the line number is the same for all rows.
    EXPECT_EQ(defineCheck(c.values), c.msg) << c.what;
  }
}

// Passes the two values bare, because only then is their order in the array the one written here.
// The check must give the same answer whichever of the pair it meets first.
TEST_F(TessalyValidation, TheCleanupPairIsRefusedInEitherOrder) {
  setLevel("3.1.0.1");
  EXPECT_EQ(defineCheck({u32(kAttrCleanupCommandTimeout, 0), text(kAttrCleanupCommand, "/bin/true")}, false),
            kMsgCleanupTimeout);
  EXPECT_EQ(defineCheck({text(kAttrCleanupCommand, "/bin/true"), u32(kAttrCleanupCommandTimeout, 0)}, false),
            kMsgCleanupTimeout);
}

// Calls the check directly instead of using defineCheck, which returns only the message number;
// here the text and the error id matter too. The text names ResetState although the value given
// was ProcessCommandString.
TEST_F(TessalyValidation, ProcessCommandStringBelowTheNewerLevelNamesResetState) {
  setLevel("3.0.0.0");
  std::vector<rm_attribute_value> row = fullRow({text(kAttrProcessCommandString, "x")});
  cu_error_t* e = nullptr;
  rccp_->validateDefineParms(row.data(), static_cast<std::uint32_t>(row.size()), nullptr, &e);
  EXPECT_NE(textOfError(e).find("Attribute \"ResetState\" is not available"), std::string::npos);
  EXPECT_EQ(e->cu_error_id, kErrIdAttribute);
  // Released last, as the text and the id are both read from it.
  cu_rel_error_1(e);
}

TEST_F(TessalyValidation, ACleanupNodeListNamingANodeOutsideNodeIDsIsRefused) {
  setLevel("3.1.0.1");
  EXPECT_EQ(defineCheck({u32(kAttrResourceType, 1), arrays_.u64s(kAttrNodeIDs, {kNode1, kNode2}),
                         arrays_.texts(kAttrCleanupNodeList, {"alp", "gamma"})}),
            kMsgCleanupListEntry);
  // Same resource with both names inside NodeIDs, which shows that "gamma" alone caused the
  // refusal above.
  EXPECT_EQ(defineCheck({u32(kAttrResourceType, 1), arrays_.u64s(kAttrNodeIDs, {kNode1, kNode2}),
                         arrays_.texts(kAttrCleanupNodeList, {"alp", "be"})}),
            0);
}

TEST_F(TessalyValidation, TheCommandsOfANewResourceAreCheckedOnTheOwningNodeOnly) {
  cu_error_t* e = nullptr;
  // The path has no leading slash, and that is enough for the refusal on kNode1.
  define(fixedApp("relative", kNode1, {text(kAttrStartCommand, "bin/true")}), &e);
  EXPECT_EQ(msgOf(e), kMsgBadCommand);
  define(fixedApp("nouser", kNode1, {text(kAttrUserName, "no-such-user-here")}), &e);
  EXPECT_EQ(msgOf(e), kMsgBadUser);
  // Another node owns it: its commands are that node's matter.
  const qn_resource_handle h = define(fixedApp("elsewhere", kNode2, {text(kAttrStartCommand, "bin/true")}));
  EXPECT_NE(rcp(h), nullptr);
}

TEST_F(TessalyValidation, AChangeIsCheckedPerValue) {
  setLevel("3.1.0.0");
  const qn_resource_handle h = define(fixedApp("app", kNode1));
  // Each set carries only the values being changed, so the refusal has to come from those and not
  // from a full row.
  EXPECT_EQ(msgOf(set(h, {u32(kAttrMonitorCommandPeriod, 0)})), kMsgMonitorPeriod);
  // 4 is the first value past the 3 that the definition table accepts at this level.
  EXPECT_EQ(msgOf(set(h, {u32(kAttrRunCommandsSync, 4)})), kMsgRunCommandsSync);
  EXPECT_EQ(msgOf(set(h, {text(kAttrMonitorUserName, "root")})), kMsgNeedsNewerLevel);
  // A local resource has no cleanup list.
  std::vector<qn_value_t> none;
  // Built by hand with a count of 0: even an empty list is refused here, so the refusal does not
  // hang on any entry.
  qn_array* empty = RMMakeArray(QN_RSRC_HANDLE_PTR_ARRAY, none.data(), 0);
  rm_attribute_value list{};
  list.rm_attribute_id = kAttrCleanupList;
  list.rm_data_type = QN_RSRC_HANDLE_PTR_ARRAY;
  list.rm_value.array = empty;
  EXPECT_EQ(msgOf(set(h, {list})), kMsgCleanupListEntry);
  // The array belongs to the test and must outlive the set call that reads it.
  std::free(empty);
  setLevel("3.1.0.1");
  // Comes before the change that supplies a process command, so that none has been given yet.
  EXPECT_EQ(msgOf(set(h, {u32(kAttrRunCommandsSync, 0x40)})), kMsgPidProbing);
  EXPECT_EQ(msgOf(set(h, {u32(kAttrRunCommandsSync, 0x40), text(kAttrProcessCommandString, "/bin/app")})), 0);
  EXPECT_EQ(msgOf(set(h, {text(kAttrStopCommand, "stop")})), kMsgBadCommand);
  EXPECT_EQ(msgOf(set(h, {text(kAttrUserName, "no-such-user-here")})), kMsgBadUser);
}

}  // namespace
