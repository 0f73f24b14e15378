// The responses of the engine's orders: each answer reaches the managed
// resource's answer processing once, with its Action, and every response
// frees itself (ASan checks the frees).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "morvane/tarnapi/ActionResponses.h"
#include "morvane/tarnapi/ConditionBundle.h"
#include "wexae_action.h"
#include "qn_test/case_print.h"

namespace {

// Drives each order response with a made-up completion record and checks what arrives at the
// action answer sink. The fixture installs a RecordingSink that stores each hand-over as a Call,
// kKinds holds one lambda per response type, and the parameterized tests put every lambda through
// the same expectations. The lambdas allocate with new and never delete, so each response has to
// free itself once it is both answered and, where needed, released.
struct Call {
  bool move;
  ResBase* target;
  std::uint32_t errnum;
  Action* action;
  Resource* moveTarget;
};

class RecordingSink : public ActionAnswerSink {
 public:
  // Only the error number is kept, because the reference may point into a record local to the
  // answering helper.
  void processResponse(ResBase* t, const tn_error& e, Action* a) override {
    calls.push_back({false, t, e.tn_errnum, a, nullptr});
  }
  void processMoveResponse(ResBase* t, const tn_error& e, Action* a, Resource* m) override {
    calls.push_back({true, t, e.tn_errnum, a, m});
  }
  std::vector<Call> calls;
};

class ActionRespTest : public ::testing::Test {
 protected:
  void SetUp() override { setActionAnswerSink(&sink); }
  // The sink is a fixture member, so the global pointer must be cleared before it is destroyed.
  void TearDown() override { setActionAnswerSink(nullptr); }
  RecordingSink sink;
  // Neither address is a real object; they are only compared, so nothing on the way to the sink
  // may dereference them.
  ResBase* const target = reinterpret_cast<ResBase*>(0x1000);
  Resource* const moveTarget = reinterpret_cast<Resource*>(0x2000);
  // Must stay below target: members are initialised in declaration order and this one reads it.
  Action act{ACT_SEND_ONLINE, target};
};

struct Kind {
  const char* name;
  // Makes the response and hands it `count` records with error `errnum`.
  std::function<void(Action*, Resource*, std::uint32_t errnum, std::uint32_t count)> answer;
  bool move;
  // Every lambda receives a move target, but only a response that carries it on may show it; the
  // others must report null.
  bool withMoveTarget;
};

void PrintTo(const Kind& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "move", c.move, "withMoveTarget", c.withMoveTarget);
}

template <typename Rec>
Rec record(std::uint32_t errnum) {
  Rec r{};
  r.tn_error.tn_errnum = errnum;
  r.tn_error.tn_error_msg = const_cast<char*>(errnum != 0 ? "failed" : "");
  return r;
}

// The response is not touched after processAnswer, which may already have freed it. With count 0
// the record pointer is still valid, so only the count marks the answer as empty.
template <typename Resp, typename Rec, typename... Args>
void answerNew(std::uint32_t errnum, std::uint32_t count, Args... args) {
  Rec rec = record<Rec>(errnum);
  AnswerSink* r = new Resp(args...);
  r->processAnswer(&rec, count);
}

const Kind kKinds[] = {
    {"online",
     [](Action* a, Resource*, std::uint32_t e, std::uint32_t n) {
       answerNew<RsrcOnlineResp, tn_command_resp_t>(e, n, a);
     },
     false, false},
    {"offline",
     [](Action* a, Resource*, std::uint32_t e, std::uint32_t n) {
       answerNew<RsrcOfflineResp, tn_command_resp_t>(e, n, a);
     },
     false, false},
    {"reset",
     [](Action* a, Resource*, std::uint32_t e, std::uint32_t n) {
       answerNew<RsrcResetResp, tn_command_resp_t>(e, n, a);
     },
     false, false},
    {"action",
     [](Action* a, Resource* m, std::uint32_t e, std::uint32_t n) {
       answerNew<RsrcActionResp, tn_action_resp_t>(e, n, a, m);
     },
     true, true},
    {"invoke",
     [](Action* a, Resource*, std::uint32_t e, std::uint32_t n) {
       auto* r = new InvokeActionResp(nullptr, nullptr, a);
       InvokeActionResp::deleteSelf(r);  // released before its answer
       tn_action_resp_t rec = record<tn_action_resp_t>(e);
       // The release came first, so this answer is the second of the two and frees the response.
       r->processAnswer(&rec, n);
     },
     true, false},
    {"setattr",
     [](Action* a, Resource*, std::uint32_t e, std::uint32_t n) {
       // One answer is expected, so the single processAnswer below is also the last one and ends
       // the response.
       auto* r = new SetResAttrResp(nullptr, nullptr, 1);
       r->setAction(a);
       SetResAttrResp::deleteSelf(r);
       tn_command_resp_t rec = record<tn_command_resp_t>(e);
       r->processAnswer(&rec, n);
     },
     true, false},
};

class OrderAnswers : public ActionRespTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(OrderAnswers, ReachTheResourceOnceWithTheirErrorAndAction) {
  const Kind& k = GetParam();
  k.answer(&act, moveTarget, 0x10008, 1);
  ASSERT_EQ(sink.calls.size(), 1u);
  const Call& c = sink.calls[0];
  EXPECT_EQ(c.move, k.move);
  EXPECT_EQ(c.target, target);
  EXPECT_EQ(c.errnum, 0x10008u);
  EXPECT_EQ(c.action, &act);
  EXPECT_EQ(c.moveTarget, k.withMoveTarget ? moveTarget : nullptr);
}

// An answer without records still gives the engine its order back, as a
// lost session; without an Action nothing is handed over.
TEST_P(OrderAnswers, EmptyAnswerIsALostSessionAndNoActionIsNoCall) {
  const Kind& k = GetParam();
  // The record itself says success (0), so the lost-session number can only come from the count of
  // 0.
  k.answer(&act, moveTarget, 0, 0);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].errnum, static_cast<std::uint32_t>(TN_E_NO_SESSION));
  k.answer(nullptr, moveTarget, 0, 1);
  // Still the one call from the first answer; the response without an Action must free itself all
  // the same.
  EXPECT_EQ(sink.calls.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OrderAnswers, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return i.param.name; });

// A waiting requester: the answer lowers slot 0 and signals; released
// afterwards, the response goes and gives its bundle reference back.
TEST_F(ActionRespTest, InvokedActionSignalsItsRequesterThenGoesOnRelease) {
  ConditionBundle* b = ConditionBundle::create();
  {
    qn::MutexLock lk(b->aMutex);
    b->aValue[0] = 1;
  }
  // The response takes its own bundle reference, raising the count from 1 to 2.
  auto* r = new InvokeActionResp(nullptr, b, &act);
  EXPECT_EQ(b->refCount(), 2);
  tn_action_resp_t rec = record<tn_action_resp_t>(0);
  r->processAnswer(&rec, 1);
  {
    qn::MutexLock lk(b->aMutex);
    EXPECT_EQ(b->aValue[0], 0);
  }
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_TRUE(sink.calls[0].move);
  EXPECT_EQ(sink.calls[0].errnum, 0u);
  // The answer is already in, so this release is the last one: r is gone afterwards and the count
  // falls from 2 to 1.
  InvokeActionResp::deleteSelf(r);
  EXPECT_EQ(b->refCount(), 1);
  ConditionBundle::release(b);
}

}  // namespace
