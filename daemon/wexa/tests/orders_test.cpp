// The drain of the agent queue with the real engine in process: the
// engine's orders become actions for live objects, an order for an object
// that is gone is dropped, and the order table's settlements.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "web_fixture.h"
#include "morvane/wexa/WexaOrders.h"
#include "morvane/objects/Resource.h"
#include "wexae_model.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// Owns the actions that endSequence and getActions append through a pointer to the list. The
// destructor frees them, so an ASSERT that leaves a test early leaks none of them.
struct ActionsFreed {
  ActionList list;
  ~ActionsFreed() {
    for (Action* a : list) freeAction(a);
  }
};

// The web scene in a cluster that may issue orders.
class OrdersTest : public wexa_test::WebFixture {
 protected:
  // Each step is asserted, so a refused one ends SetUp there and gtest skips the test body instead
  // of running it against a half-started bridge.
  void SetUp() override {
    WebFixture::SetUp();
    ASSERT_EQ(bridge.startWEXA(), RC_OK);
    ASSERT_EQ(bridge.setSession(true), RC_OK);
    ASSERT_EQ(bridge.setQuorum(true, false), RC_OK);
    ASSERT_EQ(bridge.reportState(alpha, NODE_UP), RC_OK);
    ASSERT_EQ(bridge.reportState(beta, NODE_UP), RC_OK);
  }
  // Closes the open sequence and answers what it ordered; the sequence
  // TearDown closes is then an empty one.
  WEXA_RC close() {
    // The code is kept before the next sequence is opened, so the reopening cannot hide it. The
    // check below is an EXPECT because ASSERT expands to a bare return, which a function with a
    // result cannot use.
    WEXA_RC rc = bridge.endSequence(&actions.list, nullptr, nullptr, nullptr);
    EXPECT_EQ(bridge.beginSequence(), RC_OK);
    return rc;
  }

  // gtest builds a new fixture for each test, so the list starts empty; several drains within one
  // test add to the same list. As a member of the derived class it is destroyed before the
  // WebFixture part.
  ActionsFreed actions;
};

TEST_F(OrdersTest, AnOfflineMemberOfAGroupThatShouldBeOnlineIsOrderedOnline) {
  ASSERT_EQ(bridge.reportState(apache, TARN_OPSTATE_OFFLINE), RC_OK);
  ASSERT_EQ(close(), RC_OK) << bridge.errorText();
  ASSERT_EQ(actions.list.size(), 1u);
  Action* a = actions.list.front();
  EXPECT_EQ(a->requestedAction, ACT_SEND_ONLINE);
  EXPECT_EQ(a->target, apache);
  // Only the failed bit is compared; the test makes no demand on the other bits of parm.i.
  EXPECT_EQ(a->parm.i & kActionParmFailed, 0);
}

// Orders put into the agent queue by hand, drained without an evaluation.
class DrainTest : public OrdersTest {
 protected:
  void TearDown() override {
    // The tests' seams refer to their own locals, gone by now.
    OrderDrain& d = bridge.orders();
    d.setObservationHandler(nullptr);
    d.setStopCheck(nullptr);
    d.setReplicationSink(nullptr);
    d.setTimerReset(nullptr);
    // Must come after the resets above: the base closes the open sequence, and closing one drains
    // the queue, which would call a handler that is still set.
    OrdersTest::TearDown();
  }
  using Values = std::map<std::string, wexae::OrderValue>;
  // The number goes into the integer half of the value and the text half stays empty. The result
  // is a plain map, so a test can add further variables before it queues the order.
  static Values failed(Ixo_Int f) { return Values{{"flag/failed", wexae::OrderValue{f, std::nullopt}}}; }
  // The order is tied to the engine's own resource for apache, which supplies the object
  // reference, so the values need no "config/pointer". A failed ASSERT here leaves only this
  // helper; the test goes on with the failure recorded.
  void order(unsigned id, Values values, const char* role = "ClusterManager") {
    ASSERT_TRUE(bridge.engine()->enqueueOrder(nullptr, role, id, find(kApache), std::move(values)));
  }
  // An order whose "config/pointer" is `pointer` (none when null).
  void orderWithPointer(unsigned id, const char* pointer) {
    // The failed flag is present from the start, so a missing flag cannot be what makes the order
    // bad. The resource is given by name only, which is why a null pointer really leaves the order
    // without a reference.
    Values v = failed(0);
    if (pointer != nullptr) v["config/pointer"] = wexae::OrderValue{0, std::string(pointer)};
    ASSERT_TRUE(
        bridge.engine()->enqueueOrder(nullptr, "ClusterManager", id, std::string(kApache), std::move(v)));
  }
  // Answers whether a confirmation is to be redone, not whether the drain succeeded. Errors show
  // in bridge.rc() and bridge.errorText(), so most tests ignore the result.
  bool drain() { return bridge.orders().getActions(&actions.list); }
};

struct OrderCase {
  const char* what;
  unsigned id;
  Ixo_Int failedNumber;
  ActType type;  // ACT_NONE: no action appended
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of
// OrderCase; otherwise a failure would print the case as raw bytes.
void PrintTo(const OrderCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "id", c.id, "failedNumber", c.failedNumber, "type", c.type);
}

// DrainTest already derives from the gtest Test class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class OrderTableTest : public DrainTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OrderTableTest, AnOrderBecomesItsActionForTheLiveObject) {
  const OrderCase& c = GetParam();
  Values v = failed(c.failedNumber);
  // A node text that does not parse is not taken for another node, so the reset is still sent.
  // Leaving the variable out altogether is bad data, as a later test shows.
  if (c.id == ORDER_RESET) v["request/reset/node"] = wexae::OrderValue{0, std::string("not a node")};
  order(c.id, v);
  drain();
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  // The code was checked above, so an empty list here means the order was accepted and needs no
  // action, not that it was refused.
  if (c.type == ACT_NONE) {
    EXPECT_TRUE(actions.list.empty()) << c.what;
    return;
  }
  // An ASSERT, since front() on an empty list is undefined.
  ASSERT_EQ(actions.list.size(), 1u) << c.what;
  EXPECT_EQ(actions.list.front()->requestedAction, c.type) << c.what;
  EXPECT_EQ(actions.list.front()->target, apache) << c.what;
  EXPECT_EQ(actions.list.front()->parm.i & kActionParmFailed, c.failedNumber == 1 ? 1 : 0) << c.what;
}

// The "what" text also names the test, and gtest needs unique names within a suite, so no two rows
// may share it.
INSTANTIATE_TEST_SUITE_P(
    Orders, OrderTableTest,
    ::testing::Values(OrderCase{"online", ORDER_ONLINE, 0, ACT_SEND_ONLINE},
                      OrderCase{"online of a failed resource", ORDER_ONLINE, 1, ACT_SEND_ONLINE},
                      OrderCase{"offline", ORDER_OFFLINE, 0, ACT_SEND_OFFLINE},
                      OrderCase{"reset with an unreadable node", ORDER_RESET, 0, ACT_SEND_RESET},
                      OrderCase{"move complete", ORDER_MOVE_COMPLETE, 0, ACT_SEND_COMPLETE_MOVE},
                      OrderCase{"move cancel", ORDER_MOVE_CANCEL, 0, ACT_SEND_CANCEL_MOVE},
                      OrderCase{"cleanup reset", ORDER_CLEANUP_RESET, 0, ACT_SEND_CLEANUP_RESET},
                      OrderCase{"cleanup postprocessing", ORDER_CLEANUP_POSTPROCESSING, 0, ACT_NONE}),
    qn_test::nameBy(&OrderCase::what));

struct BadOrderCase {
  const char* what;
  unsigned id;
  const char* pointer;  // null: none on the order
  WEXA_RC rc;
  // The text that errorText() must begin with; it also follows the "Order skipped" prefix in the
  // log.
  const char* place;
};

void PrintTo(const BadOrderCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "id", c.id, "pointer", c.pointer, "rc", c.rc, "place", c.place);
}

class BadOrderTest : public DrainTest, public ::testing::WithParamInterface<BadOrderCase> {};

// Bad data in one order is logged with its place and that order skipped;
// the orders behind it are handled, and the drain answers the bad data's
// code, which the sequence logs without ending the daemon.
TEST_P(BadOrderTest, ABadOrderIsSkippedWithItsPlaceAndTheOrdersBehindItAreHandled) {
  const BadOrderCase& c = GetParam();
  // The bad order is queued first, so the two actions checked below can only come from a drain
  // that went on past it.
  orderWithPointer(c.id, c.pointer);
  order(ORDER_OFFLINE, failed(0));
  order(ORDER_ONLINE, failed(0));
  drain();
  EXPECT_EQ(bridge.rc(), c.rc) << c.what;
  // rfind with position 0 looks only at the start of the text: it gives 0 when the text begins
  // with the place and npos otherwise.
  EXPECT_EQ(std::string(bridge.errorText()).rfind(c.place, 0), 0u) << c.what << ": " << bridge.errorText();
  EXPECT_GE(host.count(std::string("GetActions: Order skipped: ") + c.place), 1) << c.what;
  ASSERT_EQ(actions.list.size(), 2u) << c.what;
  EXPECT_EQ(actions.list.front()->requestedAction, ACT_SEND_OFFLINE) << c.what;
  EXPECT_EQ(actions.list.back()->requestedAction, ACT_SEND_ONLINE) << c.what;
  EXPECT_EQ(AgentQueueHasMoreOrders(bridge.agentQueue()), 0) << c.what;
}

// Text that does not parse and text that parses to a null object end at the same place, 4345,
// while an order without any reference is caught at 4333.
INSTANTIATE_TEST_SUITE_P(
    Orders, BadOrderTest,
    ::testing::Values(BadOrderCase{"id outside the table", 4097, "(nil)", RC_SNO, "4324"},
                      BadOrderCase{"no object reference", ORDER_ONLINE, nullptr, RC_SNO, "4333"},
                      BadOrderCase{"reference of which nothing parses", ORDER_ONLINE, "zz", RC_SNO, "4345"},
                      BadOrderCase{"the cluster's reference", ORDER_ONLINE, "(nil) 0 0 0 0 0", RC_SNO,
                                   "4345"}),
    qn_test::nameBy(&BadOrderCase::what));

// Through the queue's closing of a sequence: bad data of an order reaches
// the system log and the daemon goes on.
TEST_F(DrainTest, BadDataInAnOrderNeverEndsTheDaemon) {
  orderWithPointer(ORDER_ONLINE, "zz");
  order(ORDER_OFFLINE, failed(0));
  // The bad order's code comes back to the caller of endSequence, while the host records no fatal
  // code.
  EXPECT_EQ(close(), RC_SNO);
  EXPECT_TRUE(host.fatalCodes().empty());
  ASSERT_EQ(actions.list.size(), 1u);
  EXPECT_EQ(actions.list.front()->requestedAction, ACT_SEND_OFFLINE);
}

TEST_F(DrainTest, AnOrderWhoseObjectIsGoneIsLoggedAndDroppedAndTheDrainGoesOn) {
  // The address of an object deleted since the engine last saw it: never
  // followed, since the table of live objects does not hold it.
  Resource* gone = fixed("gone", alpha);
  // The text must be made while the object still lives. The pop_back below removes the right
  // object only because fixed() has just appended it, so create no other resource in between.
  const std::string pointer = WexaBridge::configPointerText(gone);
  resources_.pop_back();
  orderWithPointer(ORDER_ONLINE, pointer.c_str());
  order(ORDER_OFFLINE, failed(0));
  drain();
  // A vanished object is not bad data: the code stays RC_OK, unlike for a reference that cannot be
  // read.
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_EQ(host.count("ProcessOrder: Object of the order is gone; order dropped"), 1);
  ASSERT_EQ(actions.list.size(), 1u);
  EXPECT_EQ(actions.list.front()->requestedAction, ACT_SEND_OFFLINE);
}

TEST_F(DrainTest, AnActionOrderWithoutTheFailedFlagIsBadDataAndGivesNoAction) {
  order(ORDER_ONLINE, {});
  drain();
  EXPECT_EQ(bridge.rc(), RC_SNO);
  EXPECT_EQ(std::string(bridge.errorText()).rfind("4622", 0), 0u) << bridge.errorText();
  EXPECT_TRUE(actions.list.empty());
}

TEST_F(DrainTest, AResetThatNamesAnotherNodeGivesNoAction) {
  char other[32];
  std::snprintf(other, sizeof other, "%p", static_cast<void*>(beta));
  char own[32];
  std::snprintf(own, sizeof own, "%p", static_cast<void*>(alpha));
  // order() takes the map by value, so v can be changed and queued again without touching the
  // first order.
  Values v = failed(0);
  v["request/reset/node"] = wexae::OrderValue{0, std::string(other)};
  order(ORDER_RESET, v);
  v["request/reset/node"] = wexae::OrderValue{0, std::string(own)};
  order(ORDER_RESET, v);
  drain();
  EXPECT_EQ(host.count("ProcessOrder: Wrong node for Reset"), 1);
  ASSERT_EQ(actions.list.size(), 1u);
  EXPECT_EQ(actions.list.front()->requestedAction, ACT_SEND_RESET);
}

TEST_F(DrainTest, AResetWithoutItsNodeVariableIsBadData) {
  order(ORDER_RESET, failed(0));
  drain();
  EXPECT_EQ(bridge.rc(), RC_SNO);
  EXPECT_EQ(std::string(bridge.errorText()).rfind("4504", 0), 0u) << bridge.errorText();
  EXPECT_TRUE(actions.list.empty());
}

TEST_F(DrainTest, ADisconnectedObjectGetsNoFurtherOrderInTheSameDrain) {
  std::vector<StateReplication> rows;
  bridge.orders().setReplicationSink([&](const std::vector<StateReplication>& r) { rows = r; });
  order(ORDER_DISCONNECT, {});
  // On its own this order would give an online action, so the empty list below shows that the
  // disconnect ahead of it took effect within the same drain.
  order(ORDER_ONLINE, failed(0));
  apache->inUse(true);  // the reference the disconnect gives back
  drain();
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_TRUE(actions.list.empty());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rsrcHndl.id1, ResBase::getRsrcHndl(apache)->id1);
  EXPECT_EQ(rows[0].flag, 0u);
}

TEST_F(DrainTest, AReplicateOrderGivesOneRowWithTheEnginesValues) {
  std::vector<StateReplication> rows;
  bridge.orders().setReplicationSink([&](const std::vector<StateReplication>& r) { rows = r; });
  // Observed 8 and desired 1 differ, so swapped columns would show. The flag has a high and a low
  // bit set: cut to 16 bits, 0x40000001 would arrive as 1.
  order(ORDER_REPLICATE, Values{{"status/observed", wexae::OrderValue{8, std::nullopt}},
                                {"status/desired", wexae::OrderValue{1, std::nullopt}},
                                {"flag/cleanup", wexae::OrderValue{0x40000001, std::nullopt}}});
  drain();
  EXPECT_TRUE(actions.list.empty());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].observedState, 8u);
  EXPECT_EQ(rows[0].desiredState, 1u);
  EXPECT_EQ(rows[0].flag, 0x40000001u);
}

TEST_F(DrainTest, TimerResetOrdersCancelTheirTimeOutsAndGiveNoAction) {
  std::vector<std::vector<int>> resets;
  bridge.orders().setTimerReset([&](ResBase* obj, int a, int b, int c) {
    EXPECT_EQ(obj, apache);
    resets.push_back({a, b, c});
  });
  order(ORDER_RESET_CLEANUP_TIMER, {});
  order(ORDER_RESET_START_TIMER, {});
  drain();
  EXPECT_TRUE(actions.list.empty());
  // The calls follow the order of the queue. A cleanup reset cancels two time-outs and fills the
  // third argument with RESOURCE_TO_NONE; a start reset uses all three.
  EXPECT_EQ(resets, (std::vector<std::vector<int>>{{MAXIMUM_TO, CLEANUP_TO, RESOURCE_TO_NONE},
                                                   {MAXIMUM_TO, ONLINE_TO, PENDING_TO}}));
}

TEST_F(DrainTest, AConfirmationIsRedoneOnlyWhenNoOrderWasTaken) {
  // The handler asks for a redo both times. Alone, the observation makes the drain answer true;
  // with an offline order taken in the same drain the answer is false.
  bridge.orders().setObservationHandler([](AgentOrder*) { return true; });
  order(1, {}, "CMObserver");
  EXPECT_TRUE(drain());
  order(1, {}, "CMObserver");
  order(ORDER_OFFLINE, failed(0));
  EXPECT_FALSE(drain());
}

TEST_F(DrainTest, AClusterEmptyObservationRunsTheStopCheckBeforeItIsHandled) {
  // Both handlers write to one list, so it records their order as well as their calls. The 2 in
  // "flag/mode" reaches the stop check as its mode, giving "stop 2".
  std::vector<std::string> seen;
  bridge.orders().setStopCheck([&](long mode) { seen.push_back("stop " + std::to_string(mode)); });
  bridge.orders().setObservationHandler([&](AgentOrder*) {
    seen.emplace_back("observation");
    return false;
  });
  order(4, Values{{"flag/mode", wexae::OrderValue{2, std::nullopt}}}, "CMObserver");
  drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"stop 2", "observation"}));
}

TEST_F(DrainTest, WithoutAnActionListEveryOrderIsDeletedUnhandled) {
  const char kLine[] = "Leaving zenor_wexa.getActions(): No action list provided";
  // Compared as a difference, so lines logged before this drain do not count.
  const int before = host.count(kLine);
  order(ORDER_ONLINE, failed(0));
  EXPECT_FALSE(bridge.orders().getActions(nullptr));
  EXPECT_EQ(AgentQueueHasMoreOrders(bridge.agentQueue()), 0);
  EXPECT_EQ(host.count(kLine), before + 1);
}

TEST_F(OrdersTest, ADelayedStopInAnEmptyClusterCompletesWhenItsSequenceCloses) {
  ASSERT_EQ(bridge.stopWEXA(true), RC_OK);
  ASSERT_EQ(close(), RC_OK) << bridge.errorText();
  IxoResource* cluster = find(WexaBridge::kClusterName);
  // One variable carries both halves: the number is back to 0 and the text tells how the stop
  // ended.
  EXPECT_EQ(IXOResourceGetVarInt(cluster, "flag/mode"), 0);
  EXPECT_STREQ(IXOResourceGetVarStr(cluster, "flag/mode"), "Delayed Stop completed");
  EXPECT_TRUE(actions.list.empty());
}

}  // namespace
