// The synchronous operations against the Tarn double: answers before the
// wait, late answers after a time-out, error answers and lost answers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "morvane/classes/ClassInfo.h"
#include "morvane/tarnapi/RsrcCallbacks.h"
#include "TarnDoubles.h"
#include "morvane/tarnapi/TarnOps.h"
#include "morvane/shell/ZENORError.h"
#include "qn/clock.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

using namespace tarntest;
using Entry = FakeTarn::Entry;

namespace {

// Holds -1 while no fatal exit has been asked for. It is atomic because the tests read it on their
// own thread while a requester thread may have set it through recordFatal.
std::atomic<int> gFatalCode{-1};
// Stands in for the exit function and returns to its caller, so an operation that ends the daemon
// carries on in the test and its thread can be joined. Only the code is kept.
void recordFatal(int code, unsigned, const char*, const char*) { gFatalCode = code; }

// Puts the doubles behind the global hooks for the length of one test. The hooks hold plain
// addresses of members of this fixture, so TearDown has to clear them before the members are
// destroyed.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTarnCore(&core);
    setTarnPort(&tarn);
    setTarnFatalExit(&recordFatal);
    // The variable outlives a test, so a code recorded by an earlier one would otherwise be taken
    // for this one's.
    gFatalCode = -1;
  }
  void TearDown() override {
    setTarnFatalExit(nullptr);
    setTarnPort(nullptr);
    setTarnCore(nullptr);
  }
  // Moves the virtual clock on by `seconds` each time the requester waits,
  // until `done`.
  void advanceWhileWaiting(const std::atomic<bool>& done, int seconds) {
    // The clock moves only while somebody waits on it: time added before the wait has begun would
    // not count towards its deadline. A step longer than the wait ends it in one go, and a step is
    // repeated for each further wait. The pause is in real time and lets the requester run.
    while (!done) {
      if (clk->waiters() > 0) clk->advance(std::chrono::seconds(seconds));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The core gets the raw pointer and the caller keeps the same one for later set-up and checks.
  // No test deletes the object itself, except the one that empties the core's tables by hand.
  ClassInfo* addClass(std::uint16_t id, tn_rsrc_class_props_t props, const char* name) {
    auto* c = new ClassInfo(id, props, name);
    core.addClassInfo(c);
    return c;
  }

  // Members are destroyed in reverse order, so ops goes first, since it holds the addresses of
  // core, tarn and pool. The virtual clock goes last, after everything that may still use it.
  qn::ScopedVirtualClock clk;
  FakeCore core;
  CompCBPool pool;
  FakeTarn tarn;
  TarnOps ops{&core, &tarn, &pool};
};

// Answers of a class query: type 1, time-out 20, DependsOn; the resource
// attributes Name, NodeIDs and AutoMonitor; dynamic OpState and
// HealthState (no OpQuorumState).
void classAnswers(std::size_t, const Entry& e) {
  // The kind of question is told by the dynamic type of its response object, and a response of
  // another type gets no answer here. The records are locals, so answer() must be done with them
  // when it returns.
  if (dynamic_cast<QryClsPAttrResp*>(e.response) != nullptr) {
    tn_attribute_t at[3] = {};
    at[0].tn_at_name = const_cast<char*>("ResourceType");
    at[0].tn_at_dtype = QN_UINT32;
    at[0].tn_at_value.u32 = 1;
    at[1].tn_at_name = const_cast<char*>("ControlTimeout");
    at[1].tn_at_dtype = QN_UINT32;
    at[1].tn_at_value.u32 = 20;
    // This entry has a name but no type or value; AnswersBeforeTheWaitFillTheClass still expects
    // hasDependsOn() to hold, so the name alone is enough.
    at[2].tn_at_name = const_cast<char*>("DependsOn");
    tn_query_resp_t rec{};
    rec.tn_attrs = at;
    rec.tn_attr_count = 3;
    answer(e.response, &rec);
  } else if (dynamic_cast<QdefPAttrResp*>(e.response) != nullptr) {
    tn_qdef_attr_resp_t recs[3] = {};
    recs[0].tn_program_name = const_cast<char*>("Name");
    recs[1].tn_program_name = const_cast<char*>("NodeIDs");
    recs[2].tn_program_name = const_cast<char*>("AutoMonitor");
    answer(e.response, recs, 3);
  } else if (dynamic_cast<QdefDAttrResp*>(e.response) != nullptr) {
    tn_qdef_attr_resp_t recs[2] = {};
    recs[0].tn_program_name = const_cast<char*>("OpState");
    recs[1].tn_program_name = const_cast<char*>("HealthState");
    answer(e.response, recs, 2);
  }
}

// ---- class queries ----

TEST_F(OpsTest, CompleteClassAsksNothing) {
  // The three marks set below match the three questions classAnswers can answer: class attributes,
  // attribute names and dynamic states. A name mask of 0 still counts as known, because no group
  // is sent.
  ClassInfo* c = addClass(7, 4, "Quor.Test");
  c->setClsAttrAvail(true);
  c->setAttrName(0);
  c->setStateQueried(kQueriedAllStates);
  ClassInfo* out = nullptr;
  // For class queries false is the good result and true means the class could not be completed;
  // the time-out test below expects true.
  EXPECT_FALSE(ops.getRsrcClsAttr(7, out, false, ZenorInit::NORMAL));
  EXPECT_EQ(out, c);
  EXPECT_EQ(tarn.groupCount(), 0u);
}

// Two different failures: id 99 was never added, while class 8 is known but has properties 0 where
// the usable classes of these tests have 4. The second one is told apart by its error id, 103.
TEST_F(OpsTest, UnknownClassIdAndMissingControlInterfaceThrow) {
  addClass(8, 0, "Quor.NoCtrl");
  ClassInfo* out = nullptr;
  EXPECT_THROW(ops.getRsrcClsAttr(99, out, false, ZenorInit::NORMAL), ZENORError);
  try {
    ops.getRsrcClsAttr(8, out, true, ZenorInit::NORMAL);
    FAIL() << "no exception";
  } catch (const ZENORError& e) {
    EXPECT_EQ(e.getError()->cu_error_id, 103);
  }
}

// The domain's classes as a manager started after the daemon read them
// makes them: "Quor.Late" (id 12), complete, appears on the next reading.
std::atomic<int> gReadings{0};
// Counts before looking, so a reading that brings nothing new is counted too. The early return
// keeps a second reading from adding the same class twice.
void lateManagerReader(TarnCore* core) {
  ++gReadings;
  if (core->findClassByName("Quor.Late") != nullptr) return;
  auto* c = new ClassInfo(12, 4, "Quor.Late");
  c->setClsAttrAvail(true);
  c->setAttrName(0);
  c->setStateQueried(kQueriedAllStates);
  core->addClassInfo(c);
}

TEST_F(OpsTest, AClassServedAfterTheFirstReadingIsLearntOnFirstUse) {
  // The reader is a global hook that SetUp and TearDown leave alone, so this test takes it out
  // again at its end.
  setTarnClassReader(&lateManagerReader);
  gReadings = 0;
  struct Case {
    const char* name;
    std::function<bool(ClassInfo*&)> ask;
  };
  const Case cases[] = {
      {"by id", [&](ClassInfo*& out) { return ops.getRsrcClsAttr(12, out, false, ZenorInit::NORMAL); }},
      {"by name",
       [&](ClassInfo*& out) { return ops.getRsrcClsAttr("Quor.Late", out, false, ZenorInit::NORMAL); }},
  };
  for (const Case& c : cases) {
    // Each case must start with the class unknown. The objects are deleted through the id table
    // only, and both tables are then cleared, so that neither the look-up by id nor the one by
    // name can find what the case before had learnt.
    for (auto& [id, known] : core.byId) delete known;
    core.byId.clear();
    core.byName.clear();
    gReadings = 0;
    ClassInfo* out = nullptr;
    EXPECT_FALSE(c.ask(out)) << c.name;
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_STREQ(out->getClsName(), "Quor.Late") << c.name;
    EXPECT_EQ(gReadings.load(), 1) << c.name;
    // Known now: not read again.
    EXPECT_FALSE(c.ask(out)) << c.name;
    EXPECT_EQ(gReadings.load(), 1) << c.name;
  }
  // A class the domain does not serve stays unknown after one more reading.
  ClassInfo* out = nullptr;
  gReadings = 0;
  // The reader does run for id 99, but it only ever adds id 12, so the second look-up fails as the
  // first did and the call throws instead of reading again.
  EXPECT_THROW(ops.getRsrcClsAttr(99, out, false, ZenorInit::NORMAL), ZENORError);
  EXPECT_EQ(gReadings.load(), 1);
  setTarnClassReader(nullptr);
}

// Follows the values of classAnswers into the class: ResourceType 1 becomes the type,
// ControlTimeout 20 the online time-out, and the names AutoMonitor, OpState and HealthState set
// their flags. OpQuorumState is not among the answers, so its flag stays off.
TEST_F(OpsTest, AnswersBeforeTheWaitFillTheClass) {
  ClassInfo* c = addClass(7, 4 | 0x2000, "Quor.Test");
  tarn.answerOnSend(&classAnswers);
  ClassInfo* out = nullptr;
  EXPECT_FALSE(ops.getRsrcClsAttr(7, out, false, ZenorInit::NORMAL));
  EXPECT_TRUE(c->clsAttrAvail());
  EXPECT_EQ(c->getType(), 1u);  // the class's own type replaces the subdivided 0
  EXPECT_EQ(c->getOnlineTO(), 20u);
  EXPECT_TRUE(c->hasDependsOn());
  EXPECT_TRUE(c->supportsAutoMonitor());
  EXPECT_TRUE(c->stateQueried(kQueriedAllStates));
  EXPECT_TRUE(c->getOpState());
  EXPECT_FALSE(c->getOpQuorumState());
  EXPECT_TRUE(c->getHealthState());
  // The count is compared with itself and not with a fixed number, so the test does not depend on
  // how many groups the three questions are packed into.
  const std::size_t groups = tarn.groupCount();
  EXPECT_FALSE(ops.getRsrcClsAttr(7, out, false, ZenorInit::NORMAL));
  EXPECT_EQ(tarn.groupCount(), groups);  // nothing left to ask
}

TEST_F(OpsTest, ClassWithoutOpStateFails) {
  addClass(7, 4, "Quor.Test");
  // Changes only the answer about dynamic attributes and leaves the rest to classAnswers, so the
  // missing OpState is the one difference from a query that succeeds.
  tarn.answerOnSend([](std::size_t i, const Entry& e) {
    if (dynamic_cast<QdefDAttrResp*>(e.response) != nullptr) {
      tn_qdef_attr_resp_t rec{};
      rec.tn_program_name = const_cast<char*>("HealthState");
      answer(e.response, &rec);
    } else {
      classAnswers(i, e);
    }
  });
  ClassInfo* out = nullptr;
  // An answer that came but lacks OpState throws, whereas an answer that never came makes the call
  // return true.
  EXPECT_THROW(ops.getRsrcClsAttr(7, out, false, ZenorInit::NORMAL), moxa_base::CErrorException);
}

TEST_F(OpsTest, ThreeSilentWaitsTimeOutAndALateAnswerIsHarmless) {
  addClass(7, 4, "Quor.Test");
  // Atomic because the loop on the main thread polls it while the requester runs. The result needs
  // no such care, as it is read only after the join.
  std::atomic<bool> done{false};
  bool result = false;
  const std::size_t freeBefore = pool.freeCount();
  std::thread requester([&] {
    ClassInfo* out = nullptr;
    result = ops.getRsrcClsAttr(7, out, false, ZenorInit::NORMAL);
    done = true;
  });
  // No answerer is set, so each wait runs into its deadline; a step of 31 virtual seconds carries
  // it past that.
  advanceWhileWaiting(done, 31);
  requester.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(gFatalCode, -1);
  // The answers come after the requester gave up and freed its bundle.
  const unsigned g = tarn.waitSent(1).at(0);
  tarn.complete(g, &classAnswers);
  EXPECT_EQ(pool.freeCount(), freeBefore);
}

TEST_F(OpsTest, TimeOutWhileStartingEndsTheDaemonForARestart) {
  addClass(7, 4, "Quor.Test");
  std::atomic<bool> done{false};
  std::thread requester([&] {
    ClassInfo* out = nullptr;
    ops.getRsrcClsAttr(7, out, false, ZenorInit::INIT);
    done = true;
  });
  advanceWhileWaiting(done, 31);
  requester.join();
  // In INIT mode the same silence reaches the exit function with code 0, while in NORMAL mode the
  // code stayed at -1. recordFatal returns, so the call comes back and the requester can set done.
  EXPECT_EQ(gFatalCode, 0);
  tarn.complete(tarn.waitSent(1).at(0), &classAnswers);
}

// ---- validation ----

class ValidateTest : public OpsTest {
 protected:
  // Class 5 is foreign, so its handles must be asked about at the Tarn. Class 6 is marked as the
  // daemon's own, so its handles are looked up in core.objects, where group is entered and can be
  // found.
  void SetUp() override {
    OpsTest::SetUp();
    addClass(5, 4, "Quor.Test");
    ClassInfo* own = addClass(6, 4, "Quor.ResourceGroup");
    own->setMyClass(true);
    cu_mk_resource_handle_1(5, 1, 0, 1, 1, &missing);
    cu_mk_resource_handle_1(5, 1, 0, 2, 2, &present);
    cu_mk_resource_handle_1(6, 1, 0, 3, 3, &group);
    core.objects.push_back(group);
  }
  // Answers the validation: `missing` does not exist, the rest does.
  FakeTarn::Answerer answers() {
    // Reads the handles through this when the answer is made, so the fixture must still be alive
    // then. The second record keeps a zero error, which means the resource exists. No record is
    // given for group, because own objects are not part of the question.
    return [this](std::size_t, const Entry& e) {
      tn_validate_resp_t recs[2] = {};
      recs[0].tn_rsrc_hndl = missing;
      recs[0].tn_error.tn_errnum = 0x10008;
      recs[1].tn_rsrc_hndl = present;
      answer(e.response, recs, 2);
    };
  }
  qn_resource_handle missing{}, present{}, group{};
};

TEST_F(ValidateTest, MissingHandleIsRememberedAndFailsUnlessRelaxed) {
  tarn.answerOnSend(answers());
  const qn_resource_handle hs[3] = {missing, present, group};
  // Validation also returns true for failure. The same three handles fail in strict mode, where
  // the last argument is false, and pass in relaxed mode, although the missing one is remembered
  // in both cases.
  EXPECT_TRUE(ops.validateRsrcRH(hs, nullptr, 3, false));
  EXPECT_TRUE(ops.doesNotExist(missing));
  EXPECT_FALSE(ops.doesNotExist(present));
  EXPECT_FALSE(ops.validateRsrcRH(hs, nullptr, 3, true));
}

TEST_F(ValidateTest, OwnObjectsAloneSendNothing) {
  EXPECT_FALSE(ops.validateRsrcRH(&group, nullptr, 1, false));
  EXPECT_EQ(tarn.groupCount(), 0u);
  // Same class as group but never entered in core.objects: for an own class the core's answer is
  // final, so a handle it lacks throws and is not sent on to the Tarn.
  qn_resource_handle unknownGroup{};
  cu_mk_resource_handle_1(6, 1, 0, 9, 9, &unknownGroup);
  EXPECT_THROW(ops.validateRsrcRH(&unknownGroup, nullptr, 1, false), moxa_base::CErrorException);
}

TEST_F(ValidateTest, LateAnswerAfterTimeOutNeverWritesTheCallersResults) {
  const qn_resource_handle hs[2] = {missing, present};
  std::int32_t ok[2] = {7, 7};
  std::atomic<bool> done{false};
  bool result = false;
  std::thread requester([&] {
    result = ops.validateRsrcRH(hs, ok, 2, true);
    done = true;
  });
  advanceWhileWaiting(done, 61);
  requester.join();
  EXPECT_TRUE(result);
  // The call itself may write to the array before it returns, so its contents are noted only after
  // the join. Writing through the caller's pointer later would turn them into -1 and 1, as the
  // next test shows for answers in time.
  const std::int32_t before[2] = {ok[0], ok[1]};
  tarn.complete(tarn.waitSent(1).at(0), answers());
  EXPECT_EQ(ok[0], before[0]);
  EXPECT_EQ(ok[1], before[1]);
}

TEST_F(ValidateTest, ResultsGoToTheCallersArray) {
  tarn.answerOnSend(answers());
  const qn_resource_handle hs[2] = {missing, present};
  std::int32_t ok[2] = {0, 0};
  EXPECT_FALSE(ops.validateRsrcRH(hs, ok, 2, true));
  // Each result has the position of its handle: -1 for the missing one and 1 for the present one.
  // The call as a whole still returns false, because it is relaxed.
  EXPECT_EQ(ok[0], -1);
  EXPECT_EQ(ok[1], 1);
}

TEST_F(OpsTest, EnumerationWithoutMatchesDropsTheImmediateEvaluation) {
  tarn.answerOnSend([](std::size_t, const Entry& e) {
    // The zeroed record reports a count of 0 matches. The answer has arrived, so this is not the
    // time-out case.
    tn_enumerate_resp_t rec{};
    answer(e.response, &rec);
  });
  // Starts at 9 so that a count of 0 must have been written by the call. Unlike validation,
  // enumeration returns true for success, also when nothing matches.
  std::uint32_t n = 9;
  tn_reg_opts_t opts = TN_REG_OPTS_IMMED_EVAL;
  EXPECT_TRUE(ops.enumRsrcBySlct("Name like 'x%'", "Quor.Test", &n, &opts));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(opts, TN_REG_OPTS_NONE);
}

TEST_F(OpsTest, EnumerationWithoutAnswerCountsZeroAfterItsDeadline) {
  std::atomic<bool> done{false};
  bool made = false;
  std::uint32_t n = 9;
  tn_reg_opts_t opts = TN_REG_OPTS_IMMED_EVAL;
  std::thread requester([&] {
    made = ops.enumRsrcBySlct("", "Quor.Test", &n, &opts);
    done = true;
  });
  advanceWhileWaiting(done, 61);
  requester.join();
  EXPECT_TRUE(made);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(opts, TN_REG_OPTS_NONE);
  // The late answer reports 3 matches, so a write through the caller's pointer would show as n
  // changing from 0 to 3.
  tarn.complete(tarn.waitSent(1).at(0), [](std::size_t, const Entry& e) {
    tn_enumerate_resp_t rec{};
    rec.tn_rsrc_handle_count = 3;
    answer(e.response, &rec);
  });
  EXPECT_EQ(n, 0u);
}

TEST_F(ValidateTest, RelaxedUnknownClassIsAskedAllTheSame) {
  qn_resource_handle stranger{};
  // Class 99 is in no table of the core. Relaxed, the handle goes to the Tarn in one group and its
  // zero error makes it valid; strict, the unknown class alone makes the call throw.
  cu_mk_resource_handle_1(99, 1, 0, 4, 4, &stranger);
  tarn.answerOnSend([stranger](std::size_t, const Entry& e) {
    tn_validate_resp_t rec{};
    rec.tn_rsrc_hndl = stranger;
    answer(e.response, &rec);
  });
  EXPECT_FALSE(ops.validateRsrcRH(&stranger, nullptr, 1, true));
  EXPECT_EQ(tarn.groupCount(), 1u);
  EXPECT_THROW(ops.validateRsrcRH(&stranger, nullptr, 1, false), moxa_base::CErrorException);
}

// ---- registration of one resource ----

class RegisterTest : public OpsTest {
 protected:
  // Two extremes for the registration tests: full has the optional features and ends up with five
  // registrations, bare has none of them and ends up with two, one in each group.
  void SetUp() override {
    OpsTest::SetUp();
    full = addClass(5, 4 | 0x200, "Quor.Test");
    full->setOpQuorumState(true);
    full->setHealthState(true);
    full->setAttrName(0x1 | 0x10000);  // Name, AutoMonitor
    bare = addClass(6, 4, "Quor.Bare");
    bare->setAttrName(0x1);
  }
  // Answers every registration (refusing `refuse`'s expression kind when
  // set) and, with `events`, delivers each callback's first event.
  static FakeTarn::Answerer answers(bool events, std::uint32_t refuseOpState = 0) {
    // Only the operational-state callback can be refused; it then gets id 0 and no event. A
    // granted one gets 100 plus its index, so index 1 becomes 101. The registration is answered
    // before its event is delivered.
    return [events, refuseOpState](std::size_t i, const Entry& e) {
      if (auto* r = dynamic_cast<EvntRgstrResp*>(e.response)) {
        auto* cb = dynamic_cast<RsrcQUIVEventCallback*>(e.request->eventCallback());
        const bool isOp = dynamic_cast<RsrcOpStateCbk*>(cb) != nullptr;
        const std::uint32_t err = isOp ? refuseOpState : 0;
        answerRegistration(r, err, err == 0 ? static_cast<std::uint32_t>(100 + i) : 0);
        if (events && err == 0 && cb != nullptr) {
          tn_event_2_t ev{};
          ev.tn_event_flags = TN_EVENT_IMMED_EVAL;
          // The rest of the event is zero, so it carries no attributes; the message is an empty
          // string and not a null pointer.
          ev.tn_error.tn_error_msg = const_cast<char*>("");
          cb->handleEvent(&ev);
        }
      } else {
        answerCommand(e.response, 0);
      }
    };
  }
  ClassInfo* full = nullptr;
  ClassInfo* bare = nullptr;
};

TEST_F(RegisterTest, NormalModeCountsResponsesAndFirstEvents) {
  RecordingResource r(full);
  r.node = true;
  tarn.answerOnSend(answers(true));
  EXPECT_TRUE(ops.regRsrcEvnt(&r, ZenorInit::NORMAL));
  const auto sent = tarn.waitSent(2);
  // Pending counts taken when each group went out: 7, then 4. NORMAL mode counts the awaited first
  // events along with the answers, which is why these are above the 4 and 2 of the NOWAIT test.
  EXPECT_EQ(tarn.pendingAtSend(sent[0]), 7);
  EXPECT_EQ(tarn.pendingAtSend(sent[1]), 4);
  EXPECT_EQ(r.ids.size(), 5u);
  EXPECT_TRUE(r.registered);
  EXPECT_FALSE(r.leftList);
  EXPECT_EQ(core.verify, 0);  // three counted registrations, three first events
  // r is a local and is destroyed before the fixture's tarn. Draining first makes sure that no
  // answer still under way reaches a resource that is gone; the other registration tests end the
  // same way for this reason.
  tarn.drain();
}

TEST_F(RegisterTest, OtherModesAwaitNoFirstEvent) {
  RecordingResource r(full);
  // No events are delivered at all, so a call that waited for one would never return here: nothing
  // moves the virtual clock on.
  tarn.answerOnSend(answers(false));
  EXPECT_TRUE(ops.regRsrcEvnt(&r, ZenorInit::NOWAIT));
  const auto sent = tarn.waitSent(2);
  EXPECT_EQ(tarn.pendingAtSend(sent[0]), 4);
  EXPECT_EQ(tarn.pendingAtSend(sent[1]), 2);
  EXPECT_TRUE(r.registered);
  tarn.drain();
}

TEST_F(RegisterTest, ClassWithoutFeaturesGetsTheSubstitutes) {
  RecordingResource r(bare);
  tarn.answerOnSend(answers(false));
  EXPECT_TRUE(ops.regRsrcEvnt(&r, ZenorInit::INIT));
  const auto sent = tarn.waitSent(2);
  // What the class cannot report is not registered for, which leaves one entry in each group. The
  // resource gets fixed values at once instead: 65534 for the quorum and a single health state of
  // 32.
  EXPECT_EQ(tarn.entries(sent[0]).size(), 1u);
  EXPECT_EQ(tarn.entries(sent[1]).size(), 1u);
  EXPECT_EQ(r.opQuorum, 65534u);
  ASSERT_EQ(r.healthStates.size(), 1u);
  EXPECT_EQ(r.healthStates[0], 32u);
  tarn.drain();
}

TEST_F(RegisterTest, NormalFirstEventTimeOutFailsAndUnregisters) {
  RecordingResource r(full);
  // Every registration is granted but no first event follows, so only the wait for events can
  // fail. Result starts as true, so false must come from the call.
  tarn.answerOnSend(answers(false));
  std::atomic<bool> done{false};
  bool result = true;
  std::thread requester([&] {
    result = ops.regRsrcEvnt(&r, ZenorInit::NORMAL);
    done = true;
  });
  advanceWhileWaiting(done, 61);
  requester.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(r.leftList);
  EXPECT_EQ(r.unregistered, 1);
  EXPECT_FALSE(r.registered);
  tarn.drain();
}

// A registration time-out beyond what an int holds still waits for the
// second group's answers (it never turns into a time already passed).
TEST_F(RegisterTest, HugeRegistrationTimeOutStillWaits) {
  RecordingResource r(bare);
  // This is 2147483648, one more than a 32-bit int can hold. Converted to int it would become
  // negative and the deadline would lie in the past, so the operational-state registration would
  // be missing from the two ids.
  r.registrationTO = 0x80000000u;
  tarn.answerOnSend(answers(true));
  EXPECT_TRUE(ops.regRsrcEvnt(&r, ZenorInit::NORMAL));
  EXPECT_EQ(r.ids.size(), 2u);
  tarn.drain();
}

// A refused operational-state registration is a failure, not a success
// without events.
TEST_F(RegisterTest, RefusedOperationalStateRegistrationFails) {
  RecordingResource r(bare);
  tarn.answerOnSend(answers(false, 0x10008));
  // NOWAIT does not look for a first event, so the failure has to come from the error in the
  // answer itself.
  EXPECT_FALSE(ops.regRsrcEvnt(&r, ZenorInit::NOWAIT));
  EXPECT_TRUE(r.leftList);
  EXPECT_EQ(r.ids.count(OPSTATE_EVENT), 0u);
  tarn.drain();
}

// A call that fails leaves no granted registration without an owner: the
// resource keeps it, as it keeps those stored before the failure, so that
// its unregistration takes the callback away from the session.
TEST_F(RegisterTest, GrantedRegistrationsOfAFailedCallStayWithTheResource) {
  RecordingResource r(full);
  tarn.answerOnSend([](std::size_t i, const Entry& e) {
    if (auto* resp = dynamic_cast<EvntRgstrResp*>(e.response)) {
      // Only the move-state registration is refused, and it shares a call with others that are
      // granted. The ids are 300 plus the index, so the configuration change at index 0 must be
      // stored as 300.
      const bool move = dynamic_cast<RsrcMoveStateCbk*>(e.request->eventCallback()) != nullptr;
      answerRegistration(resp, move ? 0x10008 : 0, move ? 0 : static_cast<std::uint32_t>(300 + i));
    } else {
      answerCommand(e.response, 0);
    }
  });
  EXPECT_FALSE(ops.regRsrcEvnt(&r, ZenorInit::NOWAIT));
  EXPECT_TRUE(r.leftList);
  EXPECT_EQ(r.ids.count(MOVESTATE_EVENT), 0u);
  // Asserted before the value is read, because the index operator on a map would add a missing key
  // and hide the gap.
  ASSERT_EQ(r.ids.count(CONFIGCHG_EVENT), 1u);
  EXPECT_EQ(r.ids[CONFIGCHG_EVENT], 300u);
  EXPECT_EQ(r.ids.count(RBOQ_EVENT), 1u);
  tarn.drain();
}

// The session is lost before the second group goes out: the response and
// callback made for it go with the call (ASan: no leak) and no bundle is
// left held.
TEST_F(RegisterTest, LostSessionBeforeTheSecondGroupLeavesNothingBehind) {
  RecordingResource r(bare);
  tarn.answerOnSend(answers(false));
  tarn.failSubmission(2);  // the operational-state registration
  EXPECT_FALSE(ops.regRsrcEvnt(&r, ZenorInit::NOWAIT));
  EXPECT_TRUE(r.leftList);
  tarn.drain();
  // Without this check the loop would pass on an empty list without having looked at a single
  // bundle.
  ASSERT_FALSE(tarn.bundles().empty());
  for (ConditionBundle* b : tarn.bundles()) EXPECT_EQ(b->refCount(), 1);
}

// Registrations answered after their requester gave up: none is left live
// behind a slot with id 0 (which the resource's own unregistration would
// free while the session still calls it). The late grant is unregistered
// by its real id, its callback reaches no resource meanwhile and is freed
// after that unregistration's answer; a late refusal frees its callback
// and sends nothing (ASan: no use after free, no leak).
TEST_F(RegisterTest, LateGrantIsUnregisteredByItsRealIdThenFreed) {
  RecordingResource r(bare);
  std::atomic<bool> done{false};
  bool result = false;
  std::thread requester([&] {
    result = ops.regRsrcEvnt(&r, ZenorInit::INIT);
    done = true;
  });
  // The double has been given no answerer, so both groups stay open past their deadlines and can
  // be completed by hand afterwards, one as granted and one as refused.
  advanceWhileWaiting(done, 61);
  requester.join();
  EXPECT_TRUE(result);  // while starting, an unanswered registration is no failure
  EXPECT_TRUE(r.ids.empty());
  EXPECT_TRUE(r.callbacks.empty());

  const auto sent = tarn.waitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  std::vector<RsrcQUIVEventCallback*> granted;
  // First group (configuration change): granted as 700; second group
  // (operational state): refused.
  tarn.complete(sent[0], [&](std::size_t, const Entry& e) {
    // Kept to compare with the callback that the unregistration carries, and to deliver an event
    // to it later on.
    granted.push_back(dynamic_cast<RsrcQUIVEventCallback*>(e.request->eventCallback()));
    answerRegistration(e.response, 0, 700);
  });
  tarn.complete(sent[1], [](std::size_t, const Entry& e) { answerRegistration(e.response, 0x10008, 0); });

  // The third group is sent by the late grant itself, not by the requester, which has already
  // returned. The refusal adds none, so the size must be exactly 3.
  const auto all = tarn.waitSent(3);
  ASSERT_EQ(all.size(), 3u);
  const auto unreg = tarn.entries(all[2]);
  ASSERT_EQ(unreg.size(), 1u);
  EXPECT_NE(dynamic_cast<QUIVUnregEventRequestV1*>(unreg[0].request), nullptr);
  auto* late = dynamic_cast<LateUnregResp*>(unreg[0].response);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->regId(), 700u);
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(late->callback(), granted[0]);

  // An event before the unregistration's answer touches no resource.
  tn_attribute_t state{};
  state.tn_at_name = const_cast<char*>("OpState");
  state.tn_at_dtype = QN_UINT32;
  state.tn_at_value.u32 = 1;
  tn_event_2_t ev{};
  ev.tn_error.tn_error_msg = const_cast<char*>("");
  ev.tn_attrs = &state;
  ev.tn_attr_count = 1;
  granted[0]->handleEvent(&ev);
  EXPECT_FALSE(r.valid);
  EXPECT_TRUE(r.states.empty());

  // The resource's own unregistration finds nothing of them.
  r.unreg();
  EXPECT_TRUE(r.callbacks.empty());
  // This answer frees the callback, so granted[0] must not be used from here on.
  tarn.complete(all[2], [](std::size_t, const Entry& e) { answerRegistration(e.response, 0, 700); });
  EXPECT_EQ(tarn.waitSent(3).size(), 3u);  // nothing more is sent
}

}  // namespace

namespace {

// ---- roles and lists of handles ----

std::vector<qn_resource_handle> batchHandles;
// Lets an answerer without captures reach the handles of the current test. An index beyond the
// batch throws instead of reading past the end.
const qn_resource_handle* arrHandle(std::size_t i) { return &batchHandles.at(i); }

class RolesTest : public OpsTest {
 protected:
  // Classes with one trait each: 20 has all features, 21 has properties 0, 22 depends on others,
  // 23 is the node class, 5 and 4 are the daemon's own. The slots tell the core which class
  // belongs to the managed-resource list and which to the group list.
  void SetUp() override {
    OpsTest::SetUp();
    app = known(20, 4 | 0x200, "Quor.Application");
    app->setOpQuorumState(true);
    app->setHealthState(true);
    app->setAttrName(0x1 | 0x10000);
    known(21, 0, "Quor.NoCtrl");
    known(22, 4, "Quor.Depends")->modifyDependsOn(true);
    known(23, 4, "Quor.PeerNode");
    known(5, 4, "Quor.ManagedResource")->setMyClass(true);
    known(4, 4, "Quor.ResourceGroup")->setMyClass(true);
    core.slots[LISTMGDRSRC] = 5;
    core.slots[LISTRG] = 4;
  }
  // Marks the class as complete, so the operations ask no class questions. The groups counted in
  // these tests are therefore validations and registrations only, and the first one sent is the
  // validation.
  ClassInfo* known(std::uint16_t id, tn_rsrc_class_props_t props, const char* name) {
    ClassInfo* c = addClass(id, props, name);
    c->setClsAttrAvail(true);
    if (!c->attrNameAvail()) c->setAttrNameAvail(true);
    c->setStateQueried(kQueriedAllStates);
    return c;
  }
  static qn_resource_handle rh(std::uint16_t cls, std::uint32_t n) {
    qn_resource_handle h{};
    cu_mk_resource_handle_1(cls, 1, 0, n, n, &h);
    return h;
  }
  // A made-up address that is only ever compared, never followed: obj(7) is address 112. The
  // number must not be 0, as that would be a null pointer and look like nothing found. Facts about
  // such an object come from the core's sets, not from the object.
  static ResBase* obj(std::uintptr_t n) { return reinterpret_cast<ResBase*>(n * 16); }
  ClassInfo* app = nullptr;
};

struct ClassRoleCase {
  std::uint16_t cls;
  ResKind kind;
  bool valid;
};

// GoogleTest finds this by its parameter type and uses it to print a failing row by its fields;
// without it the row would be shown as raw bytes.
void PrintTo(const ClassRoleCase& c, std::ostream* os) {
  qn_test::printFields(os, "cls", c.cls, "kind", c.kind, "valid", c.valid);
}

class ClassRoles : public RolesTest, public ::testing::WithParamInterface<ClassRoleCase> {};

TEST_P(ClassRoles, ClassMayServe) {
  const ClassRoleCase c = GetParam();
  EXPECT_EQ(ops.isValidClassforKind(c.cls, c.kind, ZenorInit::NORMAL), c.valid);
}

// Each refused row has its own reason: 5 is an own class, 21 lacks what a source needs yet may be
// a target member, 22 depends on others, and 20 is not a node class. Class and kind form the test
// name, so no pair of them may occur twice.
INSTANTIATE_TEST_SUITE_P(Table, ClassRoles,
                         ::testing::Values(ClassRoleCase{5, RESOURCE, false},
                                           ClassRoleCase{21, SOURCE, false}, ClassRoleCase{22, EQUMBR, false},
                                           ClassRoleCase{20, RESOURCE, true}, ClassRoleCase{20, EQUMBR, true},
                                           ClassRoleCase{21, TGTMBR, true}, ClassRoleCase{20, NODE, false}),
                         [](const auto& i) {
                           return qn_test::caseName("class", i.param.cls, "kind", i.param.kind);
                         });

TEST_F(RolesTest, EmptyGroupAsTargetIsValidAndSaysSo) {
  const qn_resource_handle g = rh(4, 1);
  core.file(LISTRG, g, obj(1));
  // Emptiness is a separate fact in the core: being on the group list makes the handle valid, and
  // this set makes the call report it as empty.
  core.emptyGroups.insert(obj(1));
  ResBase* found = nullptr;
  bool empty = false;
  EXPECT_TRUE(ops.isValidRHforKind(&g, TGTMBR, found, true, &empty, ZenorInit::NORMAL));
  EXPECT_EQ(found, obj(1));
  EXPECT_TRUE(empty);
}

TEST_F(RolesTest, NodeAsEquivalencyMemberIsFoundOnTheNodeList) {
  const qn_resource_handle n = rh(23, 2);
  core.file(LISTNODE, n, obj(2));
  ResBase* found = nullptr;
  // The place for the empty flag may be null when the caller does not need it.
  EXPECT_TRUE(ops.isValidRHforKind(&n, EQUMBR, found, true, nullptr, ZenorInit::NORMAL));
  EXPECT_EQ(found, obj(2));
}

TEST_F(RolesTest, InternalResourceAsSourceOnlyForContainers) {
  const qn_resource_handle s = rh(20, 3);
  core.file(LISTMGDRSRC, s, obj(3));  // not a managed resource of an administrator's
  ResBase* found = nullptr;
  EXPECT_FALSE(ops.isValidRHforKind(&s, SOURCE, found, true, nullptr, ZenorInit::NORMAL));
  EXPECT_TRUE(ops.isValidRHforKind(&s, SOURCE, found, true, nullptr, ZenorInit::INIT_CONTAINER));
  // Entering the object in the managed set turns it into an administrator's resource, and it is
  // then refused as a resource and as an equivalency member. The refusal also leaves found null,
  // so no pointer from the accepted call above survives.
  core.managed.insert(obj(3));
  EXPECT_FALSE(ops.isValidRHforKind(&s, RESOURCE, found, true, nullptr, ZenorInit::NORMAL));
  EXPECT_FALSE(ops.isValidRHforKind(&s, EQUMBR, found, true, nullptr, ZenorInit::NORMAL));
  EXPECT_EQ(found, nullptr);
}

// A handle array as the framework gives it: pointers to handles.
struct HandleArray {
  // The handles are moved in first and the elements then point into that vector, so it must not
  // grow afterwards. A copy of the whole struct would still point into the source's vectors. The
  // block is sized for the header plus one value for each handle.
  explicit HandleArray(std::vector<qn_resource_handle> hs) : handles(std::move(hs)) {
    block.resize(sizeof(qn_array_t) + handles.size() * sizeof(qn_value_t));
    array = reinterpret_cast<qn_array_t*>(block.data());
    array->element_count = static_cast<std::uint32_t>(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) array->elements[i].rh = &handles[i];
  }
  std::vector<qn_resource_handle> handles;
  std::vector<unsigned char> block;
  qn_array_t* array = nullptr;
};

TEST_F(RolesTest, ExistingValidObjectsComeBackAndNothingIsSent) {
  const qn_resource_handle a = rh(20, 4), b = rh(20, 5), gone = rh(20, 6);
  core.file(LISTMGDRSRC, a, obj(4));
  core.file(LISTMGDRSRC, b, obj(5));
  core.managed.insert(obj(4));
  core.managed.insert(obj(5));
  core.file(LISTINVALID, gone, obj(6));
  HandleArray arr({b, gone, a});
  std::list<ResBase*> out;
  EXPECT_TRUE(ops.regRsrcListByRH(arr.array, &out, TGTMBR, ZenorInit::NORMAL, false));
  // The input order is kept, b before a, and the handle on the invalid list is passed over without
  // making the call fail.
  EXPECT_EQ(out, (std::list<ResBase*>{obj(5), obj(4)}));
  EXPECT_EQ(tarn.groupCount(), 0u);
}

// The session is lost while the batch is built: the registrations made so
// far never went out and go with the call (ASan: no leak).
TEST_F(RolesTest, LostSessionWhileBuildingTheBatchLeavesNothingBehind) {
  const qn_resource_handle h = rh(20, 11);
  HandleArray arr({h});
  tarn.answerOnSend([h](std::size_t, const Entry& e) {
    tn_validate_resp_t rec{};
    rec.tn_rsrc_hndl = h;
    answer(e.response, &rec);
  });
  tarn.failSubmission(3);  // the validation, the operational state, then the move state
  std::list<ResBase*> out;
  EXPECT_FALSE(ops.regRsrcListByRH(arr.array, &out, TGTMBR, ZenorInit::NORMAL, false));
  EXPECT_TRUE(out.empty());
  tarn.drain();
  // One bundle for the validation and one for the registrations; the second must exist, or the
  // loss would have come before the batch was begun.
  ASSERT_EQ(tarn.bundles().size(), 2u);
  for (ConditionBundle* b : tarn.bundles()) EXPECT_EQ(b->refCount(), 1);
}

// While starting, a resource whose operational-state registration is
// refused is passed over; its granted registrations stay with it all the
// same (nothing else would take them away from the session).
TEST_F(RolesTest, PassedOverResourceKeepsItsGrantedRegistrations) {
  const qn_resource_handle h = rh(20, 12);
  HandleArray arr({h});
  tarn.answerOnSend([h](std::size_t i, const Entry& e) {
    if (auto* r = dynamic_cast<EvntRgstrResp*>(e.response)) {
      const bool op = dynamic_cast<RsrcOpStateCbk*>(e.request->eventCallback()) != nullptr;
      answerRegistration(r, op ? 0x10008 : 0, op ? 0 : static_cast<std::uint32_t>(400 + i));
    } else if (dynamic_cast<ValidRHResp*>(e.response) != nullptr) {
      tn_validate_resp_t rec{};
      rec.tn_rsrc_hndl = h;
      answer(e.response, &rec);
    } else {
      answerCommand(e.response, 0);
    }
  });
  std::atomic<bool> done{false};
  bool result = false;
  std::list<ResBase*> out;
  std::thread requester([&] {
    result = ops.regRsrcListByRH(arr.array, &out, TGTMBR, ZenorInit::INIT, false);
    done = true;
  });
  // The order matters: with all answers in before the clock moves, the time-out can only hit the
  // wait for first events. Moving it earlier could let the registrations themselves time out, and
  // the granted ids would not be stored with the resource.
  tarn.waitSent(3);               // the validation and the two groups
  tarn.drain();                   // every answer is in
  advanceWhileWaiting(done, 61);  // the first events never come
  requester.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(core.made.size(), 1u);
  // The resource is not in the returned list, but the core still owns it, so its registrations can
  // be looked at there.
  auto* made = static_cast<RecordingResource*>(core.made[0].get());
  EXPECT_EQ(made->ids.count(OPSTATE_EVENT), 0u);
  EXPECT_EQ(made->ids.count(CONFIGCHG_EVENT), 1u);
  EXPECT_EQ(made->ids.count(MOVESTATE_EVENT), 1u);
  tarn.drain();
}

TEST_F(RolesTest, BatchOfThreeCountsTwelveThenThirtyThree) {
  const qn_resource_handle existing = rh(20, 7);
  core.file(LISTMGDRSRC, existing, obj(7));
  core.managed.insert(obj(7));
  // The known object stands second on purpose: three new handles remain around it, and the result
  // must still put it first.
  HandleArray arr({rh(20, 8), existing, rh(20, 9), rh(20, 10)});
  tarn.answerOnSend([](std::size_t i, const Entry& e) {
    if (auto* r = dynamic_cast<EvntRgstrResp*>(e.response)) {
      answerRegistration(r, 0, static_cast<std::uint32_t>(200 + i));
      if (auto* cb = dynamic_cast<RsrcQUIVEventCallback*>(e.request->eventCallback())) {
        tn_event_2_t ev{};
        ev.tn_event_flags = TN_EVENT_IMMED_EVAL;
        ev.tn_error.tn_error_msg = const_cast<char*>("");
        cb->handleEvent(&ev);
      }
    } else if (dynamic_cast<ValidRHResp*>(e.response) != nullptr) {
      tn_validate_resp_t recs[3] = {};
      // Only the three new handles are answered for, since the existing one is not asked about.
      // They are read from batchHandles when the answer is made, not when the answerer is set.
      recs[0].tn_rsrc_hndl = *arrHandle(0);
      recs[1].tn_rsrc_hndl = *arrHandle(1);
      recs[2].tn_rsrc_hndl = *arrHandle(2);
      answer(e.response, recs, 3);
    } else {
      answerCommand(e.response, 0);
    }
  });
  // Must be filled before the call below, which triggers the validation. Position 1, the existing
  // resource, is left out.
  batchHandles = {arr.handles[0], arr.handles[2], arr.handles[3]};
  std::list<ResBase*> out;
  EXPECT_TRUE(ops.regRsrcListByRH(arr.array, &out, TGTMBR, ZenorInit::NORMAL, false));
  const auto sent = tarn.waitSent(3);  // validation, then the two groups
  // Index 0 is the validation, so this is the first registration group. 33 for three resources is
  // 11 for each of them.
  EXPECT_EQ(tarn.pendingAtSend(sent[1]), 33);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.front(), obj(7));
  ASSERT_EQ(core.made.size(), 3u);
  auto* first = static_cast<RecordingResource*>(core.made[0].get());
  EXPECT_EQ(first->ids.size(), 5u);
  // After the existing object come the new ones, the first made right behind it. Each has five
  // registrations, as when a resource of a full class is registered alone.
  EXPECT_EQ(*std::next(out.begin()), first->asObject());
  tarn.drain();
}

}  // namespace
