// The start-up registrations' events: node objects found, made and counted,
// the configuration start-up timer, undefined nodes, memberships recorded
// before the node existed, the peer domain's quorum and fatal errors.
#include <gtest/gtest.h>

#include "morvane/shell/Worker.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "morvane/tarnapi/ConditionBundle.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/config/EventCallbacks.h"
#include "morvane/objects/Node.h"
#include "morvane/config/NodeEvents.h"
#include "morvane/core/ZENOR.h"

// The engine queue and work items are reached through the core's helpers;
// their headers stay out of this file (their constants clash with the
// client's).
int queuedIncludes();
void resetQueue();
void installQueue();
void removeQueue();
void startConfigTimer(ZENOR* core);
bool configTimerPending();
namespace cfgtest {
void dropThreadTrees();  // with the configuration fixture
}

namespace {

// Runs node and domain events against a real core whose engine queue only counts, with QN_ROOT in
// a directory of the test's own.
class NodeEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/node_events_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("QN_ROOT", dir_.c_str(), 1);
    // The queue and its pools come before the core, so both globals are set by the time the core
    // and its default objects are made.
    installQueue();
    core_ = new ZENOR(nullptr);
    gpZENOR.store(core_);
    core_->createDefaultObjects();
    equ_ = core_->getDefaultEqu();
  }
  void TearDown() override {
    for (Node* n : made_) {
      // Node and default equivalency list each other, so both links are taken off before the node
      // is deleted; otherwise the equivalency would keep a pointer to freed memory when the core
      // goes.
      n->chgResinList(CHG_REMOVE, EQUIVS, equ_, false, true);
      equ_->chgResinList(CHG_REMOVE, MBRS, n, false, true);
      delete n;
    }
    setNodeMembershipLookup(nullptr);
    // An undefinition that could not be begun left the default group's
    // tree on this thread's list; it goes with the core.
    cfgtest::dropThreadTrees();
    delete core_;
    removeQueue();
    unsetenv("QN_ROOT");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  // An immediate-evaluation event: immed("node1", 1, 11) carries handle id1 11, node number 1 and
  // node id 101. Without withState the event has no OpState, which some tests rely on to keep a
  // membership lookup from happening.
  NodeEvent immed(const char* name, std::uint32_t num, std::uint32_t id1, bool withState = true) {
    NodeEvent e;
    e.flags = kEvImmedEval;
    e.handle = {1, id1, 0, 0, 0};
    e.name = name;
    e.hasName = true;
    e.nodeNum = num;
    e.nodeID = 100 + num;
    e.hasOpState = withState;
    e.opState = 1;
    return e;
  }
  // Applies the event and notes the node for TearDown only if the core's node list grew. An event
  // that finds an existing node returns the same pointer, and noting it again would delete it
  // twice.
  Node* apply(const NodeEvent& e) {
    int before = core_->getCount(LISTNODE);
    Node* n = applyNodeEvent(core_, equ_, e);
    if (core_->getCount(LISTNODE) > before) made_.push_back(n);
    return n;
  }

  std::string dir_;
  ZENOR* core_ = nullptr;
  Equivalency* equ_ = nullptr;
  std::vector<Node*> made_;
};

TEST_F(NodeEventsTest, FirstEventsMakeTheNodesAndTheLastStopsTheConfigTimer) {
  // With three nodes expected, the timer has to be pending before each of the three events and
  // stopped after the third. The handles' id1 run from 11 to 13.
  core_->setNodeCnt(3);
  startConfigTimer(core_);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(configTimerPending());
    Node* n = apply(immed(("node" + std::to_string(i)).c_str(), i, 10 + i));
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(ResBase::isValid(n));
    EXPECT_FALSE(n->getOpStateIsInitial());
  }
  EXPECT_EQ(core_->getCount(LISTNODE), 3);
  EXPECT_EQ(equ_->getMemberCnt(), 3);
  EXPECT_EQ(equ_->getInvalidCt(), 0);
  EXPECT_FALSE(configTimerPending());
}

TEST_F(NodeEventsTest, NodeKnownUnderAnotherHandleIsFoundByNameThenByNumber) {
  Node* first = apply(immed("node1", 1, 11));
  // Handle id1 99 is unknown but the name matches, so the node is found by name and takes over the
  // new handle.
  NodeEvent again = immed("node1", 1, 99);
  EXPECT_EQ(apply(again), first);
  EXPECT_EQ(first->getRsrcHndl()->id1, 99u);
  // Here both the handle and the name are new and only number 1 matches; the handle follows again,
  // to 77, and no second node is made.
  NodeEvent renamed = immed("other", 1, 77);
  EXPECT_EQ(apply(renamed), first);
  EXPECT_EQ(first->getRsrcHndl()->id1, 77u);
  EXPECT_EQ(core_->getCount(LISTNODE), 1);
}

TEST_F(NodeEventsTest, OfflineChangeIncludesTheNodeUnlessExcluded) {
  Node* n = apply(immed("node1", 1, 11));
  // Clears whatever the node's creation may have queued, so the counts below belong to the offline
  // events.
  resetQueue();
  NodeEvent down;
  // This event has neither name nor node number, so the handle alone has to lead to the node.
  down.handle = *n->getRsrcHndl();
  down.hasOpState = true;
  down.opState = 2;
  apply(down);
  EXPECT_EQ(queuedIncludes(), 1);
  EXPECT_NE(n->getConfigRMHasSeenNodeDown().tv_sec, 0);
  // The same offline event is sent again; the count staying at 1 shows that an excluded node gets
  // no further include.
  n->setExcluded(true, false);
  apply(down);
  EXPECT_EQ(queuedIncludes(), 1);
}

// A node removed from the cluster is undefined by an internal update (at
// once here: no timer worker to carry it).
TEST_F(NodeEventsTest, UndefinedTwiceLowersTheCountOnceAndTheNodeGoes) {
  core_->setNodeCnt(2);
  Node* n = apply(immed("node1", 1, 11));
  // The handle is copied because the node it belongs to is deleted before the final lookup uses
  // it.
  const qn_resource_handle h = *n->getRsrcHndl();
  // TearDown would otherwise unlink and delete a node that no longer exists.
  made_.clear();  // the undefinition deletes it
  Worker* worker = gpTimerWorkerThread;
  // The worker is taken away only for the two undefinitions and put back before the checks, since
  // the global outlives this test.
  gpTimerWorkerThread = nullptr;
  NodeEvent undef;
  undef.flags = kEvUnassignUndef;
  undef.nodeNum = 1;
  apply(undef);
  // The node is already gone for this second event, so the total must stay at 1 and not fall from
  // 2 to 0.
  apply(undef);
  gpTimerWorkerThread = worker;
  EXPECT_EQ(core_->getTotalNodeCnt(), 1);
  EXPECT_EQ(equ_->getMemberCnt(), 0);
  EXPECT_EQ(core_->findRsrcByRH(LISTNODE, &h, false), nullptr);
}

TEST_F(NodeEventsTest, NewResourceRaisesTheCountForANodeThisEventMade) {
  NodeEvent e = immed("node1", 1, 11);
  e.flags |= kEvAssignNewResource;
  apply(e);
  EXPECT_EQ(core_->getTotalNodeCnt(), 1);
  apply(e);  // the node exists now: no second count
  EXPECT_EQ(core_->getTotalNodeCnt(), 1);
}

int gLookups = 0;
// Answers 1 for whichever node is asked about and counts the calls, so a test sees both that the
// lookup ran and that its answer made the node a subscriber.
int joining(Node*, std::uint32_t) {
  ++gLookups;
  return 1;
}

TEST_F(NodeEventsTest, MembershipRecordedEarlierJoinsTheNodeAndKeepsNoReference) {
  gLookups = 0;
  setNodeMembershipLookup(&joining);
  // The subscriber count is static and shared by all nodes, so the test compares it with its value
  // beforehand instead of with a fixed number.
  int before = Node::getSubscriberCt();
  // An event without OpState must neither ask for the membership nor make the node a subscriber,
  // though the lookup is installed.
  Node* usability = apply(immed("node2", 2, 12, false));  // no OpState
  EXPECT_EQ(gLookups, 0);
  EXPECT_FALSE(usability->isSubscriber());
  Node* n = apply(immed("node1", 1, 11));
  EXPECT_EQ(gLookups, 1);
  EXPECT_TRUE(n->isSubscriber());
  EXPECT_EQ(Node::getSubscriberCt(), before + 1);
  EXPECT_EQ(n->getRefCt(), 0u);
  n->nodeLeave();
}

TEST_F(NodeEventsTest, UsabilityOfTheNodeFollows) {
  NodeEvent e = immed("node1", 1, 11, false);
  e.usability = 4;
  Node* n = apply(e);
  EXPECT_EQ(n->getOpUsabilityState(), 4u);
}

// -1 means that the die function was not called; it is set back before each event whose outcome is
// checked.
int gDied = -1;
void recordDie(int code) { gDied = code; }

TEST_F(NodeEventsTest, PeerDomainQuorumFollowsAndFatalErrorsEndTheDaemon) {
  ConditionBundle* b = ConditionBundle::create();
  b->lock();
  // Starting at 2 makes a repeated decrement visible: the first event takes it to 1, and the
  // second must leave it there.
  b->aValue[0] = 2;
  b->unlock();
  {
    PeerDomainRgstrCbk cb(core_, b, &recordDie);
    tn_attribute_t attr{const_cast<char*>(kAttrOpQuorumState), 0, QN_UINT32, {}};
    attr.tn_at_value.u32 = HAS_QUORUM;
    tn_event_2_t ev{};
    ev.tn_event_flags = 4;
    ev.tn_attrs = &attr;
    ev.tn_attr_count = 1;
    cb.handleEvent(&ev);
    EXPECT_TRUE(core_->isInQuorum());
    cb.handleEvent(&ev);
    b->lock();
    EXPECT_EQ(b->aValue[0], 1);  // the first event only
    b->unlock();
    char msg[] = "tolerated";
    // Error 0x40019 reaches recordDie with kPeerDomainDieCode and leaves an error to fetch, while
    // 0x10001 below, with the same message text, does not call it.
    ev.tn_error.tn_errnum = 0x40019;
    ev.tn_error.tn_error_msg = msg;
    gDied = -1;
    cb.handleEvent(&ev);
    EXPECT_EQ(gDied, kPeerDomainDieCode);
    EXPECT_NE(cb.getError(), nullptr);
    ev.tn_error.tn_errnum = 0x10001;
    gDied = -1;
    cb.handleEvent(&ev);
    EXPECT_EQ(gDied, -1);
  }
  // The callback went out of scope with the block above, so a count of 1 shows that it kept no
  // reference to the bundle.
  EXPECT_EQ(b->refCount(), 1);
  ConditionBundle::release(b);
}

// A read of the domain's state after a leave races the domain's events: an
// event taken while the read is out is newer than the read's answer.
struct QuorumReadCase {
  const char* what;
  std::uint32_t before;                      // the state when the read starts
  std::optional<std::uint32_t> eventDuring;  // an event taken while it is out
  std::optional<std::uint32_t> answer;       // what the read answers
  std::uint32_t after;
};
ZENOR* gReadCore = nullptr;
const QuorumReadCase* gReadCase = nullptr;
// Plays the domain's query. It applies the case's event, if there is one, before it returns, so
// the event falls between the start of the read and its answer.
std::optional<std::uint32_t> scriptedQuorumRead() {
  if (gReadCase->eventDuring) {
    PeerDomainEvent ev;
    ev.hasQuorumState = true;
    ev.quorumState = *gReadCase->eventDuring;
    EXPECT_FALSE(applyPeerDomainEvent(gReadCore, ev));
  }
  return gReadCase->answer;
}

TEST_F(NodeEventsTest, AQuorumReadNeverPutsBackAStateThatAnEventReplaced) {
  // In the third case the state starts as HAS_QUORUM, the event turns it to NO_QUORUM during the
  // read, and the answer HAS_QUORUM is then dropped, leaving NO_QUORUM. The fourth case is the
  // mirror image.
  const QuorumReadCase cases[] = {
      {"a read alone is taken", NO_QUORUM, std::nullopt, HAS_QUORUM, HAS_QUORUM},
      {"no answer changes nothing", HAS_QUORUM, std::nullopt, std::nullopt, HAS_QUORUM},
      {"the loss told during the read stays", HAS_QUORUM, NO_QUORUM, HAS_QUORUM, NO_QUORUM},
      {"the gain told during the read stays", NO_QUORUM, HAS_QUORUM, NO_QUORUM, HAS_QUORUM},
  };
  gReadCore = core_;
  setDomainQuorumQuery(&scriptedQuorumRead);
  for (const QuorumReadCase& c : cases) {
    core_->updateQuorumState(c.before);
    gReadCase = &c;
    readDomainQuorum(core_);
    EXPECT_EQ(core_->getOpQuorumState(), c.after) << c.what;
    EXPECT_EQ(core_->isInQuorum(), c.after == HAS_QUORUM) << c.what;
  }
  // A later read, with no event meanwhile, is taken again.
  const QuorumReadCase again = {"", NO_QUORUM, std::nullopt, HAS_QUORUM, HAS_QUORUM};
  gReadCase = &again;
  readDomainQuorum(core_);
  EXPECT_EQ(core_->getOpQuorumState(), HAS_QUORUM);
  // The query reads gReadCase, which points at a local of this test, so the hook is removed before
  // that local goes.
  setDomainQuorumQuery(nullptr);
  gReadCase = nullptr;
  gReadCore = nullptr;
}

TEST_F(NodeEventsTest, NodeCallbackReadsTheClientsAttributes) {
  ConditionBundle* b = ConditionBundle::create();
  {
    NodeRgstrSlctCbk cb(core_, equ_, b);
    // The extra qn_value_t makes room for elements[0] behind the array's header; calloc leaves the
    // unset bytes zero.
    qn_array_t* nums = static_cast<qn_array_t*>(std::calloc(1, sizeof(qn_array_t) + sizeof(qn_value_t)));
    nums->element_count = 1;
    nums->elements[0].u32 = 3;
    qn_array_t* ids = static_cast<qn_array_t*>(std::calloc(1, sizeof(qn_array_t) + sizeof(qn_value_t)));
    ids->element_count = 1;
    ids->elements[0].u64 = 0xabcdef;
    char name[] = "node3";
    tn_attribute_t attrs[4] = {};
    attrs[0] = {const_cast<char*>(kAttrName), 0, QN_CHAR_PTR, {}};
    attrs[0].tn_at_value.str = name;
    attrs[1] = {const_cast<char*>(kAttrNodeList), 0, QN_UINT32_ARRAY, {}};
    attrs[1].tn_at_value.array = nums;
    attrs[2] = {const_cast<char*>(kAttrNodeIDs), 0, QN_UINT64_ARRAY, {}};
    attrs[2].tn_at_value.array = ids;
    attrs[3] = {const_cast<char*>(kAttrOpState), 0, QN_UINT32, {}};
    attrs[3].tn_at_value.u32 = 1;
    tn_event_2_t ev{};
    ev.tn_event_flags = 4;
    ev.tn_rsrc_hndl = {1, 5, 0, 0, 0};
    ev.tn_attrs = attrs;
    ev.tn_attr_count = 4;
    // The reader is checked by itself first: number and id come from the first element of their
    // arrays. The callback then gets the same event and has to make a node from it.
    NodeEvent e = readNodeEvent(&ev);
    EXPECT_EQ(e.nodeNum, 3u);
    EXPECT_EQ(e.nodeID, 0xabcdefu);
    EXPECT_EQ(e.name, "node3");
    cb.handleEvent(&ev);
    Node* n = core_->nodeNum2nodeObj(3);
    ASSERT_NE(n, nullptr);
    // The callback made this node without going through apply, so it is handed to TearDown by
    // hand.
    made_.push_back(n);
    EXPECT_EQ(n->getNodeID(), 0xabcdefu);
    EXPECT_TRUE(cb.firstEventSeen());
    std::free(nums);
    std::free(ids);
  }
  ConditionBundle::release(b);
}

TEST(PeerDomainSelection, ClusterNameIsQuotedAndEscaped) {
  EXPECT_EQ(peerDomainSelection("c1"), "Name==\"c1\"");
  // The text a"b\c becomes a\"b\\c inside the quotes: one backslash is put before the quote and
  // one before the backslash. Unescaped, the quote would end the string early in the selection.
  EXPECT_EQ(peerDomainSelection("a\"b\\c"), "Name==\"a\\\"b\\\\c\"");
  // A null name gives an empty quoted string, not a crash or a selection without a value.
  EXPECT_EQ(peerDomainSelection(nullptr), "Name==\"\"");
}

}  // namespace
