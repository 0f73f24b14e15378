// The wire codec: round trips of every body, and the refusals of torn,
// oversized and unknown frames.
#include <ostream>
#include <gtest/gtest.h>

#include <tarn/tn_constants.h>

#include "SelectionMerge.h"
#include "tarn/TarnWire.h"
#include "tarn/tn.h"
#include "qn_test/case_name.h"

// The move states have one definition, shared with the framework's
// constants: both headers in one file compile, and the values agree.
static_assert(QN_MOVESTATE_READY == 2 && QN_MOVESTATE_NOTSUPPORTED == 999);

namespace tarn::wire {
namespace {

qn_resource_handle H(std::uint32_t n) { return qn_resource_handle{0x8001, 0, 7, 0, n}; }

Attr textAttr(const char* name, const char* text) {
  qn_value_t v{};
  v.str = const_cast<char*>(text);
  return Attr{name, 3, OwnedValue(QN_CHAR_PTR, v)};
}

TEST(TarnWire, CommandRoundTrip) {
  Command c;
  c.kind = kRegSelect;
  c.options = 2;
  c.className = "Quor.Test";
  c.selection = "Name like '%'";
  c.expression = "OpState!=OpState@P";
  c.names = {"OpState", "Name"};
  c.handles = {H(1), H(2)};
  c.attrs.push_back(textAttr("Name", "x"));
  Writer w;
  ASSERT_TRUE(encode(w, c));
  Command d;
  std::string why;
  ASSERT_TRUE(decodeBody(w.out, &d, &why)) << why;
  EXPECT_EQ(d.kind, kRegSelect);
  EXPECT_EQ(d.selection, c.selection);
  EXPECT_EQ(d.names, c.names);
  ASSERT_EQ(d.handles.size(), 2u);
  EXPECT_EQ(d.handles[1].id4, 2u);
  ASSERT_EQ(d.attrs.size(), 1u);
  EXPECT_STREQ(d.attrs[0].value.value().str, "x");
}

TEST(TarnWire, AnswerAndEventRoundTrip) {
  std::vector<AnswerRecord> recs(2);
  recs[0].errnum = 0x10008;
  recs[0].message = "no such resource";
  recs[1].handles = {H(3)};
  recs[1].attrs.push_back(textAttr("Name", "y"));
  Writer w;
  w.u32(77);
  ASSERT_TRUE(encode(w, recs));
  std::uint32_t tag = 0;
  std::vector<AnswerRecord> back;
  std::string why;
  ASSERT_TRUE(decodeTagged(w.out, &tag, &back, &why)) << why;
  EXPECT_EQ(tag, 77u);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].errnum, 0x10008u);
  EXPECT_EQ(back[1].handles[0].id4, 3u);

  WireEvent ev;
  ev.regId = 9;
  ev.flags = 4;
  ev.handle = H(5);
  ev.attrs.push_back(textAttr("Name", "z"));
  Writer we;
  ASSERT_TRUE(encode(we, ev));
  WireEvent eb;
  ASSERT_TRUE(decodeBody(we.out, &eb, &why)) << why;
  EXPECT_EQ(eb.regId, 9u);
  EXPECT_EQ(eb.handle.id4, 5u);
}

// A body cut at every length short of its end is refused, never read past.
TEST(TarnWire, EveryTornCommandIsRefused) {
  Command c;
  c.kind = kQueryPRsrc;
  c.names = {"Name"};
  c.handles = {H(1)};
  c.attrs.push_back(textAttr("Name", "abc"));
  Writer w;
  ASSERT_TRUE(encode(w, c));
  for (std::size_t n = 0; n < w.out.size(); ++n) {
    std::vector<std::uint8_t> cut(w.out.begin(), w.out.begin() + static_cast<std::ptrdiff_t>(n));
    Command d;
    std::string why;
    EXPECT_FALSE(decodeBody(cut, &d, &why)) << n;
  }
}

struct BadBody {
  const char* name;
  std::vector<std::uint8_t> bytes;
};
void PrintTo(const BadBody& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class TarnWireBadBody : public ::testing::TestWithParam<BadBody> {};

TEST_P(TarnWireBadBody, IsRefused) {
  Command d;
  std::string why;
  EXPECT_FALSE(decodeBody(GetParam().bytes, &d, &why));
  EXPECT_FALSE(why.empty());
}

std::vector<std::uint8_t> commandWith(void (*patch)(Writer&)) {
  Writer w;
  w.u16(kEnumerate);
  for (int i = 0; i < 6; ++i) w.u32(0);
  patch(w);
  return w.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TarnWireBadBody,
    ::testing::Values(BadBody{"UnknownKind",
                              [] {
                                Command c;
                                c.kind = kEnumerate;
                                Writer w;
                                encode(w, c);
                                w.out[0] = 0xee;
                                return w.out;
                              }()},
                      BadBody{"TextLengthPastEnd", commandWith([](Writer& w) { w.u32(1000); })},
                      BadBody{"HugeTextLength", commandWith([](Writer& w) { w.u32(0xfffffff0u); })},
                      BadBody{"TextWithNul", commandWith([](Writer& w) {
                                w.u32(2);
                                w.u8('a');
                                w.u8(0);
                              })},
                      BadBody{"TrailingBytes",
                              [] {
                                Command c;
                                c.kind = kEnumerate;
                                Writer w;
                                encode(w, c);
                                w.u8(1);
                                return w.out;
                              }()},
                      BadBody{"HandleCountPastEnd",
                              [] {
                                Writer w;
                                w.u16(kEnumerate);
                                for (int i = 0; i < 6; ++i) w.u32(0);
                                for (int i = 0; i < 5; ++i) w.u32(0);  // five empty texts
                                w.u32(0);                              // no names
                                w.u32(1000000);                        // handles
                                return w.out;
                              }()}),
    [](const ::testing::TestParamInfo<BadBody>& i) { return std::string(i.param.name); });

struct BadHeader {
  const char* name;
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t type;
  std::uint32_t length;
};
void PrintTo(const BadHeader& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class TarnWireBadHeader : public ::testing::TestWithParam<BadHeader> {};

TEST_P(TarnWireBadHeader, StreamIsRefused) {
  const BadHeader& b = GetParam();
  Writer w;
  w.u32(b.magic);
  w.u16(b.version);
  w.u16(b.type);
  w.u32(b.length);
  FrameReader fr;
  fr.feed(w.out.data(), w.out.size());
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  std::string why;
  EXPECT_FALSE(fr.next(&type, &body, &why));
  EXPECT_FALSE(why.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, TarnWireBadHeader,
                         ::testing::Values(BadHeader{"Magic", 0x12345678, kVersion, kRequest, 0},
                                           BadHeader{"Version", kMagic, 9, kRequest, 0},
                                           BadHeader{"TypeZero", kMagic, kVersion, 0, 0},
                                           BadHeader{"TypeUnknown", kMagic, kVersion, 99, 0},
                                           BadHeader{"TooLong", kMagic, kVersion, kRequest, kMaxBody + 1}),
                         [](const ::testing::TestParamInfo<BadHeader>& i) {
                           return std::string(i.param.name);
                         });

TEST(TarnWire, FramesSplitAnywhereReassemble) {
  Writer w1;
  w1.text("one");
  Writer w2;
  w2.text("two");
  auto bytes = frame(kHello, w1.out);
  auto second = frame(kHello, w2.out);
  bytes.insert(bytes.end(), second.begin(), second.end());
  FrameReader fr;
  int got = 0;
  for (std::uint8_t b : bytes) {
    fr.feed(&b, 1);
    std::uint16_t type = 0;
    std::vector<std::uint8_t> body;
    std::string why;
    while (fr.next(&type, &body, &why)) ++got;
    ASSERT_TRUE(why.empty());
  }
  EXPECT_EQ(got, 2);
}

// Merging the nodes' answers to a selection query: rows first, then every
// failure that means rows are missing.
TEST(SelectionMerge, FailuresThatLoseRowsReachTheClient) {
  auto rec = [](std::uint32_t errnum, std::uint32_t n) {
    AnswerRecord r;
    r.errnum = errnum;
    r.handle = H(n);
    return r;
  };
  AnswerRecord none;
  none.errnum = TN_E_NO_SUCH_CLASS;
  // Node 1: one row; node 2: its manager went away; node 3: not served there.
  auto out = mergeSelectionAnswers({{1, rec(0, 1)}},
                                   {rec(TN_E_RM_UNAVAILABLE, 2), rec(TN_E_NO_SUCH_CLASS, 3)}, 2, none);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].errnum, 0u);
  EXPECT_EQ(out[1].errnum, TN_E_RM_UNAVAILABLE);
  // No rows anywhere, one manager failed: the failure, not an empty success.
  out = mergeSelectionAnswers({}, {rec(0x18003u, 2)}, 2, none);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].errnum, 0x18003u);
  // A node not serving the class adds nothing; one that did not answer
  // follows the rows, so the client can say which.
  out = mergeSelectionAnswers({{1, rec(0, 1)}}, {rec(TN_E_NODE_UNREACHABLE, 2), rec(TN_E_NO_SUCH_CLASS, 3)},
                              1, none);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].errnum, 0u);
  EXPECT_EQ(out[1].errnum, TN_E_NODE_UNREACHABLE);
  // One resource answered by two nodes, neither naming its owner, is one
  // row: the first answer.
  AnswerRecord second = rec(0, 1);
  second.message = "second";
  out = mergeSelectionAnswers({{1, rec(0, 1)}, {2, rec(0, 4)}, {2, std::move(second)}}, {}, 2, none);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].message.empty());
  EXPECT_EQ(out[1].handle.id4, 4u);
  // Nobody answered: the first failure, or "no such class".
  out = mergeSelectionAnswers({}, {rec(TN_E_NODE_UNREACHABLE, 2)}, 0, none);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].errnum, TN_E_NODE_UNREACHABLE);
  out = mergeSelectionAnswers({}, {}, 0, none);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].errnum, TN_E_NO_SUCH_CLASS);
}

// One node's record of resource `n` naming `owner`, with an OpState.
NodeRow stateRow(std::uint32_t node, std::uint32_t owner, std::uint32_t opState, std::uint32_t n = 7) {
  AnswerRecord r;
  r.handle = H(n);
  r.id = owner;
  qn_value_t v{};
  v.u32 = opState;
  r.attrs.push_back(Attr{"OpState", 0, OwnedValue(QN_UINT32, v)});
  return NodeRow{node, std::move(r)};
}
std::uint32_t opStateOf(const AnswerRecord& r) { return r.attrs.at(0).value.value().u32; }

// Two nodes answer for one aggregate with different states: the owner's
// answer is the one row, whichever came first.
TEST(SelectionMerge, TheOwnersAnswerWinsWhicheverArrivesFirst) {
  AnswerRecord none;
  none.errnum = TN_E_NO_SUCH_CLASS;
  struct Case {
    const char* what;
    std::vector<NodeRow> rows;
    std::uint32_t wantState;
  };
  std::vector<Case> cases;
  // Node 2 owns it (the leader); node 3 still answers from before.
  cases.push_back({"owner first", {stateRow(2, 2, 1), stateRow(3, 2, 2)}, 1});
  cases.push_back({"owner last", {stateRow(3, 2, 2), stateRow(2, 2, 1)}, 1});
  cases.push_back({"the other names nobody", {stateRow(3, 0, 2), stateRow(2, 2, 1)}, 1});
  // Two nodes claim it (two leaders for a while): the claim the third
  // record backs, else the lower node, in either order.
  cases.push_back({"two claims, one backed", {stateRow(1, 1, 2), stateRow(3, 3, 1), stateRow(2, 3, 1)}, 1});
  cases.push_back({"two claims, lower node", {stateRow(3, 3, 2), stateRow(1, 1, 1)}, 1});
  cases.push_back({"two claims, lower node first", {stateRow(1, 1, 1), stateRow(3, 3, 2)}, 1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = mergeSelectionAnswers(std::move(c.rows), {}, 2, none);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].handle.id4, 7u);
    ASSERT_EQ(out[0].attrs.size(), 1u);
    EXPECT_EQ(opStateOf(out[0]), c.wantState);
  }
  // Other resources keep their place around the merged one.
  std::vector<NodeRow> mixed;
  AnswerRecord a;
  a.handle = H(5);
  mixed.push_back({1, a});
  mixed.push_back(stateRow(3, 2, 2));
  AnswerRecord b;
  b.handle = H(9);
  mixed.push_back({3, b});
  mixed.push_back(stateRow(2, 2, 1));
  auto out = mergeSelectionAnswers(std::move(mixed), {}, 3, none);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].handle.id4, 5u);
  EXPECT_EQ(out[1].handle.id4, 7u);
  EXPECT_EQ(opStateOf(out[1]), 1u);
  EXPECT_EQ(out[2].handle.id4, 9u);
}

// A large listing from three nodes, each answering every resource (node 2
// backwards, node 3 naming itself the owner of every tenth): one row per
// resource, in the order of the first answers, the owner's where one claims.
TEST(SelectionMerge, ALargeListingIsOneRowPerResourceInTheOrderOfTheFirstAnswers) {
  constexpr std::uint32_t kMany = 30000;
  std::vector<NodeRow> rows;
  rows.reserve(3 * kMany);
  for (std::uint32_t node = 1; node <= 3; ++node)
    for (std::uint32_t i = 0; i < kMany; ++i) {
      const std::uint32_t n = node == 2 ? kMany - 1 - i : i;
      rows.push_back(stateRow(node, node == 3 && n % 10 == 0 ? 3 : 0, node, n));
    }
  AnswerRecord none;
  none.errnum = TN_E_NO_SUCH_CLASS;
  const auto out = mergeSelectionAnswers(std::move(rows), {}, 3, none);
  ASSERT_EQ(out.size(), kMany);
  for (std::uint32_t i = 0; i < kMany; ++i) {
    ASSERT_EQ(out[i].handle.id4, i);
    ASSERT_EQ(opStateOf(out[i]), i % 10 == 0 ? 3u : 1u) << i;
  }
}

}  // namespace
}  // namespace tarn::wire
