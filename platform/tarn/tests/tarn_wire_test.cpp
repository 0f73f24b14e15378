// The wire codec: round trips of every body, and the refusals of torn,
// oversized and unknown frames.
#include <gtest/gtest.h>

#include <tarn/tn_constants.h>

#include "SelectionMerge.h"
#include "tarn/TarnWire.h"
#include "tarn/tn.h"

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
  auto out =
      mergeSelectionAnswers({rec(0, 1)}, {rec(TN_E_RM_UNAVAILABLE, 2), rec(TN_E_NO_SUCH_CLASS, 3)}, 2, none);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].errnum, 0u);
  EXPECT_EQ(out[1].errnum, TN_E_RM_UNAVAILABLE);
  // No rows anywhere, one manager failed: the failure, not an empty success.
  out = mergeSelectionAnswers({}, {rec(0x18003u, 2)}, 2, none);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].errnum, 0x18003u);
  // A node not serving the class adds nothing; one that did not answer
  // follows the rows, so the client can say which.
  out = mergeSelectionAnswers({rec(0, 1)}, {rec(TN_E_NODE_UNREACHABLE, 2), rec(TN_E_NO_SUCH_CLASS, 3)}, 1,
                              none);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].errnum, 0u);
  EXPECT_EQ(out[1].errnum, TN_E_NODE_UNREACHABLE);
  // One resource answered by two nodes is one row: the first answer.
  AnswerRecord second = rec(0, 1);
  second.message = "second";
  out = mergeSelectionAnswers({rec(0, 1), rec(0, 4), std::move(second)}, {}, 2, none);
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

}  // namespace
}  // namespace tarn::wire
