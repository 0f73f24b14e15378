// The move protocol of aggregate test resources, the constituents' nodes in
// MoveState, the other actions, and where actions run.
#include "pimdal_test_fixture.h"

namespace pimdal_test {
namespace {

// One step of a move scenario: an action (with the message it is refused
// with, 0: accepted), a forced MoveState, or time passing; then the packed
// MoveState expected.
struct Step {
  // The expected state is checked after each kind of step, so a refused action also proves that it
  // left MoveState as it was.
  enum Kind { kAction, kForce, kWaitMove } kind;
  // A forced value is stored here as signed and cast back to unsigned before it is set, so its
  // bits survive the round trip.
  std::int32_t action;  // kAction: the action id; kForce: the value
  int msg;
  std::uint32_t expect;
};
struct MoveCase {
  const char* label;
  // Goes into the resource's MoveFail attribute; with 1, both a preparation and a cleanup end in
  // FAILED when MoveTime is over.
  std::uint32_t moveFail;
  std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MoveCase; without it a failing case would be printed as raw bytes.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.label; }

Step act(std::int32_t a, int msg, std::uint32_t expect) { return {Step::kAction, a, msg, expect}; }
Step force(std::uint32_t v, std::uint32_t expect) {
  return {Step::kForce, static_cast<std::int32_t>(v), 0, expect};
}
// The state given must differ from the one before the wait, because the step also checks that it
// is not reached early.
Step wait(std::uint32_t expect) { return {Step::kWaitMove, 0, 0, expect}; }

constexpr std::uint32_t NONE = QN_MOVESTATE_NONE, PREP = QN_MOVESTATE_PREPARING, READY = QN_MOVESTATE_READY,
                        FAILED = QN_MOVESTATE_FAILED, ENDING = QN_MOVESTATE_ENDING;

class MoveTable : public PimdalFixture, public ::testing::WithParamInterface<MoveCase> {};

// Each case gets its own aggregate with a MoveTime of 5 seconds and runs its steps in order, each
// starting from the state the previous one left.
TEST_P(MoveTable, StepsThePackedMoveState) {
  const MoveCase& c = GetParam();
  const qn_resource_handle h =
      defineTest("agg", 1, 0, 0, {u32(kAttrMoveTime, 5), u32(kAttrMoveFail, c.moveFail)});
  TestRcp* r = rcp(h);
  int n = 0;
  for (const Step& s : c.steps) {
    // A failure names the step by its index, counted from 0.
    SCOPED_TRACE(n++);
    if (s.kind == Step::kAction) {
      EXPECT_EQ(actionMsg(h, s.action), s.msg);
    } else if (s.kind == Step::kForce) {
      ASSERT_EQ(set(h, {u32(kAttrForceMoveState, static_cast<std::uint32_t>(s.action))}), nullptr);
    } else {
      // Four of the five seconds of MoveTime pass first, and the new state must not be there yet;
      // the fifth second then completes the step.
      advance(4s);
      EXPECT_NE(r->getMoveState(), s.expect) << "a step took less than MoveTime";
      advanceAndSettle(1s, r);
    }
    EXPECT_EQ(r->getMoveState(), s.expect);
  }
}

// The flags case shows the packing: with 0x4000 forced, prepare is refused because the whole value
// is not NONE, while cleanup goes to 0x4001 and, after MoveTime, back to 0x4000, so the flag bit
// outlives the move. CleanupNeedsStateNone forces READY instead, and there cleanup is refused. The
// label becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Moves, MoveTable,
    ::testing::Values(
        MoveCase{"PrepareCompleteCycle",
                 0,
                 {act(kActMovePrepare, 0, PREP), wait(READY), act(kActMoveComplete, 0, ENDING), wait(NONE)}},
        MoveCase{"PrepareThenCancel",
                 0,
                 {act(kActMovePrepare, 0, PREP), wait(READY), act(kActMoveCancel, 0, ENDING), wait(NONE)}},
        MoveCase{"SecondPrepareIsRefused",
                 0,
                 {act(kActMovePrepare, 0, PREP), act(kActMovePrepare, kMsgNotNone, PREP)}},
        MoveCase{"MoveFailEndsPreparationInFailed",
                 1,
                 {act(kActMovePrepare, 0, PREP), wait(FAILED), act(kActMoveComplete, kMsgNotReady, FAILED),
                  act(kActMoveCancel, 0, ENDING), wait(NONE)}},
        MoveCase{
            "CompleteAndCancelNeedReady",
            0,
            {act(kActMoveComplete, kMsgNotReady, NONE), act(kActMoveCancel, kMsgNotReadyOrFailed, NONE)}},
        MoveCase{"FlagsRefusePrepareButNotCleanup",
                 0,
                 {force(0x4000, 0x4000), act(kActMovePrepare, kMsgNotNone, 0x4000),
                  act(kActCleanup, 0, 0x4001), wait(0x4000)}},
        MoveCase{"CleanupWithMoveFailEndsInFailed", 1, {act(kActCleanup, 0, PREP), wait(FAILED)}},
        MoveCase{"CleanupNeedsStateNone", 0, {force(READY, READY), act(kActCleanup, kMsgNotNone, READY)}}),
    [](const ::testing::TestParamInfo<MoveCase>& i) { return std::string(i.param.label); });

TEST_F(PimdalFixture, AConstituentRefusesTheMoveActionsButNotCleanup) {
  qn_value_t n1{};
  n1.u64 = kNode1;
  // The attribute value only points at this array, so it is freed after define has returned.
  qn_array_t* arr = RMMakeArray(QN_UINT64_ARRAY, &n1, 1);
  rm_attribute_value nv{};
  nv.rm_attribute_id = kAttrNodeIDs;
  nv.rm_data_type = QN_UINT64_ARRAY;
  nv.rm_value.array = arr;
  const qn_resource_handle h =
      define({text(kAttrName, "fixed"), u32(kAttrResourceType, 0), nv});  // on this node
  std::free(arr);
  // An action on a resource of another member node would be redirected, and the refusals below
  // would not come from this node.
  ASSERT_TRUE(rcp(h)->isLocal());
  // MoveState is still NONE here, where an aggregate would refuse complete with kMsgNotReady;
  // kMsgNotAggregate shows that the kind of resource is checked before the state.
  for (std::int32_t a : {kActMovePrepare, kActMoveComplete, kActMoveCancel})
    EXPECT_EQ(actionMsg(h, a), kMsgNotAggregate) << a;
  EXPECT_EQ(actionMsg(h, kActCleanup), 0);
}

TEST_F(PimdalFixture, SetOpQuorumStateTakesExactlyOneUnsignedNumber) {
  const qn_resource_handle h = defineTest("r", 1, 0, 0);
  EXPECT_EQ(actionMsg(h, kActSetOpQuorumState, nullptr), kMsgWrongInput);
  qn_structured_data* two = RMMakeSdImm(2, QN_UINT32, 1u, QN_UINT32, 2u);
  qn_structured_data* textIn = RMMakeSdImm(1, QN_CHAR_PTR, "1");
  qn_structured_data* good = RMMakeSdImm(1, QN_UINT32, 7u);
  EXPECT_EQ(actionMsg(h, kActSetOpQuorumState, two), kMsgWrongInput);
  EXPECT_EQ(actionMsg(h, kActSetOpQuorumState, textIn), kMsgWrongInput);
  // None of the three refused inputs (none, two numbers, a text) changed the value.
  EXPECT_EQ(rcp(h)->getOpQuorumState(), 0u);
  EXPECT_EQ(actionMsg(h, kActSetOpQuorumState, good), 0);
  EXPECT_EQ(rcp(h)->getOpQuorumState(), 7u);
  // The history holds the accepted 7 alone, so the refused calls reported no change either.
  EXPECT_EQ(sink_.history(h, kDynOpQuorumState), (std::vector<std::uint32_t>{7}));
  std::free(two);
  std::free(textIn);
  std::free(good);
}

TEST_F(PimdalFixture, AnUnknownActionIsTheFrameworksCommonError) {
  const qn_resource_handle h = defineTest("r", 1, 0, 0);
  ActionResult a = action(h, 5);
  ASSERT_NE(a.error, nullptr);
  EXPECT_EQ(a.error->cu_error_id, 65550);
  cu_rel_error_1(a.error);
  // The same when the control point is called directly.
  RMActionResponse r;
  // There is no waitComplete here: the test counts on the refusal being in the response when
  // invokeAction returns.
  rcp(h)->invokeAction(&r, 5, nullptr);
  cu_error_t* e = r.getError();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 65550);
  cu_rel_error_1(e);
}

// ---- where actions run ----

TEST_F(PimdalFixture, ActionsRunOnTheResourcesNodeOrTheLeader) {
  qn_value_t n2{};
  n2.u64 = kNode2;
  qn_array_t* arr = RMMakeArray(QN_UINT64_ARRAY, &n2, 1);
  rm_attribute_value nv{};
  nv.rm_attribute_id = kAttrNodeIDs;
  nv.rm_data_type = QN_UINT64_ARRAY;
  nv.rm_value.array = arr;
  const qn_resource_handle onNode2 =
      define({text(kAttrName, "f2"), u32(kAttrResourceType, 0), u32(kAttrMoveTime, 5), nv});
  std::free(arr);
  const qn_resource_handle floating = defineTest("g", 1, 0, 0);

  // A fixed resource of another member node: there.
  ActionResult a = action(onNode2, kActCleanup);
  EXPECT_TRUE(a.redirected);
  EXPECT_EQ(a.node, kNode2);
  // The redirect is an answer only; this node's copy of the resource did not start the cleanup.
  EXPECT_EQ(rcp(onNode2)->getMoveState(), 0u);
  // A floating one: on the leader, here when this node leads.
  group_.leader = kNode3;
  a = action(floating, kActMovePrepare);
  EXPECT_TRUE(a.redirected);
  EXPECT_EQ(a.node, kNode3);
  group_.leader = kNode1;
  EXPECT_EQ(actionMsg(floating, kActMovePrepare), 0);
  // A fixed resource whose node is not a member runs here.
  {
    std::lock_guard<std::mutex> lk(group_.mu);
    // Members are removed by node number, while the redirect above is compared with the node's id,
    // kNode2.
    group_.members.erase(2);
  }
  EXPECT_EQ(actionMsg(onNode2, kActCleanup), 0);
  // No time has passed since the cleanup was accepted, so with a MoveTime of 5 it is still in its
  // first state.
  EXPECT_EQ(rcp(onNode2)->getMoveState(), QN_MOVESTATE_PREPARING);
}

// ---- the aggregate's view of its constituents ----

class Aggregate : public PimdalFixture {
 protected:
  void SetUp() override {
    PimdalFixture::SetUp();
    agg_ = defineTest("agg", 1, 0, 0, {u32(kAttrMoveTime, 2)});
    // Monitoring MoveState is what registers the aggregate for its constituents' states; without
    // it a prepared move lists no nodes, as the test that stops the monitoring shows.
    rm_monitoring_data md{kDynMoveState, 0};
    RMAttributeValueResponse r;
    d().startMonitoringResource(&agg_, &md, 1, &r);
    ASSERT_TRUE(r.waitComplete(kWait));
    ASSERT_TRUE(r.getErrors().empty());
  }
  // A constituent of the aggregate, fixed on node `number`.
  qn_resource_handle constituent(std::uint32_t number) {
    // The handle carries the given node number, which lets this one process hold constituents of
    // nodes 2 and 3.
    qn_resource_handle h = rccp_->makeResourceHandles(number, RM_HANDLE_FIXED, 1);
    rm_attribute_value av{};
    av.rm_attribute_id = kAttrAggregateResource;
    av.rm_data_type = QN_RSRC_HANDLE_PTR;
    av.rm_value.rh = &agg_;
    std::vector<rm_attribute_value> v = {text(kAttrName, "c"), u32(kAttrResourceType, 0), av};
    moxa_rmf2v::RMRcp* made = rccp_->createRCP(&h, v.data(), static_cast<std::uint32_t>(v.size()));
    EXPECT_NE(made, nullptr);
    rccp_->addRcp(made);
    // Made past the definition command, so the test announces it to the
    // Tarn event path as a definition would.
    events_.resourceDefined(kTestClassName, h);
    return h;
  }
  // A null error from online means only that the start was accepted; the resource becomes online
  // in a later step, hence the wait.
  void bringOnline(const qn_resource_handle& h) {
    ASSERT_EQ(online(h), nullptr);
    // The state is stored before the aggregate hears of it; the start step
    // tells it while it holds the constituent, so once no step is pending
    // the aggregate knows.
    ASSERT_TRUE(eventually(
        [&] { return rcp(h)->pendingSteps() == 0 && rcp(h)->getOpState() == TARN_OPSTATE_ONLINE; }));
  }
  // Needs MoveState NONE, since a prepare in any other state is refused; call finish between two
  // calls. The 2 seconds are the aggregate's MoveTime, after which the list of nodes can be read
  // in READY.
  std::vector<std::uint64_t> prepare() {
    EXPECT_EQ(actionMsg(agg_, kActMovePrepare), 0);
    advanceAndSettle(2s, rcp(agg_));
    EXPECT_EQ(rcp(agg_)->getMoveState(), QN_MOVESTATE_READY);
    return rcp(agg_)->getMoveNodes();
  }
  // Cancel takes READY to ENDING, and another MoveTime of 2 seconds brings the state back to NONE
  // for the next prepare.
  void finish() {
    EXPECT_EQ(actionMsg(agg_, kActMoveCancel), 0);
    advanceAndSettle(2s, rcp(agg_));
  }
  qn_resource_handle agg_{};
};

TEST_F(Aggregate, ReadyListsTheNodesWhereAConstituentIsOnline) {
  EXPECT_TRUE(prepare().empty());  // none reported online
  finish();
  // Node 3 is made and brought online before node 2, yet the list is expected as node 2, node 3:
  // its order does not follow the order of coming online.
  const qn_resource_handle c3 = constituent(3), c2 = constituent(2);
  bringOnline(c3);
  bringOnline(c2);
  EXPECT_EQ(prepare(), (std::vector<std::uint64_t>{kNode2, kNode3}));
  finish();
  // After the reset c2 is no longer online, and the next prepare must drop its node rather than
  // keep the list of the move before.
  ASSERT_EQ(reset(c2), nullptr);
  EXPECT_EQ(prepare(), (std::vector<std::uint64_t>{kNode3}));
}

TEST_F(Aggregate, StoppingTheMonitoringEndsTheRegistration) {
  // This one registration comes from the monitoring started in SetUp.
  EXPECT_EQ(events_.registrationCount(), 1u);
  rm_attribute_id_t id = kDynMoveState;
  RMAttributeIdResponse r;
  d().stopMonitoringResource(&agg_, &id, 1, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  EXPECT_EQ(events_.registrationCount(), 0u);
  const qn_resource_handle c2 = constituent(2);
  bringOnline(c2);
  // The constituent is online, but the aggregate no longer hears of it, so the list stays empty.
  EXPECT_TRUE(prepare().empty());
}

TEST(PimdalRegistration, AFailedRegistrationIsTheCommonError98344) {
  cu_error_t* e = nullptr;
  std::uint64_t id = 0;
  // The response writes its result through the two pointers; any caller must keep both variables
  // alive until processResponse has run. The status 5 does not become the error id, which is the
  // common 98344.
  RMOpRegResponse(&e, &id).processResponse(PimdalRegResult{5, "refused", 0});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 98344);
  cu_rel_error_1(e);
  // The variable e still holds the released pointer, so the null check below proves that a success
  // writes null itself, along with the registration id 42.
  RMOpRegResponse(&e, &id).processResponse(PimdalRegResult{0, "", 42});
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(id, 42u);
}

}  // namespace
}  // namespace pimdal_test
