// A managed resource's own work items.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/Equivalency.h"
#include "object_doubles.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "qn_test/case_print.h"

namespace {

// Records which running time-outs were cancelled, in order.
class CancelProbe : public Resource {
 public:
  CancelProbe() : Resource(RSRC_FLOATING) {}
  bool cancelMaxTO() override { return note(MAXIMUM_TO); }
  bool cancelOnlineTO() override { return note(ONLINE_TO); }
  bool cancelPendingTO() override { return note(PENDING_TO); }
  bool cancelOfflineTO() override { return note(OFFLINE_TO); }
  bool cancelResetTO() override { return note(RESET_TO); }
  bool cancelCleanupTO() override { return note(CLEANUP_TO); }
  std::vector<RESOURCE_TO> cancelled;

 private:
  bool note(RESOURCE_TO k) {
    cancelled.push_back(k);
    return true;
  }
};

WorkBlock item(int reason) {
  WorkBlock w;
  w.reason = reason;
  return w;
}

TEST(ResourceWork, CancelReasonCancelsTheNamedKindsInOrderAndSkipsNone) {
  CancelProbe r;
  WorkBlock w = item(RSRC_WORK_CANCEL_TIMEOUTS);
  w.parm.i = PENDING_TO;
  w.parm2.i = RESOURCE_TO_NONE;
  w.parm3.i = ONLINE_TO;
  r.doWork(&w);
  EXPECT_EQ(r.cancelled, (std::vector<RESOURCE_TO>{PENDING_TO, ONLINE_TO}));
}

TEST(ResourceWork, ReportedStateReasonStoresTheEngineMoveState) {
  Resource r(RSRC_FLOATING);
  WorkBlock w = item(RSRC_WORK_REPORTED_STATE);
  w.parm.s = TARN_OPSTATE_ONLINE;
  w.parm2.ms = QN_MOVESTATE_FAILED;
  r.doWork(&w);
  EXPECT_EQ(r.getReportedMoveState().moveState, static_cast<std::uint32_t>(QN_MOVESTATE_FAILED));
  // The resource's own state is not changed by the engine's view of it.
  EXPECT_EQ(r.getResState(), TARN_OPSTATE_UNKNOWN);
}

TEST(ResourceWork, OtherReasonsDoNothing) {
  CancelProbe r;
  for (int reason : {1, 8, 42, -1}) {
    WorkBlock w = item(reason);
    w.parm.i = ONLINE_TO;
    r.doWork(&w);
  }
  r.doWork(nullptr);
  EXPECT_TRUE(r.cancelled.empty());
}

// ---- registry updates (reasons 4 to 6) ----

// Records the updates it is handed; a test waits for the count it expects.
class RecordingUpdater : public ResourceUpdater {
 public:
  void update(Resource* r, chgd_t verb, Equivalency* e) override { note(r, verb, e, "equivalency"); }
  void update(Resource* r, chgd_t verb, Resource* o) override { note(r, verb, o, "resource"); }
  void update(Resource* r, chgd_t verb, const char* text) override {
    note(r, verb, nullptr, std::string("text ") + (text != nullptr ? text : "(null)"));
  }
  struct Call {
    Resource* r;
    chgd_t verb;
    ResBase* object;
    unsigned objectRefs;  // the references the object had during the call
    std::string what;
  };
  std::vector<Call> waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  void note(Resource* r, chgd_t verb, ResBase* o, std::string what) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back({r, verb, o, o != nullptr ? o->getRefCt() : 0u, std::move(what)});
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

class TarnUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.timer = &worker_;
    setResourceUpdater(&updater_);
  }
  void TearDown() override {
    worker_.stopAndJoin();
    setResourceUpdater(nullptr);
  }
  // No engine queue: the timer worker only. It outlives the worker: it owns
  // the items the worker holds.
  TestCore core_{false};
  Worker worker_;
  RecordingUpdater updater_;
};

TEST_F(TarnUpdates, EachFormRunsOnTheTimerWorkerHoldingItsObject) {
  Resource r(RSRC_FLOATING);
  Resource aggregate(RSRC_FLOATING);
  Equivalency equ;
  char name[] = "renamed";
  r.scheduleTarnUpd(CHG_ADD, &equ);
  r.scheduleTarnUpd(CHG_REPLACE, &aggregate);
  r.scheduleTarnUpd(CHG_REPLACE, name);
  std::strcpy(name, "changed");  // the event record's text goes; the copy stays
  r.scheduleTarnUpd(CHG_DELETE, static_cast<Equivalency*>(nullptr));
  auto calls = updater_.waitFor(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].verb, CHG_ADD);
  EXPECT_EQ(calls[0].object, &equ);
  EXPECT_EQ(calls[0].objectRefs, 1u);
  EXPECT_EQ(calls[1].object, &aggregate);
  EXPECT_EQ(calls[1].objectRefs, 1u);
  EXPECT_EQ(calls[2].what, "text renamed");
  EXPECT_EQ(calls[3].verb, CHG_DELETE);
  EXPECT_EQ(calls[3].object, nullptr);
  worker_.stopAndJoin();
  EXPECT_EQ(equ.getRefCt(), 0u);
  EXPECT_EQ(aggregate.getRefCt(), 0u);
  EXPECT_EQ(r.getRefCt(), 0u);
}

// An item that does not run, because its resource was marked for deletion
// meanwhile, still lets go of the object it names.
TEST_F(TarnUpdates, ItemOfAMarkedResourceReleasesItsObject) {
  std::atomic<int> gone{0};
  auto* r = new ProbeResource(&gone, RSRC_FLOATING);
  Equivalency equ;
  // Items as scheduleTarnUpd makes them, waiting in a queue.
  equ.upRef(false, false);
  WorkBlock forEqu;
  forEqu.init(r, RSRC_WORK_TARN_EQUIVALENCY);
  forEqu.parm.i = CHG_ADD;
  forEqu.parm2.vp = &equ;
  forEqu.upRef(false);
  WorkBlock forText;
  forText.init(r, RSRC_WORK_TARN_TEXT);
  forText.parm.i = CHG_REPLACE;
  forText.parm2.vp = strdup("name");
  forText.upRef(false);
  r->markDeleted();
  forEqu.doWork();
  forText.doWork();                          // the copy goes (the sanitizer sees no leak)
  EXPECT_TRUE(updater_.waitFor(0).empty());  // nothing ran for it
  EXPECT_EQ(equ.getRefCt(), 0u);
  EXPECT_EQ(gone.load(), 1);  // its last item's reference was the last one
}

TEST_F(TarnUpdates, ResourceFormOfAResourceBeingDeletedDoesNothing) {
  auto* r = new Resource(RSRC_FLOATING);
  Resource other(RSRC_FLOATING);
  r->markDeleted();  // marked and unreferenced
  r->scheduleTarnUpd(CHG_ADD, &other);
  EXPECT_EQ(other.getRefCt(), 0u);
  EXPECT_EQ(r->getRefCt(), 0u);
  EXPECT_TRUE(r->deleteMe(false));
}

TEST(ResourceTarnUpd, WithoutTimerWorkerNothingIsHeld) {
  Resource r(RSRC_FLOATING);
  Equivalency equ;
  r.scheduleTarnUpd(CHG_ADD, &equ);
  r.scheduleTarnUpd(CHG_REPLACE, "name");
  EXPECT_EQ(equ.getRefCt(), 0u);
  EXPECT_EQ(r.getRefCt(), 0u);
}

// ---- constituent registration (reason 0) ----

class ConstituentProbe : public Resource {
 public:
  ConstituentProbe() : Resource(RSRC_FLOATING) {}
  enum class Outcome { Registered, Refused, Throws };
  Outcome outcome = Outcome::Registered;
  std::string selection;
  bool regConstituents(const char* s, const char*) override {
    selection = s;
    if (outcome == Outcome::Throws) throw std::runtime_error("session lost");
    return outcome == Outcome::Registered;
  }
};

const char* outcomeName(ConstituentProbe::Outcome o) {
  using O = ConstituentProbe::Outcome;
  return o == O::Registered ? "Registered" : o == O::Refused ? "Refused" : "Throws";
}

void PrintTo(ConstituentProbe::Outcome o, std::ostream* os) { *os << outcomeName(o); }

class ConstituentWork : public ::testing::TestWithParam<ConstituentProbe::Outcome> {};

TEST_P(ConstituentWork, SelectsByTheOwnHandleAndKeepsTheFlagOnlyOnSuccess) {
  ConstituentProbe r;
  qn_resource_handle h{0x00050003u, 0x11u, 0x2222u, 0x333333u, 0x44444444u};
  r.setRsrcHndl(&h);
  r.setHasConstInfo(true);
  r.incInvalidCnt(false, false);  // the unit that waits for the first constituent
  r.outcome = GetParam();
  WorkBlock w = item(RSRC_WORK_REGISTER_CONSTITUENTS);
  r.doWork(&w);
  EXPECT_EQ(r.getInvalidCt(), 1);  // still waiting, whatever the outcome
  EXPECT_EQ(r.selection, "AggregateResource==\"0x0003 0x0005 0x00000011 0x00002222 0x00333333 0x44444444\"");
  EXPECT_EQ(r.getHasConstInfo(), GetParam() == ConstituentProbe::Outcome::Registered);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ConstituentWork,
                         ::testing::Values(ConstituentProbe::Outcome::Registered,
                                           ConstituentProbe::Outcome::Refused,
                                           ConstituentProbe::Outcome::Throws),
                         [](const auto& i) { return std::string(outcomeName(i.param)); });

// ---- the start of the constituent registration (setType, setRegistered) ----

std::uint32_t aggregateBit() {
  for (const ReqAttr& row : reqAttrList)
    if (std::string(row.name) == kAttrAggregateResource) return row.bit;
  return 0;
}

// Counts the constituent registrations that reach it; a test waits for them.
class RegistrationProbe : public Resource {
 public:
  explicit RegistrationProbe(std::uint32_t type) : Resource(type) {}
  bool regConstituents(const char*, const char*) override {
    // A constituent whose event comes while the registration is made.
    if (memberDuringCall.load()) incMembCnt(1, false);
    std::lock_guard<std::mutex> lk(mu_);
    ++calls_;
    cv_.notify_all();
    return accept.load();
  }
  int waitCalls(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return calls_ >= n; });
    return calls_;
  }
  std::atomic<bool> accept{true};
  std::atomic<bool> memberDuringCall{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

struct TypeCase {
  const char* name;
  std::uint32_t type;
  bool registered;
  ResSelPolicy policy;
  bool classHasAggregate;
  bool reported;  // its_Report afterwards
  bool registersConstituents;
};

void PrintTo(const TypeCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "type", c.type, "registered", c.registered, "policy", c.policy,
                       "classHasAggregate", c.classHasAggregate, "reported", c.reported,
                       "registersConstituents", c.registersConstituents);
}

class ConstituentStart : public TarnUpdates, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ConstituentStart, FollowsTypeRegistrationPolicyAndClass) {
  const TypeCase& c = GetParam();
  ClassInfo cls(50, 0, "Quor.Aggregating");
  if (c.classHasAggregate) cls.setAttrName(aggregateBit());
  RegistrationProbe r(RSRC_FIXED);
  r.setClassInfo(&cls);
  r.setRsrcPolicy(c.policy);
  if (c.registered) r.setRegistered(true);  // a FIXED resource: nothing starts
  r.setType(c.type);
  EXPECT_EQ(r.getReport(), c.reported);
  EXPECT_EQ(r.getHasConstInfo(), c.registersConstituents);
  EXPECT_EQ(r.getInvalidCt(), c.registersConstituents ? 1 : 0);  // until the first constituent
  if (c.registersConstituents) {
    EXPECT_EQ(r.waitCalls(1), 1);
  }
  worker_.stopAndJoin();
  r.setType(c.type);  // once started, never again
  EXPECT_EQ(r.getInvalidCt(), c.registersConstituents ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstituentStart,
    ::testing::Values(TypeCase{"fixed", RSRC_FIXED, true, ANY, true, true, false},
                      TypeCase{"notRegistered", RSRC_FLOATING, false, ANY, true, true, false},
                      TypeCase{"trueAggregate", RSRC_CONCURRENT, true, SELPOL_TRUE_AGGREGATE, true, true,
                               false},
                      TypeCase{"classWithoutAggregates", RSRC_FLOATING, true, ANY, false, false, false},
                      TypeCase{"floating", RSRC_FLOATING, true, ANY, true, false, true},
                      TypeCase{"concurrent", RSRC_CONCURRENT, true, ORDERED, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first registration starts it; a refused registration leaves the
// unit waiting for the first constituent, and the retry that a later
// registration makes does not stack a second one.
TEST_F(TarnUpdates, RefusedConstituentRegistrationIsRetriedWithoutStackingUnits) {
  ClassInfo cls(50, 0, "Quor.Aggregating");
  cls.setAttrName(aggregateBit());
  RegistrationProbe r(RSRC_FLOATING);
  r.setClassInfo(&cls);
  r.accept.store(false);
  r.setRegistered(true);
  EXPECT_EQ(r.waitCalls(1), 1);
  // The worker runs the item to its end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (r.getHasConstInfo() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(r.getHasConstInfo());
  EXPECT_EQ(r.getInvalidCt(), 1);
  r.setRegistered(true);  // already registered: nothing new
  r.accept.store(true);
  r.setRegistered(false);
  r.setRegistered(true);
  EXPECT_EQ(r.waitCalls(2), 2);
  worker_.stopAndJoin();
  EXPECT_TRUE(r.getHasConstInfo());
  EXPECT_EQ(r.getInvalidCt(), 1);
}

// A command that made the resource a member waits for the registration of
// its constituents before it hands the group's tree back: the wait ends
// when the registration has run (the first constituent then took the unit
// that kept the resource invalid), and at once when none is pending.
TEST_F(TarnUpdates, TheWaitForTheConstituentsEndsWhenTheirRegistrationHasRun) {
  ClassInfo cls(50, 0, "Quor.Aggregating");
  cls.setAttrName(aggregateBit());
  class Gated : public RegistrationProbe {
   public:
    Gated() : RegistrationProbe(RSRC_FLOATING) {}
    bool regConstituents(const char* s, const char* c) override {
      std::unique_lock<std::mutex> lk(gateMu);
      entered = true;
      gateCv.notify_all();
      gateCv.wait_for(lk, std::chrono::seconds(20), [&] { return open; });
      incMembCnt(1, false);  // the first constituent's event
      return RegistrationProbe::regConstituents(s, c);
    }
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool entered = false;
    bool open = false;
  } r;
  EXPECT_TRUE(r.awaitConstituents(std::chrono::seconds(0)));  // nothing queued
  r.setClassInfo(&cls);
  r.setRegistered(true);
  r.setType(RSRC_FLOATING);
  {
    std::unique_lock<std::mutex> lk(r.gateMu);
    r.gateCv.wait_for(lk, std::chrono::seconds(20), [&] { return r.entered; });
  }
  EXPECT_FALSE(r.awaitConstituents(std::chrono::milliseconds(1)));  // still running
  EXPECT_EQ(r.getInvalidCt(), 1);
  std::thread opener([&] {
    std::lock_guard<std::mutex> lk(r.gateMu);
    r.open = true;
    r.gateCv.notify_all();
  });
  EXPECT_TRUE(r.awaitConstituents(std::chrono::seconds(20)));
  EXPECT_EQ(r.getInvalidCt(), 0);
  opener.join();
  worker_.stopAndJoin();
}

// A constituent that came while the registration ran took the unit that
// waited for it: the failed registration gives nothing back, the retry
// takes no new unit while the resource has a member, and the last member
// leaving makes it wait again.
TEST_F(TarnUpdates, AConstituentThatCameBeforeAFailedRegistrationKeepsTheCountExact) {
  ClassInfo cls(50, 0, "Quor.Aggregating");
  cls.setAttrName(aggregateBit());
  RegistrationProbe r(RSRC_FLOATING);
  r.setClassInfo(&cls);
  r.accept.store(false);
  r.memberDuringCall.store(true);
  r.setRegistered(true);
  EXPECT_EQ(r.waitCalls(1), 1);
  worker_.stopAndJoin();  // the item has run to its end
  EXPECT_FALSE(r.getHasConstInfo());
  EXPECT_EQ(r.getInvalidCt(), 0);

  Worker retry;
  core_.timer = &retry;
  r.memberDuringCall.store(false);
  r.accept.store(true);
  r.setRegistered(false);
  r.setRegistered(true);
  EXPECT_EQ(r.waitCalls(2), 2);
  retry.stopAndJoin();
  core_.timer = &worker_;
  EXPECT_TRUE(r.getHasConstInfo());
  EXPECT_EQ(r.getInvalidCt(), 0);
  r.decMembCnt(1, false);
  EXPECT_EQ(r.getInvalidCt(), 1);
}

}  // namespace
