// The checks before an action is carried out (a table of refusals against a
// queue that records what reaches the engine), and the results that reach
// the engine's variables through the real bridge.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "web_fixture.h"
#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/Root.h"
#include "morvane/wexa/ActionChecks.h"
#include "morvane/wexa/ActionResults.h"
#include "morvane/wexa/WexaQueue.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// What the checks hand to the engine, one line per call: the selector and
// its first number. A rejected action is freed, as the real queue does.
class RecordingQueue : public WEXAQ {
 public:
  // The meaning of value depends on the selector: a reject or report reason, a reported state, a
  // reset flag, or 1 and 0 for quorum and session held or lost.
  struct Call {
    wexa_calls_t selector;
    long value;
  };
  // Decodes the call by trying each argument type of the variant in turn. A selector without a
  // branch is still recorded, with value 0, so count() sees it. The answer is 0 (RC_OK) on every
  // path, so the checks run here as if the engine took each call.
  int invokeWEXA(const WexaCall& call, unsigned /*mode*/) override {
    const wexa_calls_t selector = selectorOf(call);
    long value = 0;
    if (const auto* reject = std::get_if<WexaArgs<REJECT_ACTION>>(&call)) {
      value = reject->reason;
      // Copied before the action is freed on the next line; read afterwards it would be a use of
      // freed memory.
      rejectState = reject->action->reject_state;
      freeAction(reject->action);
    } else if (const auto* quorum = std::get_if<WexaArgs<SET_QUORUM>>(&call)) {
      value = quorum->inQuorum ? 1 : 0;
    } else if (const auto* session = std::get_if<WexaArgs<SET_SESSION>>(&call)) {
      value = session->inSession ? 1 : 0;
    } else if (const auto* report = std::get_if<WexaArgs<REPORT_ACTION>>(&call)) {
      value = report->reason;
    } else if (const auto* state = std::get_if<WexaArgs<REPORT_STATE>>(&call)) {
      value = state->state;
    } else if (const auto* reset = std::get_if<WexaArgs<RESET_AUTOMATION_STATE>>(&call)) {
      value = reset->flag;
    }
    // Recorded by value after decoding, so that no entry refers to the call's arguments or to an
    // action that is already freed.
    calls.push_back(Call{selector, value});
    return 0;
  }
  // Reasons in the order they arrived. Comparing the whole vector checks the number of rejections
  // as well as their reasons, so a second rejection of one action would fail the test.
  std::vector<long> rejections() const {
    std::vector<long> out;
    for (const Call& c : calls) {
      if (c.selector == REJECT_ACTION) out.push_back(c.value);
    }
    return out;
  }
  int count(wexa_calls_t selector) const {
    int n = 0;
    for (const Call& c : calls) n += c.selector == selector ? 1 : 0;
    return n;
  }
  std::vector<Call> calls;
  // State carried by the latest rejection. It starts at the same value that a rejection without a
  // state leaves, so it proves nothing alone; the tests compare rejections() as well.
  std::int32_t rejectState = kActionNoRejectState;
};

// Public, so that the refusal table's arrangements can reach the scene.
class ChecksTest : public wexa_test::KnownWebFixture {
 public:
  // Runs both checks on a new action of `type` for `target`; whether it
  // may be carried out. An accepted action is freed here.
  bool check(ActType type, ResBase* target) {
    // Exactly one side frees the action: a refused one goes to the queue with REJECT_ACTION and is
    // freed there, an accepted one is freed below. Touching act after a refusal would therefore
    // use freed memory.
    auto* act = new Action(type, target);
    const bool ok = checks.validate(act, &handle, &supporter);
    if (ok) freeAction(act);
    return ok;
  }

  // Declared before checks because members are built in declaration order: checks is constructed
  // with this queue and with a lambda that reads standing.
  RecordingQueue queue;
  // The starting values are in quorum, no domain verdict awaited, and in session. Tests change
  // them to take one of these conditions away.
  DaemonStanding standing{true, false, true};
  // The lambda copies standing each time it is called, so a test can change standing after the
  // checks object exists and the next check works with the new values.
  ActionChecks checks{queue, [this] { return standing; }};
  qn_resource_handle handle{};
  ResBase* supporter = nullptr;
};

// The baseline for the refusal table: the unchanged scene passes, so a refusal there comes from
// what the row arranged. An accepted action must also leave the engine alone, hence the empty call
// list.
TEST_F(ChecksTest, AnOnlineForAnOfflineResourceInQuorumAndSessionPasses) {
  EXPECT_TRUE(check(ACT_SEND_ONLINE, apache));
  EXPECT_TRUE(queue.calls.empty());
}

// One row of the refusal table. The scene is changed through a function because the rows are made
// before any fixture exists; the function receives the running test and reaches its public
// members.
struct RefusalCase {
  const char* what;
  ActType type;
  std::function<void(ChecksTest&)> arrange;
  Action_RC reason;
  std::int32_t rejectState;
};

// Googletest finds this overload by the argument's type and uses it in failure messages. The
// arrange function is left out, as it has no printable value.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "type", c.type, "reason", c.reason, "rejectState", c.rejectState);
}

// ChecksTest already brings the googletest base class, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RefusalTest : public ChecksTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ARefusedActionIsRejectedWithItsReason) {
  const RefusalCase& c = GetParam();
  c.arrange(*this);
  EXPECT_FALSE(check(c.type, apache)) << c.what;
  // One rejection with this reason is expected, no more: a check that went on after its first
  // refusal would add another entry and fail here.
  EXPECT_EQ(queue.rejections(), std::vector<long>{c.reason}) << c.what;
  EXPECT_EQ(queue.rejectState, c.rejectState) << c.what;
}

// Rows refused with INVALID_PER_STATE_RC expect the resource's own state to travel with the
// rejection; the other rows expect no state. Each row's text also serves as its test name, and
// googletest needs those to be distinct, so a new row needs its own wording.
INSTANTIATE_TEST_SUITE_P(
    Checks, RefusalTest,
    ::testing::Values(
        RefusalCase{"no quorum", ACT_SEND_ONLINE, [](ChecksTest& t) { t.standing.inQuorum = false; },
                    NOT_IN_QUORUM_RC, kActionNoRejectState},
        RefusalCase{"no session", ACT_SEND_ONLINE, [](ChecksTest& t) { t.standing.inSession = false; },
                    LOST_SESSION_RC, kActionNoRejectState},
        RefusalCase{"node down", ACT_SEND_OFFLINE, [](ChecksTest& t) { t.alpha->setState(NODE_DOWN); },
                    NODE_DOWN_RC, kActionNoRejectState},
        RefusalCase{"node not known to the engine", ACT_SEND_RESET,
                    [](ChecksTest& t) { t.alpha->inUse(false); }, NODE_UNTOUCHED_RC, kActionNoRejectState},
        RefusalCase{"resource not known to the engine", ACT_SEND_ONLINE,
                    [](ChecksTest& t) { t.apache->inUse(false); }, RESOURCE_UNTOUCHED_RC,
                    kActionNoRejectState},
        RefusalCase{"resource delete pending", ACT_SEND_ONLINE,
                    [](ChecksTest& t) { t.apache->setDeletePending(true); }, RESOURCE_GONE_RC,
                    kActionNoRejectState},
        RefusalCase{"manual mode before an untouched group", ACT_SEND_ONLINE,
                    [](ChecksTest& t) {
                      // Two obstacles at once, to pin the order of the checks: the untouched group
                      // alone gives RG_UNTOUCHED_RC in the next row, so MANUAL_MODE_RC here shows
                      // that manual mode is looked at first.
                      t.apache->setManualMode(true);
                      t.web->inUse(false);
                    },
                    MANUAL_MODE_RC, kActionNoRejectState},
        RefusalCase{"untouched group", ACT_SEND_ONLINE, [](ChecksTest& t) { t.web->inUse(false); },
                    RG_UNTOUCHED_RC, kActionNoRejectState},
        RefusalCase{"tree being deactivated", ACT_SEND_ONLINE,
                    [](ChecksTest& t) { t.web->getRoot()->setDeactivatePending(true); }, DEACTIVATING_TREE_RC,
                    kActionNoRejectState},
        RefusalCase{"online of an online resource", ACT_SEND_ONLINE,
                    [](ChecksTest& t) { t.apache->setState(TARN_OPSTATE_ONLINE); }, NOOP_RC,
                    kActionNoRejectState},
        RefusalCase{"online of a resource in an unknown state", ACT_SEND_ONLINE,
                    [](ChecksTest& t) { t.apache->setState(TARN_OPSTATE_UNKNOWN); }, INVALID_PER_STATE_RC,
                    TARN_OPSTATE_UNKNOWN},
        RefusalCase{"offline of a failed resource", ACT_SEND_OFFLINE,
                    [](ChecksTest& t) { t.apache->setState(TARN_OPSTATE_FAILED_OFFLINE); },
                    INVALID_PER_STATE_RC, TARN_OPSTATE_FAILED_OFFLINE},
        RefusalCase{"online retries used up", ACT_SEND_ONLINE,
                    [](ChecksTest& t) {
                      // The flags are read, changed and written back as a whole, so that the other
                      // flags keep their values. Three retries are already enough for the refusal.
                      Resource::ActionFlags f = t.apache->getActionFlags();
                      f.retries = 3;
                      t.apache->setActionFlags(f);
                    },
                    RETRIES_EXCEEDED_RC, kActionNoRejectState},
        RefusalCase{"maximum time-out without a response", ACT_SEND_ONLINE,
                    [](ChecksTest& t) {
                      // The retry count is left as it was, so the same reason as in the row above
                      // is reached through the maximum time-out flag alone.
                      Resource::ActionFlags f = t.apache->getActionFlags();
                      f.maximumTO = true;
                      t.apache->setActionFlags(f);
                    },
                    RETRIES_EXCEEDED_RC, kActionNoRejectState},
        RefusalCase{"online already sent", ACT_SEND_ONLINE,
                    [](ChecksTest& t) {
                      // The sent flag has a reason of its own, apart from ACTION_IN_PROCESS_RC,
                      // which the next rows obtain through the in-progress callback.
                      Resource::ActionFlags f = t.apache->getActionFlags();
                      f.onlineSent = true;
                      t.apache->setActionFlags(f);
                    },
                    ONLINE_ALREADY_SENT, kActionNoRejectState},
        RefusalCase{
            "online in progress", ACT_SEND_ONLINE,
            [](ChecksTest& t) { t.checks.setInProgress([](Resource*, bool reset) { return !reset; }); },
            ACTION_IN_PROCESS_RC, kActionNoRejectState},
        RefusalCase{
            "second reset", ACT_SEND_RESET,
            [](ChecksTest& t) { t.checks.setInProgress([](Resource*, bool reset) { return reset; }); },
            ACTION_IN_PROCESS_RC, kActionNoRejectState},
        RefusalCase{"move complete", ACT_SEND_COMPLETE_MOVE, [](ChecksTest&) {}, ACTION_NOT_SUPPORTED_RC,
                    kActionNoRejectState},
        RefusalCase{"a kind the daemon does not handle", ACT_NODE_JOINED, [](ChecksTest&) {},
                    INVALID_REQUEST_RC, kActionNoRejectState}),
    qn_test::nameBy(&RefusalCase::what));

// Counterpart of the "second reset" row: for a reset the callback is asked with reset true, and
// this one then answers false. An online under way therefore does not hold back a reset, while
// another reset would.
TEST_F(ChecksTest, AResetWhileAnOnlineIsInProgressPasses) {
  checks.setInProgress([](Resource*, bool reset) { return !reset; });
  EXPECT_TRUE(check(ACT_SEND_RESET, apache));
}

TEST_F(ChecksTest, QuorumLossIsGivenToTheEngineWithTheRejection) {
  // Out of quorum and also awaiting the domain's verdict, with the session intact. Both quorum
  // conditions hold together, and still the engine is told once, not once for each.
  standing = DaemonStanding{false, true, true};
  EXPECT_FALSE(check(ACT_SEND_ONLINE, apache));
  ASSERT_EQ(queue.count(SET_QUORUM), 1);
}

// Both onlines are rejected, but the engine hears of the lost session with the first one alone.
// The checks object has to remember this between calls, which works here because one object serves
// the whole test. Quorum loss differs: it is told again with each refused online.
TEST_F(ChecksTest, SessionLossIsToldToTheEngineOnceForTwoOnlines) {
  standing.inSession = false;
  EXPECT_FALSE(check(ACT_SEND_ONLINE, apache));
  EXPECT_FALSE(check(ACT_SEND_ONLINE, apache));
  EXPECT_EQ(queue.rejections(), (std::vector<long>{LOST_SESSION_RC, LOST_SESSION_RC}));
  EXPECT_EQ(queue.count(SET_SESSION), 1);
}

// Beyond the rejection, the engine gets one state report. The test counts the report but does not
// look at its value or at the object it is for.
TEST_F(ChecksTest, ADownNodeIsReportedAgainWithTheRejection) {
  alpha->setState(NODE_DOWN);
  EXPECT_FALSE(check(ACT_SEND_ONLINE, apache));
  EXPECT_EQ(queue.count(REPORT_STATE), 1);
}

// With no target there is no node, state or group to look at, yet the refusal still has to go
// through REJECT_ACTION, because that is where the action is freed.
TEST_F(ChecksTest, AnActionWithoutTargetIsRejectedAndFreed) {
  EXPECT_FALSE(check(ACT_SEND_ONLINE, nullptr));
  EXPECT_EQ(queue.rejections(), std::vector<long>{INVALID_RESOURCE_RC});
}

TEST_F(ChecksTest, AnOnlineWithoutResourceBasedQuorumIsRefusedOutOfQuorumAndWithItPasses) {
  Resource* ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
  // The new constituents are reached by index below, 2 for alpha and 3 for beta. The assertion
  // stops the test before it could read past the end if the fixture ever held fewer resources.
  ASSERT_EQ(resources_.size(), 4u);
  Resource* onAlpha = resources_[2].get();
  onAlpha->setAggregate(ip);
  resources_[3]->setAggregate(ip);
  // Resources that are not in use are refused with RESOURCE_UNTOUCHED_RC, which would hide the
  // quorum result; the new constituents have to count as known to the engine first.
  for (auto& r : resources_) r->inUse(true);
  onAlpha->setState(TARN_OPSTATE_OFFLINE);
  resources_[3]->setState(TARN_OPSTATE_OFFLINE);
  standing.inQuorum = false;
  // The domain's quorum stays lost for both checks and just this state changes between them: with
  // 0xFFFE the online is refused, with 0 the resource's own quorum lets it pass.
  ip->setOpQuorumState(0xFFFE, true);
  EXPECT_FALSE(check(ACT_SEND_ONLINE, onAlpha));
  EXPECT_EQ(queue.rejections(), std::vector<long>{NOT_IN_QUORUM_RC});
  ip->setOpQuorumState(0, true);
  EXPECT_TRUE(check(ACT_SEND_ONLINE, onAlpha));
}

// A master whose group fell below its quorum count before the domain said
// anything may be on the smaller side of a split: it still believes in the
// domain's quorum, and a floating resource's own quorum there is as old.
// Neither starts anything; the engine hears that the quorum is lost.
TEST_F(ChecksTest, OnASideAwaitingTheDomainsVerdictNoOnlinePasses) {
  Resource* ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
  Resource* onAlpha = resources_[2].get();
  onAlpha->setAggregate(ip);
  resources_[3]->setAggregate(ip);
  for (auto& r : resources_) r->inUse(true);
  onAlpha->setState(TARN_OPSTATE_OFFLINE);
  resources_[3]->setState(TARN_OPSTATE_OFFLINE);
  // State 0 would let this online pass if the domain's quorum were merely lost, as the test above
  // shows. The refusal below is thus owed to the awaited verdict.
  ip->setOpQuorumState(0, true);
  standing.awaitingDomainVerdict = true;
  for (ResBase* target : {static_cast<ResBase*>(apache), static_cast<ResBase*>(onAlpha)})
    EXPECT_FALSE(check(ACT_SEND_ONLINE, target));
  EXPECT_EQ(queue.rejections(), (std::vector<long>{NOT_IN_QUORUM_RC, NOT_IN_QUORUM_RC}));
  // One call for each refused online, the fixed resource's and the floating one's; the second is
  // not suppressed as a repeat.
  ASSERT_EQ(queue.count(SET_QUORUM), 2);
  for (const auto& c : queue.calls) {
    if (c.selector == SET_QUORUM) {
      // The engine is told that quorum is lost although standing.inQuorum is still true here: the
      // awaited verdict outweighs the daemon's own belief.
      EXPECT_EQ(c.value, 0);
    }
  }
  // Offlines go on: stopping is safe on either side.
  EXPECT_TRUE(check(ACT_SEND_OFFLINE, apache));
}

// Quorum gates onlines only, and not those of a floating resource that has
// its own (resource-based) quorum; without quorum the check comes before
// the session's.
constexpr std::uint32_t kNoAggregate = 99;

// An empty rejections list means that the action is expected to pass. setQuorum and setSession are
// the numbers of SET_QUORUM and SET_SESSION calls expected, not values passed to the engine.
struct QuorumCase {
  const char* what;
  ActType type;
  std::uint32_t aggregateType;  // the target's aggregate, kNoAggregate: a fixed resource
  std::uint32_t quorumState;    // the aggregate's resource-based quorum state
  bool inSession;
  std::vector<long> rejections;
  int setQuorum;
  int setSession;
};

void PrintTo(const QuorumCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "type", c.type, "aggregateType", c.aggregateType, "quorumState",
                       c.quorumState, "inSession", c.inSession);
}

class QuorumTest : public ChecksTest, public ::testing::WithParamInterface<QuorumCase> {};

TEST_P(QuorumTest, OutOfQuorumOnlyOnlinesWithoutResourceBasedQuorumAreRefused) {
  const QuorumCase& c = GetParam();
  ResBase* target = apache;
  if (c.aggregateType != kNoAggregate) {
    Resource* agg = aggregate("ip", c.aggregateType, {alpha, beta});
    // The fixture holds two resources before the aggregate is made, so its constituents sit at 2
    // and 3. Both are set offline, since an active constituent would be refused for a different
    // reason.
    for (std::size_t i : {2u, 3u}) {
      resources_[i]->setAggregate(agg);
      resources_[i]->setState(TARN_OPSTATE_OFFLINE);
    }
    for (auto& r : resources_) r->inUse(true);
    agg->setOpQuorumState(c.quorumState, true);
    // The action is aimed at the constituent on alpha, not at the aggregate, which has no node and
    // would be rejected as not supported.
    target = resources_[2].get();
  }
  // The domain's quorum is lost in every row and no verdict is awaited; the session is the one
  // part of the standing that varies.
  standing = DaemonStanding{false, false, c.inSession};
  EXPECT_EQ(check(c.type, target), c.rejections.empty());
  EXPECT_EQ(queue.rejections(), c.rejections);
  EXPECT_EQ(queue.count(SET_QUORUM), c.setQuorum);
  EXPECT_EQ(queue.count(SET_SESSION), c.setSession);
}

// The last two rows fix the order of the checks. With quorum and session both missing, the fixed
// online is refused for quorum and the session is not mentioned to the engine (counts 1 and 0).
// The floating online with its own quorum gets past that check and fails on the session (counts 0
// and 1). The concurrent row shows that quorum state 0 exempts floating resources, not concurrent
// ones.
INSTANTIATE_TEST_SUITE_P(
    Quorum, QuorumTest,
    ::testing::Values(
        QuorumCase{"fixed online", ACT_SEND_ONLINE, kNoAggregate, 0, true, {NOT_IN_QUORUM_RC}, 1, 0},
        QuorumCase{"fixed offline", ACT_SEND_OFFLINE, kNoAggregate, 0, true, {}, 0, 0},
        QuorumCase{"fixed reset", ACT_SEND_RESET, kNoAggregate, 0, true, {}, 0, 0},
        QuorumCase{"floating online with its own quorum", ACT_SEND_ONLINE, RSRC_FLOATING, 0, true, {}, 0, 0},
        QuorumCase{"floating online without its own quorum",
                   ACT_SEND_ONLINE,
                   RSRC_FLOATING,
                   0xFFFE,
                   true,
                   {NOT_IN_QUORUM_RC},
                   1,
                   0},
        QuorumCase{"concurrent online with a quorum state",
                   ACT_SEND_ONLINE,
                   RSRC_CONCURRENT,
                   0,
                   true,
                   {NOT_IN_QUORUM_RC},
                   1,
                   0},
        QuorumCase{"fixed online without session either",
                   ACT_SEND_ONLINE,
                   kNoAggregate,
                   0,
                   false,
                   {NOT_IN_QUORUM_RC},
                   1,
                   0},
        QuorumCase{"floating online with its own quorum without session",
                   ACT_SEND_ONLINE,
                   RSRC_FLOATING,
                   0,
                   false,
                   {LOST_SESSION_RC},
                   0,
                   1}),
    qn_test::nameBy(&QuorumCase::what));

TEST_F(ChecksTest, AnOnlineWhileAnotherConstituentIsActiveIsRefusedAndTheAutomationStateReset) {
  Resource* ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
  Resource* onAlpha = resources_[2].get();
  Resource* onBeta = resources_[3].get();
  onAlpha->setAggregate(ip);
  onBeta->setAggregate(ip);
  for (auto& r : resources_) r->inUse(true);
  onAlpha->setState(TARN_OPSTATE_OFFLINE);
  onBeta->setState(TARN_OPSTATE_ONLINE);
  // The domain is in quorum here, so the missing resource-based quorum does not refuse the online;
  // the constituent online on beta does.
  ip->setOpQuorumState(0xFFFE, true);
  EXPECT_FALSE(check(ACT_SEND_ONLINE, onAlpha));
  EXPECT_EQ(queue.rejections(), std::vector<long>{CONSTITUENT_ACTIVE_RC});
  EXPECT_EQ(queue.count(RESET_AUTOMATION_STATE), 1);
}

// Every refusal reaches the engine with a reason: an online, offline or
// reset of a resource without a node (an aggregate), and a concurrent
// resource's move prepare with no constituent to clean up with.
class NodelessTargetTest : public ChecksTest, public ::testing::WithParamInterface<ActType> {};

TEST_P(NodelessTargetTest, AnActionForAResourceWithoutANodeIsRejectedAsNotSupported) {
  Resource* ip = aggregate("ip", RSRC_FLOATING, {alpha});
  ip->inUse(true);
  // States the precondition: if the fixture gave the aggregate a node, the checks would take
  // another path and the test would no longer cover this case.
  ASSERT_EQ(ip->getNode(), nullptr);
  EXPECT_FALSE(check(GetParam(), ip));
  EXPECT_EQ(queue.rejections(), std::vector<long>{ACTION_NOT_SUPPORTED_RC});
}

INSTANTIATE_TEST_SUITE_P(Kinds, NodelessTargetTest,
                         ::testing::Values(ACT_SEND_ONLINE, ACT_SEND_OFFLINE, ACT_SEND_RESET),
                         [](const ::testing::TestParamInfo<ActType>& i) {
                           // The test name comes from the action's name, passed through caseName
                           // because googletest accepts just letters, digits and underscores.
                           return qn_test::caseName(ActTypeName(i.param));
                         });

TEST_F(ChecksTest, AConcurrentMovePrepareWithoutSupportersIsRejected) {
  // A class that supports moves is needed to get as far as the supporter check. The object lives
  // on this test's stack, so the resource may point to it only until the test body ends.
  ClassInfo moving{77, kClsSupportsMove | kClsHasCtrlInterface, "Quor.Test"};
  Resource* cc = aggregate("cc", RSRC_CONCURRENT, {alpha});
  cc->setClassInfo(&moving);
  cc->setMoveState(0, nullptr);
  cc->inUse(true);
  EXPECT_FALSE(check(ACT_SEND_PREPARE_MOVE, cc));
  EXPECT_EQ(queue.rejections(), std::vector<long>{CONCURRENT_CLEANUP_W_O_SUPPORTER_RC});
  // Detached before moving goes out of scope: the fixture owns the resource, which outlives this
  // function and would keep a dangling pointer. The checks above are EXPECTs, which do not leave
  // the test early, so this line is reached even when they fail.
  cc->setClassInfo(nullptr);
}

// ---- results into the engine, through the real bridge ----

using ResultsTest = wexa_test::WebFixture;

// The first part selects the call (rejectAction or returnAction with rc); progress, reason and
// text are what the resource's engine variables must hold afterwards.
struct ResultCase {
  const char* what;
  bool reject;  // else a returned command
  Action_RC rc;
  Ixo_Int progress;
  Ixo_Int reason;
  const char* text;
};

void PrintTo(const ResultCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "reject", c.reject, "rc", c.rc, "progress", c.progress, "reason",
                       c.reason, "text", c.text);
}

class ResultTableTest : public ResultsTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultTableTest, AResultBecomesTheOrdersProgressAndReason) {
  const ResultCase& c = GetParam();
  // Ownership passes to rejectAction or returnAction, so the test neither frees the action nor
  // reads it after the call.
  auto* act = new Action(ACT_SEND_ONLINE, apache);
  if (c.reject) {
    rejectAction(bridge, c.rc, act);
  } else {
    returnAction(bridge, c.rc, act);
  }
  EXPECT_EQ(var(kApache, "order/automation/progress"), c.progress) << c.what;
  EXPECT_EQ(var(kApache, "order/automation/progress/reason"), c.reason) << c.what;
  // The progress variable carries a number and a text. Some rows share progress 1 and reason 0,
  // and there the text alone tells the results apart.
  EXPECT_EQ(text(kApache, "order/automation/progress"), c.text) << c.what;
}

// Codes inside the texts are hexadecimal: the unknown reason 99 is shown as 63 (6 * 16 + 3), and
// 0x17 is 23. A code without an entry of its own still ends the order, with progress 1 and reason
// 0, instead of being dropped.
INSTANTIATE_TEST_SUITE_P(
    Results, ResultTableTest,
    ::testing::Values(ResultCase{"accepted command", false, ACCEPTED_RC, 2, 0,
                                 "Return code 0x0 from action 'ACT_SEND_ONLINE'"},
                      ResultCase{"recoverable error", false, RM_RETURNED_RECOVERABLE_ERROR_RC, 4, 2048,
                                 "Action timed out."},
                      ResultCase{"error", false, RM_RETURNED_ERROR_RC, 1, 4,
                                 "Return code 0x17 from action 'ACT_SEND_ONLINE'"},
                      ResultCase{"lost session", true, LOST_SESSION_RC, 1, 16, "Lost Session"},
                      ResultCase{"retries exceeded", true, RETRIES_EXCEEDED_RC, 8, 128, "Retries Exceeded"},
                      ResultCase{"not supported", true, ACTION_NOT_SUPPORTED_RC, 1, 8192,
                                 "Action not supported; not controllable"},
                      ResultCase{"cleanup without supporter", true, CONCURRENT_CLEANUP_W_O_SUPPORTER_RC, 1, 0,
                                 "Cleanup without supporter"},
                      ResultCase{"unknown reason", true, static_cast<Action_RC>(99), 1, 0,
                                 "Unknown reason: 63"}),
    qn_test::nameBy(&ResultCase::what));

// This rejection writes to two engine resources: the cluster's quorum flag becomes 3, and the
// order of the refused resource gets reason 8.
TEST_F(ResultsTest, AQuorumRejectionAlsoMarksTheClusterQuorumLostPending) {
  rejectAction(bridge, NOT_IN_QUORUM_RC, new Action(ACT_SEND_ONLINE, apache));
  EXPECT_EQ(var(WexaBridge::kClusterName, "flag/quorum"), 3);
  EXPECT_EQ(var(kApache, "order/automation/progress/reason"), 8);
}

TEST_F(ResultsTest, AGoneRejectionWritesNothing) {
  rejectAction(bridge, RESOURCE_GONE_RC, new Action(ACT_SEND_ONLINE, apache));
  // Zero is the untouched value; other rejections, such as a lost session, would have left 1 or
  // more here.
  EXPECT_EQ(var(kApache, "order/automation/progress"), 0);
}

TEST_F(ResultsTest, ANullTargetIsBadDataAndTheActionIsFreed) {
  // RC_SNO rather than RC_OH_NO matters: the queue logs the first and goes on, while the second
  // would end the daemon.
  EXPECT_EQ(rejectAction(bridge, LOST_SESSION_RC, new Action(ACT_SEND_ONLINE, nullptr)), RC_SNO);
  EXPECT_EQ(returnAction(bridge, ACCEPTED_RC, new Action(ACT_SEND_ONLINE, nullptr)), RC_SNO);
}

// reportAction takes the resource and the action type, not an Action, so there is nothing to free.
// Both reports go to the same resource, and the second replaces the progress of the first: 4
// becomes 8.
TEST_F(ResultsTest, TimeOutsBecomeTimedOutAndTheMaximumFailed) {
  reportAction(bridge, Tarn_TIMED_OUT_RC, apache, ACT_SEND_ONLINE);
  EXPECT_EQ(var(kApache, "order/automation/progress"), 4);
  EXPECT_EQ(text(kApache, "order/automation/progress"), "Tarn timed out.");
  reportAction(bridge, MAXIMUM_TIMED_OUT_RC, apache, ACT_SEND_ONLINE);
  EXPECT_EQ(var(kApache, "order/automation/progress"), 8);
  EXPECT_EQ(var(kApache, "order/automation/progress/reason"), 2048);
}

TEST_F(ResultsTest, ARejectStateIsReportedAsTheTargetsState) {
  auto* act = new Action(ACT_SEND_OFFLINE, apache);
  // Set by hand here; in the refusal table the checks fill it in for INVALID_PER_STATE_RC.
  // Together the two tests cover the way of the state from the check to the engine.
  act->reject_state = TARN_OPSTATE_FAILED_OFFLINE;
  apache->setOpStateIsInitial(false);
  rejectAction(bridge, INVALID_PER_STATE_RC, act);
  // The test does not change the daemon's state of apache, so the reported value stems from the
  // action's reject_state.
  EXPECT_EQ(var(kApache, "status/reported"), 8);
}

}  // namespace
