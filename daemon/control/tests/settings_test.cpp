/*
 * Drives the control class's settings through a single master and checks what each request leaves
 * behind. A request enters through set(), and its outcome is read from four places: the
 * FakeResponse, the committed version and stored row of the registry, the values applied to
 * FakeCore, and the notifier's lists. The commit is local, so the tests look at the results as
 * soon as the call returns, without waiting. GoogleTest builds a new fixture for each case, so the
 * version starts at 0 and one accepted request makes it 1. The mutex of the core or notifier is
 * held while its lists are read.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "settings_fixture.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

using namespace ctltest;

// Works as a marker because the refused rows of the table all carry a non-zero error id.
constexpr int kAccepted = 0;

// One attribute value sent alone. A row of 0 in a refused case means that only the error id is
// compared.
struct RangeCase {
  const char* what;
  std::uint32_t id;
  std::uint32_t value;
  int errorId;  // kAccepted, or the error id answered for the attribute
  int row;      // the message row (0 for the framework's common errors)
};

// GoogleTest finds this by argument-dependent lookup and shows the named fields when a case fails,
// instead of raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "id", c.id, "value", c.value, "errorId", c.errorId, "row", c.row);
}

class Ranges : public SingleMaster, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Ranges, AValueIsStoredAndAppliedOrRefusedWithNothingChanged) {
  const RangeCase& c = GetParam();
  FakeResponse r;
  set(r, {u32Value(c.id, c.value)});
  EXPECT_TRUE(r.answeredOnce());
  if (c.errorId == kAccepted) {
    EXPECT_TRUE(r.errors.empty()) << c.what;
    // One commit takes the fresh registry from version 0 to 1, so a second commit for the same
    // request would fail here.
    EXPECT_EQ(1u, committed());
    // stored() uses the id as an index into the class rows. It is called only in the accepted
    // branch, which keeps the id beyond the table away from that lookup.
    rm_attribute_value v = stored(c.id);
    EXPECT_EQ(c.value, v.rm_value.u32);
  } else {
    ASSERT_EQ(1u, r.errors.size()) << c.what;
    EXPECT_EQ(c.id, r.errors[0].id);
    EXPECT_EQ(c.errorId, r.errors[0].errorId) << c.what;
    if (c.row != 0) {
      EXPECT_EQ(c.row, r.errors[0].row) << c.what;
    }
    // A refusal has to leave both sides untouched: no new version in the registry, and nothing
    // handed to the core.
    EXPECT_EQ(0u, committed()) << c.what;
    EXPECT_EQ(0, core_.flagUpdates.load());
    EXPECT_EQ(0u, core_.timeOut.load());
  }
  // Holds for both outcomes: neither a commit nor a refusal may leave an update open in the
  // controller.
  EXPECT_TRUE(ctl_.idle());
}

// The rows sit on both sides of each limit: TimeOut takes 1 to 360, RetryCount stops at 20,
// ResourceRestartTimeOut starts at 2. The flags need exactly one of the bits 0x4 and 0x8, and also
// 0x10: 0x1F9C has both deck bits, 0x1F90 has neither, and 0x1F88 has one deck bit but lacks 0x10.
// 0x1FD8 meets both rules. kControlClassAttrCount is the first id past the last attribute.
INSTANTIATE_TEST_SUITE_P(
    Settings, Ranges,
    ::testing::Values(RangeCase{"TimeOut 0", kCtlTimeOut, 0, 0x1000f, 110},
                      RangeCase{"TimeOut 361", kCtlTimeOut, 361, 0x1000f, 110},
                      RangeCase{"TimeOut 1", kCtlTimeOut, 1, kAccepted, 0},
                      RangeCase{"TimeOut 360", kCtlTimeOut, 360, kAccepted, 0},
                      RangeCase{"RetryCount 0", kCtlRetryCount, 0, 0x1000f, 110},
                      RangeCase{"RetryCount 21", kCtlRetryCount, 21, 0x1000f, 110},
                      RangeCase{"RetryCount 20", kCtlRetryCount, 20, kAccepted, 0},
                      RangeCase{"ResourceRestartTimeOut 1", kCtlResourceRestartTimeOut, 1, 0x1000f, 110},
                      RangeCase{"ResourceRestartTimeOut 2", kCtlResourceRestartTimeOut, 2, kAccepted, 0},
                      RangeCase{"ResourceRestartTimeOut 361", kCtlResourceRestartTimeOut, 361, 0x1000f, 110},
                      RangeCase{"Automation 0", kCtlAutomation, 0, kAccepted, 0},
                      RangeCase{"both logic decks", kCtlOperationalFlags, 0x1F9C, 0x1000f, 110},
                      RangeCase{"no logic deck", kCtlOperationalFlags, 0x1F90, 0x1000f, 110},
                      RangeCase{"0x10 cleared", kCtlOperationalFlags, 0x1F88, 0x1000f, 110},
                      RangeCase{"same deck, other bits", kCtlOperationalFlags, 0x1FD8, kAccepted, 0},
                      RangeCase{"Variety is read-only", kCtlVariety, 2, 0x10005, 0},
                      RangeCase{"beyond the table", kControlClassAttrCount, 1, 0x10006, 0}),
    [](const auto& info) { return caseName(info.param.what); });

TEST_F(SingleMaster, ActiveVersionIsReadOnlyAndAWrongTypeIsRefused) {
  // The value has the structured type and not a plain number, so the expected answer is the
  // read-only error and not the one for a wrong type. The test owns the block and frees it once
  // the request has returned.
  qn_structured_data* sd = RMMakeSdImm(2, QN_CHAR_PTR, "3.2.2.3", QN_CHAR_PTR, "now");
  rm_attribute_value avn{};
  avn.rm_attribute_id = kCtlActiveVersion;
  avn.rm_data_type = QN_SD_PTR;
  avn.rm_value.sd = sd;
  FakeResponse r1;
  set(r1, {avn});
  std::free(sd);
  ASSERT_EQ(1u, r1.errors.size());
  EXPECT_EQ(0x10005, r1.errors[0].errorId);

  rm_attribute_value text{};
  text.rm_attribute_id = kCtlTimeOut;
  text.rm_data_type = QN_CHAR_PTR;
  // As a number, 60 would lie within the limits of TimeOut, so only the data type can cause this
  // refusal.
  text.rm_value.str = const_cast<char*>("60");
  FakeResponse r2;
  set(r2, {text});
  ASSERT_EQ(1u, r2.errors.size());
  EXPECT_EQ(0x10014, r2.errors[0].errorId);
  EXPECT_EQ(0u, committed());
}

TEST_F(SingleMaster, AnAttributeNamedTwiceIsRefusedForTheSecondAndNothingIsStaged) {
  // RetryCount 4 and the first TimeOut are valid on their own. They show that one bad entry stops
  // the whole request, including the entries ahead of it.
  FakeResponse r;
  set(r, {u32Value(kCtlRetryCount, 4), u32Value(kCtlTimeOut, 30), u32Value(kCtlTimeOut, 40)});
  ASSERT_EQ(1u, r.errors.size());
  EXPECT_EQ(kCtlTimeOut, r.errors[0].id);
  EXPECT_EQ(0x18004, r.errors[0].errorId);
  // This is the message row, as in RangeCase, and not the position in the request.
  EXPECT_EQ(2, r.errors[0].row);
  EXPECT_EQ(1, r.completes);
  EXPECT_EQ(0u, committed());
  EXPECT_EQ(0u, core_.retryCount.load());
}

TEST_F(SingleMaster, SeveralValuesCommitAsOneChangeAndReachTheCoreAndTheClients) {
  FakeResponse r;
  set(r, {u32Value(kCtlTimeOut, 90), u32Value(kCtlRetryCount, 5), u32Value(kCtlResourceRestartTimeOut, 7),
          u32Value(kCtlAutomation, 0)});
  EXPECT_TRUE(r.errors.empty());
  // Four attributes, one version step: the values are committed together and not one by one.
  EXPECT_EQ(1u, committed());
  EXPECT_EQ(90u, core_.timeOut.load());
  EXPECT_EQ(5u, core_.retryCount.load());
  EXPECT_EQ(7u, core_.restartTimeOut.load());
  EXPECT_EQ(0u, core_.automation.load());
  std::lock_guard<std::mutex> lk(notifier_.m);
  // The whole vector is compared, so the clients must be told of each attribute once and in the
  // order of the request.
  EXPECT_EQ(
      (std::vector<std::uint32_t>{kCtlTimeOut, kCtlRetryCount, kCtlResourceRestartTimeOut, kCtlAutomation}),
      notifier_.notified);
  // Only the last report is checked, so other dynamic values may be reported before the
  // configuration change.
  ASSERT_FALSE(notifier_.reported.empty());
  EXPECT_EQ(kCtlDynConfigChanged, notifier_.reported.back().first);
}

TEST_F(SingleMaster, ALogicDeckChangeIsAppliedOnceAfterCommitAnsweredAndThenEndsTheDaemonWithFour) {
  // Given the core, the response records its completion in core_.events, next to the core's own
  // entries. That makes the order of answer and exit testable.
  FakeResponse r(&core_);
  set(r, {u32Value(kCtlOperationalFlags, 0x1F94)});
  EXPECT_TRUE(r.errors.empty());
  // The commit saw no application yet: nothing is applied while checking.
  EXPECT_EQ(0, commitsSawFlagUpdates_.load());
  // The counter starts at -1 in the fixture, so 0 also proves that the commit call-back ran. By
  // now the flags have been applied, and exactly once.
  EXPECT_EQ(1, core_.flagUpdates.load());
  EXPECT_EQ(0x1F94u, core_.flags.load());
  // This copy is separate from the core's flags; the settings object was given its address when
  // the fixture was built.
  EXPECT_EQ(0x1F94u, opFlagsInRegistry_.load());
  std::lock_guard<std::mutex> lk(core_.m);
  // The client must have its answer before the daemon ends, since nothing can be sent after that.
  EXPECT_EQ((std::vector<std::string>{"complete", "die 4"}), core_.events);
}

TEST_F(SingleMaster, FlagsThatKeepTheLogicDeckDoNotEndTheDaemon) {
  FakeResponse r;
  set(r, {u32Value(kCtlOperationalFlags, 0x1FD8)});
  EXPECT_EQ(1, core_.flagUpdates.load());
  EXPECT_EQ(-1, core_.dieCode.load());
  EXPECT_EQ(0x1FD8u, opFlagsInRegistry_.load());
}

// One state of the command gate and the attributes sent together in one request. The row is that
// of the single error expected for the whole command.
struct GateCase {
  const char* what;
  cmd_allowed_t allowed;
  bool opQuorum;
  std::vector<std::uint32_t> ids;
  int row;  // 0: accepted
};

void PrintTo(const GateCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "allowed", c.allowed, "opQuorum", c.opQuorum, "ids", c.ids, "row",
                       c.row);
}

class Gates : public SingleMaster, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gates, TheCommandGateAndItsQuorumExceptions) {
  const GateCase& c = GetParam();
  core_.allowed = c.allowed;
  core_.opQuorum = c.opQuorum;
  qn_resource_handle node = handle(1, 0x1000);
  // The array header and its element share one buffer. The element points to node, so both locals
  // have to outlive the request.
  std::vector<std::uint8_t> arrayBytes(sizeof(qn_array_t) + sizeof(qn_value_t));
  auto* nodes = reinterpret_cast<qn_array_t*>(arrayBytes.data());
  nodes->element_count = 1;
  nodes->elements[0].rh = &node;
  std::vector<rm_attribute_value> values;
  for (std::uint32_t id : c.ids) {
    // Each value must be valid for its attribute, or a range or type error would hide the gate's
    // answer. A plain 1 does for the numeric ones, the flags need a legal combination, and the two
    // attributes below replace both type and value.
    rm_attribute_value v = u32Value(id, id == kCtlOperationalFlags ? 0x1FD8u : 1u);
    if (id == kCtlExcludedNodes) {
      v.rm_data_type = QN_RSRC_HANDLE_PTR_ARRAY;
      v.rm_value.array = nodes;
    }
    if (id == kCtlEnablePublisher) {
      v.rm_data_type = QN_CHAR_PTR;
      v.rm_value.str = const_cast<char*>("");
    }
    values.push_back(v);
  }
  FakeResponse r;
  set(r, values);
  EXPECT_TRUE(r.answeredOnce());
  if (c.row == 0) {
    EXPECT_TRUE(r.errors.empty()) << c.what;
    EXPECT_EQ(1u, committed()) << c.what;
  } else {
    ASSERT_EQ(1u, r.errors.size()) << c.what;
    // The gate answers for the request as a whole, so the error carries kWholeCommand and not the
    // id of an attribute.
    EXPECT_EQ(kWholeCommand, r.errors[0].id);
    EXPECT_EQ(c.row, r.errors[0].row) << c.what;
    EXPECT_EQ(0u, committed()) << c.what;
  }
  // Where the node list was sent alone and accepted, the handle must also have reached the core.
  if (c.row == 0 && c.ids == std::vector<std::uint32_t>{kCtlExcludedNodes}) {
    std::lock_guard<std::mutex> lk(core_.m);
    ASSERT_EQ(1u, core_.excluded.size());
    EXPECT_TRUE(same(node, core_.excluded[0]));
  }
}

// Outside the quorum, a lone automation, publisher or flags change passes, and a lone node list
// passes only with operational quorum. The exception is for one attribute: automation and excluded
// nodes together get row 10, though each would pass alone here. The last three rows show that
// automation, let through outside the quorum, is still refused in the other gate states.
INSTANTIATE_TEST_SUITE_P(
    Settings, Gates,
    ::testing::Values(
        GateCase{"excluded nodes with operational quorum", CMD_NOT_INQUORUM, true, {kCtlExcludedNodes}, 0},
        GateCase{
            "excluded nodes without operational quorum", CMD_NOT_INQUORUM, false, {kCtlExcludedNodes}, 189},
        GateCase{"automation outside the quorum", CMD_NOT_INQUORUM, false, {kCtlAutomation}, 0},
        GateCase{"publishers outside the quorum", CMD_NOT_INQUORUM, false, {kCtlEnablePublisher}, 0},
        GateCase{"flags outside the quorum", CMD_NOT_INQUORUM, false, {kCtlOperationalFlags}, 0},
        GateCase{"time-out outside the quorum", CMD_NOT_INQUORUM, true, {kCtlTimeOut}, 10},
        GateCase{"two attributes outside the quorum",
                 CMD_NOT_INQUORUM,
                 true,
                 {kCtlAutomation, kCtlExcludedNodes},
                 10},
        GateCase{"too early", CMD_TOO_EARLY, true, {kCtlAutomation}, 9},
        GateCase{"replication error", CMD_REPLICATE_ERR, true, {kCtlAutomation}, 11},
        GateCase{"migration", CMD_MIGRATION_INPROCESS, true, {kCtlAutomation}, 28}),
    [](const auto& info) { return caseName(info.param.what); });

TEST_F(SingleMaster, ANodeThatIsNotMasterRedirectsWithoutChecking) {
  core_.master = false;
  FakeResponse r;
  set(r, {u32Value(kCtlTimeOut, 0)});
  EXPECT_EQ(0xabcdef01u, r.redirectedTo);
  EXPECT_TRUE(r.errors.empty());
  // The redirect is itself the answer, so the request must not be completed as well.
  EXPECT_EQ(0, r.completes);
  EXPECT_EQ(0u, committed());
}

TEST_F(SingleMaster, AnExcludedNodeHandleThatNamesNoNodeIsAnsweredAtTheEndAndTheNodesFoundAreExcluded) {
  // The first handle is the one the core finds; the second differs in both arguments and names no
  // node.
  qn_resource_handle h[2] = {handle(1, 0x1000), handle(2, 0x4000)};
  std::vector<std::uint8_t> bytes(sizeof(qn_array_t) + 2 * sizeof(qn_value_t));
  auto* a = reinterpret_cast<qn_array_t*>(bytes.data());
  a->element_count = 2;
  a->elements[0].rh = &h[0];
  a->elements[1].rh = &h[1];
  rm_attribute_value v{};
  v.rm_attribute_id = kCtlExcludedNodes;
  v.rm_data_type = QN_RSRC_HANDLE_PTR_ARRAY;
  v.rm_value.array = a;
  FakeResponse r(&core_);
  set(r, {v, u32Value(kCtlRetryCount, 7)});
  // The change goes on: it commits, the node found is excluded, and the
  // handle without a node is answered last, before the completion.
  EXPECT_EQ(1u, committed());
  ASSERT_EQ(1u, r.errors.size());
  EXPECT_EQ(108, r.errors[0].row);
  EXPECT_EQ(kCtlExcludedNodes, r.errors[0].id);
  EXPECT_EQ(1, r.completes);
  EXPECT_EQ(7u, core_.retryCount.load());
  std::lock_guard<std::mutex> lk(core_.m);
  ASSERT_EQ(1u, core_.excluded.size());
  EXPECT_TRUE(same(h[0], core_.excluded[0]));
  // Only the last two events matter here, as the core may have recorded others while applying. The
  // subtraction needs at least two entries, which the error and the completion supply.
  const std::vector<std::string> order(core_.events.end() - 2, core_.events.end());
  EXPECT_EQ((std::vector<std::string>{"error", "complete"}), order);
}

TEST_F(SingleMaster, APublisherListIsStoredNormalisedAndARefusedOneChangesNothing) {
  rm_attribute_value v{};
  v.rm_attribute_id = kCtlEnablePublisher;
  v.rm_data_type = QN_CHAR_PTR;
  v.rm_value.str = const_cast<char*>("Bad");
  FakeResponse bad;
  set(bad, {v});
  ASSERT_EQ(1u, bad.errors.size());
  EXPECT_EQ(199, bad.errors[0].row);
  EXPECT_EQ(0u, committed());
  // The refusal must release the controller, because the next request in this test goes through
  // the same one.
  EXPECT_TRUE(ctl_.idle());

  v.rm_value.str = const_cast<char*>("Tarn");
  FakeResponse good;
  set(good, {v});
  EXPECT_TRUE(good.errors.empty());
  rm_attribute_value s = stored(kCtlEnablePublisher);
  // What is stored is the normalised form and not the text the client sent. The core is given the
  // same form below.
  EXPECT_STREQ("Tarn normalised", s.rm_value.str);
  std::free(s.rm_value.str);
  std::lock_guard<std::mutex> lk(core_.m);
  EXPECT_EQ("Tarn normalised", core_.publishers);
}

TEST_F(SingleMaster, CodeLevelGatesOfThePolicyAndTheLists) {
  // The same policy value is sent twice and only the core's level changes in between: 0x02020000
  // is refused, 0x02030000 is accepted. The block sd serves both requests and is freed after the
  // second.
  core_.avn = 0x02020000;
  qn_structured_data* sd = RMMakeSdImm(3, QN_CHAR_PTR, "p", QN_CHAR_PTR, "t", QN_UINT64, std::uint64_t{1});
  rm_attribute_value v{};
  v.rm_attribute_id = kCtlActivePolicy;
  v.rm_data_type = QN_SD_PTR;
  v.rm_value.sd = sd;
  FakeResponse refused;
  set(refused, {v});
  ASSERT_EQ(1u, refused.errors.size());
  EXPECT_EQ(110, refused.errors[0].row);
  core_.avn = 0x02030000;
  FakeResponse accepted;
  set(accepted, {v});
  EXPECT_TRUE(accepted.errors.empty());
  EXPECT_EQ(1u, committed());
  std::free(sd);
}

TEST_F(SingleMaster, StartUpReadAppliesEveryStoredSetting) {
  FakeResponse r;
  set(r, {u32Value(kCtlTimeOut, 33), u32Value(kCtlRetryCount, 9), u32Value(kCtlOperationalFlags, 0x1FD8)});
  ASSERT_TRUE(r.errors.empty());
  // A second settings object with an untouched core reads the registry the first one wrote, as a
  // daemon would at its start. Values seen in fresh can therefore not be left over from the
  // request.
  FakeCore fresh;
  fresh.avn = 0x02020000;
  ControlCleanupList list(fresh, &ctl_, nullptr);
  ControlSettings other(fresh, &ctl_, list, nullptr, nullptr);
  moxa_rmf::RMCachedTable* t = openControlClassTable(&reg_.tree());
  other.readClassAttr(t);
  reg_.tree().closeTable(t);
  EXPECT_EQ(33u, fresh.timeOut.load());
  EXPECT_EQ(9u, fresh.retryCount.load());
  // The restart time-out and automation were not in the request, so the read must deliver them
  // too, and not only changed attributes.
  EXPECT_EQ(5u, fresh.restartTimeOut.load());
  EXPECT_EQ(1u, fresh.automation.load());
  EXPECT_EQ(0x1FD8u, fresh.flags.load());
  std::lock_guard<std::mutex> lk(fresh.m);
  EXPECT_EQ("Tarn", fresh.publishers);
}

// The state before the call, the value and mode passed in, and the state expected afterwards.
struct StateCase {
  std::uint32_t before;
  std::uint32_t value;
  int mode;
  std::uint32_t after;
};

void PrintTo(const StateCase& c, std::ostream* os) {
  qn_test::printFields(os, "before", c.before, "value", c.value, "mode", c.mode, "after", c.after);
}

class ClusterState : public SingleMaster, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ClusterState, ModesReplaceTheHighOrTheLowBits) {
  const StateCase& c = GetParam();
  // Mode 0 replaces the whole state, which makes it fit for setting the start value. Its own
  // report is cleared below so that only the call under test is counted.
  settings_.setClusterState(c.before, 0);
  {
    std::lock_guard<std::mutex> lk(notifier_.m);
    notifier_.reported.clear();
  }
  settings_.setClusterState(c.value, c.mode);
  EXPECT_EQ(c.after, settings_.getClusterState());
  std::lock_guard<std::mutex> lk(notifier_.m);
  // Setting the state it already has must stay silent; a real change is reported exactly once,
  // with the new value.
  if (c.after == c.before) {
    EXPECT_TRUE(notifier_.reported.empty());
  } else {
    ASSERT_EQ(1u, notifier_.reported.size());
    EXPECT_EQ(kCtlDynAutomating, notifier_.reported[0].first);
    EXPECT_EQ(c.after, notifier_.reported[0].second);
  }
}

// From 0x203, mode 1 with 0x405 takes the high part 0x400 and keeps the low 0x3, giving 0x403.
// Mode 2 does the reverse: it keeps 0x200 and takes 0x5, giving 0x205.
INSTANTIATE_TEST_SUITE_P(Settings, ClusterState,
                         ::testing::Values(StateCase{0x203, 0x5, 0, 0x5}, StateCase{0x203, 0x405, 1, 0x403},
                                           StateCase{0x203, 0x405, 2, 0x205},
                                           StateCase{0x203, 0x203, 2, 0x203}),
                         [](const ::testing::TestParamInfo<StateCase>& i) {
                           // Mode and value together are unique among the rows, as GoogleTest
                           // requires of the names.
                           return qn_test::caseName("mode", i.param.mode, "value",
                                                    qn_test::hexText(i.param.value));
                         });

}  // namespace

namespace {

using namespace ctltest;

TEST_F(SingleMaster, DynamicValuesAreReportedToTheResponseOrToTheClients) {
  settings_.setClusterState(0x203, 0);
  const rm_attribute_id_t ids[] = {kCtlDynAutomating, kCtlDynAutomating, kCtlDynNodeExclusionCompleted, 9};
  FakeResponse r;
  settings_.reportDynAttributeValues(ids, 4, &r);
  // The report's caller completes the response.
  EXPECT_EQ(0, r.completes);
  // Four ids give two values: the repeated one is answered once, and 9 yields nothing.
  ASSERT_EQ(2u, r.values.size());
  EXPECT_EQ(kCtlDynAutomating, r.values[0].id);
  EXPECT_EQ(0x203u, r.values[0].u32);
  EXPECT_EQ(QN_UINT32_ARRAY, r.values[1].type);
  {
    std::lock_guard<std::mutex> lk(notifier_.m);
    notifier_.reported.clear();
  }
  // Without a response the value goes to the clients through the notifier. The count of 1 limits
  // the call to the first id.
  settings_.reportDynAttributeValues(ids, 1, nullptr);
  std::lock_guard<std::mutex> lk(notifier_.m);
  ASSERT_EQ(1u, notifier_.reported.size());
  EXPECT_EQ(0x203u, notifier_.reported[0].second);
}

}  // namespace
