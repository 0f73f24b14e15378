/*
 * Pins the wire format and the error handling of the control channel between encoder and decoder.
 * Values go through the encode calls into byte strings, which are compared byte by byte, decoded
 * back into records, or fed to a FrameDecoder that cuts a stream into frames. Malformed input is
 * built by hand with the low-level put calls, so one field at a time can be wrong. Each test makes
 * its own decoder and records, so the tests share no state and can run in any order.
 */
#include "ctlchan/ControlChannel.h"

#include <ostream>
#include <gtest/gtest.h>

#include <string>
#include "qn_test/case_name.h"

namespace moxad::ctl {
namespace {

// Builds a bare 16-byte frame header (4 + 2 + 2 + 4 + 4) with no payload behind it. Nothing is
// checked here, so a test can claim a length or type that does not fit.
std::string header(std::uint32_t magic, std::uint16_t version, std::uint16_t type, std::uint32_t length,
                   std::uint32_t id) {
  std::string h;
  detail::putU32(h, magic);
  detail::putU16(h, version);
  detail::putU16(h, type);
  detail::putU32(h, length);
  detail::putU32(h, id);
  return h;
}

TEST(ControlChannelTest, ResultTableIsPinned) {
  // The results are the exit codes of "moxa ctl": scripts rely on them.
  const char* expected[][2] = {
      {"ok", "The command completed."},
      {"usage", "The command line is not valid."},
      {"not-permitted", "Only root may control subsystems."},
      {"unknown-subsystem", "The subsystem is not defined on this node."},
      {"not-active", "The subsystem is not active."},
      {"already-active", "The subsystem is already active."},
      {"not-connected", "The subsystem has not connected to the controller yet."},
      {"request-failed", "The subsystem did not carry out the request."},
      {"unreachable", "The subsystem controller (moxad) cannot be reached."},
      {"protocol", "The control channel carried a malformed frame."},
      {"timeout", "No answer came in time."},
      {"configuration", "The subsystem list of this node is not valid."},
      {"start-failed", "The subsystem could not be started."},
      {"daemon-ended", "The subsystem ended before it answered."},
  };
  // This must be an ASSERT: the loop below indexes both tables by the size of one, so a missing
  // entry would be read out of bounds.
  ASSERT_EQ(std::size(kCtlResults), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // The enum value must equal the table position. Inserting a result in the middle shifts the
    // later numbers and fails here; new results belong at the end of both tables.
    EXPECT_EQ(static_cast<std::size_t>(kCtlResults[i].result), i);
    EXPECT_STREQ(kCtlResults[i].name, expected[i][0]);
    EXPECT_STREQ(kCtlResults[i].text, expected[i][1]);
    EXPECT_STREQ(ctlResultInfo(static_cast<std::int32_t>(i)).name, expected[i][0]);
  }
  // A number outside the table still yields a usable entry, so callers can print a result they do
  // not know.
  EXPECT_STREQ(ctlResultInfo(99).name, "unknown");
}

TEST(ControlChannelTest, HeaderIsLittleEndianOnTheWire) {
  // The id has four different bytes, so a swapped byte order cannot go unnoticed. The expected
  // size is 16 header bytes plus 2 of payload.
  const std::string f = encodeFrame(FrameType::CtlDone, 0x01020304, "ab");
  ASSERT_EQ(f.size(), 18u);
  EXPECT_EQ(f.substr(0, 4), "QNCC");
  // The explicit length is needed because the literal holds a zero byte, at which the plain string
  // constructor would stop.
  EXPECT_EQ(f.substr(4, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(f.substr(6, 2), std::string("\x13\x00", 2));
  EXPECT_EQ(f.substr(8, 4), std::string("\x02\x00\x00\x00", 4));
  EXPECT_EQ(f.substr(12, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(f.substr(16), "ab");
}

TEST(ControlChannelTest, RecordsRoundTrip) {
  std::string why;
  Command c;
  c.op = CtlOp::Request;
  // The data is 8 bytes with a zero at index 6, which shows that it travels by length and is not
  // cut like a C string. The -1 checks that the sign survives.
  c.request = {776, -1, 7, std::string("/tmp/f\0x", 8)};
  c.subsystem = "Fixture.EchoRM";
  Command c2;
  ASSERT_TRUE(decodeCommand(encodeCommand(c), &c2, &why)) << why;
  EXPECT_EQ(c2.op, CtlOp::Request);
  EXPECT_EQ(c2.request.request, 776);
  EXPECT_EQ(c2.request.parm1, -1);
  EXPECT_EQ(c2.request.parm2, 7);
  EXPECT_EQ(c2.request.data, c.request.data);
  EXPECT_EQ(c2.subsystem, "Fixture.EchoRM");

  Request r2;
  ASSERT_TRUE(decodeRequest(encodeRequest(c.request), &r2, &why)) << why;
  EXPECT_EQ(r2.request, 776);
  EXPECT_EQ(r2.data, c.request.data);

  StatusRecord s{2, 1234, 255, 11, 3, 4, kStatusFlagNoRestart, 0};
  StatusRecord s2{};
  ASSERT_TRUE(decodeStatus(encodeStatus(s), &s2, &why));
  // Comparing the raw bytes covers all fields at once, including ones added later.
  EXPECT_EQ(std::memcmp(&s, &s2, sizeof s), 0);

  DoneRecord d{7, 2, -1, 9};
  DoneRecord d2{};
  ASSERT_TRUE(decodeDone(encodeDone(d), &d2, &why));
  EXPECT_EQ(std::memcmp(&d, &d2, sizeof d), 0);

  std::string name;
  ASSERT_TRUE(decodeHello(encodeHello("Quor.Pimdal"), &name, &why));
  EXPECT_EQ(name, "Quor.Pimdal");

  std::int32_t result = 0;
  std::string text;
  ASSERT_TRUE(decodeResult(encodeResult(-5, "no"), &result, &text, &why));
  EXPECT_EQ(result, -5);
  EXPECT_EQ(text, "no");
}

TEST(ControlChannelTest, DecoderReassemblesFramesFedByteByByte) {
  const std::string stream = encodeFrame(FrameType::CtlText, 1, "hello") +
                             encodeFrame(FrameType::CtlDone, 1, encodeDone({0, 0, -1, 0})) +
                             encodeFrame(FrameType::CtlText, 2, "");
  FrameDecoder dec;
  std::vector<Frame> got;
  std::string why;
  // Calling next until it stops yielding frames after each byte covers every split point, within
  // headers as well as payloads. The last frame has no payload, so it must be complete as soon as
  // its header is.
  for (char c : stream) {
    dec.feed(&c, 1);
    Frame f;
    while (dec.next(&f, &why) == FrameDecoder::Next::Frame) got.push_back(f);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].payload, "hello");
  EXPECT_EQ(got[1].type, FrameType::CtlDone);
  EXPECT_EQ(got[2].id, 2u);
  EXPECT_TRUE(got[2].payload.empty());
  EXPECT_EQ(dec.pending(), 0u);
}

TEST(ControlChannelTest, TornTailWaitsForTheRest) {
  const std::string f = encodeFrame(FrameType::CtlText, 1, "hello");
  FrameDecoder dec;
  // The frame is 21 bytes (16 + 5) and 20 are fed. NeedMore must leave all 20 pending, so that the
  // final byte alone completes the frame.
  dec.feed(f.data(), f.size() - 1);
  Frame out;
  std::string why;
  EXPECT_EQ(dec.next(&out, &why), FrameDecoder::Next::NeedMore);
  EXPECT_EQ(dec.pending(), f.size() - 1);
  dec.feed(f.data() + f.size() - 1, 1);
  EXPECT_EQ(dec.next(&out, &why), FrameDecoder::Next::Frame);
}

// The label becomes part of the test name, so it must be unique and made of letters and digits.
// The last field is a fragment the decoder's message must contain, not the whole message.
struct BadHeader {
  const char* label;
  std::string bytes;
  const char* why;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it the parameter would be printed as raw bytes.
void PrintTo(const BadHeader& c, std::ostream* os) { *os << qn_test::caseName(c.label); }

class ControlChannelBadHeaderTest : public ::testing::TestWithParam<BadHeader> {};

TEST_P(ControlChannelBadHeaderTest, StreamTurnsBadForGood) {
  FrameDecoder dec;
  dec.feed(GetParam().bytes.data(), GetParam().bytes.size());
  Frame out;
  std::string why;
  EXPECT_EQ(dec.next(&out, &why), FrameDecoder::Next::Bad);
  EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
  // A good frame after a bad one is not taken: the stream lost its place.
  const std::string good = encodeFrame(FrameType::CtlText, 1, "x");
  dec.feed(good.data(), good.size());
  EXPECT_EQ(dec.next(&out, &why), FrameDecoder::Next::Bad);
  // The refused header no longer counts as pending, while the 17 bytes fed afterwards do, although
  // they are never parsed.
  EXPECT_EQ(dec.pending(), good.size());
}

// Each case breaks one field and keeps the others usable, so the message shows which check fired.
// The largest length guards against 32-bit wrap: 0xFFFFFFFF + 16 would become 15 and look like a
// short frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlChannelBadHeaderTest,
    ::testing::Values(BadHeader{"magic", header(0x12345678, 1, 0x11, 0, 1), "magic"},
                      BadHeader{"version", header(kFrameMagic, 2, 0x11, 0, 1), "version"},
                      BadHeader{"type", header(kFrameMagic, 1, 0x0042, 0, 1), "type"},
                      BadHeader{"typeZero", header(kFrameMagic, 1, 0, 0, 1), "type"},
                      // Refused from the header alone, before any of the payload came.
                      BadHeader{"length", header(kFrameMagic, 1, 0x11, kMaxPayload + 1, 1), "too long"},
                      BadHeader{"hugeLength", header(kFrameMagic, 1, 0x11, 0xFFFFFFFFu, 1), "too long"}),
    [](const auto& info) { return std::string(info.param.label); });

struct BadCommand {
  const char* label;
  std::string payload;
};
void PrintTo(const BadCommand& c, std::ostream* os) { *os << qn_test::caseName(c.label); }

// Writes the 16-byte fixed part of a command followed by the tail. The two lengths are taken as
// given and not derived from the tail, which lets a case make them disagree.
std::string commandBytes(std::uint16_t op, std::uint16_t nameLength, std::uint32_t dataLength,
                         const std::string& tail) {
  std::string p;
  detail::putU16(p, op);
  detail::putI16(p, 776);
  detail::putI16(p, 0);
  detail::putI16(p, 0);
  detail::putU16(p, nameLength);
  detail::putU16(p, 0);
  detail::putU32(p, dataLength);
  return p + tail;
}

class ControlChannelBadCommandTest : public ::testing::TestWithParam<BadCommand> {};

TEST_P(ControlChannelBadCommandTest, IsRefused) {
  Command c;
  std::string why;
  EXPECT_FALSE(decodeCommand(GetParam().payload, &c, &why));
  EXPECT_FALSE(why.empty());
}

// The lengths must account for the payload exactly: name "a" with data length 0 and tail "abc"
// leaves two bytes over and is refused. In hugeData, 16 + 1 + 0xFFFFFFFF wraps to 16 in 32 bits,
// which would seem to fit the 17 bytes present.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlChannelBadCommandTest,
    ::testing::Values(BadCommand{"short", std::string(15, '\0')},
                      BadCommand{"opZero", commandBytes(0, 1, 0, "a")},
                      BadCommand{"opUnknown", commandBytes(5, 1, 0, "a")},
                      BadCommand{"noName", commandBytes(3, 0, 0, "")},
                      BadCommand{"nameTooLong", commandBytes(3, 256, 0, std::string(256, 'a'))},
                      BadCommand{"nameBeyondFrame", commandBytes(3, 10, 0, "abc")},
                      BadCommand{"dataBeyondFrame", commandBytes(4, 1, 100, "ab")},
                      BadCommand{"dataShorterThanFrame", commandBytes(4, 1, 0, "abc")},
                      BadCommand{"hugeData", commandBytes(4, 1, 0xFFFFFFFFu, "a")},
                      BadCommand{"zeroInName", commandBytes(3, 3, 0, std::string("a\0b", 3))}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ControlChannelTest, OtherRecordsCheckTheirSizes) {
  std::string why;
  Request r;
  std::string p = encodeRequest({4, 0, 0, "abc"});
  // One byte missing and one byte extra are both refused, so a request must fill its payload
  // exactly.
  EXPECT_FALSE(decodeRequest(p.substr(0, p.size() - 1), &r, &why));
  EXPECT_FALSE(decodeRequest(p + "x", &r, &why));
  EXPECT_FALSE(decodeRequest(p.substr(0, 11), &r, &why));
  StatusRecord s{};
  EXPECT_FALSE(decodeStatus(std::string(31, '\0'), &s, &why));
  EXPECT_FALSE(decodeStatus(std::string(33, '\0'), &s, &why));
  DoneRecord d{};
  EXPECT_FALSE(decodeDone(std::string(15, '\0'), &d, &why));
  std::string name;
  // The encoder does not check the name, so the decoder has to refuse an empty one and one of 256
  // bytes.
  EXPECT_FALSE(decodeHello(encodeHello(""), &name, &why));
  EXPECT_FALSE(decodeHello(encodeHello(std::string(256, 'a')), &name, &why));
  EXPECT_FALSE(decodeHello(std::string(7, '\0'), &name, &why));
  std::string wrongProtocol = encodeHello("x");
  // The name stays valid, so the refusal can come only from the changed first byte.
  wrongProtocol[0] = 9;
  EXPECT_FALSE(decodeHello(wrongProtocol, &name, &why));
  std::int32_t result;
  EXPECT_FALSE(decodeResult(std::string(7, '\0'), &result, nullptr, &why));
}

TEST(ControlChannelTest, LongTextsAreSplitIntoFrames) {
  // Two full payloads and 10 bytes more must give three frames, the last one short.
  const std::string text(kMaxPayload * 2 + 10, 'a');
  std::string frames;
  appendTextFrames(frames, FrameType::CtlText, 3, text);
  FrameDecoder dec;
  dec.feed(frames.data(), frames.size());
  Frame f;
  std::string why;
  std::string joined;
  int count = 0;
  while (dec.next(&f, &why) == FrameDecoder::Next::Frame) {
    EXPECT_LE(f.payload.size(), kMaxPayload);
    joined += f.payload;
    ++count;
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(joined, text);
  frames.clear();
  // An empty text adds no frame at all, unlike encodeFrame, which makes a frame with an empty
  // payload.
  appendTextFrames(frames, FrameType::CtlText, 3, "");
  EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace moxad::ctl
