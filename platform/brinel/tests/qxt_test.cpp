/*
 * Checks the container format at three levels: the writer that builds it, the quick workitem
 * check, and the full head reader with its section walk. A container is a 28-byte head followed by
 * tagged sections, and a check word in it makes the XOR of all words zero. Most tests build a
 * small good container, change one field, repair the check with fixCheck where another rule is to
 * be reached, and compare the result code. The bridge calls, which read single integers from a
 * stream, are tested on the same bytes.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brinel_test_util.h"
#include "ixo_qxt.h"
#include "qn_test/case_name.h"

namespace {

using brinel_test::finish;
using brinel_test::fixCheck;
using brinel_test::get32;
using brinel_test::put32;

// The result is 60 bytes: 28 for the head, 8 + 12 for the 11-character stamp with its padding, and
// 8 + 4 for the level.
std::string makeDeck(int32_t order) {
  ixo_qxt_writer_t* w = ixo_qxt_createWriter(IXO_QXT_KIND_LOGIC_DECK, order);
  ixo_qxt_addTextSection(w, IXO_QXT_SEC_STAMP, "ZENOR_LOGIC");
  ixo_qxt_addU32Section(w, IXO_QXT_SEC_LEVEL, IXO_QXT_LOGIC_LEVEL_BASE);
  std::string b = finish(w);
  ixo_qxt_deleteWriter(w);
  return b;
}

std::string makeEmpty(uint32_t kind = IXO_QXT_KIND_COMMAND_BUFFER) {
  ixo_qxt_writer_t* w = ixo_qxt_createWriter(kind, IXO_BYTE_ORDER_LITTLE);
  std::string b = finish(w);
  ixo_qxt_deleteWriter(w);
  return b;
}

class QxtOrder : public ::testing::TestWithParam<int32_t> {};

TEST_P(QxtOrder, WriterRoundTripsThroughTheReader) {
  int32_t order = GetParam();
  std::string b = makeDeck(order);
  ASSERT_EQ(b.size() % 4, 0u);
  EXPECT_EQ(ixo_checkWorkitem(b.data(), b.size()), IXO_QXT_OK);
  // Holds in both byte orders, since swapping the bytes of every word swaps those of the XOR too,
  // and zero stays zero.
  EXPECT_EQ(ixo_qxt_xorWords(b.data(), b.size()), 0u);

  ixo_qxt_head_t head;
  ASSERT_EQ(ixo_qxt_readHead(b.data(), b.size(), &head), IXO_QXT_OK);
  EXPECT_EQ(head.byteOrder, order);
  EXPECT_EQ(head.kind, IXO_QXT_KIND_LOGIC_DECK);
  EXPECT_EQ(head.length, b.size());
  EXPECT_EQ(head.version, IXO_QXT_VERSION);
  ASSERT_EQ(head.sectionCount, 2u);

  size_t off = 0;
  ixo_qxt_section_t s;
  ASSERT_EQ(ixo_qxt_nextSection(b.data(), &head, &off, &s), 1);
  EXPECT_EQ(s.tag, IXO_QXT_SEC_STAMP);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data), s.length), "ZENOR_LOGIC");
  ASSERT_EQ(ixo_qxt_nextSection(b.data(), &head, &off, &s), 1);
  EXPECT_EQ(s.tag, IXO_QXT_SEC_LEVEL);
  ASSERT_EQ(s.length, 4u);
  EXPECT_EQ(ixo_qxt_decU32(s.data, head.byteOrder), IXO_QXT_LOGIC_LEVEL_BASE);
  // The walk ends with 0 after the counted sections; off carries the position between calls and
  // starts at 0.
  EXPECT_EQ(ixo_qxt_nextSection(b.data(), &head, &off, &s), 0);
}

// The stream remembers the order found by ixo_decByteOrder, so that call must come before any
// integer read.
TEST_P(QxtOrder, BridgeReadsOrderAndLength) {
  int32_t order = GetParam();
  std::string b = makeDeck(order);
  ixo_stream_t* s = ixo_createStreamFromBuffer(b.data(), b.size());
  ASSERT_NE(s, nullptr);
  int32_t len = 0;
  EXPECT_EQ(ixo_decIntA(s, 8, &len), -1) << "no byte order read yet";
  EXPECT_EQ(ixo_decByteOrder(s), order);
  ASSERT_EQ(ixo_decIntA(s, IXO_QXT_LENGTH_OFFSET, &len), 0);
  EXPECT_EQ(static_cast<size_t>(len), b.size());
  int32_t untouched = 42;
  // Only 3 bytes remain here, one short of an integer. In the next call offset + 4 would wrap
  // round to 2, so the range check has to refuse it without relying on that sum. Both failures
  // leave the output at 42.
  EXPECT_EQ(ixo_decIntA(s, b.size() - 3, &untouched), -1);
  EXPECT_EQ(ixo_decIntA(s, SIZE_MAX - 1, &untouched), -1);
  EXPECT_EQ(untouched, 42);
  ixo_free(s);
}

INSTANTIATE_TEST_SUITE_P(Orders, QxtOrder, ::testing::Values(IXO_BYTE_ORDER_LITTLE, IXO_BYTE_ORDER_BIG),
                         [](const ::testing::TestParamInfo<int32_t>& i) {
                           return i.param == IXO_BYTE_ORDER_BIG ? std::string("Big") : std::string("Little");
                         });

// The mark is one 32-bit value written in the container's own order, so its four letters appear
// reversed in a little-endian file. That is how a reader can tell the order.
TEST(Qxt, MarkIsReadableInADump) {
  std::string le = makeDeck(IXO_BYTE_ORDER_LITTLE);
  std::string be = makeDeck(IXO_BYTE_ORDER_BIG);
  EXPECT_EQ(le.substr(0, 4), "BTXQ");
  EXPECT_EQ(be.substr(0, 4), "QXTB");
}

TEST(Qxt, EmptyContainerIsTheSmallestGoodWorkitem) {
  std::string b = makeEmpty();
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(get32(b, 8, IXO_BYTE_ORDER_LITTLE), 28u);
  EXPECT_EQ(ixo_checkWorkitem(b.data(), b.size()), IXO_QXT_OK);
  ixo_qxt_head_t head;
  EXPECT_EQ(ixo_qxt_readHead(b.data(), b.size(), &head), IXO_QXT_OK);
  EXPECT_EQ(head.sectionCount, 0u);
}

TEST(Qxt, ByteOrderOfShortOrUnmarkedStreamIsUnknown) {
  std::string b = makeDeck(IXO_BYTE_ORDER_LITTLE);
  // Three bytes cannot hold the four-byte mark.
  ixo_stream_t* s = ixo_createStreamFromBuffer(b.data(), 3);
  EXPECT_EQ(ixo_decByteOrder(s), IXO_BYTE_ORDER_UNKNOWN);
  ixo_free(s);
  b[0] ^= 0x01;
  s = ixo_createStreamFromBuffer(b.data(), b.size());
  EXPECT_EQ(ixo_decByteOrder(s), IXO_BYTE_ORDER_UNKNOWN);
  int32_t v;
  // A failed order lookup leaves the stream without an order, so integer reads keep failing.
  EXPECT_EQ(ixo_decIntA(s, 8, &v), -1);
  ixo_free(s);
  EXPECT_EQ(ixo_createStreamFromBuffer(nullptr, 10), nullptr);
  EXPECT_EQ(ixo_decByteOrder(nullptr), IXO_BYTE_ORDER_UNKNOWN);
}

// Pairs a function that builds the input with the code ixo_checkWorkitem must return for it.
struct WorkitemCase {
  const char* what;
  std::string (*make)();
  int expected;
};
void PrintTo(const WorkitemCase& c, std::ostream* os) { *os << qn_test::caseName(c.what); }

std::string good() { return makeDeck(IXO_BYTE_ORDER_LITTLE); }

WorkitemCase kWorkitemCases[] = {
    {"GoodDeck", good, IXO_QXT_OK},
    {"GoodBigEndian", [] { return makeDeck(IXO_BYTE_ORDER_BIG); }, IXO_QXT_OK},
    {"Exactly28", [] { return makeEmpty(); }, IXO_QXT_OK},
    {"Only27Bytes", [] { return makeEmpty().substr(0, 27); }, IXO_QXT_INVALID},
    {"Empty", [] { return std::string(); }, IXO_QXT_INVALID},
    {"BadMark",
     [] {
       std::string b = good();
       // The check is repaired afterwards, so only the mark is wrong.
       b[1] = 'Z';
       fixCheck(b);
       return b;
     },
     IXO_QXT_BAD_BOM},
    {"LengthNotWordMultiple",
     [] {
       std::string b = good();
       // Declares 59 for a 60-byte deck, which is not a multiple of 4.
       put32(b, 8, static_cast<uint32_t>(b.size() - 1), IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
       return b;
     },
     IXO_QXT_BAD_LENGTH},
    {"LengthBelowHead",
     [] {
       std::string b = good();
       // 24 is a multiple of 4 but smaller than the 28-byte head.
       put32(b, 8, 24, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
       return b;
     },
     IXO_QXT_BAD_LENGTH},
    {"DeclaredOneWordMore",
     [] {
       std::string b = good();
       // Declares 64 with 60 present. The word count is valid, so the answer is SHORT and not
       // BAD_LENGTH.
       put32(b, 8, static_cast<uint32_t>(b.size() + 4), IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
       return b;
     },
     IXO_QXT_SHORT},
    {"TornTail", [] { return good().substr(0, good().size() - 4); }, IXO_QXT_SHORT},
    {"FlippedBit",
     [] {
       std::string b = good();
       b[b.size() - 1] ^= 0x10;
       return b;
     },
     IXO_QXT_BAD_XOR},
    {"TrailingByteAfterDeclaredLength",
     [] {
       std::string b = good();
       // The XOR runs over all the bytes handed in, not just the declared 60, and the extra byte
       // counts as one more word.
       b.push_back('\x01');
       return b;
     },
     IXO_QXT_BAD_XOR},
};

class Workitem : public ::testing::TestWithParam<WorkitemCase> {};

TEST_P(Workitem, CheckGivesTheExpectedResult) {
  std::string b = GetParam().make();
  // An empty input is passed as a null pointer with size 0.
  EXPECT_EQ(ixo_checkWorkitem(b.empty() ? nullptr : b.data(), b.size()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Workitem, ::testing::ValuesIn(kWorkitemCases),
                         [](const ::testing::TestParamInfo<WorkitemCase>& i) {
                           return std::string(i.param.what);
                         });

TEST(Qxt, BridgeDeclaredLengthOneByteMoreThanSizeIsShort) {
  // The bridge's own reading: declared length vs the buffer it was given.
  std::string b = good();
  ixo_stream_t* s = ixo_createStreamFromBuffer(b.data(), b.size() - 1);
  ASSERT_NE(ixo_decByteOrder(s), IXO_BYTE_ORDER_UNKNOWN);
  int32_t len = 0;
  ASSERT_EQ(ixo_decIntA(s, 8, &len), 0);
  // The bridge hands out the declared 60 although the stream has only 59 bytes; comparing the two
  // is left to the caller. ixo_checkWorkitem makes that comparison itself and answers SHORT.
  EXPECT_GT(static_cast<size_t>(len), s->maxSize);
  ixo_free(s);
  EXPECT_EQ(ixo_checkWorkitem(b.data(), b.size() - 1), IXO_QXT_SHORT);
}

// Each copy gets one changed head or section field and a repaired check. The first also passes the
// quick check, which shows that version and sections are judged only by ixo_qxt_readHead. That
// call accepts a null head when just the result is wanted.
TEST(Qxt, LayoutFaultsAreRefusedByTheFullCheck) {
  std::string versioned = good();
  put32(versioned, 12, 2, IXO_BYTE_ORDER_LITTLE);
  fixCheck(versioned);
  EXPECT_EQ(ixo_checkWorkitem(versioned.data(), versioned.size()), IXO_QXT_OK);
  EXPECT_EQ(ixo_qxt_readHead(versioned.data(), versioned.size(), nullptr), IXO_QXT_BAD_LAYOUT);

  std::string counted = good();
  // The deck has two sections, so a count of 3 asks for one beyond the end.
  put32(counted, 16, 3, IXO_BYTE_ORDER_LITTLE);
  fixCheck(counted);
  EXPECT_EQ(ixo_qxt_readHead(counted.data(), counted.size(), nullptr), IXO_QXT_BAD_LAYOUT);

  std::string huge = good();
  put32(huge, 16, 0xFFFFFFFFu, IXO_BYTE_ORDER_LITTLE);
  fixCheck(huge);
  EXPECT_EQ(ixo_qxt_readHead(huge.data(), huge.size(), nullptr), IXO_QXT_BAD_LAYOUT);

  std::string overlong = good();
  // Offset 28 + 4 is the length field of the first section, right after its tag.
  put32(overlong, 28 + 4, 0x7FFFFFF0u, IXO_BYTE_ORDER_LITTLE);
  fixCheck(overlong);
  EXPECT_EQ(ixo_qxt_readHead(overlong.data(), overlong.size(), nullptr), IXO_QXT_BAD_LAYOUT);

  std::string fewer = good();
  // A count of 1 leaves the second section's bytes unclaimed, which is refused as well.
  put32(fewer, 16, 1, IXO_BYTE_ORDER_LITTLE);
  fixCheck(fewer);
  EXPECT_EQ(ixo_qxt_readHead(fewer.data(), fewer.size(), nullptr), IXO_QXT_BAD_LAYOUT);
}

// The full reader stops at the declared length, so four extra bytes do no harm here, whereas
// ixo_checkWorkitem covers the whole buffer and rejects such a tail.
TEST(Qxt, FullCheckIgnoresBytesBeyondTheDeclaredLength) {
  std::string b = good();
  b += std::string("\x55\x66\x77\x88", 4);
  ixo_qxt_head_t head;
  EXPECT_EQ(ixo_qxt_readHead(b.data(), b.size(), &head), IXO_QXT_OK);
  EXPECT_EQ(head.length, b.size() - 4);
}

// The words are 01 02 03 04 and 01 02 00 00, whose XOR is 00 00 03 04. The expected value is
// copied from bytes, so the comparison holds on hosts of either byte order.
TEST(Qxt, XorCountsAPartialLastWordAsZeroPadded) {
  const unsigned char bytes[] = {1, 2, 3, 4, 1, 2};
  uint32_t expect;
  const unsigned char padded[] = {0, 0, 3, 4};
  std::memcpy(&expect, padded, 4);
  EXPECT_EQ(ixo_qxt_xorWords(bytes, sizeof bytes), expect);
  EXPECT_EQ(ixo_qxt_xorWords(bytes, 0), 0u);
}

TEST(Qxt, WriterRefusesBadArguments) {
  EXPECT_EQ(ixo_qxt_createWriter(IXO_QXT_KIND_LOGIC_DECK, IXO_BYTE_ORDER_UNKNOWN), nullptr);
  EXPECT_EQ(ixo_qxt_addSection(nullptr, 1, "x", 1), -1);
  ixo_qxt_writer_t* w = ixo_qxt_createWriter(IXO_QXT_KIND_LOGIC_DECK, IXO_BYTE_ORDER_LITTLE);
  EXPECT_EQ(ixo_qxt_addSection(w, 1, nullptr, 4), -1);
  EXPECT_EQ(ixo_qxt_addTextSection(w, 1, nullptr), -1);
  // Null data is fine for an empty section, while the same null with a length of 4 is refused.
  EXPECT_EQ(ixo_qxt_addSection(w, 1, nullptr, 0), 0);
  void* buf = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(ixo_qxt_finish(w, nullptr, nullptr), -1);
  EXPECT_EQ(ixo_qxt_finish(nullptr, &buf, nullptr), -1);
  ixo_qxt_deleteWriter(w);
  ixo_qxt_deleteWriter(nullptr);
  ixo_free(nullptr);
}

// "abcde" takes 8 bytes after its 8-byte section head and the empty text takes none, so the size
// is 28 + 16 + 8 = 52. The stored length stays 5, without padding or a NUL, and the walk has to
// round it up to find the next section.
TEST(Qxt, SectionPayloadsArePaddedToWords) {
  ixo_qxt_writer_t* w = ixo_qxt_createWriter(IXO_QXT_KIND_COMMAND_BUFFER, IXO_BYTE_ORDER_LITTLE);
  ixo_qxt_addTextSection(w, IXO_QXT_SEC_COMMAND, "abcde");
  ixo_qxt_addTextSection(w, IXO_QXT_SEC_COMMAND, "");
  std::string b = finish(w);
  ixo_qxt_deleteWriter(w);
  EXPECT_EQ(b.size(), 28u + 8 + 8 + 8);
  ixo_qxt_head_t head;
  ASSERT_EQ(ixo_qxt_readHead(b.data(), b.size(), &head), IXO_QXT_OK);
  size_t off = 0;
  ixo_qxt_section_t s;
  ASSERT_EQ(ixo_qxt_nextSection(b.data(), &head, &off, &s), 1);
  EXPECT_EQ(s.length, 5u);
  ASSERT_EQ(ixo_qxt_nextSection(b.data(), &head, &off, &s), 1);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(ixo_qxt_nextSection(b.data(), &head, &off, &s), 0);
}

}  // namespace
