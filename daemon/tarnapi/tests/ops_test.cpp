// The synchronous operations against the Tarn double: answers before the
// wait, late answers after a time-out, error answers and lost answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ClassInfo.h"
#include "RsrcCallbacks.h"
#include "TarnDoubles.h"
#include "TarnOps.h"
#include "ZENORError.h"
#include "qn/clock.h"

using namespace tarntest;
using Entry = FakeTarn::Entry;

namespace {

std::atomic<int> gFatalCode{-1};
void recordFatal(int code, unsigned, const char*, const char*) { gFatalCode = code; }

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTarnCore(&core);
    setTarnPort(&tarn);
    setTarnFatalExit(&recordFatal);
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
    while (!done) {
      if (clk->waiters() > 0) clk->advance(std::chrono::seconds(seconds));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ClassInfo* addClass(std::uint16_t id, tn_rsrc_class_props_t props, const char* name) {
    auto* c = new ClassInfo(id, props, name);
    core.addClassInfo(c);
    return c;
  }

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
  if (dynamic_cast<QryClsPAttrResp*>(e.response) != nullptr) {
    tn_attribute_t at[3] = {};
    at[0].tn_at_name = const_cast<char*>("ResourceType");
    at[0].tn_at_dtype = QN_UINT32;
    at[0].tn_at_value.u32 = 1;
    at[1].tn_at_name = const_cast<char*>("ControlTimeout");
    at[1].tn_at_dtype = QN_UINT32;
    at[1].tn_at_value.u32 = 20;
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
  ClassInfo* c = addClass(7, 4, "Quor.Test");
  c->setClsAttrAvail(true);
  c->setAttrName(0);
  c->setStateQueried(kQueriedAllStates);
  ClassInfo* out = nullptr;
  EXPECT_FALSE(ops.getRsrcClsAttr(7, out, false, ZenorInit::NORMAL));
  EXPECT_EQ(out, c);
  EXPECT_EQ(tarn.groupCount(), 0u);
}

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
  const std::size_t groups = tarn.groupCount();
  EXPECT_FALSE(ops.getRsrcClsAttr(7, out, false, ZenorInit::NORMAL));
  EXPECT_EQ(tarn.groupCount(), groups);  // nothing left to ask
}

TEST_F(OpsTest, ClassWithoutOpStateFails) {
  addClass(7, 4, "Quor.Test");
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
  EXPECT_THROW(ops.getRsrcClsAttr(7, out, false, ZenorInit::NORMAL), moxa_base::CErrorException);
}

TEST_F(OpsTest, ThreeSilentWaitsTimeOutAndALateAnswerIsHarmless) {
  addClass(7, 4, "Quor.Test");
  std::atomic<bool> done{false};
  bool result = false;
  const std::size_t freeBefore = pool.freeCount();
  std::thread requester([&] {
    ClassInfo* out = nullptr;
    result = ops.getRsrcClsAttr(7, out, false, ZenorInit::NORMAL);
    done = true;
  });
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
  EXPECT_EQ(gFatalCode, 0);
  tarn.complete(tarn.waitSent(1).at(0), &classAnswers);
}

// ---- validation ----

class ValidateTest : public OpsTest {
 protected:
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
  EXPECT_TRUE(ops.validateRsrcRH(hs, nullptr, 3, false));
  EXPECT_TRUE(ops.doesNotExist(missing));
  EXPECT_FALSE(ops.doesNotExist(present));
  EXPECT_FALSE(ops.validateRsrcRH(hs, nullptr, 3, true));
}

TEST_F(ValidateTest, OwnObjectsAloneSendNothing) {
  EXPECT_FALSE(ops.validateRsrcRH(&group, nullptr, 1, false));
  EXPECT_EQ(tarn.groupCount(), 0u);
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
  EXPECT_EQ(ok[0], -1);
  EXPECT_EQ(ok[1], 1);
}

TEST_F(OpsTest, EnumerationWithoutMatchesDropsTheImmediateEvaluation) {
  tarn.answerOnSend([](std::size_t, const Entry& e) {
    tn_enumerate_resp_t rec{};
    answer(e.response, &rec);
  });
  std::uint32_t n = 9;
  tn_reg_opts_t opts = TN_REG_OPTS_IMMED_EVAL;
  EXPECT_TRUE(ops.enumRsrcBySlct("Name like 'x%'", "Quor.Test", &n, &opts));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(opts, TN_REG_OPTS_NONE);
}

// ---- registration of one resource ----

class RegisterTest : public OpsTest {
 protected:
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
    return [events, refuseOpState](std::size_t i, const Entry& e) {
      if (auto* r = dynamic_cast<EvntRgstrResp*>(e.response)) {
        auto* cb = dynamic_cast<RsrcQUIVEventCallback*>(e.request->eventCallback());
        const bool isOp = dynamic_cast<RsrcOpStateCbk*>(cb) != nullptr;
        const std::uint32_t err = isOp ? refuseOpState : 0;
        answerRegistration(r, err, err == 0 ? static_cast<std::uint32_t>(100 + i) : 0);
        if (events && err == 0 && cb != nullptr) {
          tn_event_2_t ev{};
          ev.tn_event_flags = TN_EVENT_IMMED_EVAL;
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
  EXPECT_EQ(tarn.pendingAtSend(sent[0]), 7);
  EXPECT_EQ(tarn.pendingAtSend(sent[1]), 4);
  EXPECT_EQ(r.ids.size(), 5u);
  EXPECT_TRUE(r.registered);
  EXPECT_FALSE(r.leftList);
  EXPECT_EQ(core.verify, 0);  // three counted registrations, three first events
  tarn.drain();
}

TEST_F(RegisterTest, OtherModesAwaitNoFirstEvent) {
  RecordingResource r(full);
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
  EXPECT_EQ(tarn.entries(sent[0]).size(), 1u);
  EXPECT_EQ(tarn.entries(sent[1]).size(), 1u);
  EXPECT_EQ(r.opQuorum, 65534u);
  ASSERT_EQ(r.healthStates.size(), 1u);
  EXPECT_EQ(r.healthStates[0], 32u);
  tarn.drain();
}

TEST_F(RegisterTest, NormalFirstEventTimeOutFailsAndUnregisters) {
  RecordingResource r(full);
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

// A refused operational-state registration is a failure, not a success
// without events.
TEST_F(RegisterTest, RefusedOperationalStateRegistrationFails) {
  RecordingResource r(bare);
  tarn.answerOnSend(answers(false, 0x10008));
  EXPECT_FALSE(ops.regRsrcEvnt(&r, ZenorInit::NOWAIT));
  EXPECT_TRUE(r.leftList);
  EXPECT_EQ(r.ids.count(OPSTATE_EVENT), 0u);
  tarn.drain();
}

}  // namespace
