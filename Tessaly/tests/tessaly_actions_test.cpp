// Where an application's actions and changes run (the owning node, the
// group leader for an aggregate, here when the owner is down), the resource
// actions' input checks and the class's coordination check.
#include <cstdlib>
#include <set>

#include <cu_handle.h>
#include <moxa_rmf/RMErrors.h>

#include "tessaly/TessalyVerUpd.h"
#include "tessaly_fixture.h"

namespace tessaly_test {
namespace {

// The class's group as the routing sees it: a leader and the members.
class StubGroup : public TessalyVerUpd {
 public:
  int readiness(int) override { return 0; }
  // Answers from the field, so a test can move the leadership between two actions without a real
  // group.
  std::uint64_t getGroupLeaderNodeId() override { return leader; }
  // A node is down, as far as the routing is concerned, when its number is missing from this set.
  bool isGroupMember(std::uint32_t nodeNumber) override { return members.count(nodeNumber) != 0; }
  // By default this node leads and the three nodes are members.
  std::uint64_t leader = kNode1;
  std::set<std::uint32_t> members{1, 2, 3};
};

// A plain copy of what a response said. It owns nothing, so a test can keep it after the response
// and its error are gone.
struct ActionResult {
  bool redirected = false;
  std::uint64_t node = 0;
  int msg = 0;  // message of the error; 0: none
  std::int32_t errorId = 0;
  std::uint32_t status = 0;  // the output's first u32, when there is one
};

class Actions : public TessalyFixture {
 protected:
  void SetUp() override {
    TessalyFixture::SetUp();
    // The group replaces the application class's own version object and has to be set once the
    // base fixture has made rmcp_.
    rmcp_->setApplicationVerUpd(&group_);
  }
  void TearDown() override {
    // The pointer is withdrawn before the control points are taken down, so they do not call into
    // the test's group while they end.
    rmcp_->setApplicationVerUpd(nullptr);
    TessalyFixture::TearDown();
  }
  // Waits for the response and copies it out. The error and the output belong to the caller of the
  // getters, so both are released here after their values are read.
  static ActionResult take(moxa_rmf2v::RMActionResponse& r) {
    settle(r);
    ActionResult out;
    out.redirected = r.isRedirected();
    out.node = r.getRedirectNodeId();
    cu_error_t* e = r.getError();
    out.msg = e != nullptr ? e->cu_msg_num : 0;
    out.errorId = e != nullptr ? e->cu_error_id : 0;
    cu_rel_error_1(e);
    if (qn_structured_data* o = r.getOutput()) {
      // Looser than the check for the service address class: further elements are allowed, and an
      // output that does not start with a 32-bit value leaves the status at 0.
      if (o->element_count > 0 && o->elements[0].data_type == QN_UINT32)
        out.status = o->elements[0].value.u32;
      std::free(o);
    }
    return out;
  }
  // The input stays with the caller, who frees it. That lets one block serve several calls.
  ActionResult act(const qn_resource_handle& h, std::int32_t id, const qn_structured_data* in = nullptr) {
    moxa_rmf2v::RMActionResponse r;
    d().invokeResourceAction(&h, id, in, &r);
    return take(r);
  }
  ActionResult classAct(const qn_structured_data* in) {
    moxa_rmf2v::RMActionResponse r;
    d().invokeClassAction(kApplicationClassName, kClassActConfigCoordinationAll, in, &r);
    return take(r);
  }
  // A resource of type 1 over the three nodes. It has no single owner, so its actions go to the
  // group leader.
  qn_resource_handle aggregate(const char* name) {
    return define({text(kAttrName, name), arrays_.u64s(kAttrNodeIDs, {kNode1, kNode2, kNode3}),
                   u32(kAttrResourceType, 1), text(kAttrStartCommand, "/bin/true start"),
                   text(kAttrStopCommand, "/bin/true stop"), text(kAttrMonitorCommand, "/bin/true"),
                   text(kAttrUserName, "root")});
  }

  StubGroup group_;
};

// Checks the routing of an action and of an attribute change over the same table, since both have
// to reach the same node.
TEST_F(Actions, AnActionGoesToTheOwnerOrStaysWhenTheOwnerIsDown) {
  const qn_resource_handle here = define(fixedApp("here", kNode1));
  const qn_resource_handle there = define(fixedApp("there", kNode2));
  const qn_resource_handle agg = aggregate("agg");
  struct Case {
    const char* what;
    qn_resource_handle h;
    std::uint64_t leader;
    std::set<std::uint32_t> members;
    bool redirected;
    std::uint64_t node;
  } cases[] = {
      {"own resource", here, kNode3, {1, 2, 3}, false, 0},
      {"another member's resource", there, kNode1, {1, 2, 3}, true, kNode2},
      {"a resource of a node that is down", there, kNode1, {1, 3}, false, 0},
      {"an aggregate, led here", agg, kNode1, {1, 2, 3}, false, 0},
      {"an aggregate, led elsewhere", agg, kNode3, {1, 2, 3}, true, kNode3},
  };
  for (const Case& c : cases) {
    // Leader and members are set anew for each case, because the cases share one group.
    group_.leader = c.leader;
    group_.members = c.members;
    const ActionResult r = act(c.h, kActRefreshOpState);
    EXPECT_EQ(r.redirected, c.redirected) << c.what;
    // The node is 0 when the request stays here. For node 2's resource it is node 2 while that is
    // a member; with members 1 and 3 the request is handled on this node instead.
    EXPECT_EQ(r.node, c.node) << c.what;
    // A change is routed the same way.
    RMAttributeIdResponse s;
    // Any attribute that can be changed would do; the test looks at the routing and not at the new
    // value.
    const rm_attribute_value v[] = {u32(kAttrMonitorCommandPeriod, 9)};
    d().setResourceAttributes(&c.h, v, 1, &s);
    settle(s);
    EXPECT_EQ(s.isRedirected(), c.redirected) << c.what;
    EXPECT_EQ(s.getRedirectNodeId(), c.node) << c.what;
  }
}

// Each case is answered on this node, either because it owns or leads the resource or because the
// owner is down.
TEST_F(Actions, RefusalsOfMovesCleanupAndRegistration) {
  const qn_resource_handle here = define(fixedApp("here", kNode1));
  const qn_resource_handle there = define(fixedApp("there", kNode2));
  const qn_resource_handle agg = aggregate("agg");
  group_.members = {1, 3};  // node 2 is down
  qn_structured_data* oneText = RMMakeSdImm(1, static_cast<int>(QN_CHAR_PTR), "event;");
  qn_structured_data* oneU32 = RMMakeSdImm(1, static_cast<int>(QN_UINT32), 1u);
  // 45 is for an aggregate, 58 for an owner that is down, 56 for an input of the wrong shape and
  // 28 for an event that finds the resource not online. The owner is checked before the input: on
  // node 2's resource a cleanup without input gives 58 and not 56. An event to an aggregate gets
  // 28, not 45.
  struct Case {
    const char* what;
    qn_resource_handle h;
    std::int32_t action;
    const qn_structured_data* in;
    int msg;
  } cases[] = {
      {"a move of an aggregate", agg, kActMovePrepare, nullptr, 45},
      {"a cleanup of an aggregate", agg, kActCleanup, nullptr, 45},
      {"a move on a node that is down", there, kActMovePrepare, nullptr, 58},
      {"a cleanup on a node that is down", there, kActCleanup, nullptr, 58},
      {"a registration on a node that is down", there, kActRegisterPID, nullptr, 58},
      {"a cleanup without a handle", here, kActCleanup, oneU32, 56},
      {"a registration of the wrong shape", here, kActRegisterPID, oneU32, 56},
      {"an event to an offline resource", here, kActSendOQAevent, oneText, 28},
      {"an event to an aggregate", agg, kActSendOQAevent, oneText, 28},
  };
  for (const Case& c : cases) {
    const ActionResult r = act(c.h, c.action, c.in);
    EXPECT_FALSE(r.redirected) << c.what;
    EXPECT_EQ(r.msg, c.msg) << c.what;
  }
  // The framework's common error for an action the class does not have.
  EXPECT_EQ(act(here, 7).errorId, static_cast<std::int32_t>(moxa_rmf::RM_E_ACTION_ID));
  // Moves that only end: answered on any node.
  EXPECT_EQ(act(agg, kActMoveComplete).msg, 0);
  // Node 2 is still down here, yet the cancel is accepted, unlike the prepare above that got 58.
  EXPECT_EQ(act(there, kActMoveCancel).msg, 0);
  // The inputs are shared by several cases, so they are freed after the last one.
  std::free(oneText);
  std::free(oneU32);
}

TEST_F(Actions, CleanupWithTheZeroHandleStartsWithoutASupporter) {
  const qn_resource_handle here =
      define(fixedApp("here", kNode1, {text(kAttrCleanupCommand, "/bin/true cleanup")}));
  // A zeroed handle is a valid input and means that there is no supporter; leaving the handle out
  // is refused with 56.
  const qn_resource_handle zero{};
  qn_structured_data* in = RMMakeSdImm(1, static_cast<int>(QN_RSRC_HANDLE_PTR), &zero);
  // The answer means that the cleanup was started; the command may still be running.
  EXPECT_EQ(act(here, kActCleanup, in).msg, 0);
  std::free(in);
  // The request is seen in MoveState (PREPARING) and settles when the
  // command ends.
  const auto end = std::chrono::steady_clock::now() + kWait;
  // MoveState holds more than the move itself, so it is masked before each comparison. The loop
  // polls every millisecond and gives up after kWait, so a hung command fails the test instead of
  // blocking it.
  while ((rcp(here)->getMoveState() & kMoveStateMask) == kMovePreparing &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(rcp(here)->getMoveState() & kMoveStateMask, kMovePreparing);
}

TEST_F(Actions, CoordinationInputsAndTheOnlineCheck) {
  // The first argument counts the elements, and each element follows as a type and a value.
  qn_structured_data* op3 =
      RMMakeSdImm(2, static_cast<int>(QN_UINT32), 3u, static_cast<int>(QN_CHAR_PTR), "dom");
  qn_structured_data* op1NoNode =
      RMMakeSdImm(4, static_cast<int>(QN_UINT32), 1u, static_cast<int>(QN_CHAR_PTR), "dom",
                  static_cast<int>(QN_CHAR_PTR), "beta", static_cast<int>(QN_UINT64), std::uint64_t{0});
  qn_structured_data* op1Other =
      RMMakeSdImm(4, static_cast<int>(QN_UINT32), 1u, static_cast<int>(QN_CHAR_PTR), "dom",
                  static_cast<int>(QN_CHAR_PTR), "beta", static_cast<int>(QN_UINT64), kNode2);
  qn_structured_data* op0 =
      RMMakeSdImm(2, static_cast<int>(QN_UINT32), 0u, static_cast<int>(QN_CHAR_PTR), "dom");
  EXPECT_EQ(classAct(nullptr).msg, 26);
  EXPECT_EQ(classAct(op3).msg, 26);
  EXPECT_EQ(classAct(op1NoNode).msg, 26);
  // No resource yet: every node is offline.
  ActionResult r = classAct(op0);
  EXPECT_EQ(r.msg, 0);
  EXPECT_EQ(r.status, 1u);
  // A local resource whose monitor says online stops the check; another
  // node's question is answered without looking.
  const std::string online = script("online", "exit 1\n");
  define(fixedApp("up", kNode1, {text(kAttrMonitorCommand, online.c_str())}));
  // Operation 0, which passed with status 1 before, is now stopped with 25 by the one online
  // resource.
  EXPECT_EQ(classAct(op0).msg, 25);
  // The same online resource does not matter here, because the question is about node 2.
  r = classAct(op1Other);
  EXPECT_EQ(r.msg, 0);
  EXPECT_EQ(r.status, 1u);
  for (qn_structured_data* p : {op3, op1NoNode, op1Other, op0}) std::free(p);
}

}  // namespace
}  // namespace tessaly_test
