// Event callbacks: the first-event handshake and the per-resource callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "morvane/tarnapi/ConditionBundle.h"
#include "morvane/tarnapi/RsrcCallbacks.h"
#include "TarnDoubles.h"
#include "qn_test/case_print.h"

using namespace tarntest;

namespace {

// Feeds hand-built events to the resource and selection callbacks and checks what reaches the
// resource, the bundle and the core's verification count. Event builds the record, while FakeCore
// and RecordingResource take the place of the core and the managed resource. Tests that call
// handleEvent look at the processing alone; deliverEvent and handleCallback also take a hold on
// the resource or container around it. In the handshake tests the registrar raises slot 0 of a
// ConditionBundle and the first event lowers it, unless doNotSignal or an invalid callback keeps
// the event away.
class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting at 10 makes one count-down read as 9 and an untouched counter as 10.
    core.verify = 10;
    setTarnCore(&core);
  }
  void TearDown() override { setTarnCore(nullptr); }
  FakeCore core;
  RecordingResource rsrc;
};

// An event record with attributes.
struct Event {
  // The message is set even for error 0, so a callback has to go by the number and not by the
  // presence of text.
  explicit Event(std::uint32_t errnum = 0, std::uint32_t flags = 0) {
    ev.tn_error.tn_errnum = errnum;
    ev.tn_error.tn_error_msg = const_cast<char*>("event text");
    ev.tn_event_flags = flags;
  }
  // The name pointer is stored, not copied, so it must outlive the event; the tests pass literals.
  Event& u32(const char* name, std::uint32_t v) {
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>(name);
    a.tn_at_dtype = QN_UINT32;
    a.tn_at_value.u32 = v;
    attrs.push_back(a);
    return *this;
  }
  // Header and elements share one malloc block, as the values follow the count directly. An empty
  // list still yields a valid array with count 0. The block is noted in blocks so that the
  // destructor frees it.
  Event& nodes(std::vector<std::uint64_t> ids) {
    auto* arr = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + ids.size() * sizeof(qn_value_t)));
    arr->element_count = static_cast<std::uint32_t>(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) arr->elements[i].u64 = ids[i];
    blocks.push_back(arr);
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>("NodeIDs");
    a.tn_at_dtype = QN_UINT64_ARRAY;
    a.tn_at_value.array = arr;
    attrs.push_back(a);
    return *this;
  }
  // Pointer and count are taken here and not in the adders, because a push_back can move the
  // vector's storage. Call it after the last attribute has been added.
  tn_event_2_t* get() {
    ev.tn_attrs = attrs.data();
    ev.tn_attr_count = static_cast<std::uint32_t>(attrs.size());
    return &ev;
  }
  // Everything in blocks must come from malloc and appear there once. An Event must not be copied,
  // since both copies would free the same blocks.
  ~Event() {
    for (void* p : blocks) std::free(p);
  }
  tn_event_2_t ev{};
  std::vector<tn_attribute_t> attrs;
  std::vector<void*> blocks;
};

// Takes the lock itself, so the caller must not hold it. The annotation turns off the compiler's
// lock analysis for this body.
std::int32_t slot0(ConditionBundle* b) QN_NO_THREAD_SAFETY_ANALYSIS {
  b->lock();
  std::int32_t v = b->aValue[0];
  b->unlock();
  return v;
}

// ---- handshake ----

TEST_F(CallbackTest, FirstEventBeforeTheWaitSignalsOnceTheRegistrarWaits) {
  ConditionBundle* b = ConditionBundle::create();
  RsrcOpStateCbk cb(&rsrc, b);
  b->lock();
  // Raised under the lock and before the thread starts, so the event cannot lower the slot until
  // the registrar waits and gives up the mutex.
  b->aValue[0] = 1;
  std::atomic<bool> done{false};
  std::thread dispatch([&] {
    Event e(0, TN_EVENT_IMMED_EVAL);
    e.u32("OpState", 1);
    cb.handleEvent(e.get());
    done = true;
  });
  // The event blocks on the bundle's mutex, which the registrar holds.
  while (b->aValue[0] > 0) b->waitUntil(qn::clock().now() + std::chrono::seconds(5));
  // Reached only with the slot at 0. The loop tests the slot again after each wake-up, so neither
  // a spurious wake-up nor an expired 5 second wait ends it early.
  b->unlock();
  // Joined before the callback and the count are read, as the dispatch thread may still be
  // finishing after its signal.
  dispatch.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(cb.firstTimeState(), RsrcQUIVEventCallback::NOT_FIRST_TIME);
  EXPECT_EQ(core.verify, 9);
  // A second event touches neither the bundle nor the count.
  Event again;
  again.u32("OpState", 2);
  cb.handleEvent(again.get());
  EXPECT_EQ(slot0(b), 0);
  EXPECT_EQ(core.verify, 9);
  ConditionBundle::release(b);
}

TEST_F(CallbackTest, NothingTouchedAfterDoNotSignal) {
  ConditionBundle* b = ConditionBundle::create();
  auto* cb = new RsrcOpStateCbk(&rsrc, b);
  b->lock();
  b->aValue[0] = 1;
  b->unlock();
  // From here on the callback may not use the bundle, which the release on the next line gives up
  // while the slot is still 1.
  cb->doNotSignal(false);
  ConditionBundle::release(b);  // the registrar is gone; the callback dropped its hold
  Event e(0, TN_EVENT_IMMED_EVAL);
  e.u32("OpState", 1);
  cb->handleEvent(e.get());
  EXPECT_EQ(core.verify, 10);  // a callback made with a bundle counts down only in doNotSignal(true)
  // Giving up the wait does not invalidate the callback: the state still arrives at the resource.
  ASSERT_EQ(rsrc.states.size(), 1u);
  delete cb;
}

TEST_F(CallbackTest, WithoutABundleTheFirstEventCountsTheVerification) {
  RsrcOpStateCbk cb(&rsrc, nullptr);
  Event e(0, TN_EVENT_IMMED_EVAL);
  cb.handleEvent(e.get());
  // The same immediate event again; only the first delivery lowers the count, 10 to 9.
  cb.handleEvent(e.get());
  EXPECT_EQ(core.verify, 9);
}

TEST_F(CallbackTest, InvalidCallbackIgnoresEvents) {
  ConditionBundle* b = ConditionBundle::create();
  RsrcOpStateCbk cb(&rsrc, b);
  cb.makeInvalid();
  Event e;
  e.u32("OpState", 1);
  cb.handleEvent(e.get());
  EXPECT_TRUE(rsrc.states.empty());
  // The validity check comes before the first-event step, so an ignored event does not use up the
  // first time.
  EXPECT_EQ(cb.firstTimeState(), RsrcQUIVEventCallback::FIRST_TIME);
  ConditionBundle::release(b);
}

// A registrar timing out while the first event arrives: neither waits for
// the other, and the bundle is never used after it is gone.
TEST_F(CallbackTest, TimeOutRacingFirstEventNeverDeadlocks) {
  // Many rounds, so that the event and the time-out get the chance to win in turn.
  for (int i = 0; i < 300; ++i) {
    ConditionBundle* b = ConditionBundle::create();
    auto* cb = new RsrcHealthStateCbk(&rsrc, b);
    b->lock();
    b->aValue[0] = 1;
    std::thread dispatch([&] {
      Event e;
      e.u32("HealthState", 5);
      cb->handleEvent(e.get());
    });
    // The registrar gives up: mutex released around doNotSignal.
    b->unlock();
    cb->doNotSignal(false);
    b->lock();
    // Read after doNotSignal has returned, when the event can no longer change the slot.
    const std::int32_t left = b->aValue[0];
    b->unlock();
    // Released before the join on purpose: the event may still be running and must not depend on
    // the registrar's reference.
    ConditionBundle::release(b);
    dispatch.join();
    // 0 when the event signalled first, 1 when doNotSignal came first; both outcomes are correct.
    EXPECT_TRUE(left == 0 || left == 1);
    // Only after the join, because the dispatch thread calls into cb.
    delete cb;
  }
}

// ---- operational state ----

TEST_F(CallbackTest, RestartingManagerMakesAValidEventWithoutState) {
  rsrc.node = true;  // already bound: the fixed-resource check stays out
  RsrcOpStateCbk cb(&rsrc, nullptr);
  // Unlike other error numbers, this one leaves the resource valid and no error kept. The
  // attributes are present but must not be read, so neither the state nor the timeout arrives.
  Event e(0x40019);
  e.u32("OpState", 1).u32("StartCommandTimeout", 60);
  cb.handleEvent(e.get());
  EXPECT_TRUE(rsrc.valid);
  EXPECT_TRUE(rsrc.states.empty());
  EXPECT_EQ(rsrc.timeoutsSet, 0);
  EXPECT_EQ(cb.getError(), nullptr);
  // The event was built without flags, so the callback itself has set this bit in the record.
  EXPECT_NE(e.ev.tn_event_flags & TN_EVENT_IMMED_EVAL, 0u);
  EXPECT_EQ(cb.firstTimeState(), RsrcQUIVEventCallback::NOT_FIRST_TIME);
}

TEST_F(CallbackTest, StateReachesTheResourceWithTheManualBit) {
  RsrcOpStateCbk cb(&rsrc, nullptr);
  Event e;
  // 1 | 128 is 129, and the resource must receive the whole value with the manual bit still in it.
  e.u32("OpState", 1 | 128).u32("MonitorCommandPeriod", 5);
  cb.handleEvent(e.get());
  ASSERT_EQ(rsrc.states.size(), 1u);
  EXPECT_EQ(rsrc.states[0], 129u);
  EXPECT_FALSE(rsrc.opStateInitial);
  EXPECT_EQ(rsrc.timeouts.monitorPeriod, 5u);
}

TEST_F(CallbackTest, UnassignSchedulesDeletionWithoutHandshakeOrErrorHandOver) {
  ConditionBundle* b = ConditionBundle::create();
  RsrcOpStateCbk cb(&rsrc, b);
  b->lock();
  b->aValue[0] = 1;
  b->unlock();
  Event e(0, TN_EVENT_UNASSIGN);
  cb.handleEvent(e.get());
  EXPECT_TRUE(rsrc.deletionScheduled);
  // The registrar's slot stays raised, as an unassign event does not answer its wait.
  EXPECT_EQ(slot0(b), 1);
  EXPECT_EQ(rsrc.errorHandOvers, 0);
  // No first event has ended the handshake, so the callback is told to let go of the bundle before
  // the test releases it.
  cb.doNotSignal(false);
  ConditionBundle::release(b);
}

TEST_F(CallbackTest, EventErrorKeepsTheErrorAndInvalidates) {
  RsrcOpStateCbk cb(&rsrc, nullptr);
  Event e(0x10008);
  cb.handleEvent(e.get());
  ASSERT_NE(cb.getError(), nullptr);
  // The event's 0x10008 is wrapped in a package error with id 22, which is then handed over to the
  // resource once.
  EXPECT_EQ(cb.getError()->cu_error_id, 22);
  EXPECT_FALSE(rsrc.valid);
  EXPECT_EQ(rsrc.errorHandOvers, 1);
}

// One row of the table: the ids in the event, the match result the fake resource reports, and the
// expected outcome.
struct NodeCase {
  std::vector<std::uint64_t> ids;
  int matches;
  int errorId;  // 0: none
  // Independent of errorId: a single id that matches nothing is reported and still bound.
  bool bound;
};

void PrintTo(const NodeCase& c, std::ostream* os) {
  qn_test::printFields(os, "ids", c.ids, "matches", c.matches, "errorId", c.errorId, "bound", c.bound);
}

class FixedNodeTable : public CallbackTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(FixedNodeTable, NodeIdsBindOrExplain) {
  const NodeCase c = GetParam();
  rsrc.nodeMatches = c.matches;
  RsrcOpStateCbk cb(&rsrc, nullptr);
  Event e(0, TN_EVENT_IMMED_EVAL);
  // With type 0 the node list is examined, and it must hold exactly one id.
  e.u32("ResourceType", 0).nodes(c.ids);
  cb.handleEvent(e.get());
  if (c.errorId == 0) {
    EXPECT_EQ(cb.getError(), nullptr);
  } else {
    ASSERT_NE(cb.getError(), nullptr);
    EXPECT_EQ(cb.getError()->cu_error_id, c.errorId);
  }
  EXPECT_EQ(rsrc.boundTo != 0, c.bound);
}

// No id or two ids give 109 and no binding. One id binds in either case, with 107 added when the
// resource reports no match.
INSTANTIATE_TEST_SUITE_P(Counts, FixedNodeTable,
                         ::testing::Values(NodeCase{{}, 1, 109, false}, NodeCase{{0x77}, 1, 0, true},
                                           NodeCase{{0x77}, 0, 107, true},
                                           NodeCase{{0x77, 0x78}, 1, 109, false}),
                         [](const auto& info) {
                           // Suite names must be unique, so no two rows may share both id count
                           // and match result; the second row becomes 1Ids1Matches.
                           return std::to_string(info.param.ids.size()) + "Ids" +
                                  std::to_string(info.param.matches) + "Matches";
                         });

TEST_F(CallbackTest, TypeOutOfRangeIsReported) {
  RsrcOpStateCbk cb(&rsrc, nullptr);
  rsrc.type = 0;
  Event e(0, TN_EVENT_IMMED_EVAL);
  // Type 7 is outside the accepted range and is reported as 106.
  e.u32("ResourceType", 7);
  cb.handleEvent(e.get());
  ASSERT_NE(cb.getError(), nullptr);
  EXPECT_EQ(cb.getError()->cu_error_id, 106);
}

// ---- health, quorum, configuration, move ----

TEST_F(CallbackTest, HealthEventOfARestartingManagerKeepsTheErrorAndNoState) {
  RsrcHealthStateCbk cb(&rsrc, nullptr);
  // The number the operational state callback tolerates is an ordinary error here: it is kept, the
  // resource turns invalid and the health value 5 is dropped.
  Event e(0x40019);
  e.u32("HealthState", 5);
  cb.handleEvent(e.get());
  ASSERT_NE(cb.getError(), nullptr);
  EXPECT_EQ(cb.getError()->cu_error_id, 22);
  EXPECT_FALSE(rsrc.valid);
  EXPECT_EQ(rsrc.errorHandOvers, 1);
  EXPECT_TRUE(rsrc.healthStates.empty());
  EXPECT_EQ(core.verify, 10);  // these callbacks do not count the verification
}

TEST_F(CallbackTest, QuorumStateTakenFromAPlainEvent) {
  RsrcOpQuorumStateCbk cb(&rsrc, nullptr);
  // No immediate-evaluation flag is set, so the value must be taken from an ordinary change event
  // too.
  Event e;
  e.u32("OpQuorumState", 2);
  cb.handleEvent(e.get());
  EXPECT_EQ(rsrc.opQuorum, 2u);
  EXPECT_EQ(cb.getError(), nullptr);
}

TEST_F(CallbackTest, UndefinedResourceLosesItsKind) {
  RsrcConfigChgCbk cb(&rsrc, nullptr);
  Event e(0x40001);
  cb.handleEvent(e.get());
  EXPECT_FALSE(rsrc.valid);
  // This error number also resets the kind to 0, on top of making the resource invalid.
  EXPECT_EQ(rsrc.kind, 0);
}

TEST_F(CallbackTest, CleanConfigurationEventClearsTheResourcesError) {
  // An old error is planted so that the test can see it go.
  rsrc.error = cu_pkg_error_1(5, nullptr, nullptr, 1, 1, "old");
  RsrcConfigChgCbk cb(&rsrc, nullptr);
  Event e;
  cb.handleEvent(e.get());
  // The hand-over takes place without an error as well; that is how the old one gets cleared.
  EXPECT_EQ(rsrc.errorHandOvers, 1);
  EXPECT_EQ(rsrc.error, nullptr);
}

TEST_F(CallbackTest, PlainRenameOnlyWhenTheNameDiffers) {
  RsrcConfigChgCbk cb(&rsrc, nullptr);
  Event same;
  tn_attribute_t a{};
  a.tn_at_name = const_cast<char*>("Name");
  a.tn_at_dtype = QN_CHAR_PTR;
  // The fake resource is already called r1, so this event brings no change.
  a.tn_at_value.str = const_cast<char*>("r1");
  same.attrs.push_back(a);
  cb.handleEvent(same.get());
  EXPECT_TRUE(rsrc.renames.empty());
  Event other;
  // The first event holds its own copy of the attribute, so reusing a does not alter it.
  a.tn_at_value.str = const_cast<char*>("r2");
  other.attrs.push_back(a);
  cb.handleEvent(other.get());
  ASSERT_EQ(rsrc.renames.size(), 1u);
  EXPECT_EQ(rsrc.renames[0], "r2");
}

TEST_F(CallbackTest, WrongDataTypeIsNotReadAsAPointer) {
  RsrcConfigChgCbk cb(&rsrc, nullptr);
  Event e;
  tn_attribute_t a{};
  a.tn_at_name = const_cast<char*>("Name");
  a.tn_at_dtype = QN_UINT32;
  // The value shares a union with the string pointer. Read as a name it would be followed to
  // address 0xdead, so the data type has to be checked first.
  a.tn_at_value.u32 = 0xdead;
  e.attrs.push_back(a);
  cb.handleEvent(e.get());
  EXPECT_EQ(rsrc.name, "r1");
}

TEST_F(CallbackTest, MoveStateWithEmptyFromListPassesNull) {
  RsrcMoveStateCbk cb(&rsrc, nullptr);
  auto* empty = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t)));
  empty->element_count = 0;
  // Element 0 carries the state and element 1 the list of nodes moved from, here an array with no
  // entries.
  auto* sd =
      static_cast<qn_structured_data*>(std::malloc(sizeof(qn_structured_data) + 2 * sizeof(qn_sd_element_t)));
  sd->element_count = 2;
  sd->elements[0].data_type = QN_UINT32;
  sd->elements[0].value.u32 = 2;
  sd->elements[1].data_type = QN_UINT64_ARRAY;
  sd->elements[1].value.array = empty;
  Event e;
  tn_attribute_t a{};
  a.tn_at_name = const_cast<char*>("MoveState");
  a.tn_at_dtype = QN_SD_PTR;
  a.tn_at_value.sd = sd;
  e.attrs.push_back(a);
  // Both blocks now belong to the event, which frees them at the end of the test; sd only points
  // at the array.
  e.blocks.push_back(empty);
  e.blocks.push_back(sd);
  cb.handleEvent(e.get());
  EXPECT_EQ(rsrc.moveFromCalls, 1);
  // An empty list is passed on as a null pointer, not as an array with count 0.
  EXPECT_TRUE(rsrc.moveFromNull);
  ASSERT_EQ(rsrc.moveStates.size(), 1u);
  EXPECT_EQ(rsrc.moveStates[0], 2u);
}

TEST_F(CallbackTest, MoveStateOfAnotherTypeIsNotTaken) {
  RsrcMoveStateCbk cb(&rsrc, nullptr);
  char text[] = "2";
  auto* sd =
      static_cast<qn_structured_data*>(std::malloc(sizeof(qn_structured_data) + sizeof(qn_sd_element_t)));
  sd->element_count = 1;
  // The text "2" must not be taken for state 2; only the data type decides.
  sd->elements[0].data_type = QN_CHAR_PTR;
  sd->elements[0].value.str = text;
  Event e;
  tn_attribute_t a{};
  a.tn_at_name = const_cast<char*>("MoveState");
  a.tn_at_dtype = QN_SD_PTR;
  a.tn_at_value.sd = sd;
  e.attrs.push_back(a);
  e.blocks.push_back(sd);
  cb.handleEvent(e.get());
  EXPECT_TRUE(rsrc.moveStates.empty());
  // The from list is still reported once, although the state was refused and the data has no
  // second element.
  EXPECT_EQ(rsrc.moveFromCalls, 1);
}

}  // namespace

#include "morvane/objects/Resource.h"
#include "morvane/tarnapi/SlctCallback.h"
#include "morvane/tarnapi/ManagedResourceLink.h"

namespace {

// A selection callback that only runs the first-event step.
class FirstOnly : public SlctQUIVEventCallback {
 public:
  using SlctQUIVEventCallback::SlctQUIVEventCallback;
  // An event is counted only past the validity check, so events tells an ignored event from a
  // handled one.
  int handleEvent(tn_event_2_t*) override {
    if (isInvalid()) return 0;
    ++events;
    firstTimeCheck("FirstOnly", true);
    return 0;
  }
  int events = 0;
};

TEST_F(CallbackTest, SecondarySelectionCallbackIgnoresEveryEvent) {
  ConditionBundle* b = ConditionBundle::create();
  b->lock();
  b->aValue[0] = 1;
  b->unlock();
  // The last argument makes the callback secondary, and it is invalid from the start: the event
  // changes neither slot nor count.
  FirstOnly cb(nullptr, &core, b, true);
  Event e(0, TN_EVENT_IMMED_EVAL);
  cb.handleEvent(e.get());
  EXPECT_EQ(cb.events, 0);
  EXPECT_EQ(slot0(b), 1);
  EXPECT_EQ(core.verify, 10);
  ConditionBundle::release(b);
}

TEST_F(CallbackTest, SelectionFirstEventCountsTheVerificationEvenAfterDoNotSignal) {
  ConditionBundle* b = ConditionBundle::create();
  b->lock();
  b->aValue[0] = 1;
  b->unlock();
  FirstOnly cb(nullptr, &core, b, false);
  cb.doNotSignal();
  // The bundle reference is given up before any event, so the first-event step has to work without
  // the bundle.
  ConditionBundle::release(b);
  Event e(0, TN_EVENT_IMMED_EVAL);
  cb.handleEvent(e.get());
  cb.handleEvent(e.get());
  // Two events, one count-down: doNotSignal stops the signal but not the verification, and the
  // second event is no longer the first.
  EXPECT_EQ(core.verify, 9);
  EXPECT_EQ(cb.firstTimeState(), SlctQUIVEventCallback::NOT_FIRST_TIME);
}

TEST_F(CallbackTest, DetachedSelectionCallbackHasNoContainer) {
  Resource container;
  FirstOnly cb(&container, &core, nullptr, false);
  EXPECT_EQ(cb.container(), &container);
  cb.noContainer();
  EXPECT_EQ(cb.container(), nullptr);
  // Detaching a second time must do no harm.
  cb.noContainer();
}

// Records what the event saw of its container.
class HoldProbe : public SlctQUIVEventCallback {
 public:
  using SlctQUIVEventCallback::SlctQUIVEventCallback;
  // The count is sampled inside the event because the hold is gone again once handleCallback
  // returns.
  int handleEvent(tn_event_2_t*) override {
    seen = eventContainer();
    refsDuring = seen != nullptr ? seen->getRefCt() : 0;
    return 0;
  }
  ResBase* seen = nullptr;
  unsigned refsDuring = 0;
};

TEST_F(CallbackTest, SelectionEventHoldsItsContainerUntilDone) {
  Resource container;
  const unsigned before = container.getRefCt();
  HoldProbe cb(&container, &core, nullptr, false);
  QUIVEventResponseV1 response;
  // The probe ignores its event argument, so an empty response is enough to go through the hold
  // and its release.
  cb.handleCallback(&response);
  EXPECT_EQ(cb.seen, &container);
  EXPECT_EQ(cb.refsDuring, before + 1);
  EXPECT_EQ(container.getRefCt(), before);
}

TEST_F(CallbackTest, DetachedSelectionEventSeesNoContainer) {
  Resource container;
  HoldProbe cb(&container, &core, nullptr, false);
  cb.noContainer();
  QUIVEventResponseV1 response;
  cb.handleCallback(&response);
  EXPECT_EQ(cb.seen, nullptr);
  // With no container to hold, the count is never raised.
  EXPECT_EQ(container.getRefCt(), 0u);
}

// ---- the resource held for an event ----

TEST_F(CallbackTest, ResourceEventHoldsTheResourceForItsLength) {
  RsrcOpStateCbk cb(&rsrc, nullptr);
  Event e;
  e.u32("OpState", 1);
  cb.deliverEvent(e.get());
  ASSERT_EQ(rsrc.states.size(), 1u);
  // One hold while the state was delivered and none afterwards shows that taking and dropping it
  // are paired around the event.
  EXPECT_EQ(rsrc.holdsAtState[0], 1);
  EXPECT_EQ(rsrc.holds.load(), 0);
}

TEST_F(CallbackTest, InvalidResourceCallbackNeverReachesItsResource) {
  RsrcOpStateCbk cb(&rsrc, nullptr);
  cb.makeInvalid();
  Event e;
  e.u32("OpState", 1);
  cb.deliverEvent(e.get());
  // The resource is not even asked for a hold, as validity is checked before the resource is used.
  EXPECT_EQ(rsrc.holdsAsked.load(), 0);
  EXPECT_TRUE(rsrc.states.empty());
}

TEST_F(CallbackTest, ResourceOnItsWayOutGetsNoEvent) {
  RsrcOpStateCbk cb(&rsrc, nullptr);
  rsrc.refuseHold = true;
  Event e;
  e.u32("OpState", 1);
  cb.deliverEvent(e.get());
  // Asked once and refused: the event is dropped before handleEvent, so no state arrives and the
  // count stays at 10.
  EXPECT_EQ(rsrc.holdsAsked.load(), 1);
  EXPECT_TRUE(rsrc.states.empty());
  EXPECT_EQ(core.verify.load(), 10);
}

// Records the managed resource's reference count while an event runs.
class ResourceHoldProbe final : public RsrcQUIVEventCallback {
 public:
  using RsrcQUIVEventCallback::RsrcQUIVEventCallback;
  int handleEvent(tn_event_2_t*) override {
    ++events;
    // Goes from the link to the real object, whose count shows the reference taken for this event.
    refsDuring = pRsrc->asObject()->getRefCt();
    return 0;
  }
  int events = 0;
  unsigned refsDuring = 0;
};

TEST_F(CallbackTest, ManagedResourceIsReferencedDuringItsEvent) {
  Resource res;
  const unsigned before = res.getRefCt();
  // A real Resource is used here, reached through its link, so the hold is its own reference count
  // and not the fake's counter.
  ResourceHoldProbe cb(tarnLinkOf(&res), nullptr);
  QUIVEventResponseV1 response;
  cb.handleCallback(&response);
  EXPECT_EQ(cb.events, 1);
  EXPECT_EQ(cb.refsDuring, before + 1);
  EXPECT_EQ(res.getRefCt(), before);
}

TEST_F(CallbackTest, MarkedManagedResourceGetsNoEvent) {
  Resource res;
  ResourceHoldProbe cb(tarnLinkOf(&res), nullptr);
  // Marking comes before the event, so the hold must be refused.
  res.markDeleted();
  QUIVEventResponseV1 response;
  cb.handleCallback(&response);
  EXPECT_EQ(cb.events, 0);
  // A refused hold must leave no reference behind.
  EXPECT_EQ(res.getRefCt(), 0u);
}

}  // namespace
