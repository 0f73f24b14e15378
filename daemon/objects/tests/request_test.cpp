// Requests: comparison, merge, validation, the Requests value, the request
// message and its application, the sender's bounded wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "morvane/objects/Request.h"
#include "morvane/objects/Resource.h"
#include "qn/clock.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

request req(std::uint32_t action, std::uint32_t prio, const char* src) {
  request r(action, prio, src, true);
  return r;
}

// stored is the request that compare is called on and newer is its argument; the order matters,
// since only the newer one can cancel the other.
struct CompareCase {
  std::uint32_t stored, newer;
  request::compValue expected;
};

void PrintTo(const CompareCase& c, std::ostream* os) {
  qn_test::printFields(os, "stored", c.stored, "newer", c.newer, "expected", c.expected);
}

class CompareMatrix : public ::testing::TestWithParam<CompareCase> {};

// The priorities differ on purpose for the outcome: with 1 against 0, MOVE against MOVE and LOCK
// against LOCK give REPLACE, where identical requests would give EQUAL.
TEST_P(CompareMatrix, StoredAgainstNewer) {
  const CompareCase& c = GetParam();
  request s = req(c.stored, 1, kSrcOperator);
  request n = req(c.newer, 0, kSrcOperator);
  EXPECT_EQ(s.compare(n), c.expected);
}

// Online and offline requests, with their overrides, form one kind: a newer one replaces the
// stored one and REQ_CANCEL deletes it. MOVE and LOCK each have a cancel of their own, so
// REQ_CANCEL leaves a lock alone. Requests of unrelated kinds are DIFFERENT and can be stored side
// by side.
INSTANTIATE_TEST_SUITE_P(Request, CompareMatrix,
                         ::testing::Values(CompareCase{REQ_OFFLINE, REQ_ONLINE, request::REPLACE},
                                           CompareCase{REQ_ONLINE_OVERRIDE, REQ_OFFLINE, request::REPLACE},
                                           CompareCase{REQ_ONLINE, REQ_CANCEL, request::DELETE},
                                           CompareCase{REQ_OFFLINE_OVERRIDE, REQ_CANCEL, request::DELETE},
                                           CompareCase{REQ_MOVE, REQ_MOVE, request::REPLACE},
                                           CompareCase{REQ_MOVE, REQ_CANCEL_MOVE, request::DELETE},
                                           CompareCase{REQ_LOCK, REQ_LOCK, request::REPLACE},
                                           CompareCase{REQ_LOCK, REQ_UNLOCK, request::DELETE},
                                           CompareCase{REQ_LOCK, REQ_CANCEL, request::DIFFERENT},
                                           CompareCase{REQ_MOVE, REQ_ONLINE, request::DIFFERENT},
                                           CompareCase{REQ_EXCLUDE, REQ_ONLINE, request::DIFFERENT}),
                         [](const auto& i) {
                           return qn_test::caseName("stored", i.param.stored, "newer", i.param.newer);
                         });

// Requests from two sources are DIFFERENT even when the action is the same, and one without a
// source cannot be compared at all. Only then do the actions count.
TEST(Request, SourcesDecideBeforeActions) {
  request s = req(REQ_ONLINE, 0, kSrcOperator);
  EXPECT_EQ(s.compare(req(REQ_ONLINE, 0, kSrcOperator)), request::EQUAL);
  EXPECT_EQ(s.compare(req(REQ_ONLINE, 0, kSrcAutomation)), request::DIFFERENT);
  EXPECT_EQ(s.compare(request(REQ_ONLINE)), request::UNCOMPARABLE);
  request ex = req(REQ_EXCLUDE, 0, kSrcOperator);
  request withIds = req(REQ_EXCLUDE, 0, kSrcOperator);
  withIds.nodeIDs = std::vector<std::uint64_t>{5};
  EXPECT_EQ(ex.compare(withIds), request::REPLACE);
  // Both excludes carry the same fields, yet the result is DELETE and not EQUAL: a newer exclude
  // without node ids is a cancel, and that rule comes before equality.
  EXPECT_EQ(ex.compare(req(REQ_EXCLUDE, 0, kSrcOperator)), request::DELETE);
}

std::vector<std::uint32_t> actions(const std::vector<request>& v) {
  std::vector<std::uint32_t> a;
  for (const request& r : v) a.push_back(r.action);
  return a;
}

// makeRequestList builds the value to commit from the stored list and one request, and returns
// whether that request changes anything. The output vector is refilled on each call: it holds 3
// entries, then 4, then 3 again.
TEST(RequestList, ReplaceInPlaceAppendFromAnotherSourceAndEqual) {
  RequestList stored{req(REQ_LOCK, 0, kSrcOperator), req(REQ_OFFLINE, 0, kSrcOperator),
                     req(REQ_ONLINE, 0, kSrcExtSched)};
  std::vector<request> value;
  request online = req(REQ_ONLINE, 0, kSrcOperator);
  // Only the operator's OFFLINE at position 1 is replaced. The last ONLINE belongs to another
  // source and is kept, so the value shows two ONLINE entries.
  EXPECT_TRUE(makeRequestList(stored, &online, false, value));
  EXPECT_EQ(actions(value), (std::vector<std::uint32_t>{REQ_LOCK, REQ_ONLINE, REQ_ONLINE}));
  EXPECT_EQ(*value[1].source, kSrcOperator);
  EXPECT_EQ(stored.size(), 3u);

  request fromAutomation = req(REQ_ONLINE, 0, kSrcAutomation);
  EXPECT_TRUE(makeRequestList(stored, &fromAutomation, false, value));
  ASSERT_EQ(value.size(), 4u);
  EXPECT_EQ(*value[3].source, kSrcAutomation);

  request sameLock = req(REQ_LOCK, 0, kSrcOperator);
  // Same action, source and priority compare as EQUAL, so the result is false and the value is
  // simply the stored list.
  EXPECT_FALSE(makeRequestList(stored, &sameLock, false, value));
  EXPECT_EQ(actions(value), (std::vector<std::uint32_t>{REQ_LOCK, REQ_OFFLINE, REQ_ONLINE}));
}

// The third argument chooses between two modes. With false, a cancel drops its target from the
// value, is not written there itself, and leaves the stored list alone. With true, the matching
// request is erased from the stored list at once; the return is false, although the value still
// describes what remains.
TEST(RequestList, CancelLeavesOutAndRemovalErases) {
  RequestList stored{req(REQ_MOVE, 0, kSrcOperator), req(REQ_ONLINE, 0, kSrcOperator)};
  std::vector<request> value;
  request cancelMove = req(REQ_CANCEL_MOVE, 0, kSrcOperator);
  EXPECT_TRUE(makeRequestList(stored, &cancelMove, false, value));
  EXPECT_EQ(actions(value), (std::vector<std::uint32_t>{REQ_ONLINE}));
  EXPECT_EQ(stored.size(), 2u);  // until the value is committed

  request move = req(REQ_MOVE, 0, kSrcOperator);
  EXPECT_FALSE(makeRequestList(stored, &move, true, value));
  EXPECT_EQ(actions(value), (std::vector<std::uint32_t>{REQ_ONLINE}));
  EXPECT_EQ(stored.size(), 1u);
}

// The nodes that exist for these tests; 13 is used below as an id that fails this check.
bool knownNode(std::uint64_t id) { return id == 11 || id == 12; }

// errorId 0 means that makeRequest must return a request, any other value that it must not. A null
// source leaves the input's default, and a null messageStart skips the check of the text.
struct ValidCase {
  const char* name;
  std::uint32_t priority, action;
  const char* source;
  std::size_t userIdLen;
  int errorId;
  const char* messageStart;
};

void PrintTo(const ValidCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "priority", c.priority, "action", c.action, "source", c.source,
                       "userIdLen", c.userIdLen, "errorId", c.errorId, "messageStart", c.messageStart);
}

class Validation : public ::testing::TestWithParam<ValidCase> {};

TEST_P(Validation, Input) {
  const ValidCase& c = GetParam();
  SubmitInput in;
  in.priority = c.priority;
  in.action = c.action;
  if (c.source != nullptr) in.source = c.source;
  in.userID = std::string(c.userIdLen, 'u');
  // The one stored request gives the cancel rows something to look for: REQ_CANCEL finds this
  // ONLINE, whereas REQ_UNLOCK finds no lock and is refused.
  RequestList stored{req(REQ_ONLINE, 0, kSrcOperator)};
  RequestContext ctx;
  ctx.nodeKnown = &knownNode;
  RequestError err;
  MoveRecord move;
  auto r = makeRequest(in, stored, ctx, err, move);
  EXPECT_EQ(err.errorId, c.errorId);
  EXPECT_EQ(r.has_value(), c.errorId == 0);
  if (c.messageStart != nullptr) {
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(err.message.rfind(c.messageStart, 0), 0u);
  }
}

// The rows sit on the limits: priority 2 passes and 3 does not, and a user id of 4095 characters
// passes while 4096 does not. "operator" and "OPERATOR" are both accepted, so letter case in the
// source does not matter.
INSTANTIATE_TEST_SUITE_P(
    Request, Validation,
    ::testing::Values(ValidCase{"priority3", 3, REQ_ONLINE, "Operator", 0, kReqErrInput, "2621-025"},
                      ValidCase{"action10", 0, 10, "Operator", 0, kReqErrInput, "2621-025"},
                      ValidCase{"noSource", 0, REQ_ONLINE, nullptr, 0, kReqErrInput, "2621-025"},
                      ValidCase{"emptySource", 0, REQ_ONLINE, "", 0, kReqErrInput, "2621-025"},
                      ValidCase{"userId4095", 2, REQ_OFFLINE, "operator", 4095, 0, nullptr},
                      ValidCase{"userId4096", 0, REQ_ONLINE, "Operator", 4096, kReqErrInput, "2621-025"},
                      ValidCase{"cancelWithoutPrevious", 0, REQ_UNLOCK, "Operator", 0, kReqErrInput,
                                "2621-027"},
                      ValidCase{"cancelOfStored", 0, REQ_CANCEL, "OPERATOR", 0, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The source is matched without regard to case and stored in its standard spelling. A name that is
// not known, such as "cron", becomes kSrcUnknown and is still accepted, unlike an empty source.
// The token takes its node id from the master's node in the context.
TEST(RequestValidation, SourceNormalisedAndTokenTaken) {
  SubmitInput in;
  in.action = REQ_ONLINE;
  in.source = "extsched";
  RequestContext ctx;
  ctx.masterNodeID = 0xabc;
  RequestError err;
  MoveRecord move;
  auto r = makeRequest(in, {}, ctx, err, move);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->source, kSrcExtSched);
  EXPECT_EQ(r->token.nodeID, 0xabcu);
  in.source = "cron";
  EXPECT_EQ(*makeRequest(in, {}, ctx, err, move)->source, kSrcUnknown);
}

// The context is changed step by step, and from the fixed member onwards the earlier obstacles are
// left in place. Each new error therefore shows which check comes first: a move in progress (29)
// wins over a group that is not online (63), which wins over a fixed member (67).
TEST(RequestValidation, MoveChecksInOrder) {
  SubmitInput in;
  in.action = REQ_MOVE;
  in.source = kSrcOperator;
  RequestContext ctx;
  ctx.isGroup = true;
  ctx.moveTracking = true;
  ctx.nodeKnown = &knownNode;
  ctx.groupOnline = true;
  ctx.memberLocation = 1;
  ctx.allowedNodeIDs = {11};
  RequestError err;
  MoveRecord move;
  // With a single allowed node the move is refused with error 62, even though no target was named;
  // allowing a second node gets past this check.
  EXPECT_FALSE(makeRequest(in, {}, ctx, err, move));
  EXPECT_EQ(err.errorId, 62);
  EXPECT_EQ(err.message.rfind("2621-076", 0), 0u);
  ctx.allowedNodeIDs = {11, 12};
  in.hasNodeIDs = true;
  // Node 13 is neither known nor allowed, so the named target is refused; 12 is both, and the move
  // goes through.
  in.nodeIDs = {13};
  EXPECT_FALSE(makeRequest(in, {}, ctx, err, move));
  EXPECT_EQ(err.message.rfind("2621-059", 0), 0u);
  in.nodeIDs = {12};
  auto r = makeRequest(in, {}, ctx, err, move);
  ASSERT_TRUE(r.has_value());
  // The third output tells the caller to record the move; it is reported beside the request and
  // not inside it.
  EXPECT_EQ(move, MoveRecord::Set);
  EXPECT_EQ(*r->nodeIDs, (std::vector<std::uint64_t>{12}));
  ctx.hasFixedMember = true;
  EXPECT_FALSE(makeRequest(in, {}, ctx, err, move));
  EXPECT_EQ(err.errorId, 67);
  ctx.groupOnline = false;
  EXPECT_FALSE(makeRequest(in, {}, ctx, err, move));
  EXPECT_EQ(err.errorId, 63);
  ctx.moveInProgress = true;
  EXPECT_FALSE(makeRequest(in, {}, ctx, err, move));
  EXPECT_EQ(err.errorId, 29);
}

// checkRequests returns the index of the first cancel in a value, or -1 when there is none or the
// value is null. ONLINE followed by CANCEL gives 1, and the reverse order gives 0, so 0 is a hit
// and must not be read as "nothing found".
TEST(RequestsValue, BuiltValueChecksAndCancelsAreFound) {
  std::vector<request> v{req(REQ_ONLINE, 0, kSrcOperator), req(REQ_LOCK, 1, kSrcOperator)};
  qn_array_t* a = toRequestsValue(v);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->element_count, 2u);
  const qn_structured_data* sd = a->elements[0].sd;
  ASSERT_EQ(sd->element_count, 7u);
  // A request without node ids is written with a one-element array holding 0, so readers of the
  // value must not take that 0 for a real node.
  EXPECT_EQ(sd->elements[3].value.array->element_count, 1u);  // no ids: one id 0
  EXPECT_STREQ(sd->elements[6].value.str, "00 00 00");
  EXPECT_EQ(checkRequests(a), -1);
  std::free(a);

  v.push_back(req(REQ_CANCEL, 0, kSrcOperator));
  a = toRequestsValue({v[0], v[2]});
  EXPECT_EQ(checkRequests(a), 1);
  std::free(a);
  a = toRequestsValue({v[2], v[0]});
  EXPECT_EQ(checkRequests(a), 0);
  std::free(a);
  EXPECT_EQ(checkRequests(nullptr), -1);
}

// The text has to grow with its content: the 300-character user id must come out whole. The
// priority is printed as a signed 32-bit number, so 4000000000 appears as 4000000000 - 4294967296
// = -294967296. A caller uid that was never set is printed as "(null)".
TEST(ListRequest, EmptyAndLongTextsAreSizedByWhatIsWritten) {
  EXPECT_EQ(listRequestText({}, true), "");
  request r = req(REQ_MOVE, 4000000000u, kSrcOperator);
  r.userID = std::string(300, 'x');
  r.nodeIDs = std::vector<std::uint64_t>{0x1234567890abcdefull, 2};
  r.flag = 1;
  std::string text = listRequestText({r}, true);
  EXPECT_NE(text.find("priority::-294967296::action::2::source::Operator::"
                      "nodes::{1234567890abcdef,2}::flag::00000001::token::"),
            std::string::npos);
  // The caller's uid is the last field, after the layout's own.
  EXPECT_NE(text.find("::UserID::" + std::string(300, 'x') + "::Comments::::CallerUID::(null)\n"),
            std::string::npos);
  r.callerUid = 1002;
  text = listRequestText({r}, false);
  EXPECT_NE(text.find("::Comments::::CallerUID::1002\n"), std::string::npos) << text;
}

// The text lengths here fix the offsets used below. With their closing zeros, source, user id and
// comments take 9, 6 and 8 bytes. After the 48 fixed bytes the source starts at 48, the node count
// at 57, the ids at 61, the user id length at 77, its text at 81, the comments length at 87 and
// the comments at 91, for 99 bytes in all. Changing a string here moves the offsets in the tests.
RequestPayload samplePayload() {
  RequestPayload p;
  p.handle = {0x01020304, 5, 6, 7, 8};
  p.priority = 2;
  p.action = REQ_MOVE | kReqReplicationBit;
  p.token = {0x1122334455667788ull, {99, 100}};
  p.source = kSrcOperator;
  p.nodeIDs = {11, 12};
  p.userID = "admin";
  p.comments = "move it";
  return p;
}

bool samePayload(const RequestPayload& a, const RequestPayload& b) {
  // The token can be compared as 16 raw bytes because its 8-byte id and two 4-byte times leave no
  // padding.
  return std::memcmp(&a.handle, &b.handle, sizeof a.handle) == 0 && a.priority == b.priority &&
         a.action == b.action && std::memcmp(&a.token, &b.token, 16) == 0 && a.source == b.source &&
         a.nodeIDs == b.nodeIDs && a.userID == b.userID && a.comments == b.comments;
}

TEST(RequestMessage, RoundTripInEitherByteOrder) {
  RequestPayload p = samplePayload();
  std::vector<unsigned char> b = encodeRequestPayload(p, kReqMsgSpare);
  // The spare bytes follow the comments and are part of the size; decoding must accept a message
  // with such a tail.
  EXPECT_EQ(b.size(), 48 + 9 + 4 + 16 + 4 + 6 + 4 + 8 + kReqMsgSpare);
  RequestPayload q;
  constexpr bool little = std::endian::native == std::endian::little;
  // The third argument states the byte order of the message, not of this machine: the native order
  // here, its opposite for the swapped copy.
  ASSERT_TRUE(decodeRequestPayload(b.data(), b.size(), little, &q));
  EXPECT_TRUE(samePayload(p, q));

  // The same message from a peer of the other byte order.
  std::vector<unsigned char> swapped = b;
  auto swap4 = [&](std::size_t off) { std::reverse(swapped.begin() + off, swapped.begin() + off + 4); };
  auto swap8 = [&](std::size_t off) { std::reverse(swapped.begin() + off, swapped.begin() + off + 8); };
  // Seven 32-bit words come first: the five of the handle, then priority and action. The 8-byte
  // token id follows at 28. Only numbers are reversed; the texts are bytes and stay as they are.
  for (std::size_t off = 0; off < 28; off += 4) swap4(off);
  swap8(28);
  swap4(36);
  swap4(40);
  swap4(44);      // L1
  swap4(48 + 9);  // N
  swap8(52 + 9);
  swap8(60 + 9);
  swap4(68 + 9);      // L2
  swap4(72 + 9 + 6);  // L3
  ASSERT_TRUE(decodeRequestPayload(swapped.data(), swapped.size(), !little, &q));
  EXPECT_TRUE(samePayload(p, q));
}

// One way to damage the 99-byte sample message. With truncate set, offset is the new length and
// value is unused.
struct Malformed {
  const char* name;
  std::size_t offset;  // where a 32-bit field is overwritten (or the cut)
  std::uint32_t value;
  bool truncate;
};

void PrintTo(const Malformed& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "offset", c.offset, "value", c.value, "truncate", c.truncate);
}

class MalformedMessage : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedMessage, Refused) {
  const Malformed& m = GetParam();
  // Encoded without spare bytes, so the message ends right after the comments and a length that is
  // too large really does point past the end.
  std::vector<unsigned char> b = encodeRequestPayload(samplePayload(), 0);
  // 0xEE is a marker and not a length: it selects the overwriting of one byte, so it cannot be
  // used as a field value in a row.
  if (m.truncate)
    b.resize(m.offset);
  else if (m.value == 0xEEu)
    b[m.offset] = 'X';  // overwrite a terminating zero
  else
    std::memcpy(b.data() + m.offset, &m.value, 4);
  RequestPayload q;
  EXPECT_FALSE(decodeRequestPayload(b.data(), b.size(), std::endian::native == std::endian::little, &q));
}

// Two rows aim at 32-bit arithmetic. A count of 0x20000001 times 8 bytes is 0x100000008, which
// wraps to 8 and would seem to fit; a length of 0xFFFFFFF0 added to 48 wraps to 32. Offsets 56 and
// 98 are the closing zeros of the source and the comments. Cutting at 90 leaves three of the four
// bytes of the comments length at 87.
INSTANTIATE_TEST_SUITE_P(Request, MalformedMessage,
                         ::testing::Values(Malformed{"shorterThanTheFixedPart", 40, 0, true},
                                           Malformed{"sourceLengthZero", 44, 0, false},
                                           Malformed{"sourceLengthBeyondTheMessage", 44, 100000, false},
                                           Malformed{"sourceLengthHuge", 44, 0xFFFFFFF0u, false},
                                           Malformed{"sourceNotTerminated", 48 + 8, 0xEEu, false},
                                           Malformed{"nodeCountBeyondTheMessage", 57, 1000, false},
                                           Malformed{"nodeCountOverflowing", 57, 0x20000001u, false},
                                           Malformed{"userIdLengthBeyond", 77, 5000, false},
                                           Malformed{"commentsNotTerminated", 91 + 7, 0xEEu, false},
                                           Malformed{"cutInTheComments", 90, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestMessage, OnlyTheMastersNodeIsHeard) {
  EXPECT_TRUE(ResBase::requestSenderAccepted(3, 3));
  EXPECT_FALSE(ResBase::requestSenderAccepted(2, 3));
}

// A token holds an identity and not a pointer that is followed blindly: once the resource is
// destroyed the lookup gives null, so a late reply cannot reach a dead object.
TEST(RequestMessage, TokenObjectOnlyWhileItLives) {
  request_token t{0, {0, 0}};
  {
    Resource r;
    t.nodeID = r.tokenIdentity();
    EXPECT_EQ(ResBase::liveTokenObject(t), &r);
  }
  EXPECT_EQ(ResBase::liveTokenObject(t), nullptr);
}

// A copy carrying kReqReplicationBit is only recognised on the master and not stored there, while
// another node stores it. That node reports no changes, so its engine is given nothing to do.
TEST(ApplyRequest, ReplicationCopyOnMasterAndNonMaster) {
  RequestPayload p = samplePayload();
  p.action = REQ_ONLINE | kReqReplicationBit;
  RequestList onMaster, onPeer;
  AppliedRequest m = applyRequestMessage(onMaster, p, true, true, nullptr);
  EXPECT_TRUE(m.replicationCopy);
  EXPECT_TRUE(onMaster.empty());
  AppliedRequest n = applyRequestMessage(onPeer, p, false, true, nullptr);
  EXPECT_EQ(onPeer.size(), 1u);
  EXPECT_TRUE(n.changes.empty());
}

// The steps build on each other through the one stored list. OFFLINE is new, ONLINE replaces it,
// and the first LOCK is added beside it. The second LOCK is a duplicate, and CANCEL removes only
// the ONLINE, leaving the LOCK as the last entry.
TEST(ApplyRequest, StateRequestReplacesCancelRemovesDuplicateLockIgnored) {
  RequestList stored;
  RequestPayload p = samplePayload();
  p.action = REQ_OFFLINE;
  EXPECT_EQ(applyRequestMessage(stored, p, true, true, nullptr).changes[0].flag, kReqFlagNew);
  p.action = REQ_ONLINE;
  AppliedRequest a = applyRequestMessage(stored, p, true, true, nullptr);
  EXPECT_EQ(a.changes[0].flag, kReqFlagReplaced);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().action, static_cast<std::uint32_t>(REQ_ONLINE));
  p.action = REQ_LOCK;
  applyRequestMessage(stored, p, true, true, nullptr);
  EXPECT_TRUE(applyRequestMessage(stored, p, true, true, nullptr).duplicate);
  p.action = REQ_CANCEL;
  AppliedRequest c = applyRequestMessage(stored, p, true, true, nullptr);
  ASSERT_EQ(c.changes.size(), 1u);
  EXPECT_EQ(c.changes[0].flag, kReqFlagRemoved);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().action, static_cast<std::uint32_t>(REQ_LOCK));
}

// The master's own copy never arrives: the sender stops waiting at the bound.
TEST(RequestSender, WaitIsBoundedAndAnAppliedCopyEndsItAtOnce) {
  // The wait runs on the virtual clock, so its 60 seconds pass only when the test advances the
  // time.
  qn::ScopedVirtualClock vc;
  Resource r;
  // Reports the message as sent but applies nothing, so only the time limit can end the wait.
  auto neverApplied = [](const std::vector<unsigned char>&, void*) { return true; };
  // Starts as true so that the false checked after the join must come from the call.
  bool result = true;
  std::thread sender([&] {
    result = r.sendRequestAndWait({1, 2}, neverApplied, nullptr, std::chrono::seconds(60));
  });
  while (vc->waiters() == 0) std::this_thread::yield();
  // Done only once the sender is seen waiting on the clock; one step of 61 seconds then passes its
  // limit of 60.
  vc->advance(std::chrono::seconds(61));
  sender.join();
  EXPECT_FALSE(result);

  // A copy applied on the master wakes the sender.
  struct Applier {
    Resource* res;
    std::thread t;
  } applier{&r, {}};
  // The copy is applied from a second thread, which may run before the sender has begun to wait,
  // so an early copy has to count too. The replication bit together with the master argument of
  // modifyRequest is what ends the wait. The thread is kept in the Applier so that the test can
  // join it.
  auto appliedSoon = [](const std::vector<unsigned char>&, void* ctx) {
    auto* a = static_cast<Applier*>(ctx);
    a->t = std::thread([res = a->res] {
      RequestPayload p;
      p.source = kSrcOperator;
      p.action = REQ_ONLINE | kReqReplicationBit;
      res->modifyRequest(p, true, false);
    });
    return true;
  };
  // The clock is not advanced here, so true cannot be the result of a time limit.
  EXPECT_TRUE(r.sendRequestAndWait({1}, appliedSoon, &applier, std::chrono::seconds(60)));
  applier.t.join();
  // A send that fails must return false without waiting; nothing advances the clock any more, so a
  // wait begun here would not end.
  auto refused = [](const std::vector<unsigned char>&, void*) { return false; };
  EXPECT_FALSE(r.sendRequestAndWait({1}, refused, nullptr, std::chrono::seconds(60)));
}

}  // namespace
