// The commit step of a change, the removal and the dynamic attributes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tessaly_fixture.h"

namespace {

using namespace tessaly_test;

// Defines application resources through the dispatcher, changes or removes them, and reads back
// what the control point holds. The usual path is define(), then rcp() for the control point
// object, then set() or undefine(), then a snapshot or a getter. set() and undefine() return the
// first error, or null, and msgOf() turns that into a message id and releases it. The tests share
// nothing, since the fixture builds a new control point and root directory for each one.
class TessalyCommit : public TessalyFixture {
 protected:
  void SetUp() override {
    TessalyFixture::SetUp();
    // The base SetUp must come first: setLevel reaches through rmcp_ to the version watch, and
    // both are created there.
    setLevel("3.1.0.1");
  }
};

TEST_F(TessalyCommit, TheCommitStepUpdatesTheEnvironmentAndTheMoveStateBits) {
  const qn_resource_handle h = define(
      fixedApp("app", kNode1, {text(kAttrMovePrepareCommand, "/bin/true"), text(kAttrInstanceName, "i1")}));
  ApplicationRcp* r = rcp(h);
  ASSERT_NE(r, nullptr);
  ApplicationRcpSnapshot s = r->snapshot();
  // The prepare command alone accounts for kMoveHasPrepare. The resource has no cleanup command
  // yet, so kMoveHasCleanup must be absent from this exact comparison.
  EXPECT_EQ(s.moveState, kMoveHasPrepare | kMoveDirty);
  ASSERT_NE(s.env.get("AX_INSTANCE_NAME"), nullptr);
  EXPECT_EQ(*s.env.get("AX_INSTANCE_NAME"), "i1");
  EXPECT_EQ(*s.env.get("AX_NODENAME"), "alpha");
  EXPECT_EQ(*s.env.get("AX_RESET"), "0");
  EXPECT_EQ(s.monitorPeriod, 5);  // not given: the default
  EXPECT_EQ(s.runSync, 1u);

  r->setMonitoringFlag(kDynMoveState, true);
  // An empty text takes a value away: the prepare bit goes with its command and AX_INSTANCE_NAME
  // leaves the environment. The cleanup command, location and period are new values in the same
  // change.
  EXPECT_EQ(set(h, {text(kAttrMovePrepareCommand, ""), text(kAttrInstanceName, ""),
                    text(kAttrInstanceLocation, "here"), text(kAttrCleanupCommand, "/bin/true"),
                    u32(kAttrMonitorCommandPeriod, 30)}),
            nullptr);
  // A snapshot is a copy, so the earlier one still shows the state before the change and a new one
  // is needed.
  s = r->snapshot();
  EXPECT_EQ(s.moveState, kMoveHasCleanup | kMoveDirty);
  EXPECT_EQ(s.env.get("AX_INSTANCE_NAME"), nullptr);
  EXPECT_EQ(*s.env.get("AX_INSTANCE_LOCATION"), "here");
  EXPECT_EQ(s.monitorPeriod, 30);

  // A cleanup node list that names a node outside NodeIDs: ineligible.
  EXPECT_EQ(set(h, {arrays_.texts(kAttrCleanupNodeList, {"beta"})}), nullptr);
  EXPECT_EQ(r->getMoveState() & kMoveIneligible, kMoveIneligible);
  // "alp" is only the beginning of the node name alpha, yet the change is accepted and the
  // ineligible bit goes away again.
  EXPECT_EQ(set(h, {arrays_.texts(kAttrCleanupNodeList, {"alp"})}), nullptr);
  EXPECT_EQ(r->getMoveState() & kMoveIneligible, 0u);
}

TEST_F(TessalyCommit, ResetStateAndMonitorCommandActOnlyAfterTheCommit) {
  const qn_resource_handle h = define(fixedApp("app", kNode1));
  ApplicationRcp* r = rcp(h);
  r->setOpState(TARN_OPSTATE_ONLINE);
  // The check alone changes nothing.
  std::vector<rm_attribute_value> row(kApplicationPersResAttrCount);
  // The row is indexed by attribute id, with one entry per persistent attribute. Entries that keep
  // their initial value count as not given.
  for (std::uint32_t i = 0; i < row.size(); ++i) row[i].rm_attribute_id = i;
  row[kAttrResetState] = u32(kAttrResetState, 1);
  row[kAttrMonitorCommand] = text(kAttrMonitorCommand, "/bin/false");
  // One error slot for each entry of the row; a slot that is still null after the check means the
  // value was accepted.
  std::vector<cu_error_t*> errors(row.size(), nullptr);
  r->validateSetResourceParms(row.data(), errors.data(), static_cast<std::uint32_t>(row.size()));
  for (cu_error_t* e : errors) EXPECT_EQ(e, nullptr);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_ONLINE);
  EXPECT_EQ(r->snapshot().monitorCommand, "/bin/true");
  // A refused change (a bad user) commits nothing: still online.
  EXPECT_EQ(msgOf(set(h, {u32(kAttrResetState, 1), text(kAttrUserName, "no-such-user-here")})), kMsgBadUser);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_ONLINE);
  // Committed: once.
  EXPECT_EQ(set(h, {u32(kAttrResetState, 1), text(kAttrMonitorCommand, "/bin/false")}), nullptr);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_UNKNOWN);
  EXPECT_EQ(r->snapshot().monitorCommand, "/bin/false");
  // Value 3 raises the offline flag and value 4 lowers it again.
  EXPECT_EQ(set(h, {u32(kAttrResetState, 3)}), nullptr);
  EXPECT_EQ(r->getOfflineFlag(), 1);
  EXPECT_EQ(set(h, {u32(kAttrResetState, 4)}), nullptr);
  EXPECT_EQ(r->getOfflineFlag(), 0);
}

TEST_F(TessalyCommit, AnOnlineResourceIsRemovedOnlyWhenForced) {
  const qn_resource_handle h = define(fixedApp("busy", kNode1));
  rcp(h)->setMonitoringFlag(kDynOpState, true);  // the framework's OpState counts
  rcp(h)->setOpState(TARN_OPSTATE_ONLINE);
  cu_error_t* e = undefine(h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, kErrIdAttribute);
  EXPECT_NE(textOfError(e).find("2661-024 The resource \"busy\" cannot be deleted because it is online."),
            std::string::npos);
  // textOfError() only reads the error, unlike msgOf(), so it has to be released here.
  cu_rel_error_1(e);
  EXPECT_NE(rcp(h), nullptr);
  rcp(h)->setOpState(TARN_OPSTATE_UNKNOWN);
  // An unknown state blocks the removal as an online one does, but with its own message.
  EXPECT_EQ(msgOf(undefine(h)), kMsgDeleteStateUnknown);
  rcp(h)->setOpState(TARN_OPSTATE_ONLINE);
  // The force option is a structured data with the single element 1. The test owns it and frees it
  // once undefine() has waited for the answer.
  qn_structured_data* force = RMMakeSdImm(1, QN_UINT32, 1u);
  EXPECT_EQ(undefine(h, force), nullptr);
  std::free(force);
  EXPECT_EQ(rcp(h), nullptr);
  // An offline one goes without force.
  const qn_resource_handle off = define(fixedApp("idle", kNode1));
  rcp(off)->setMonitoringFlag(kDynOpState, true);
  rcp(off)->setOpState(TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(undefine(off), nullptr);
  // Both resources are gone from the table, the forced one and the offline one.
  EXPECT_EQ(rccp_->getLocalTable().size(), 0u);
}

// Without OpState monitored the removal asks the monitor command first,
// whatever the framework last held.
TEST_F(TessalyCommit, AnUnmonitoredResourceIsRemovedByWhatItsMonitorSays) {
  struct Case {
    const char* monitor;
    // What the framework last held. In the first three rows it differs from what the monitor's
    // exit code says, so a removal decided by the held state would fail the test.
    tarn_opstate_t held;
    // The message expected from the removal; 0 means that it succeeds.
    int msg;
  } cases[] = {
      {"/bin/sh -c 'exit 1'", TARN_OPSTATE_OFFLINE, kMsgDeleteOnline},
      {"/bin/sh -c 'exit 0'", TARN_OPSTATE_OFFLINE, kMsgDeleteStateUnknown},
      {"/bin/sh -c 'exit 2'", TARN_OPSTATE_ONLINE, 0},
      {"/bin/sh -c 'exit 3'", TARN_OPSTATE_UNKNOWN, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A refused removal leaves its resource defined, so each case needs a name of its own.
    const std::string name = "unwatched" + std::to_string(n++);
    const qn_resource_handle h =
        define(fixedApp(name.c_str(), kNode1, {text(kAttrMonitorCommand, c.monitor)}));
    rcp(h)->setOpState(c.held);
    EXPECT_EQ(msgOf(undefine(h)), c.msg) << c.monitor;
    EXPECT_EQ(rcp(h) == nullptr, c.msg == 0) << c.monitor;
  }
}

// ResetState 5 handles a running start command as timed out.
TEST_F(TessalyCommit, ResetStateFiveEndsARunningStartAsTimedOut) {
  const std::string started = root_ + "/started";
  // The script makes the marker file before it turns into the sleep, so once the file exists the
  // start command is known to be running.
  const std::string start = script("start", ": > " + started + "\nexec /bin/sleep 600\n");
  const qn_resource_handle h = define(fixedApp("slow", kNode1, {text(kAttrStartCommand, start.c_str())}));
  RMSimpleResponse on;
  d().online(&h, nullptr, 0, nullptr, &on);
  ASSERT_TRUE(waitForFile(started));
  // Counted while the command still runs, so the one additional entry below belongs to the reset.
  const auto before = logErrorCount(kTmplCommandTimeout);
  EXPECT_EQ(set(h, {u32(kAttrResetState, 5)}), nullptr);
  // The sleep lasts 600 seconds and settle() gives up after one minute, so the response can
  // complete in time only because the reset ended the command.
  settle(on);
  EXPECT_EQ(msgOf(on.getError()), 17);
  EXPECT_EQ(logErrorCount(kTmplCommandTimeout), before + 1);
  EXPECT_EQ(rcp(h)->getOpRunning(), 0);
  // Nothing runs: nothing to end.
  EXPECT_EQ(set(h, {u32(kAttrResetState, 5)}), nullptr);
  EXPECT_EQ(rcp(h)->getOpRunning(), 0);
}

TEST_F(TessalyCommit, OnlyMonitoredDynamicAttributesAreReported) {
  const qn_resource_handle h = define(fixedApp("app", kNode1));
  ApplicationRcp* r = rcp(h);
  // HealthState is asked for twice and MoveState once. Only MoveState gets monitored below, so
  // three ids give one value.
  const rm_attribute_id_t ids[] = {kDynHealthState, kDynMoveState, kDynHealthState};
  RMAttributeValueResponse none;
  r->reportDynAttributeValues(ids, 3, &none);
  auto v = none.getValues();
  EXPECT_TRUE(v.empty());
  RMFreeAttributeValues(v.data(), static_cast<std::uint32_t>(v.size()), 0);
  r->setMonitoringFlag(kDynMoveState, true);
  RMAttributeValueResponse some;
  r->reportDynAttributeValues(ids, 3, &some);
  v = some.getValues();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].rm_attribute_id, kDynMoveState);
  ASSERT_EQ(v[0].rm_data_type, QN_SD_PTR);
  ASSERT_EQ(v[0].rm_value.sd->element_count, 3u);
  // With neither a prepare nor a cleanup command the first element holds the dirty bit alone.
  EXPECT_EQ(v[0].rm_value.sd->elements[0].value.u32, kMoveDirty);
  for (auto& x : v) RMFreeValue(x.rm_data_type, &x.rm_value);
}

TEST_F(TessalyCommit, OnANodeThatDoesNotOwnItTheControlPointKeepsNoMonitorCommand) {
  // The fixture runs as node 1, while this resource is fixed to node 2. Its instance name is given
  // so that the check below can show it does not reach the environment.
  const qn_resource_handle h = define(fixedApp("remote", kNode2, {text(kAttrInstanceName, "i")}));
  const ApplicationRcpSnapshot s = rcp(h)->snapshot();
  EXPECT_EQ(s.monitorCommand, "");
  EXPECT_EQ(s.env.entries().size(), 1u);  // AX_RESET only
  EXPECT_EQ(s.userName, "root");
}

}  // namespace
