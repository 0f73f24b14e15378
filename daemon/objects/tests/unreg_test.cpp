// Releasing an object's registrations: unreg sends once and never waits,
// a teardown frees the object on the late answer, and a destroyed object's
// registrations are unregistered without it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../tarnapi/tests/TarnDoubles.h"
#include "morvane/tarnapi/RsrcCallbacks.h"
#include "morvane/tarnapi/SlctCallback.h"
#include "object_doubles.h"

using namespace tarntest;

namespace {

class CountingCallback : public QUIVEventCallbackV1 {
 public:
  explicit CountingCallback(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~CountingCallback() override { deleted_->fetch_add(1); }
  void handleCallback(QUIVResponseBaseV1*) override {}

 private:
  std::atomic<int>* deleted_;
};

// A per-resource callback that sees whether it was made invalid.
class ProbeCallback : public RsrcQUIVEventCallback {
 public:
  explicit ProbeCallback(std::atomic<int>* deleted)
      : RsrcQUIVEventCallback(nullptr, nullptr), deleted_(deleted) {}
  ~ProbeCallback() override { deleted_->fetch_add(1); }
  int handleEvent(tn_event_2_t*) override { return 0; }

 private:
  std::atomic<int>* deleted_;
};

// A selection callback on behalf of a container that sees its own end.
class SlctProbe : public SlctQUIVEventCallback {
 public:
  SlctProbe(ResBase* container, std::atomic<int>* deleted)
      : SlctQUIVEventCallback(container, nullptr, nullptr, false), deleted_(deleted) {}
  ~SlctProbe() override { deleted_->fetch_add(1); }
  int handleEvent(tn_event_2_t*) override { return 0; }

 private:
  std::atomic<int>* deleted_;
};

void confirmAll(std::size_t, const FakeTarn::Entry& e) { answerRegistration(e.response, 0, 0); }
void refuseAll(std::size_t, const FakeTarn::Entry& e) { answerRegistration(e.response, 0x10008, 0); }

class Unreg : public ::testing::Test {
 protected:
  void SetUp() override { setTarnPort(&tarn); }
  void TearDown() override {
    tarn.drain();
    setTarnPort(nullptr);
  }
  FakeTarn tarn;
  std::atomic<int> destroyed{0};
  std::atomic<int> callbacks{0};
};

TEST_F(Unreg, SendsOneGroupOnceAndTheAnswerEmptiesTheSlots) {
  auto* r = new ProbeResource(&destroyed);
  auto* opState = new ProbeCallback(&callbacks);
  ResBase::setRegEvntID(r, OPSTATE_EVENT, 5, true, opState);
  ResBase::setRegEvntID(r, HEALTHSTATE_EVENT, 6, false, new CountingCallback(&callbacks));
  EXPECT_FALSE(r->unreg(false));  // answers are due
  EXPECT_TRUE(opState->isInvalid());
  ASSERT_EQ(tarn.waitSent(1).size(), 1u);
  EXPECT_EQ(tarn.entries(1).size(), 2u);
  EXPECT_EQ(r->getRefCt(), 2u);   // each response holds the object
  EXPECT_FALSE(r->unreg(false));  // a second call sends nothing
  EXPECT_EQ(tarn.groupCount(), 1u);
  tarn.complete(1, confirmAll);
  EXPECT_EQ(callbacks.load(), 2);
  EXPECT_FALSE(r->registrationsLeft());
  EXPECT_EQ(r->getRefCt(), 0u);
  EXPECT_EQ(destroyed.load(), 0);  // kept: not asked to delete
  delete r;
  EXPECT_EQ(tarn.groupCount(), 1u);  // nothing left to unregister at the end
}

// The cases in which nothing is sent and unreg says so at once.
enum class Held { Nothing, Constituent, RefusedOnly };

const char* heldName(Held h) {
  return h == Held::Nothing ? "Nothing" : h == Held::Constituent ? "Constituent" : "RefusedOnly";
}

void PrintTo(Held h, std::ostream* os) { *os << heldName(h); }

class UnregNothingSent : public Unreg, public ::testing::WithParamInterface<Held> {};

TEST_P(UnregNothingSent, ReturnsTrue) {
  auto* r = new ProbeResource(&destroyed);
  Resource aggregate(RSRC_FLOATING);
  if (GetParam() == Held::Constituent) {
    r->setAggregate(&aggregate);
  }
  if (GetParam() == Held::RefusedOnly) {
    ResBase::setRegEvntID(r, OPSTATE_EVENT, 0, false, new CountingCallback(&callbacks));
  }
  EXPECT_TRUE(r->unreg(true));
  EXPECT_EQ(tarn.groupCount(), 0u);
  if (GetParam() == Held::RefusedOnly) {
    EXPECT_EQ(callbacks.load(), 1);  // no registration stood behind it
    EXPECT_FALSE(r->registrationsLeft());
  }
  EXPECT_FALSE(r->unreg(true));  // once per round
  r->setAggregate(nullptr);
  delete r;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnregNothingSent,
                         ::testing::Values(Held::Nothing, Held::Constituent, Held::RefusedOnly),
                         [](const auto& i) { return std::string(heldName(i.param)); });

TEST_F(Unreg, ANewRegistrationStartsANewRound) {
  auto* r = new ProbeResource(&destroyed);
  EXPECT_TRUE(r->unreg(false));
  ResBase::setRegEvntID(r, OPSTATE_EVENT, 9, true, new CountingCallback(&callbacks));
  EXPECT_FALSE(r->unreg(false));
  tarn.complete(tarn.waitSent(1).at(0), confirmAll);
  EXPECT_EQ(callbacks.load(), 1);
  delete r;
}

// A round that begins while the answer of the previous one is due sends
// only the new registration: the due one is left to its answer.
TEST_F(Unreg, ASlotAwaitingItsAnswerIsNotSentAgain) {
  auto* r = new ProbeResource(&destroyed);
  ResBase::setRegEvntID(r, OPSTATE_EVENT, 9, true, new CountingCallback(&callbacks));
  EXPECT_FALSE(r->unreg(false));
  ResBase::setRegEvntID(r, HEALTHSTATE_EVENT, 10, true, new CountingCallback(&callbacks));
  EXPECT_FALSE(r->unreg(false));
  auto sent = tarn.waitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(tarn.entries(sent[0]).size(), 1u);
  EXPECT_EQ(tarn.entries(sent[1]).size(), 1u);
  tarn.complete(sent[1], confirmAll);
  tarn.complete(sent[0], confirmAll);
  EXPECT_EQ(callbacks.load(), 2);
  EXPECT_FALSE(r->registrationsLeft());
  delete r;
}

// A slot registered anew while the unregistration of its former
// registration awaits its answer: the late answer ends only the former one
// (its callback freed), and the new registration stays for the next round.
TEST_F(Unreg, TheLateAnswerLeavesASlotRegisteredAnew) {
  std::atomic<int> formerGone{0};
  std::atomic<int> newGone{0};
  auto* r = new ProbeResource(&destroyed);
  ResBase::setRegEvntID(r, OPSTATE_EVENT, 9, true, new CountingCallback(&formerGone));
  EXPECT_FALSE(r->unreg(false));
  auto* renewed = new CountingCallback(&newGone);
  ResBase::setRegEvntID(r, OPSTATE_EVENT, 11, true, renewed);
  tarn.complete(tarn.waitSent(1).at(0), confirmAll);
  EXPECT_EQ(formerGone.load(), 1);
  EXPECT_EQ(newGone.load(), 0);
  EXPECT_EQ(r->getRegCallback(OPSTATE_EVENT), renewed);
  EXPECT_FALSE(r->unreg(false));  // the new registration's own round
  auto sent = tarn.waitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(tarn.entries(sent[1]).size(), 1u);
  tarn.complete(sent[1], confirmAll);
  EXPECT_EQ(newGone.load(), 1);
  EXPECT_FALSE(r->registrationsLeft());
  delete r;
}

// A marked object whose last reference goes does not wait for its
// unregistrations: it stays until the late answer, which destroys it.
TEST_F(Unreg, TeardownFreesTheObjectOnTheLateAnswer) {
  auto* r = new ProbeResource(&destroyed);
  ResBase::setRegEvntID(r, OPSTATE_EVENT, 5, true, new ProbeCallback(&callbacks));
  ResBase::setRegEvntID(r, MOVESTATE_EVENT, 7, true, new ProbeCallback(&callbacks));
  r->upRef(false, false);
  r->markDeleted();
  EXPECT_FALSE(r->decRef(false));  // not gone: the answers are due
  ASSERT_EQ(tarn.waitSent(1).size(), 1u);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(callbacks.load(), 0);
  tarn.complete(1, confirmAll);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(callbacks.load(), 2);
}

// Answers that come on the dispatch thread while the deleting thread is
// still deciding destroy the object exactly once.
TEST_F(Unreg, AnswersRacingTheDecisionDestroyOnce) {
  tarn.answerOnSend(confirmAll);
  for (int i = 0; i < 50; ++i) {
    auto* r = new ProbeResource(&destroyed);
    ResBase::setRegEvntID(r, OPSTATE_EVENT, 5, true, new CountingCallback(&callbacks));
    ResBase::setRegEvntID(r, CONFIGCHG_EVENT, 6, false, new CountingCallback(&callbacks));
    r->deleteSelf();
  }
  tarn.drain();
  EXPECT_EQ(destroyed.load(), 50);
  EXPECT_EQ(callbacks.load(), 100);
}

// Holds an answer thread inside the deletion that its last reference
// starts, and the deleting thread after its send until that answer has
// either stopped there or finished.
struct DecisionGate {
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id deleter;
  bool paused = false;
  bool answered = false;
  bool go = false;
  std::atomic<int>* destroyed = nullptr;
  std::atomic<bool> reachedAGoneObject{false};
};
DecisionGate gGate;

class GatedResource : public ProbeResource {
 public:
  using ProbeResource::ProbeResource;
  bool deleteMe(bool onWEXAQ) override {
    if (std::this_thread::get_id() != gGate.deleter && getRefCt() == 0) {
      std::unique_lock<std::mutex> lk(gGate.mu);
      gGate.paused = true;
      gGate.cv.notify_all();
      gGate.cv.wait_for(lk, std::chrono::seconds(20), [] { return gGate.go; });
      if (gGate.destroyed->load() != 0) {
        gGate.reachedAGoneObject.store(true);
        return false;  // goes no further into freed memory
      }
    }
    return ProbeResource::deleteMe(onWEXAQ);
  }
};

class GatedTarn : public FakeTarn {
 public:
  void sendCommandGroup(unsigned g, QUIVCompletionCallbackV1* cb) override {
    FakeTarn::sendCommandGroup(g, cb);
    std::unique_lock<std::mutex> lk(gGate.mu);
    gGate.cv.wait_for(lk, std::chrono::seconds(20), [] { return gGate.paused || gGate.answered; });
  }
};

// The answer that lets the last reference go while the deleting thread is
// still deciding: only one of them goes on to destroy, and the answer never
// finds the object gone behind it.
TEST_F(Unreg, TheDecisionAndTheLastAnswerNeverBothReachTheObject) {
  GatedTarn gated;
  setTarnPort(&gated);
  gGate.deleter = std::this_thread::get_id();
  gGate.destroyed = &destroyed;
  gGate.paused = gGate.answered = gGate.go = false;
  gGate.reachedAGoneObject.store(false);
  gated.answerOnSend([](std::size_t i, const FakeTarn::Entry& e) {
    confirmAll(i, e);
    std::lock_guard<std::mutex> lk(gGate.mu);
    gGate.answered = true;
    gGate.cv.notify_all();
  });
  auto* r = new GatedResource(&destroyed);
  ResBase::setRegEvntID(r, OPSTATE_EVENT, 5, true, new CountingCallback(&callbacks));
  r->deleteSelf();
  {
    std::lock_guard<std::mutex> lk(gGate.mu);
    gGate.go = true;
    gGate.cv.notify_all();
  }
  gated.drain();
  setTarnPort(&tarn);
  EXPECT_FALSE(gGate.reachedAGoneObject.load());
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(callbacks.load(), 1);
}

// A refused unregistration may leave the registration live: the answer
// lets the slot go (the callback invalid and kept), and the object goes.
TEST_F(Unreg, RefusedAnswerStillEndsTheTeardown) {
  auto* r = new ProbeResource(&destroyed);
  auto* cb = new ProbeCallback(&callbacks);
  ResBase::setRegEvntID(r, OPSTATE_EVENT, 5, true, cb);
  r->deleteSelf();
  tarn.complete(tarn.waitSent(1).at(0), refuseAll);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(callbacks.load(), 0);
  EXPECT_TRUE(cb->isInvalid());
  delete cb;
}

// The destructor of an object that still holds registrations sends their
// unregistration and returns; the confirmation frees the callbacks, which
// were made invalid at once.
TEST_F(Unreg, DestroyedObjectUnregistersWithoutWaiting) {
  auto* r = new ProbeResource(&destroyed);
  auto* cb = new ProbeCallback(&callbacks);
  ResBase::setRegEvntID(r, OPSTATE_EVENT, 5, true, cb);
  ResBase::setRegEvntID(r, HEALTHSTATE_EVENT, 0, true, new CountingCallback(&callbacks));
  delete r;
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(callbacks.load(), 1);  // the refused one at once
  EXPECT_TRUE(cb->isInvalid());
  ASSERT_EQ(tarn.waitSent(1).size(), 1u);
  EXPECT_EQ(tarn.entries(1).size(), 1u);
  tarn.complete(1, confirmAll);
  EXPECT_EQ(callbacks.load(), 2);
}

TEST_F(Unreg, WithoutSessionNothingIsSentAndTheObjectGoes) {
  setTarnPort(nullptr);
  auto* r = new ProbeResource(&destroyed);
  auto* cb = new ProbeCallback(&callbacks);
  ResBase::setRegEvntID(r, OPSTATE_EVENT, 5, true, cb);
  EXPECT_TRUE(r->deleteSelf());
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_TRUE(cb->isInvalid());  // kept: its end was never confirmed
  delete cb;
}

// ---- selection callbacks let go of the object ----

TEST_F(Unreg, SelectionCallbacksAreDetachedBeforeTheirUnregistrationGoes) {
  auto* r = new ProbeResource(&destroyed);
  auto* s = new SlctProbe(r, &callbacks);
  ResBase::setRegEvntID(r, HEALTHSTATE_EVENT, 6, false, s);
  EXPECT_FALSE(r->unreg(false));
  EXPECT_TRUE(s->isInvalid());
  EXPECT_EQ(s->container(), nullptr);
  ASSERT_EQ(tarn.waitSent(1).size(), 1u);
  tarn.complete(1, confirmAll);
  EXPECT_EQ(callbacks.load(), 1);
  delete r;
}

TEST_F(Unreg, ReplacingTheAggregateDetachesTheSelectionCallbacks) {
  Resource first(RSRC_FLOATING);
  Resource second(RSRC_FLOATING);
  auto* r = new ProbeResource(&destroyed);
  auto* s = new SlctProbe(r, &callbacks);
  ResBase::setRegEvntID(r, HEALTHSTATE_EVENT, 0, false, s);
  r->setAggregate(&first);  // none was set: the callback stays attached
  EXPECT_EQ(s->container(), r);
  r->setAggregate(&second);
  EXPECT_EQ(s->container(), nullptr);
  EXPECT_FALSE(s->isInvalid());
  EXPECT_EQ(r->getAggregate(), &second);
  r->setAggregate(nullptr);
  delete r;
  EXPECT_EQ(callbacks.load(), 1);
}

}  // namespace
