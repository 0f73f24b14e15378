// A committed Requests value against the stored requests, the changes it
// gives the rules engine, and the engine's notes on the stored requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "morvane/objects/Request.h"
#include "morvane/objects/Resource.h"
#include "object_doubles.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

request storedReq(std::uint32_t action, std::uint32_t prio, const char* src) {
  return request(action, prio, src, true);
}

// The committed value of these requests (as the registry hands it back).
struct Value {
  // Owns the array from toRequestsValue and releases it with a single free. Copying is deleted
  // because two owners would free the same pointer.
  explicit Value(const std::vector<request>& r) : v(toRequestsValue(r)) {}
  ~Value() { std::free(v); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  qn_array_t* v;
};

// Keeps list order, so comparing the result checks the position of each request as well as its
// action and flag.
std::vector<std::pair<std::uint32_t, std::uint32_t>> actionsAndFlags(const RequestList& l) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const request& r : l) out.emplace_back(r.action, r.flag);
  return out;
}

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The committed value is the complete wanted set: a stored request with no counterpart in it is
// withdrawn. Both leave the stored list and come back as changes in their stored order.
TEST(RequestDiff, AnEmptyValueWithdrawsEveryStoredRequest) {
  RequestList stored{storedReq(REQ_ONLINE, 0, kSrcOperator), storedReq(REQ_LOCK, 1, kSrcAutomation)};
  Value empty({});
  // The stored list is edited in place while the changes are returned, which is why each test
  // checks the two separately.
  RequestList changes = diffRequests(stored, empty.v);
  EXPECT_TRUE(stored.empty());
  EXPECT_EQ(actionsAndFlags(changes),
            (Pairs{{REQ_ONLINE, kReqFlagWithdrawn}, {REQ_LOCK, kReqFlagWithdrawn}}));
}

TEST(RequestDiff, AnUnchangedValueGivesNoChange) {
  RequestList stored{storedReq(REQ_ONLINE, 0, kSrcOperator)};
  Value same({storedReq(REQ_ONLINE, 0, kSrcOperator)});
  EXPECT_TRUE(diffRequests(stored, same.v).empty());
  EXPECT_EQ(stored.size(), 1u);
}

// The operator's ONLINE matches the stored OFFLINE of the same source, so it takes over position 0
// and its change carries flag 0. The LOCK comes from another source and matches nothing, so it is
// appended and its change carries kReqFlagNew. In the stored list both flags are 0.
TEST(RequestDiff, ANewRequestIsAddedAndAReplacementTakesOverInPlace) {
  request online = storedReq(REQ_ONLINE, 0, kSrcOperator);
  online.token = request_token{0x1234, {5, 6}};
  online.userID = "root";
  RequestList stored{storedReq(REQ_OFFLINE, 0, kSrcOperator)};
  Value v({online, storedReq(REQ_LOCK, 2, kSrcExtSched)});
  RequestList changes = diffRequests(stored, v.v);
  EXPECT_EQ(actionsAndFlags(stored), (Pairs{{REQ_ONLINE, 0}, {REQ_LOCK, 0}}));
  // Token and user id must survive the trip through the value's format, since the stored request
  // is rebuilt from it.
  EXPECT_EQ(stored.front().token.nodeID, 0x1234u);
  EXPECT_EQ(stored.front().token.time[1], 6u);
  EXPECT_EQ(stored.front().userID.value_or(""), "root");
  EXPECT_EQ(actionsAndFlags(changes), (Pairs{{REQ_ONLINE, 0}, {REQ_LOCK, kReqFlagNew}}));
}

// An exclude with no node ids acts as the cancel of an earlier exclude from the same source. The
// stored one names node 7; the result is a single withdrawn change, with no second change for the
// newcomer.
TEST(RequestDiff, AnExcludeWithoutNodesDeletesTheEarlierExclude) {
  request ex = storedReq(REQ_EXCLUDE, 0, kSrcOperator);
  ex.nodeIDs = std::vector<std::uint64_t>{7};
  RequestList stored{ex};
  Value v({storedReq(REQ_EXCLUDE, 0, kSrcOperator)});
  RequestList changes = diffRequests(stored, v.v);
  EXPECT_EQ(actionsAndFlags(changes), (Pairs{{REQ_EXCLUDE, kReqFlagWithdrawn}}));
}

// One engine note and its expected effect. outAction is compared only when selected is true, so
// the 0 in the unselected rows is never checked.
struct NoteCase {
  const char* what;
  std::uint32_t noteFlag;
  std::uint32_t storedFlagAfter;
  bool selected;
  std::uint32_t outAction;
};

void PrintTo(const NoteCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "noteFlag", c.noteFlag, "storedFlagAfter", c.storedFlagAfter,
                       "selected", c.selected, "outAction", c.outAction);
}

class EngineNote : public ::testing::TestWithParam<NoteCase> {};

TEST_P(EngineNote, FlagsTheMatchingRequestAndSelectsWhatIsToGoOn) {
  const NoteCase& c = GetParam();
  RequestList stored{storedReq(REQ_MOVE, 1, kSrcOperator)};
  // Starting from 7 tells a flag that was left alone from one that was written: notes 1 and 0
  // overwrite it with 1 and 0, while notes 2 and 4 leave the 7 and select the request instead.
  stored.front().flag = 7;
  request note = storedReq(REQ_MOVE, 1, kSrcOperator);
  note.flag = c.noteFlag;
  FlaggedRequest f = flagRequests(stored, note);
  EXPECT_EQ(stored.front().flag, c.storedFlagAfter);
  EXPECT_EQ(f.selection.has_value(), c.selected);
  if (c.selected) {
    EXPECT_EQ(f.outAction, c.outAction);
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, EngineNote,
                         ::testing::Values(NoteCase{"active", 1, 1, false, 0},
                                           NoteCase{"not active", 0, 0, false, 0},
                                           NoteCase{"goes on", 2, 7, true, REQ_MOVE},
                                           NoteCase{"move done", 4, 7, true, kReqDropMove}),
                         [](const ::testing::TestParamInfo<NoteCase>& i) {
                           // Test names may not contain spaces, so they are dropped: "goes on"
                           // becomes "goeson".
                           std::string n;
                           for (const char* p = i.param.what; *p != 0; ++p)
                             if (*p != ' ') n += *p;
                           return n;
                         });

// Nothing is stored, so the selection cannot come from a match: a new lock passed in by the engine
// is selected itself. Its action goes out with kReqReplicationBit set, and its comments are
// carried along unchanged.
TEST(EngineNote, ALockTheEngineMadeIsSelectedWithTheReplicationBit) {
  RequestList stored;
  request lock = storedReq(REQ_LOCK, 2, "zenor");
  lock.flag = kReqFlagNew;
  lock.comments = "LockedByFailureOf apache ";
  FlaggedRequest f = flagRequests(stored, lock);
  ASSERT_TRUE(f.selection.has_value());
  EXPECT_EQ(f.outAction, REQ_LOCK | kReqReplicationBit);
  EXPECT_EQ(f.selection->comments.value_or(""), "LockedByFailureOf apache ");
}

// core_ is declared before res_, so it is constructed first and outlives the resource that queues
// work on it.
class SetRequestsTest : public ::testing::Test {
 protected:
  TestCore core_;
  Resource res_{RSRC_FIXED};
};

// setRequests returns true and queues an item even when the diff is empty, as long as the object
// has requests.
TEST_F(SetRequestsTest, AnUnchangedValueStillQueuesTheWorkWithNoChange) {
  Value v({storedReq(REQ_ONLINE, 0, kSrcOperator)});
  EXPECT_TRUE(res_.setRequests(v.v));
  // Taking the changes empties the waiting list, so the empty result further down speaks for the
  // second call alone.
  EXPECT_EQ(res_.takeEngineChanges().size(), 1u);
  EXPECT_TRUE(res_.setRequests(v.v));
  EXPECT_EQ(core_.queued(), (std::vector<int>{MODIFY_REQUEST, MODIFY_REQUEST}));
  EXPECT_TRUE(res_.takeEngineChanges().empty());
  EXPECT_EQ(res_.copyRequests().size(), 1u);
}

// The counterpart of the unchanged value: with nothing stored and nothing in the value, the result
// is false and no item is queued.
TEST_F(SetRequestsTest, AnEmptyValueOnAnObjectWithoutRequestsDoesNothing) {
  Value empty({});
  EXPECT_FALSE(res_.setRequests(empty.v));
  EXPECT_TRUE(core_.queued().empty());
}

// The second value is compared with what the first one stored. ONLINE is then unchanged and only
// LOCK is new, and this later diff takes the place of the waiting ONLINE change instead of being
// added to it.
TEST_F(SetRequestsTest, WithTheQueueOffOnlyTheLatestChangesWait) {
  core_.engineOn.store(false);
  Value first({storedReq(REQ_ONLINE, 0, kSrcOperator)});
  Value second({storedReq(REQ_ONLINE, 0, kSrcOperator), storedReq(REQ_LOCK, 0, kSrcOperator)});
  EXPECT_TRUE(res_.setRequests(first.v));
  EXPECT_TRUE(res_.setRequests(second.v));
  EXPECT_TRUE(core_.queued().empty());
  EXPECT_EQ(actionsAndFlags(res_.takeNewRequests()), (Pairs{{REQ_LOCK, kReqFlagNew}}));
}

// A change of an object's requests reaches the engine as exactly one
// MODIFY_REQUEST item for that object, queued without its lock held, and
// its changes wait for the engine; with the engine off or no queue at all
// nothing is queued and the changes wait for the next engine instead.
struct QueueCase {
  const char* name;
  bool engineOn;
  bool hasQueue;
  bool viaChanges;  // queueRequestChanges, else setRequests
  // The expected outcome: true in the rows where engineOn and hasQueue are both true, whichever
  // way the changes come in.
  bool queued;
};

void PrintTo(const QueueCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "engineOn", c.engineOn, "hasQueue", c.hasQueue, "viaChanges",
                       c.viaChanges, "queued", c.queued);
}

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RequestWorkTable : public SetRequestsTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(RequestWorkTable, OneModifyRequestItemOnlyWhileTheEngineRuns) {
  const QueueCase& c = GetParam();
  core_.engineOn.store(c.engineOn);
  core_.hasQueue.store(c.hasQueue);
  if (c.viaChanges) {
    // This path takes a ready list of changes, whereas setRequests works them out from a value;
    // both must end in the same state.
    res_.queueRequestChanges(RequestList{storedReq(REQ_ONLINE, 0, kSrcOperator)});
  } else {
    Value v({storedReq(REQ_ONLINE, 0, kSrcOperator)});
    ASSERT_TRUE(res_.setRequests(v.v));
  }
  const std::vector<TestCore::Work> work = core_.engineWork();
  if (c.queued) {
    ASSERT_EQ(work.size(), 1u);
    // The cast makes the comparison use the address of the WorkOwner base, which is what the queue
    // holds.
    EXPECT_EQ(work[0].owner, static_cast<WorkOwner*>(&res_));
    EXPECT_EQ(work[0].reason, MODIFY_REQUEST);
    EXPECT_FALSE(work[0].locked);
    // Changes wait in one of two places, never both here: with an item queued they are in the
    // engine's list and the new-request list is empty; otherwise it is the other way round.
    EXPECT_EQ(res_.takeEngineChanges().size(), 1u);
    EXPECT_TRUE(res_.takeNewRequests().empty());
  } else {
    EXPECT_TRUE(work.empty());
    EXPECT_TRUE(res_.takeEngineChanges().empty());
    EXPECT_EQ(res_.takeNewRequests().size(), 1u);
  }
  EXPECT_TRUE(core_.calls().empty());  // queued, never called directly
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestWorkTable,
                         ::testing::Values(QueueCase{"SetWithTheEngineOn", true, true, false, true},
                                           QueueCase{"SetWithTheEngineOff", false, true, false, false},
                                           QueueCase{"SetWithoutAQueue", true, false, false, false},
                                           QueueCase{"ChangesWithTheEngineOn", true, true, true, true},
                                           QueueCase{"ChangesWithTheEngineOff", false, true, true, false},
                                           QueueCase{"ChangesWithoutAQueue", true, false, true, false}),
                         qn_test::nameBy(&QueueCase::name));

}  // namespace

namespace {

// A Subscription value of (consumer, family, filter) elements.
qn_array_t* subscriptions(const std::vector<std::uint64_t>& filters) {
  std::vector<qn_value_t> elems;
  for (std::uint64_t f : filters)
    elems.push_back(qn_value_t{.sd = RMMakeSdImm(3, QN_CHAR_PTR, "consumer", QN_UINT32, 5u, QN_UINT64, f)});
  qn_array_t* v = RMMakeArray(QN_SD_PTR_ARRAY, elems.data(), static_cast<std::uint32_t>(elems.size()));
  // The tests read the array after these structures are freed, so it must not point into them.
  for (qn_value_t& e : elems) std::free(e.sd);
  return v;
}

// The filter is the third field of each element, hence index 2. The value must not be null.
std::vector<std::uint64_t> filtersOf(const qn_array_t* v) {
  std::vector<std::uint64_t> out;
  for (std::uint32_t i = 0; i < v->element_count; ++i)
    out.push_back(v->elements[i].sd->elements[2].value.u64);
  return out;
}

// The lowest bit of a filter is the mark. prepare clears it and remembers it by element position:
// 0x11 becomes 0x10 and 0x3 becomes 0x2, while 0x10 had no mark and stays as it is. After the
// write the bit goes back only where it was remembered, so element 1 remains 0x10.
TEST(ResetInitBits, TheMarksStayOutOfTheRegistryAndComeBackAfterTheWrite) {
  qn_array_t* v = subscriptions({0x11, 0x10, 0x3});
  ResetInitBits bits;
  bits.prepare(v);
  EXPECT_EQ(filtersOf(v), (std::vector<std::uint64_t>{0x10, 0x10, 0x2}));
  bits.aroundWrite(v, true);  // what the registry receives
  EXPECT_EQ(filtersOf(v), (std::vector<std::uint64_t>{0x10, 0x10, 0x2}));
  bits.aroundWrite(v, false);  // the caller's value afterwards
  EXPECT_EQ(filtersOf(v), (std::vector<std::uint64_t>{0x11, 0x10, 0x3}));
  EXPECT_TRUE(bits.marked(0));
  EXPECT_FALSE(bits.marked(1));
  EXPECT_TRUE(bits.marked(2));
  std::free(v);

  // The same object held marks a moment ago; preparing a null value must drop them, or marked(0)
  // would still answer for the earlier array.
  bits.prepare(nullptr);
  EXPECT_FALSE(bits.valid);
  EXPECT_FALSE(bits.marked(0));
}

}  // namespace
