// The selection callbacks against the Tarn double and real containers and
// members: events that add and remove members, state events reaching the
// member, the reference on the container held for an event, detached
// containers, the drop rule and the configuration errors of new members.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/tarnapi/ConditionBundle.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/tarnapi/RsrcCallbacks.h"
#include "morvane/tarnapi/SlctCallbacks.h"
#include "morvane/tarnapi/SlctModel.h"
#include "SlctModelDouble.h"
#include "TarnDoubles.h"
#include "morvane/tarnapi/TarnOps.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/Worker.h"
#include "morvane/shell/ZENORError.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

using namespace tarntest;

namespace {

constexpr std::uint16_t kTestClass = 7;
constexpr std::uint16_t kNodeClass = 9;

qn_resource_handle handleOf(std::uint16_t cls, std::uint32_t n) {
  return qn_resource_handle{(static_cast<std::uint32_t>(cls) << 16) | 1u, n, 2, 3, 4};
}

// An event record with attributes (the blocks it makes are its own).
struct Event {
  Event(std::uint32_t flags, const qn_resource_handle& h, std::uint32_t errnum = 0) {
    ev.tn_error.tn_errnum = errnum;
    ev.tn_error.tn_error_msg = const_cast<char*>("event text");
    ev.tn_event_flags = flags;
    ev.tn_rsrc_hndl = h;
  }
  ~Event() {
    for (void* p : blocks) std::free(p);
  }
  Event& u32(const char* name, std::uint32_t v) {
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>(name);
    a.tn_at_dtype = QN_UINT32;
    a.tn_at_value.u32 = v;
    attrs.push_back(a);
    return *this;
  }
  Event& str(const char* name, const char* v) {
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>(name);
    a.tn_at_dtype = QN_CHAR_PTR;
    a.tn_at_value.str = const_cast<char*>(v);
    attrs.push_back(a);
    return *this;
  }
  Event& rh(const char* name, qn_resource_handle* h) {
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>(name);
    a.tn_at_dtype = QN_RSRC_HANDLE_PTR;
    a.tn_at_value.rh = h;
    attrs.push_back(a);
    return *this;
  }
  Event& nodes(std::vector<std::uint64_t> ids) {
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>("NodeIDs");
    a.tn_at_dtype = QN_UINT64_ARRAY;
    a.tn_at_value.array = ids64(ids);
    attrs.push_back(a);
    return *this;
  }
  // A move state {state, move-from nodes, target}.
  Event& move(std::uint32_t state, std::vector<std::uint64_t> from, qn_resource_handle* target) {
    auto* sd = static_cast<qn_structured_data*>(
        std::calloc(1, sizeof(qn_structured_data) + 3 * sizeof(qn_sd_element_t)));
    blocks.push_back(sd);
    sd->element_count = 3;
    sd->elements[0].data_type = QN_UINT32;
    sd->elements[0].value.u32 = state;
    sd->elements[1].data_type = QN_UINT64_ARRAY;
    sd->elements[1].value.array = ids64(from);
    sd->elements[2].data_type = QN_RSRC_HANDLE_PTR;
    sd->elements[2].value.rh = target;
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>("MoveState");
    a.tn_at_dtype = QN_SD_PTR;
    a.tn_at_value.sd = sd;
    attrs.push_back(a);
    return *this;
  }
  qn_array_t* ids64(const std::vector<std::uint64_t>& ids) {
    auto* arr =
        static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + (ids.size() + 1) * sizeof(qn_value_t)));
    arr->element_count = static_cast<std::uint32_t>(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) arr->elements[i].u64 = ids[i];
    blocks.push_back(arr);
    return arr;
  }
  tn_event_2_t* get() {
    ev.tn_attrs = attrs.data();
    ev.tn_attr_count = static_cast<std::uint32_t>(attrs.size());
    return &ev;
  }
  tn_event_2_t ev{};
  std::vector<tn_attribute_t> attrs;
  std::vector<void*> blocks;
};

class SlctCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTarnCore(&core);
    setSlctModel(&model);
    cls = new ClassInfo(kTestClass, 4, "Quor.Test");
    core.addClassInfo(cls);
    core.addClassInfo(new ClassInfo(kNodeClass, 4, "Quor.PeerNode"));
    equ = std::make_unique<Equivalency>();
  }
  void TearDown() override {
    // Members first: they refer to the containers through their lists.
    for (Resource* r : model.made) {
      if (equ) equ->chgResinList(CHG_REMOVE, MBRS, r, false, true);
      r->setAggregate(nullptr);
    }
    equ.reset();
    for (Node* n : model.nodes) delete n;
    model.nodes.clear();
    setSlctModel(nullptr);
    setTarnCore(nullptr);
  }
  Resource* member(ResBase* c, std::uint32_t n) {
    const qn_resource_handle h = handleOf(kTestClass, n);
    return dynamic_cast<Resource*>(c->findMbrByRH(&h, true));
  }
  int errorOf(SlctQUIVEventCallback& cb) { return cb.getError() != nullptr ? cb.getError()->cu_error_id : 0; }

  FakeCore core;
  FakeModel model;
  ClassInfo* cls = nullptr;
  std::unique_ptr<Equivalency> equ;
};

// ---- membership ----

TEST_F(SlctCallbacksTest, ImmediateEvaluationMakesTheMatchAMember) {
  SlctConfigChgCbk cb(equ.get(), &core, nullptr, false);
  Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 1));
  e.str("Name", "disk1").u32("ResourceType", 1);
  cb.deliverEvent(e.get());
  Resource* r = member(equ.get(), 1);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->getNameConst(), "disk1");
  EXPECT_EQ(r->getType(), 1u);
  EXPECT_TRUE(r->getRegistered());
  ResBasePtrList* eqs = r->getPtr(EQUIVS, false, false);
  ASSERT_NE(eqs, nullptr);
  EXPECT_EQ(eqs->front(), equ.get());
  delete eqs;
  EXPECT_EQ(model.notified, 1);
  EXPECT_EQ(model.reports, 1);
  EXPECT_EQ(cb.getError(), nullptr);
  // Known now: a second immediate event makes no second object.
  Event again(TN_EVENT_ASSIGN_RESOURCE, handleOf(kTestClass, 1));
  cb.deliverEvent(again.get());
  EXPECT_EQ(model.made.size(), 1u);
}

TEST_F(SlctCallbacksTest, AggregateContainerTakesTheMatchAsConstituent) {
  Resource aggregate(RSRC_FLOATING);
  SlctOpStateCbk cb(&aggregate, &core, nullptr, false);
  Event e(TN_EVENT_ASSIGN_NEW_RESOURCE, handleOf(kTestClass, 2));
  e.u32("OpState", TARN_OPSTATE_ONLINE).u32("ResourceType", 1);
  cb.deliverEvent(e.get());
  Resource* r = member(&aggregate, 2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getAggregate(), &aggregate);
  EXPECT_EQ(r->getResState(), TARN_OPSTATE_ONLINE);
  aggregate.chgResinList(CHG_REMOVE, MBRS, r, false, true);
  r->setAggregate(nullptr);
}

TEST_F(SlctCallbacksTest, RefusedMatchIsNoMember) {
  model.accept = false;
  SlctConfigChgCbk cb(equ.get(), &core, nullptr, false);
  Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 3));
  cb.deliverEvent(e.get());
  EXPECT_EQ(member(equ.get(), 3), nullptr);
  EXPECT_EQ(model.notified, 0);
  EXPECT_EQ(model.reports, 1);  // the references on the trees still go
}

// The resource no longer matches (or no longer exists): its removal is
// scheduled with the container, never made on the dispatch thread.
struct UnassignCase {
  std::uint32_t flags;
  bool aggregateContainer;
};

void PrintTo(const UnassignCase& c, std::ostream* os) {
  qn_test::printFields(os, "flags", c.flags, "aggregateContainer", c.aggregateContainer);
}

class SlctUnassignTest : public SlctCallbacksTest, public ::testing::WithParamInterface<UnassignCase> {};

TEST_P(SlctUnassignTest, SchedulesTheMembersRemoval) {
  Resource aggregate(RSRC_CONCURRENT);
  ResBase* c = GetParam().aggregateContainer ? static_cast<ResBase*>(&aggregate) : equ.get();
  SlctOpStateCbk cb(c, &core, nullptr, false);
  Event add(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 4));
  add.u32("OpState", TARN_OPSTATE_ONLINE);
  cb.deliverEvent(add.get());
  Resource* r = member(c, 4);
  ASSERT_NE(r, nullptr);
  Event gone(GetParam().flags, handleOf(kTestClass, 4));
  gone.u32("OpState", TARN_OPSTATE_OFFLINE);
  cb.deliverEvent(gone.get());
  ASSERT_EQ(model.upds.size(), 1u);
  EXPECT_EQ(model.upds[0].member, r);
  EXPECT_EQ(model.upds[0].ctl, CHG_DELETE);
  EXPECT_EQ(model.upds[0].container, c);
  // The unassign event's state is not taken.
  EXPECT_EQ(r->getResState(), TARN_OPSTATE_ONLINE);
  c->chgResinList(CHG_REMOVE, MBRS, r, false, true);
  r->setAggregate(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SlctUnassignTest,
    ::testing::Values(UnassignCase{TN_EVENT_UNASSIGN, false}, UnassignCase{TN_EVENT_UNASSIGN_UNDEF, false},
                      UnassignCase{TN_EVENT_UNASSIGN, true}, UnassignCase{TN_EVENT_UNASSIGN_UNDEF, true}),
    [](const auto& i) {
      return qn_test::caseName(i.param.flags == TN_EVENT_UNASSIGN ? "Unassign" : "UnassignUndef",
                               i.param.aggregateContainer ? "AggregateContainer" : "Plain");
    });

TEST_F(SlctCallbacksTest, DetachedContainerTakesNoNewMember) {
  SlctConfigChgCbk cb(equ.get(), &core, nullptr, false);
  cb.noContainer();
  Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 5));
  cb.deliverEvent(e.get());
  EXPECT_TRUE(model.made.empty());
  EXPECT_EQ(cb.firstTimeState(), SlctQUIVEventCallback::NOT_FIRST_TIME);
}

// Runs the configuration-change course on a prepared event from within
// the base's handling of a response, and notes the container it was given.
class HeldProbe final : public SlctQUIVEventCallback {
 public:
  using SlctQUIVEventCallback::SlctQUIVEventCallback;
  int handleEvent(tn_event_2_t*) override {
    seen = eventContainer();
    refDuring = seen != nullptr ? seen->getRefCt() : 0;
    return runFamilyEvent(next, 0);
  }
  tn_event_2_t* next = nullptr;
  ResBase* seen = nullptr;
  unsigned refDuring = 0;
};

// The container is held for the length of the event and let go after.
TEST_F(SlctCallbacksTest, ContainerReferencedForTheEvent) {
  HeldProbe cb(equ.get(), &core, nullptr, false);
  unsigned duringNew = 0;
  model.onNew = [&] { duringNew = equ->getRefCt(); };
  const unsigned before = equ->getRefCt();
  Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 6));
  cb.next = e.get();
  QUIVEventResponseV1 resp;
  cb.handleCallback(&resp);
  EXPECT_EQ(cb.seen, equ.get());
  EXPECT_EQ(cb.refDuring, before + 1);
  EXPECT_EQ(duringNew, before + 1);
  EXPECT_EQ(equ->getRefCt(), before);
  EXPECT_NE(member(equ.get(), 6), nullptr);
}

// A container marked for deletion gets no reference, so an event finds no
// container and makes nothing.
TEST_F(SlctCallbacksTest, MarkedContainerIsNotUsed) {
  HeldProbe cb(equ.get(), &core, nullptr, false);
  equ->markDeleted();
  Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 7));
  cb.next = e.get();
  QUIVEventResponseV1 resp;
  cb.handleCallback(&resp);
  EXPECT_EQ(cb.seen, nullptr);
  EXPECT_TRUE(model.made.empty());
  equ->setDeleteMe(false);
}

// An event that adds a member holds the callback's container lock while it
// takes the container's object and member locks; a detach takes the same
// locks in that order, never the member lock first (the thread sanitizer
// sees any other order as a potential deadlock).
TEST_F(SlctCallbacksTest, DetachAfterMadeMembersTakesTheLocksInOrder) {
  SlctConfigChgCbk cb(equ.get(), &core, nullptr, false);
  Event first(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 30));
  cb.deliverEvent(first.get());
  Event second(TN_EVENT_ASSIGN_NEW_RESOURCE, handleOf(kTestClass, 31));
  cb.deliverEvent(second.get());
  cb.noContainer();
  EXPECT_EQ(cb.container(), nullptr);
  EXPECT_NE(member(equ.get(), 30), nullptr);
  EXPECT_NE(member(equ.get(), 31), nullptr);
  Event late(TN_EVENT_ASSIGN_NEW_RESOURCE, handleOf(kTestClass, 32));
  cb.deliverEvent(late.get());
  EXPECT_EQ(member(equ.get(), 32), nullptr);
  EXPECT_EQ(model.made.size(), 2u);
}

// A callback left behind by an abandoned registration is invalid and still
// names its container, which may be destroyed meanwhile: its late events
// never touch it.
TEST_F(SlctCallbacksTest, InvalidCallbackNeverTouchesAGoneContainer) {
  auto* gone = new Equivalency();
  HeldProbe cb(gone, &core, nullptr, false);
  cb.makeInvalid();
  delete gone;
  Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 50));
  cb.next = e.get();
  QUIVEventResponseV1 resp;
  cb.handleCallback(&resp);
  EXPECT_EQ(cb.seen, nullptr);
  EXPECT_TRUE(model.made.empty());
}

// The object a match finds is held while it is made a member, so that a
// removal carried out on the timer worker meanwhile cannot free it; one
// whose removal is already under way is not taken again, and the match
// gets an object of its own.
TEST_F(SlctCallbacksTest, MakeHoldsTheFoundObjectAndSkipsOneBeingRemoved) {
  Resource going(RSRC_FLOATING), kept(RSRC_FLOATING);
  const qn_resource_handle hGoing = handleOf(kTestClass, 40), hKept = handleOf(kTestClass, 41);
  going.setRsrcHndl(&hGoing);
  kept.setRsrcHndl(&hKept);
  going.markDeleted();
  model.managed = {&going, &kept};
  unsigned keptRefs = 0;
  model.onVerify = [&](ResBase* o) {
    if (o == &kept) keptRefs = kept.getRefCt();
  };
  SlctConfigChgCbk cb(equ.get(), &core, nullptr, false);
  Event e1(TN_EVENT_IMMED_EVAL, hGoing);
  cb.deliverEvent(e1.get());
  Event e2(TN_EVENT_IMMED_EVAL, hKept);
  cb.deliverEvent(e2.get());

  ASSERT_EQ(model.made.size(), 1u);
  EXPECT_EQ(equ->findMbrByRH(&hGoing, true), model.made[0]);
  EXPECT_EQ(equ->findMbrByRH(&hKept, true), &kept);
  EXPECT_EQ(keptRefs, 1u);
  EXPECT_EQ(kept.getRefCt(), 0u);
  EXPECT_EQ(model.made[0]->getRefCt(), 0u);

  equ->chgResinList(CHG_REMOVE, MBRS, &going, false, true);
  equ->chgResinList(CHG_REMOVE, MBRS, &kept, false, true);
  kept.chgResinList(CHG_REMOVE, EQUIVS, equ.get(), false, true);
  going.chgResinList(CHG_REMOVE, EQUIVS, equ.get(), false, true);
  model.managed.erase(model.managed.begin(), model.managed.begin() + 2);
}

// Detaching while events arrive on the dispatch thread: every object made
// became a member, and none is made once the detach has returned.
TEST_F(SlctCallbacksTest, DetachWhileEventsArrive) {
  SlctOpStateCbk cb(equ.get(), &core, nullptr, false);
  std::atomic<bool> detached{false};
  std::atomic<int> madeAfter{0};
  std::thread dispatch([&] {
    for (std::uint32_t i = 0; i < 200; ++i) {
      const bool before = detached.load();
      const std::size_t n = model.made.size();
      Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 100 + i));
      e.u32("OpState", TARN_OPSTATE_ONLINE).u32("ResourceType", 1);
      cb.deliverEvent(e.get());
      if (before && model.made.size() != n) ++madeAfter;
    }
  });
  std::this_thread::yield();
  cb.noContainer();
  detached = true;
  dispatch.join();
  EXPECT_EQ(madeAfter.load(), 0);
  for (Resource* r : model.made) EXPECT_EQ(equ->findMbrByRH(r->getRsrcHndl(), true), r);
  EXPECT_EQ(equ->getRefCt(), 0u);
}

// ---- states ----

TEST_F(SlctCallbacksTest, StateEventsReachTheMember) {
  SlctOpStateCbk op(equ.get(), &core, nullptr, false);
  Event add(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 8));
  add.u32("OpState", TARN_OPSTATE_OFFLINE).u32("ResourceType", 1);
  op.deliverEvent(add.get());
  Resource* r = member(equ.get(), 8);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getResState(), TARN_OPSTATE_OFFLINE);
  EXPECT_FALSE(r->getOpStateIsInitial());
  Event change(0, handleOf(kTestClass, 8));
  change.u32("OpState", TARN_OPSTATE_ONLINE);
  op.deliverEvent(change.get());
  EXPECT_EQ(r->getResState(), TARN_OPSTATE_ONLINE);
  // A tolerated error number: the event's state is not taken.
  Event restarting(0, handleOf(kTestClass, 8), kTnRmRestarting);
  restarting.u32("OpState", TARN_OPSTATE_OFFLINE);
  op.deliverEvent(restarting.get());
  EXPECT_EQ(r->getResState(), TARN_OPSTATE_ONLINE);
  EXPECT_EQ(op.getError(), nullptr);

  SlctHealthStateCbk health(equ.get(), &core, nullptr, false);
  Event h(0, handleOf(kTestClass, 8));
  h.u32("HealthState", 4);
  health.deliverEvent(h.get());
  EXPECT_EQ(r->getHealthState(), 4u);
  SlctOpQuorumStateCbk quorum(equ.get(), &core, nullptr, false);
  Event q(0, handleOf(kTestClass, 8));
  q.u32("OpQuorumState", 1);
  quorum.deliverEvent(q.get());
  EXPECT_EQ(r->getOpQuorumState(), 1u);
}

TEST_F(SlctCallbacksTest, MoveStateEventGivesStateAndMoveFromNodes) {
  SlctConfigChgCbk cfg(equ.get(), &core, nullptr, false);
  Event add(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 9));
  cfg.deliverEvent(add.get());
  Resource* r = member(equ.get(), 9);
  ASSERT_NE(r, nullptr);
  model.nodes.push_back(new Node(1, 0x11));
  SlctMoveStateCbk mv(equ.get(), &core, nullptr, false);
  qn_resource_handle target = handleOf(kTestClass, 99);
  Event m(0, handleOf(kTestClass, 9));
  m.move(2, {0x11}, &target);
  mv.deliverEvent(m.get());
  EXPECT_EQ(r->getMoveState(), 2u);
  EXPECT_EQ(mv.getError(), nullptr);
}

// A FAILED_OFFLINE resource on no known node: no object, no first event.
TEST_F(SlctCallbacksTest, FailedOfflineOnUnknownNodeIsDropped) {
  SlctOpStateCbk cb(equ.get(), &core, nullptr, false);
  Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 10));
  e.u32("OpState", 3).nodes({0x77});
  cb.deliverEvent(e.get());
  EXPECT_TRUE(model.made.empty());
  EXPECT_EQ(cb.firstTimeState(), SlctQUIVEventCallback::FIRST_TIME_NO_SIGNAL);
}

// ---- errors ----

TEST_F(SlctCallbacksTest, EventErrorIsKeptAndEndsTheFirstEventStep) {
  ConditionBundle* b = ConditionBundle::create();
  SlctOpStateCbk cb(equ.get(), &core, b, false);
  b->lock();
  b->aValue[0] = 1;
  b->unlock();
  Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 11), 0x10008);
  e.u32("OpState", TARN_OPSTATE_ONLINE);
  cb.deliverEvent(e.get());
  EXPECT_EQ(errorOf(cb), 22);
  EXPECT_TRUE(model.made.empty());
  b->lock();
  EXPECT_EQ(b->aValue[0], 0);
  b->unlock();
  ConditionBundle::release(b);
}

TEST_F(SlctCallbacksTest, UnknownClassKeeps2621006) {
  SlctConfigChgCbk cb(equ.get(), &core, nullptr, false);
  Event e(TN_EVENT_IMMED_EVAL, handleOf(42, 1));
  cb.deliverEvent(e.get());
  EXPECT_EQ(errorOf(cb), 6);
  EXPECT_TRUE(model.made.empty());
}

// A node that leaves takes its managers: each registration hears once that
// the node's link is down or its manager went away, in an event that names
// no resource. That is no unknown class (2621-006), no event error
// (2621-022), and makes nothing.
TEST_F(SlctCallbacksTest, ANodeOrManagerThatWentAwayIsNoError) {
  for (std::uint32_t errnum : {kTnRmUnavailable, kTnRmRestarting, std::uint32_t{TN_E_NODE_UNREACHABLE}}) {
    SlctOpStateCbk op(equ.get(), &core, nullptr, false);
    SlctConfigChgCbk cfg(equ.get(), &core, nullptr, false);
    for (SlctQUIVEventCallback* cb :
         {static_cast<SlctQUIVEventCallback*>(&op), static_cast<SlctQUIVEventCallback*>(&cfg)}) {
      Event e(TN_EVENT_IMMED_EVAL, qn_resource_handle{0, 0, 0, 0, 0}, errnum);
      cb->deliverEvent(e.get());
      EXPECT_EQ(errorOf(*cb), 0) << std::hex << errnum;
    }
    EXPECT_TRUE(model.made.empty());
  }
}

TEST_F(SlctCallbacksTest, SecondaryCallbackIgnoresEvents) {
  SlctOpStateCbk cb(equ.get(), &core, nullptr, true);
  Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 12));
  cb.deliverEvent(e.get());
  EXPECT_TRUE(model.made.empty());
  EXPECT_EQ(cb.firstTimeState(), SlctQUIVEventCallback::FIRST_TIME_NO_SIGNAL);
}

TEST_F(SlctCallbacksTest, FixedMatchBindsToItsNodeOrKeeps2621107) {
  auto* node = new Node(1, 0x21);
  model.nodes.push_back(node);
  SlctConfigChgCbk cb(equ.get(), &core, nullptr, false);
  Event on(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 13));
  on.u32("ResourceType", 0).nodes({0x21});
  cb.deliverEvent(on.get());
  Resource* r = member(equ.get(), 13);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getNode(), node);
  ASSERT_EQ(model.linked.size(), 1u);
  EXPECT_EQ(cb.getError(), nullptr);

  Event nowhere(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 14));
  nowhere.u32("ResourceType", 0).nodes({0x99});
  cb.deliverEvent(nowhere.get());
  Resource* lost = member(equ.get(), 14);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->getNode(), nullptr);
  EXPECT_TRUE(lost->getOpStateIsInitial());
  EXPECT_EQ(errorOf(cb), 107);
  node->chgResinList(CHG_REMOVE, RESOURCES, r, false, true);
  r->setNode(nullptr);
}

TEST_F(SlctCallbacksTest, BadResourceTypeKeeps2621106) {
  SlctConfigChgCbk cb(equ.get(), &core, nullptr, false);
  Event e(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 15));
  e.u32("ResourceType", 5);
  cb.deliverEvent(e.get());
  EXPECT_EQ(errorOf(cb), 106);
}

// ---- peer nodes ----

TEST_F(SlctCallbacksTest, PeerNodeEquivalencyTakesKnownNodesOnly) {
  auto* node = new Node(2, 0x31);
  const qn_resource_handle nodeHandle = handleOf(kNodeClass, 2);
  node->setRsrcHndl(&nodeHandle);
  model.nodes.push_back(node);
  SlctConfigChgCbk cb(equ.get(), &core, nullptr, false);
  Event known(TN_EVENT_IMMED_EVAL, handleOf(kNodeClass, 2));
  cb.deliverEvent(known.get());
  const qn_resource_handle h = handleOf(kNodeClass, 2);
  EXPECT_EQ(equ->findMbrByRH(&h, true), node);
  ASSERT_EQ(model.allowed.size(), 1u);
  EXPECT_TRUE(model.made.empty());

  Event unknown(TN_EVENT_IMMED_EVAL, handleOf(kNodeClass, 3));
  cb.deliverEvent(unknown.get());
  EXPECT_EQ(errorOf(cb), 107);

  Event gone(TN_EVENT_UNASSIGN, handleOf(kNodeClass, 2));
  cb.deliverEvent(gone.get());
  ASSERT_EQ(model.upds.size(), 1u);
  EXPECT_TRUE(model.upds[0].node);
  EXPECT_EQ(model.upds[0].member, node);
  equ->chgResinList(CHG_REMOVE, MBRS, node, false, true);
  node->chgResinList(CHG_REMOVE, EQUIVS, equ.get(), false, true);
}

// ---- plain configuration changes ----

TEST_F(SlctCallbacksTest, PlainConfigChangeSchedulesRenameAndAggregate) {
  Resource agg(RSRC_FLOATING);
  qn_resource_handle aggHandle = handleOf(kTestClass, 50);
  agg.setRsrcHndl(&aggHandle);
  model.managed.push_back(&agg);
  SlctConfigChgCbk cb(equ.get(), &core, nullptr, false);
  Event add(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 16));
  add.str("Name", "old");
  cb.deliverEvent(add.get());
  Resource* r = member(equ.get(), 16);
  ASSERT_NE(r, nullptr);
  Event same(0, handleOf(kTestClass, 16));
  same.str("Name", "old");
  cb.deliverEvent(same.get());
  EXPECT_TRUE(model.renames.empty());
  Event renamed(0, handleOf(kTestClass, 16));
  renamed.str("Name", "new").rh("AggregateResource", &aggHandle);
  cb.deliverEvent(renamed.get());
  ASSERT_EQ(model.renames.size(), 1u);
  EXPECT_EQ(model.renames[0].second, "new");
  ASSERT_EQ(model.upds.size(), 1u);
  EXPECT_EQ(model.upds[0].ctl, CHG_ADD);
  EXPECT_EQ(model.upds[0].container, &agg);
  model.managed.erase(std::find(model.managed.begin(), model.managed.end(), &agg));
}

// ---- the registration with the daemon's callbacks ----

TEST_F(SlctCallbacksTest, RegistrationWithTheDaemonsCallbacksFillsTheContainer) {
  qn::ScopedVirtualClock clk;
  CompCBPool pool;
  FakeTarn tarn;
  setTarnPort(&tarn);
  installSlctCallbacks();
  cls->setAttrName(0x1);
  cls->setClsAttrAvail(true);
  cls->setAttrNameAvail(true);
  cls->setStateQueried(kQueriedAllStates);
  TarnOps ops{&core, &tarn, &pool};
  tarn.answerOnSend([](std::size_t i, const FakeTarn::Entry& e) {
    if (auto* r = dynamic_cast<EvntRgstrResp*>(e.response)) {
      auto* cb = dynamic_cast<SlctQUIVEventCallback*>(e.request->eventCallback());
      answerRegistration(r, 0, static_cast<std::uint32_t>(300 + i));
      Event ev(TN_EVENT_IMMED_EVAL, handleOf(kTestClass, 20));
      ev.str("Name", "app").u32("OpState", TARN_OPSTATE_ONLINE);
      cb->deliverEvent(ev.get());
    } else {
      tn_enumerate_resp_t rec{};
      rec.tn_rsrc_handle_count = 1;
      answer(e.response, &rec);
    }
  });
  EXPECT_TRUE(ops.regRsrcListBySlct("Name like '%'", "Quor.Test", equ.get(), false, false));
  tarn.drain();
  Resource* r = member(equ.get(), 20);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getResState(), TARN_OPSTATE_ONLINE);
  EXPECT_EQ(model.made.size(), 1u);
  // The container's callbacks go with it (the session is gone here).
  equ->noRegEvntLeft(CONFIGCHG_EVENT, false, 0);
  equ->noRegEvntLeft(OPSTATE_EVENT, false, 0);
  setSlctCallbackMaker(nullptr);
  setTarnPort(nullptr);
}

}  // namespace

// ---- the daemon's model ----

// Without workers the daemon's model carries a scheduled update out at
// once; the carrier and a resource that only the selection knew go.
class SlctDaemonModelTest : public ::testing::Test {
 protected:
  void SetUp() override { setSlctModel(nullptr); }
  SlctModel* model() { return slctModel(); }
};

TEST_F(SlctDaemonModelTest, RemovalFromAnEquivalencyFreesASelectionOnlyResource) {
  Equivalency equ;
  auto* r = new Resource(RSRC_FLOATING);
  equ.addMember(r);
  r->addContainer(EQUIVALENCY, &equ);
  const std::size_t objects = gpGlobalTable.size();
  model()->scheduleResourceUpd(r, CHG_DELETE, &equ);
  const qn_resource_handle none = {0, 0, 0, 0, 0};
  EXPECT_EQ(equ.findMbrByRH(&none, true), nullptr);
  EXPECT_FALSE(gpGlobalTable.contains(r));
  EXPECT_EQ(gpGlobalTable.size(), objects - 1);  // the resource; the carrier went too
}

TEST_F(SlctDaemonModelTest, RemovalKeepsADefinedManagedResource) {
  Equivalency equ;
  Resource r(RSRC_FLOATING);
  r.setMgdRes(true);
  equ.addMember(&r);
  r.addContainer(EQUIVALENCY, &equ);
  model()->scheduleResourceUpd(&r, CHG_DELETE, &equ);
  const qn_resource_handle none = {0, 0, 0, 0, 0};
  EXPECT_EQ(equ.findMbrByRH(&none, true), nullptr);
  EXPECT_TRUE(gpGlobalTable.contains(&r));
  EXPECT_FALSE(r.isDeleted());
  EXPECT_EQ(r.getRefCt(), 0u);
  EXPECT_EQ(equ.getRefCt(), 0u);
}

// The aggregate a constituent leaves goes when nothing refers to it any
// more; a rename reaches only a resource the engine knows.
TEST_F(SlctDaemonModelTest, AggregateAddReplaceAndRename) {
  auto* a = new Resource(RSRC_FLOATING);
  Resource b(RSRC_FLOATING), r(RSRC_FIXED);
  b.setMgdRes(true);
  r.setMgdRes(true);
  r.setName("first");
  model()->scheduleResourceUpd(&r, CHG_ADD, a);
  EXPECT_EQ(r.getAggregate(), a);
  model()->scheduleResourceUpd(&r, CHG_REPLACE, &b);
  EXPECT_EQ(r.getAggregate(), &b);
  EXPECT_FALSE(gpGlobalTable.contains(a));
  const qn_resource_handle none = {0, 0, 0, 0, 0};
  EXPECT_EQ(b.findMbrByRH(&none, true), &r);
  b.chgResinList(CHG_REMOVE, MBRS, &r, false, true);
  r.setAggregate(nullptr);
  model()->scheduleResourceRename(&r, "renamed");
  EXPECT_STREQ(r.getNameConst(), "first");
  r.inUse(true);
  model()->scheduleResourceRename(&r, "renamed");
  EXPECT_STREQ(r.getNameConst(), "renamed");
  r.inUse(false);
}

TEST_F(SlctDaemonModelTest, NodeLeavesTheEquivalency) {
  Equivalency equ;
  Node n(3, 0x41);
  equ.addMember(&n);
  n.addContainer(EQUIVALENCY, &equ);
  model()->scheduleNodeUpd(&n, CHG_DELETE, &equ);
  const qn_resource_handle none = {0, 0, 0, 0, 0};
  EXPECT_EQ(equ.findMbrByRH(&none, true), nullptr);
  ResBasePtrList* eqs = n.getPtr(EQUIVS, false, false);
  EXPECT_EQ(eqs, nullptr);
  delete eqs;
}

// With the workers running, the removal is carried out on the timer worker
// and its carrier goes once it has run.
TEST_F(SlctDaemonModelTest, RemovalRunsOnTheTimerWorker) {
  UpdCtl pools;
  gpUpdCtl = &pools;
  auto worker = std::make_unique<Worker>();
  gpTimerWorkerThread = worker.get();
  Equivalency equ;
  Resource r(RSRC_FLOATING);
  r.setMgdRes(true);
  equ.addMember(&r);
  r.addContainer(EQUIVALENCY, &equ);
  const std::size_t objects = gpGlobalTable.size();
  model()->scheduleResourceUpd(&r, CHG_DELETE, &equ);
  const qn_resource_handle none = {0, 0, 0, 0, 0};
  // Bounded wait for the worker's pass (no virtual time is involved).
  for (int i = 0; i < 20000 && (equ.findMbrByRH(&none, true) != nullptr || gpGlobalTable.size() != objects);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(equ.findMbrByRH(&none, true), nullptr);
  EXPECT_EQ(gpGlobalTable.size(), objects);  // the carrier is gone
  EXPECT_EQ(r.getRefCt(), 0u);
  EXPECT_EQ(equ.getRefCt(), 0u);
  worker->stopAndJoin();
  gpTimerWorkerThread = nullptr;
  gpUpdCtl = nullptr;
}
