// Registration of a container by selection against the Tarn double: the
// groups made per class, the pending counts, the options, refusals and
// time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/Resource.h"
#include "morvane/tarnapi/SlctRegistration.h"
#include "TarnDoubles.h"
#include "morvane/tarnapi/TarnOps.h"
#include "qn/clock.h"

using namespace tarntest;
using Entry = FakeTarn::Entry;

namespace {

// A selection callback that runs the first-event step only; every one made
// is tracked so that a test can free those nobody owns.
class Probe : public SlctQUIVEventCallback {
 public:
  Probe(RegEvent_t s, ResBase* c, TarnCore* core, ConditionBundle* b, bool secondary)
      : SlctQUIVEventCallback(c, core, b, secondary), slot(s), withBundle(b != nullptr) {
    std::lock_guard<std::mutex> lk(mu());
    live().insert(this);
  }
  ~Probe() override {
    std::lock_guard<std::mutex> lk(mu());
    live().erase(this);
  }
  int handleEvent(tn_event_2_t*) override {
    if (isInvalid()) return 0;
    firstTimeCheck("Probe", true);
    return 0;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<Probe*>& live() {
    static std::set<Probe*> s;
    return s;
  }
  const RegEvent_t slot;
  const bool withBundle;
};

SlctQUIVEventCallback* makeProbe(RegEvent_t slot, ResBase* c, TarnCore* core, ConditionBundle* b,
                                 bool secondary) {
  return new Probe(slot, c, core, b, secondary);
}

class SlctRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTarnCore(&core);
    setTarnPort(&tarn);
    setSlctCallbackMaker(&makeProbe);
    cls = known(7, 4, "Quor.Test");
    moving = known(8, 4 | 0x200, "Quor.Move");
  }
  // A class whose attributes are all known already (no class query).
  ClassInfo* known(std::uint16_t id, tn_rsrc_class_props_t props, const char* name) {
    auto* c = new ClassInfo(id, props, name);
    core.addClassInfo(c);
    c->setAttrName(0x1);
    c->setClsAttrAvail(true);
    c->setAttrNameAvail(true);
    c->setStateQueried(kQueriedAllStates);
    return c;
  }
  void TearDown() override {
    tarn.drain();
    // A container hands its callbacks back only through the session's
    // unregistration, which these tests do not run: what is left goes here.
    std::set<Probe*> left;
    {
      std::lock_guard<std::mutex> lk(Probe::mu());
      left = Probe::live();
    }
    for (Probe* p : left) delete p;
    setSlctCallbackMaker(nullptr);
    setTarnPort(nullptr);
    setTarnCore(nullptr);
  }
  void fullClass() {
    moving->setOpQuorumState(true);
    moving->setHealthState(true);
  }
  // Answers the enumeration with `matches`, and each registration with
  // `refuse` (0: granted) and, when granted and `events`, a first event.
  static FakeTarn::Answerer answers(std::uint32_t matches, bool events, std::uint32_t refuse = 0) {
    return [=](std::size_t i, const Entry& e) {
      if (auto* r = dynamic_cast<EvntRgstrResp*>(e.response)) {
        // Taken before the answer: once refused, the requester frees the
        // callback.
        auto* cb = dynamic_cast<SlctQUIVEventCallback*>(e.request->eventCallback());
        answerRegistration(r, refuse, refuse == 0 ? static_cast<std::uint32_t>(200 + i) : 0);
        if (events && refuse == 0 && cb != nullptr) {
          tn_event_2_t ev{};
          ev.tn_event_flags = TN_EVENT_IMMED_EVAL;
          ev.tn_error.tn_error_msg = const_cast<char*>("");
          cb->handleEvent(&ev);
        }
      } else {
        tn_enumerate_resp_t rec{};
        rec.tn_rsrc_handle_count = matches;
        answer(e.response, &rec);
      }
    };
  }
  // The answer, after its requester gave up, of a group left unanswered.
  void lateRefusal(unsigned group) {
    tarn.complete(group, [](std::size_t, const Entry& e) { answerRegistration(e.response, 0x10008, 0); });
  }
  // Runs the registration on a thread; the clock moves on by `seconds`
  // whenever it waits, while `advance`.
  bool runAdvancing(ResBase* c, bool secondary, int seconds, const char* name = "Quor.Test") {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread t([&] {
      result = ops.regRsrcListBySlct("Name like '%'", name, c, false, secondary);
      done = true;
    });
    while (!done) {
      if (clk->waiters() > 0) clk->advance(std::chrono::seconds(seconds));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    return result;
  }

  qn::ScopedVirtualClock clk;
  FakeCore core;
  CompCBPool pool;
  FakeTarn tarn;
  TarnOps ops{&core, &tarn, &pool};
  ClassInfo* cls = nullptr;
  ClassInfo* moving = nullptr;
};

TEST_F(SlctRegTest, MatchingSelectionAwaitsResponseAndFirstEventPerGroup) {
  fullClass();
  Resource container;
  tarn.answerOnSend(answers(3, true));
  EXPECT_TRUE(ops.regRsrcListBySlct("Name like '%'", "Quor.Move", &container, false, false));
  const auto sent = tarn.waitSent(6);
  ASSERT_EQ(sent.size(), 6u);  // the enumeration and five registrations
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(tarn.pendingAtSend(sent[i]), 2);
  // What the selection matched at definition is kept, whatever joins later.
  EXPECT_EQ(container.getInitialMemberCount(), 3u);
}

TEST_F(SlctRegTest, ClassWithoutOptionalStatesMakesTwoGroups) {
  Resource container;
  tarn.answerOnSend(answers(1, true));
  EXPECT_TRUE(ops.regRsrcListBySlct("Name like '%'", "Quor.Test", &container, false, false));
  EXPECT_EQ(tarn.waitSent(3).size(), 3u);
}

// Nothing matches: no first event comes, none is awaited, and the
// verification counted for the operational-state group is taken back.
TEST_F(SlctRegTest, SelectionWithoutMatchesAwaitsOnlyResponses) {
  Resource container;
  const int verify = core.verify;
  tarn.answerOnSend(answers(0, false));
  EXPECT_TRUE(ops.regRsrcListBySlct("Name like '%'", "Quor.Test", &container, false, false));
  const auto sent = tarn.waitSent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(tarn.pendingAtSend(sent[1]), 1);
  EXPECT_EQ(tarn.pendingAtSend(sent[2]), 1);
  EXPECT_EQ(core.verify, verify);
  EXPECT_EQ(container.getInitialMemberCount(), 0u);
}

TEST_F(SlctRegTest, SecondaryRegistrationSkipsEnumerationAndIgnoresEvents) {
  Resource container;
  std::mutex mu;
  std::vector<std::pair<bool, bool>> seen;  // (invalid, with bundle)
  FakeTarn::Answerer base = answers(0, false);
  tarn.answerOnSend([&, base](std::size_t i, const Entry& e) {
    if (auto* p = dynamic_cast<Probe*>(e.request->eventCallback())) {
      std::lock_guard<std::mutex> lk(mu);
      seen.emplace_back(p->isInvalid(), p->withBundle);
    }
    base(i, e);
  });
  EXPECT_TRUE(ops.regRsrcListBySlct("Name like '%'", "Quor.Test", &container, false, true));
  EXPECT_EQ(tarn.waitSent(2).size(), 2u);
  tarn.drain();
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [invalid, withBundle] : seen) {
    EXPECT_TRUE(invalid);
    EXPECT_FALSE(withBundle);
  }
}

// A refusal under immediate evaluation ends the wait with its own error:
// the call fails without the clock moving on to the deadline.
TEST_F(SlctRegTest, RefusalWithImmediateEvaluationFailsAtOnce) {
  Resource container;
  tarn.answerOnSend(answers(2, false, 0x10008));
  std::atomic<bool> done{false};
  bool result = true;
  std::thread t([&] {
    result = ops.regRsrcListBySlct("Name like '%'", "Quor.Test", &container, false, false);
    done = true;
  });
  // Both groups sent and answered: from here the call ends without the
  // clock moving. The real-time bound only turns a hang into a failure.
  tarn.waitSent(2);
  tarn.drain();
  for (int i = 0; i < 60000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool quick = done.load();
  while (!done) {
    clk->advance(std::chrono::seconds(61));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  EXPECT_TRUE(quick);
  EXPECT_FALSE(result);
  EXPECT_EQ(tarn.waitSent(2).size(), 2u);  // nothing after the refused group
}

TEST_F(SlctRegTest, ConfigurationGroupTimeOutFails) {
  Resource container;
  EXPECT_FALSE(runAdvancing(&container, true, 61));
  const auto sent = tarn.waitSent(1);
  ASSERT_EQ(sent.size(), 1u);
  lateRefusal(sent[0]);
}

// A grant that comes after the call gave up on its group is unregistered
// at once, and its callback goes with the confirmation: no registration is
// left live that no container knows of.
TEST_F(SlctRegTest, LateGrantOfAnAbandonedGroupIsUnregistered) {
  Resource container;
  EXPECT_FALSE(runAdvancing(&container, true, 61));
  const auto sent = tarn.waitSent(1);
  ASSERT_EQ(sent.size(), 1u);
  Probe* granted = nullptr;
  tarn.complete(sent[0], [&](std::size_t, const Entry& e) {
    granted = dynamic_cast<Probe*>(e.request->eventCallback());
    answerRegistration(e.response, 0, 901);
  });
  ASSERT_NE(granted, nullptr);
  EXPECT_TRUE(granted->isInvalid());
  const auto all = tarn.waitSent(2);
  ASSERT_EQ(all.size(), 2u);
  const auto unreg = tarn.entries(all[1]);
  ASSERT_EQ(unreg.size(), 1u);
  auto* late = dynamic_cast<LateUnregResp*>(unreg[0].response);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->regId(), 901u);
  EXPECT_EQ(late->callback(), static_cast<QUIVEventCallbackV1*>(granted));
  tarn.complete(all[1], [](std::size_t, const Entry& e) {
    tn_registration_resp_t rec{};
    answer(e.response, &rec);
  });
  std::lock_guard<std::mutex> lk(Probe::mu());
  EXPECT_EQ(Probe::live().count(granted), 0u);
}

// A state group that times out is no failure: the next group follows.
TEST_F(SlctRegTest, StateGroupTimeOutGoesOn) {
  Resource container;
  std::atomic<bool> done{false};
  bool result = false;
  std::thread t([&] {
    result = ops.regRsrcListBySlct("Name like '%'", "Quor.Move", &container, false, true);
    done = true;
  });
  // The configuration group is answered; the state groups never.
  tarn.complete(tarn.waitSent(1).at(0), [](std::size_t i, const Entry& e) {
    answerRegistration(e.response, 0, static_cast<std::uint32_t>(300 + i));
  });
  while (!done) {
    if (clk->waiters() > 0) clk->advance(std::chrono::seconds(31));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  EXPECT_TRUE(result);
  const auto sent = tarn.waitSent(3);
  ASSERT_EQ(sent.size(), 3u);
  lateRefusal(sent[1]);
  lateRefusal(sent[2]);
}

TEST_F(SlctRegTest, WithoutCallbackMakerNothingIsRegistered) {
  setSlctCallbackMaker(nullptr);
  Resource container;
  tarn.answerOnSend(answers(1, true));
  EXPECT_FALSE(ops.regRsrcListBySlct("Name like '%'", "Quor.Test", &container, false, false));
  EXPECT_EQ(tarn.waitSent(1).size(), 1u);  // the enumeration only
}

TEST_F(SlctRegTest, UnknownClassRegistersNothing) {
  Resource container;
  EXPECT_FALSE(ops.regRsrcListBySlct("Name like '%'", "Quor.None", &container, false, false));
  EXPECT_EQ(tarn.groupCount(), 0u);
}

}  // namespace
