// Carrying out checked actions through a Tarn port double: one command
// group per action, the answers' error numbers, and a lost session that
// settles what is in flight.
#include <gtest/gtest.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QN_LEAK_CHECKER 1
#endif
#endif
#if !defined(QN_LEAK_CHECKER) && defined(__SANITIZE_ADDRESS__)
#define QN_LEAK_CHECKER 1
#endif
#ifndef QN_LEAK_CHECKER
#define QN_LEAK_CHECKER 0
#endif
#if QN_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "action_scene.h"
#include "mirror_fixture.h"
#include "morvane/classes/ClassInfo.h"
#include "tarn/QUIVRequests.h"
#include "web_fixture.h"
#include "morvane/objects/Root.h"
#include "morvane/tarnapi/CompCB.h"
#include "morvane/wexa/WexaActions.h"
#include "morvane/wexa/WexaQueue.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

constexpr char kApache[] = "apache/Fixed/Unknown/alpha";

class ActionsTest : public wexa_test::KnownWebFixture {
 protected:
  void SetUp() override {
    KnownWebFixture::SetUp();
    scene.start({alpha, beta}, web, false);
  }
  void TearDown() override {
    scene.stop();
    KnownWebFixture::TearDown();
  }
  Ixo_Int progress(const char* var) { return scene.var(kApache, var); }
  void answerAll(std::uint32_t errnum) { scene.answerSent(0, errnum); }

  wexa_test::ActionScene scene;
  WexaActions& actions = scene.actions;
  tarntest::FakeTarn& port = scene.port;
  DaemonStanding& standing = scene.standing;
  WexaQueue& queue = scene.queue;
  wexa_test::RecordingHost& queueHost = scene.host;
};

// What a path that ends the daemon leaves behind is not a leak: the leak
// checker (where the build has one) does not count what is made meanwhile.
class LeftAtAFatalStop {
 public:
  LeftAtAFatalStop() {
#if QN_LEAK_CHECKER
    __lsan_disable();
#endif
  }
  ~LeftAtAFatalStop() {
#if QN_LEAK_CHECKER
    __lsan_enable();
#endif
  }
  LeftAtAFatalStop(const LeftAtAFatalStop&) = delete;
  LeftAtAFatalStop& operator=(const LeftAtAFatalStop&) = delete;
};

TEST_F(ActionsTest, EachAcceptedActionTravelsInACommandGroupOfItsOwn) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  actions.run(new Action(ACT_SEND_RESET, apache));
  const std::vector<unsigned> groups = port.waitSent(2);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_NE(groups[0], groups[1]);
  for (unsigned g : groups) EXPECT_EQ(port.entries(g).size(), 1u);
  EXPECT_EQ(actions.inFlight(), 2u);
  EXPECT_TRUE(actions.inProgress(apache, false));
  EXPECT_TRUE(apache->getActionFlags().onlineSent);
  EXPECT_EQ(apache->getActionFlags().retries, 1u);
  answerAll(0);
  EXPECT_EQ(actions.inFlight(), 0u);
  EXPECT_EQ(progress("order/automation/progress"), 2);
}

TEST_F(ActionsTest, ARefusedActionNeverReachesTheResourceManager) {
  standing.inQuorum = false;
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  EXPECT_TRUE(port.waitSent(0).empty());
  EXPECT_EQ(progress("order/automation/progress/reason"), 8);
}

TEST_F(ActionsTest, AnErrorAnswerReturnsTheActionAsRejectedAndClearsTheOutstandingOnline) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  answerAll(0x40003);  // a number no table knows: a resource manager error
  EXPECT_EQ(actions.inFlight(), 0u);
  EXPECT_FALSE(apache->getActionFlags().onlineSent);
  EXPECT_EQ(queueHost.count("ReturnAction: Return code 0x17 from action 'ACT_SEND_ONLINE'"), 1);
  // The failed online also ended its maximum time-out, which the engine
  // hears last.
  EXPECT_EQ(progress("order/automation/progress"), 8);
  EXPECT_EQ(progress("order/automation/progress/reason"), 2048);
  EXPECT_TRUE(queueHost.fatalCodes().empty());
}

TEST_F(ActionsTest, ALostSessionSettlesTheActionsInFlightAndTheirLateAnswersOnlyFreeThem) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  ASSERT_EQ(actions.inFlight(), 1u);
  actions.sessionLost();
  EXPECT_FALSE(actions.inProgress(apache, false));
  EXPECT_EQ(progress("order/automation/progress"), 1);
  IXOResourceSetVarInt(IXOfindResource(queue.bridge()->engine(), kApache), "order/automation/progress", 77);
  answerAll(0);
  EXPECT_EQ(actions.inFlight(), 0u);
  EXPECT_EQ(progress("order/automation/progress"), 77);  // not returned a second time
}

// The submission of the request throws: the daemon ends through code 11
// (an exit status that is not 0), and no command group goes out. The
// daemon ends there, so what the action had made is left as it is; the
// leak checker is told not to count it.
TEST_F(ActionsTest, AnExceptionWhileTheRequestIsBuiltEndsTheDaemonWithCodeEleven) {
  port.failSubmission(1);
  {
    LeftAtAFatalStop left;
    actions.run(new Action(ACT_SEND_ONLINE, apache));
  }
  EXPECT_EQ(queueHost.fatalCodes(), std::vector<int>{11});
  EXPECT_TRUE(port.waitSent(0).empty());
}

// What a returned action leaves on its resource: a refusal other than the
// resource manager's own error marks the prior action rejected, and a
// resource the resource manager no longer has waits for its deletion.
struct ReturnedCase {
  const char* what;
  std::uint32_t errnum;
  bool priorReject;
  bool deletePending;
};

void PrintTo(const ReturnedCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "errnum", c.errnum, "priorReject", c.priorReject, "deletePending",
                       c.deletePending);
}

class ReturnedTest : public ActionsTest, public ::testing::WithParamInterface<ReturnedCase> {};

TEST_P(ReturnedTest, AReturnedActionLeavesItsMarksOnTheResource) {
  const ReturnedCase& c = GetParam();
  actions.run(new Action(ACT_SEND_OFFLINE, apache));
  answerAll(c.errnum);
  EXPECT_EQ(actions.inFlight(), 0u);
  EXPECT_EQ(apache->getActionFlags().priorReject, c.priorReject) << c.what;
  EXPECT_EQ(apache->isDeletePending(), c.deletePending) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Answers, ReturnedTest,
                         ::testing::Values(ReturnedCase{"accepted", 0, false, false},
                                           ReturnedCase{"resource manager error", 0x40003, false, false},
                                           ReturnedCase{"resource gone", 0x40001, true, true},
                                           ReturnedCase{"node down", 0x1802D, true, false},
                                           ReturnedCase{"unreachable", 0x40004, true, false}),
                         [](const ::testing::TestParamInfo<ReturnedCase>& i) {
                           return wexa_test::caseName(i.param.what);
                         });

TEST_F(ActionsTest, AnActionOfAResourceTheEngineNoLongerKnowsIsFreedWithoutAWordToIt) {
  actions.run(new Action(ACT_SEND_OFFLINE, apache));
  apache->inUse(false);
  const int returned = queueHost.count("ReturnAction: Called for resource");
  answerAll(0x40001);
  EXPECT_EQ(actions.inFlight(), 0u);
  EXPECT_EQ(queueHost.count("ReturnAction: Called for resource"), returned);
  EXPECT_TRUE(apache->isDeletePending());
  apache->inUse(true);
}

// The maximum time-out of an online, on the virtual clock.
class TimeOutTest : public ActionsTest {
 protected:
  qn::ScopedVirtualClock clock;
};

TEST_F(TimeOutTest, ThreeAttemptsOfSixtySecondsGiveAMaximumOfThreeMinutes) {
  EXPECT_EQ(actions.maximumTimeOut(apache), 180u);
}

TEST_F(TimeOutTest, AMaximumWithoutAnyAnswerIsATarnTimeOut) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  ASSERT_EQ(actions.runningTimeOuts(), 1u);
  (*clock).advance(std::chrono::seconds(179));
  EXPECT_EQ(actions.expire(), 0);
  (*clock).advance(std::chrono::seconds(1));
  EXPECT_EQ(actions.expire(), 1);
  EXPECT_EQ(progress("order/automation/progress"), 4);
  EXPECT_EQ(queueHost.count("ReportAction: Tarn timed out."), 1);
  EXPECT_TRUE(apache->getActionFlags().maximumTO);
  EXPECT_FALSE(apache->getActionFlags().onlineSent);
  answerAll(0);  // the late answer still returns the action
}

TEST_F(TimeOutTest, AMaximumAfterAnAcceptedOnlineIsAFailure) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  answerAll(0);
  (*clock).advance(std::chrono::seconds(60));
  EXPECT_EQ(actions.expire(), 1);  // the online time-out, which ends the pending one
  EXPECT_EQ(queueHost.count("ReportAction: Online timed out."), 1);
  EXPECT_EQ(queueHost.count("ReportAction: Pending timed out."), 0);
  (*clock).advance(std::chrono::seconds(120));
  EXPECT_EQ(actions.expire(), 1);
  EXPECT_EQ(progress("order/automation/progress"), 8);
  EXPECT_EQ(queueHost.count("ReportAction: Maximum time out reached."), 1);
  EXPECT_EQ(actions.runningTimeOuts(), 0u);
}

TEST_F(TimeOutTest, ASecondAttemptKeepsTheFirstMaximum) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  answerAll(0);
  // The first attempt ends by its online time-out; the second comes 100
  // seconds after the first.
  (*clock).advance(std::chrono::seconds(60));
  EXPECT_EQ(actions.expire(), 1);
  EXPECT_FALSE(apache->getActionFlags().onlineSent);
  (*clock).advance(std::chrono::seconds(40));
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  EXPECT_EQ(apache->getActionFlags().retries, 2u);
  (*clock).advance(std::chrono::seconds(80));
  EXPECT_EQ(actions.expire(), 1);
  // The second attempt was never answered.
  EXPECT_EQ(queueHost.count("ReportAction: Tarn timed out."), 1);
  scene.answerSent(1, 0);
}

TEST_F(TimeOutTest, ACancelAnswersWhetherItStoppedARunningTimeOut) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  answerAll(0);
  (*clock).advance(std::chrono::seconds(60));
  EXPECT_EQ(actions.expire(), 1);
  EXPECT_FALSE(apache->cancelOnlineTO());   // fired already
  EXPECT_FALSE(apache->cancelPendingTO());  // stopped by the online one
  EXPECT_TRUE(apache->cancelMaxTO());
  EXPECT_FALSE(apache->cancelMaxTO());
  (*clock).advance(std::chrono::seconds(600));
  EXPECT_EQ(actions.expire(), 0);
}

// One action, its answer, a state the resource reaches, a time on the
// clock: which time-outs the engine hears of, and what still runs.
struct TimeOutCase {
  const char* name;
  ActType kind;
  tarn_opstate_t before;   // the resource's state when the action is carried out
  bool answered;           // the resource manager accepted it
  tarn_opstate_t reached;  // UNKNOWN: no change after the answer
  int seconds;
  std::vector<const char*> heard;
  std::size_t stillRunning;
};

void PrintTo(const TimeOutCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "kind", c.kind, "before", c.before, "answered", c.answered,
                       "reached", c.reached, "seconds", c.seconds, "heard", c.heard, "stillRunning",
                       c.stillRunning);
}

class TimeOutTableTest : public TimeOutTest, public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(TimeOutTableTest, TheEngineHearsOfExactlyTheTimeOutsThatFired) {
  const TimeOutCase& c = GetParam();
  const unsigned refs = apache->getRefCt();
  if (c.before != TARN_OPSTATE_UNKNOWN) apache->setState(c.before);
  actions.run(new Action(c.kind, apache));
  ASSERT_EQ(actions.inFlight(), 1u) << "the checks refused the action";
  if (c.answered) answerAll(0);
  if (c.reached != TARN_OPSTATE_UNKNOWN) apache->setState(c.reached);
  (*clock).advance(std::chrono::seconds(c.seconds));
  EXPECT_EQ(actions.expire(), static_cast<int>(c.heard.size()));
  static constexpr const char* kAll[] = {"Online timed out.",  "Pending timed out.",
                                         "Tarn timed out.",    "Maximum time out reached.",
                                         "Offline timed out.", "Reset timed out."};
  for (const char* text : kAll) {
    const bool expected = std::find_if(c.heard.begin(), c.heard.end(), [&](const char* h) {
                            return std::string(h) == text;
                          }) != c.heard.end();
    EXPECT_EQ(queueHost.count(std::string("ReportAction: ") + text), expected ? 1 : 0) << text;
  }
  EXPECT_EQ(actions.runningTimeOuts(), c.stillRunning);
  // Once every time-out has fired or been stopped, none holds the resource.
  (*clock).advance(std::chrono::seconds(3600));
  actions.expire();
  EXPECT_EQ(actions.runningTimeOuts(), 0u);
  if (!c.answered) answerAll(0);
  EXPECT_EQ(apache->getRefCt(), refs);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TimeOutTableTest,
    ::testing::Values(
        TimeOutCase{"NoAnswerTarn",
                    ACT_SEND_ONLINE,
                    TARN_OPSTATE_UNKNOWN,
                    false,
                    TARN_OPSTATE_UNKNOWN,
                    180,
                    {"Tarn timed out."},
                    0},
        TimeOutCase{"AnsweredOnline",
                    ACT_SEND_ONLINE,
                    TARN_OPSTATE_UNKNOWN,
                    true,
                    TARN_OPSTATE_UNKNOWN,
                    60,
                    {"Online timed out."},
                    1},
        TimeOutCase{"AnsweredMaximum",
                    ACT_SEND_ONLINE,
                    TARN_OPSTATE_UNKNOWN,
                    true,
                    TARN_OPSTATE_UNKNOWN,
                    180,
                    {"Online timed out.", "Maximum time out reached."},
                    0},
        TimeOutCase{
            "OnlineReached", ACT_SEND_ONLINE, TARN_OPSTATE_UNKNOWN, true, TARN_OPSTATE_ONLINE, 600, {}, 0},
        TimeOutCase{"PendingOnlineEndsPending",
                    ACT_SEND_ONLINE,
                    TARN_OPSTATE_UNKNOWN,
                    true,
                    TARN_OPSTATE_PENDING_ONLINE,
                    60,
                    {"Online timed out."},
                    1},
        TimeOutCase{"OfflineNotReached",
                    ACT_SEND_OFFLINE,
                    TARN_OPSTATE_ONLINE,
                    true,
                    TARN_OPSTATE_UNKNOWN,
                    60,
                    {"Offline timed out."},
                    0},
        TimeOutCase{
            "OfflineReached", ACT_SEND_OFFLINE, TARN_OPSTATE_ONLINE, true, TARN_OPSTATE_OFFLINE, 600, {}, 0},
        TimeOutCase{"ResetNotReached",
                    ACT_SEND_RESET,
                    TARN_OPSTATE_ONLINE,
                    true,
                    TARN_OPSTATE_UNKNOWN,
                    60,
                    {"Reset timed out."},
                    0},
        TimeOutCase{
            "ResetReached", ACT_SEND_RESET, TARN_OPSTATE_ONLINE, true, TARN_OPSTATE_OFFLINE, 600, {}, 0}),
    [](const ::testing::TestParamInfo<TimeOutCase>& i) { return std::string(i.param.name); });

// The control class's TimeOut and RetryCount as they are when the action
// is carried out (0: not set): the time-out the action arms, which fires
// exactly at its length.
struct SettingCase {
  const char* name;
  std::uint32_t timeOut;
  std::uint32_t retryCount;
  ActType kind;
  bool answered;
  int seconds;
  const char* heard;
};

void PrintTo(const SettingCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "timeOut", c.timeOut, "retryCount", c.retryCount, "kind", c.kind,
                       "answered", c.answered, "seconds", c.seconds, "heard", c.heard);
}

class SettingTest : public TimeOutTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingTest, TheDaemonsSettingsMakeTheLengthOfTheActionsTimeOut) {
  const SettingCase& c = GetParam();
  queueHost.timeOut = c.timeOut;
  queueHost.retryCount = c.retryCount;
  if (c.kind != ACT_SEND_ONLINE) apache->setState(TARN_OPSTATE_ONLINE);
  actions.run(new Action(c.kind, apache));
  ASSERT_EQ(actions.inFlight(), 1u) << "the checks refused the action";
  if (c.answered) answerAll(0);
  (*clock).advance(std::chrono::seconds(c.seconds - 1));
  EXPECT_EQ(actions.expire(), 0);
  (*clock).advance(std::chrono::seconds(1));
  EXPECT_GE(actions.expire(), 1);
  EXPECT_EQ(queueHost.count(std::string("ReportAction: ") + c.heard), 1);
  if (!c.answered) answerAll(0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingTest,
    ::testing::Values(SettingCase{"Unset", 0, 0, ACT_SEND_ONLINE, false, 180, "Tarn timed out."},
                      SettingCase{"TimeOut", 20, 0, ACT_SEND_ONLINE, false, 60, "Tarn timed out."},
                      SettingCase{"RetryCount", 0, 5, ACT_SEND_ONLINE, false, 300, "Tarn timed out."},
                      SettingCase{"Both", 20, 2, ACT_SEND_ONLINE, false, 40, "Tarn timed out."},
                      SettingCase{"AnsweredOnline", 25, 4, ACT_SEND_ONLINE, true, 25, "Online timed out."},
                      SettingCase{"Offline", 30, 0, ACT_SEND_OFFLINE, true, 30, "Offline timed out."},
                      SettingCase{"Reset", 45, 0, ACT_SEND_RESET, true, 45, "Reset timed out."}),
    [](const ::testing::TestParamInfo<SettingCase>& i) { return std::string(i.param.name); });

// A change of the settings holds from the next action on: the second attempt
// of an online gets the new time-out, and the attempts are used up at the
// new count.
TEST_F(TimeOutTest, AChangedTimeOutAndRetryCountHoldForTheNextAction) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  answerAll(0);
  (*clock).advance(std::chrono::seconds(60));
  EXPECT_EQ(actions.expire(), 1);
  queueHost.timeOut = 20;
  queueHost.retryCount = 2;
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  ASSERT_EQ(port.waitSent(2).size(), 2u);
  scene.answerSent(1, 0);
  (*clock).advance(std::chrono::seconds(19));
  EXPECT_EQ(actions.expire(), 0);
  (*clock).advance(std::chrono::seconds(1));
  EXPECT_EQ(actions.expire(), 1);
  EXPECT_EQ(queueHost.count("ReportAction: Online timed out."), 2);
  // Two attempts made, two allowed: the third is refused and sends nothing.
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  EXPECT_EQ(port.waitSent(0).size(), 2u);
  EXPECT_EQ(progress("order/automation/progress/reason"), 128);
  EXPECT_EQ(actions.runningTimeOuts(), 0u);
}

TEST_F(TimeOutTest, ALostSessionStopsTheTimeOuts) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  actions.sessionLost();
  EXPECT_EQ(actions.runningTimeOuts(), 0u);
  (*clock).advance(std::chrono::seconds(600));
  EXPECT_EQ(actions.expire(), 0);
  answerAll(0);
}

// The resource is online before the resource manager's answer comes: the
// answer starts no online or pending time-out that would fire later.
TEST_F(TimeOutTest, AnAnswerAfterTheResourceGotOnlineLeavesNoTimeOutRunning) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  apache->setState(TARN_OPSTATE_ONLINE);
  answerAll(0);
  EXPECT_EQ(actions.runningTimeOuts(), 0u);
  (*clock).advance(std::chrono::seconds(600));
  EXPECT_EQ(actions.expire(), 0);
}

// A health state saying the action is in progress: the running online
// time-out starts again from then; the pending one goes on as it was.
TEST_F(TimeOutTest, AHealthStateInProgressStartsTheRunningOnlineTimeOutAgain) {
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  answerAll(0);
  (*clock).advance(std::chrono::seconds(50));
  apache->setHealthState(kHealthInProgress, true);
  (*clock).advance(std::chrono::seconds(10));
  EXPECT_EQ(actions.expire(), 1);
  EXPECT_EQ(queueHost.count("ReportAction: Pending timed out."), 1);
  EXPECT_EQ(queueHost.count("ReportAction: Online timed out."), 0);
  (*clock).advance(std::chrono::seconds(49));
  EXPECT_EQ(actions.expire(), 0);
  (*clock).advance(std::chrono::seconds(1));
  EXPECT_EQ(actions.expire(), 1);
  EXPECT_EQ(queueHost.count("ReportAction: Online timed out."), 1);
}

// The online's answer on the dispatch thread and its maximum time-out on the
// timer worker, let go at the same moment, many times: whichever runs
// first, the maximum's mark stays and the online is no longer outstanding.
// Both change the resource's flags in one locked step each (the step itself
// is raced in the objects' tests); under the thread sanitizer this also
// runs the two paths against each other.
// The accepted answer of an online and its maximum time-out, in each order
// they can meet on two threads: the maximum before the answer, in the
// middle of it (between its flag change and its arming of the online and
// pending time-outs), or after it. In every order the maximum's change
// stands and no online or pending time-out is left running.
enum class Meeting { kMaximumFirst, kMaximumInTheMiddle, kAnswerFirst };

const char* meetingName(Meeting m) {
  switch (m) {
    case Meeting::kMaximumFirst:
      return "MaximumFirst";
    case Meeting::kMaximumInTheMiddle:
      return "MaximumInTheMiddle";
    default:
      return "AnswerFirst";
  }
}

void PrintTo(Meeting m, std::ostream* os) { *os << meetingName(m); }

class AnswerAndMaximumTest : public TimeOutTest, public ::testing::WithParamInterface<Meeting> {};

TEST_P(AnswerAndMaximumTest, EveryOrderLeavesTheMaximumsChangeAndNoOnlineTimeOut) {
  const Meeting m = GetParam();
  actions.run(new Action(ACT_SEND_ONLINE, apache));
  const std::vector<unsigned> sent = port.waitSent(1);
  ASSERT_EQ(sent.size(), 1u);
  (*clock).advance(std::chrono::seconds(180));
  if (m == Meeting::kMaximumFirst) {
    EXPECT_EQ(actions.expire(), 1);
  }
  if (m == Meeting::kMaximumInTheMiddle)
    actions.setAnswerStepHook([this](Resource*) { EXPECT_EQ(actions.expire(), 1); });
  port.complete(sent[0], [](std::size_t, const tarntest::FakeTarn::Entry& e) {
    tarntest::answerCommand(e.response, 0);
  });
  actions.setAnswerStepHook(nullptr);
  if (m == Meeting::kAnswerFirst) {
    EXPECT_GE(actions.expire(), 1);
  }
  const Resource::ActionFlags f = apache->getActionFlags();
  EXPECT_TRUE(f.maximumTO);
  EXPECT_FALSE(f.onlineSent);
  EXPECT_FALSE(actions.timeOutRunning(apache, ONLINE_TO));
  EXPECT_FALSE(actions.timeOutRunning(apache, PENDING_TO));
  EXPECT_FALSE(actions.timeOutRunning(apache, MAXIMUM_TO));
}

INSTANTIATE_TEST_SUITE_P(Orders, AnswerAndMaximumTest,
                         ::testing::Values(Meeting::kMaximumFirst, Meeting::kMaximumInTheMiddle,
                                           Meeting::kAnswerFirst),
                         [](const ::testing::TestParamInfo<Meeting>& i) {
                           return std::string(meetingName(i.param));
                         });

TEST_F(TimeOutTest, AnAnswerAndAMaximumTimeOutRacingOnOneResourceLoseNeitherChange) {
  constexpr int kRounds = 200;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    apache->setActionFlags(Resource::ActionFlags{});
    actions.run(new Action(ACT_SEND_ONLINE, apache));
    ASSERT_EQ(actions.inFlight(), 1u) << "round " << round;
    const std::vector<unsigned> sent = port.waitSent(static_cast<std::size_t>(round) + 1);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(round) + 1);
    (*clock).advance(std::chrono::seconds(180));
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::thread dispatch([&] {
      together();
      port.complete(sent.back(), [](std::size_t, const tarntest::FakeTarn::Entry& e) {
        tarntest::answerCommand(e.response, 0);
      });
    });
    std::thread timer([&] {
      together();
      actions.expire();
    });
    dispatch.join();
    timer.join();
    const Resource::ActionFlags f = apache->getActionFlags();
    if (!f.maximumTO || f.onlineSent) ++lost;
    actions.stopAllTimeOuts();
  }
  EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds";
}

struct ErrnumCase {
  std::uint32_t errnum;
  bool application;
  const char* text;
  Action_RC rc;
};

void PrintTo(const ErrnumCase& c, std::ostream* os) {
  qn_test::printFields(os, "errnum", c.errnum, "application", c.application, "text", c.text, "rc", c.rc);
}

class ErrnumTest : public ::testing::TestWithParam<ErrnumCase> {};

TEST_P(ErrnumTest, AnAnswersErrorNumberBecomesItsResult) {
  const ErrnumCase& c = GetParam();
  EXPECT_EQ(WexaActions::resultOf(c.errnum, c.application, c.text), c.rc) << std::hex << c.errnum;
}

INSTANTIATE_TEST_SUITE_P(
    Errnums, ErrnumTest,
    ::testing::Values(
        ErrnumCase{0, false, "", ACCEPTED_RC},
        ErrnumCase{5, true, "2661-007 stop did not complete", RM_RETURNED_RECOVERABLE_ERROR_RC},
        ErrnumCase{5, true, "2661-018", RM_RETURNED_RECOVERABLE_ERROR_RC},
        ErrnumCase{5, true, "", RM_RETURNED_ERROR_RC}, ErrnumCase{5, false, "2661-007", RM_RETURNED_ERROR_RC},
        ErrnumCase{0x1802E, false, "", RM_RETURNED_RECOVERABLE_ERROR_RC},
        ErrnumCase{0x1802D, false, "", NODE_DOWN_RC}, ErrnumCase{0x18000, false, "", RM_RETURNED_ERROR_RC},
        ErrnumCase{0x3001E, false, "", ACTION_NOT_SUPPORTED_RC},
        ErrnumCase{0x40002, false, "", RESOURCE_GONE_RC}, ErrnumCase{0x4000B, false, "", UNREACHABLE_RC},
        ErrnumCase{0x40011, false, "", NODE_DOWN_RC}, ErrnumCase{0x40003, false, "", RM_RETURNED_ERROR_RC},
        ErrnumCase{TN_E_NO_SESSION, false, "", LOST_SESSION_RC}),
    [](const ::testing::TestParamInfo<ErrnumCase>& i) {
      char errnum[16];
      std::snprintf(errnum, sizeof errnum, "0x%X", static_cast<unsigned>(i.param.errnum));
      return qn_test::caseName(errnum, i.param.application ? "application" : "system", i.param.text);
    });

}  // namespace

// ---- move prepare and cleanup reset ----

class MoveTest : public TimeOutTest {
 protected:
  void SetUp() override {
    TimeOutTest::SetUp();
    ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
    ip->setClassInfo(&moving);
    ip->setMoveState(0, nullptr);  // no move under way
    for (std::size_t i = resources_.size() - 2; i < resources_.size(); ++i) {
      Resource* c = resources_[i].get();
      c->setAggregate(ip);
      c->inUse(true);
      c->setState(TARN_OPSTATE_OFFLINE);
      constituents.push_back(c);
    }
    ip->inUse(true);
  }
  void TearDown() override {
    scene.stop();
    ip->setClassInfo(nullptr);
    TimeOutTest::TearDown();
  }
  // Whether the request's body names `text` (an action or an attribute).
  static bool names(const tarntest::FakeTarn::Entry& e, const std::string& text) {
    const std::vector<std::uint8_t>& b = e.request->body();
    return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
  }
  void answerEach(unsigned group, std::vector<std::uint32_t> errnums) {
    port.complete(group, [errnums](std::size_t i, const tarntest::FakeTarn::Entry& e) {
      tarntest::answerCommand(e.response, errnums.at(i));
    });
  }
  int returned(const char* rc, const char* kind) {
    return queueHost.count(std::string("ReturnAction: Return code ") + rc + " from action '" + kind + "'");
  }

  ClassInfo moving{77, kClsSupportsMove | kClsHasCtrlInterface, "Quor.Test"};
  Resource* ip = nullptr;
  std::vector<Resource*> constituents;
};

TEST_F(MoveTest, AMovePrepareGoesToTheChosenConstituentInAGroupOfItsOwnAndArmsTheCleanupMaximum) {
  const unsigned refs = ip->getRefCt();
  actions.run(new Action(ACT_SEND_PREPARE_MOVE, ip));
  const std::vector<unsigned> groups = port.waitSent(1);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(port.entries(groups[0]).size(), 1u);
  EXPECT_TRUE(names(port.entries(groups[0])[0], "MovePrepare"));
  EXPECT_TRUE(actions.timeOutRunning(ip, MAXIMUM_TO));
  EXPECT_EQ(actions.timeOutLength(ip, MAXIMUM_TO, true), 65u);  // default 60 + 5
  EXPECT_EQ(ip->getRefCt(), refs + 2);                          // the answer's and the maximum's
  answerEach(groups[0], {0});
  EXPECT_EQ(actions.inFlight(), 0u);
  EXPECT_FALSE(actions.timeOutRunning(ip, MAXIMUM_TO));
  EXPECT_EQ(ip->getRefCt(), refs);
}

// The constituent that drives a move prepare, as the checks choose it.
class CleanupDriverTest : public MoveTest {
 protected:
  ResBase* driver() {
    auto* act = new Action(ACT_SEND_PREPARE_MOVE, ip);
    qn_resource_handle h{};
    ResBase* chosen = nullptr;
    if (!scene.checks.validate(act, &h, &chosen)) return nullptr;
    freeAction(act);
    return chosen;
  }
  // Constituent handles of their own, known to the core by them.
  void handles() {
    std::uint32_t id = 0x500;
    for (Resource* c : constituents) {
      const qn_resource_handle h{0x3000, ++id, 0, 0, 0};
      c->setRsrcHndl(&h);
      core.add(c);
    }
  }
  wexa_test::HandleCore core;
};

TEST_F(CleanupDriverTest, WithoutACleanupListTheFirstAbleConstituentInNodeListOrderDrivesIt) {
  for (Resource* c : constituents) c->setReport(true);
  // Members listed beta first: the node list (alpha, beta) decides.
  ip->chgResinList(CHG_REMOVE, MBRS, constituents[0], false, true);
  ip->chgResinList(CHG_ADD, MBRS, constituents[0], false, true);
  ASSERT_EQ(constituents[0]->getNode(), alpha);
  EXPECT_EQ(driver(), constituents[0]);
  alpha->setState(NODE_DOWN);
  EXPECT_EQ(driver(), constituents[1]);
  alpha->setState(NODE_UP);
}

TEST_F(CleanupDriverTest, TheCleanupListNamesTheDriverAndLosesAVanishedEntryOnTheWay) {
  handles();
  for (Resource* c : constituents) c->setReport(true);
  const qn_resource_handle vanished{0x3000, 0x999, 0, 0, 0};
  ASSERT_TRUE(ip->setCleanupList({vanished, *ResBase::getRsrcHndl(constituents[1])}));
  EXPECT_EQ(driver(), constituents[1]);
  ASSERT_EQ(ip->getCleanupList().size(), 1u);
  // A listed constituent that does not report drives nothing.
  constituents[1]->setReport(false);
  EXPECT_EQ(driver(), nullptr);
}

TEST_F(MoveTest, AFailedMovePrepareWithoutCleanupTargetReturnsAtOnce) {
  actions.run(new Action(ACT_SEND_PREPARE_MOVE, ip));
  answerEach(port.waitSent(1)[0], {0x40004});
  EXPECT_EQ(returned("0x23", "ACT_SEND_PREPARE_MOVE"), 1);
  EXPECT_EQ(actions.runningTimeOuts(), 0u);
}

TEST_F(MoveTest, ACleanupResetSendsOneRequestPerConstituentInOneGroupAndTheLastAnswerDecides) {
  queueHost.activeCode = 0x03020203;
  const unsigned refs = ip->getRefCt();
  actions.run(new Action(ACT_SEND_CLEANUP_RESET, ip));
  const std::vector<unsigned> groups = port.waitSent(1);
  ASSERT_EQ(groups.size(), 1u);
  const auto entries = port.entries(groups[0]);
  ASSERT_EQ(entries.size(), 2u);
  const QUIVInvokeActionRequestV1 invoke(qn_resource_handle{}, "ResetState", nullptr);
  for (const auto& e : entries) {
    EXPECT_TRUE(names(e, "ResetState"));
    EXPECT_EQ(e.request->kind(), invoke.kind());
  }
  EXPECT_EQ(ip->getRefCt(), refs + 1);  // the maximum's only
  // The first fails, the last succeeds: the action is returned accepted.
  answerEach(groups[0], {0x40004, 0});
  EXPECT_EQ(queueHost.count("ReturnAction: Return code 0x23"), 0);
  EXPECT_EQ(actions.inFlight(), 0u);
  EXPECT_EQ(actions.runningTimeOuts(), 0u);
  EXPECT_EQ(ip->getRefCt(), refs);
}

TEST_F(MoveTest, AFailedCleanupResetIsReturnedTwoSecondsLater) {
  actions.run(new Action(ACT_SEND_CLEANUP_RESET, ip));
  answerEach(port.waitSent(1)[0], {0, 0x40004});
  EXPECT_EQ(returned("0x23", "ACT_SEND_CLEANUP_RESET"), 0);
  EXPECT_EQ(actions.runningTimeOuts(), 1u);
  (*clock).advance(std::chrono::seconds(1));
  EXPECT_EQ(actions.expire(), 0);
  (*clock).advance(std::chrono::seconds(1));
  EXPECT_EQ(actions.expire(), 1);
  EXPECT_EQ(returned("0x23", "ACT_SEND_CLEANUP_RESET"), 1);
  EXPECT_EQ(actions.runningTimeOuts(), 0u);
}

TEST_F(MoveTest, BelowTheResetStateActionsCodeLevelTheResetIsAnAttributeChange) {
  queueHost.activeCode = 0x03020202;
  actions.run(new Action(ACT_SEND_CLEANUP_RESET, ip));
  const auto entries = port.entries(port.waitSent(1)[0]);
  ASSERT_EQ(entries.size(), 2u);
  const QUIVInvokeActionRequestV1 invoke(qn_resource_handle{}, "ResetState", nullptr);
  for (const auto& e : entries) {
    EXPECT_TRUE(names(e, "ResetState"));
    EXPECT_NE(e.request->kind(), invoke.kind());
  }
  answerEach(port.waitSent(1)[0], {0, 0});
  EXPECT_EQ(actions.inFlight(), 0u);
}

TEST_F(MoveTest, AConstituentThatCleansUpIsAskedToAndItsFailureIsReturnedTwoSecondsLater) {
  for (Resource* c : constituents) c->setMoveState(kMsCleanup, nullptr);
  actions.run(new Action(ACT_SEND_PREPARE_MOVE, ip));
  const std::vector<unsigned> groups = port.waitSent(1);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(names(port.entries(groups[0])[0], "Cleanup"));
  answerEach(groups[0], {0x40004});
  EXPECT_EQ(actions.inFlight(), 0u);
  EXPECT_EQ(returned("0x23", "ACT_SEND_PREPARE_MOVE"), 0);
  (*clock).advance(std::chrono::seconds(2));
  EXPECT_EQ(actions.expire(), 1);
  EXPECT_EQ(returned("0x23", "ACT_SEND_PREPARE_MOVE"), 1);
}
