/*
 * Exercises building, copying, freeing and encoding of tagged values, where a type code says which
 * member of a qn_value_t holds the data. Values are mostly built as one heap block, measured, then
 * copied or encoded into a buffer of the measured size and compared with the source. The later
 * tests feed hand-written bytes to the checker and the decoder and expect the same verdict from
 * both. Size, copy, encode, check and decode report failure as size_t(-1), since 0 is a valid
 * result for a scalar that needs no extra space.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moxa_rmf/qn_value.h"
#include "qn_test/case_name.h"

namespace {

TEST(QnValue, TypeCodesArePinned) {
  EXPECT_EQ(QN_UNKNOWN, 0);
  EXPECT_EQ(QN_NONE, 1);
  EXPECT_EQ(QN_UINT32, 3);
  EXPECT_EQ(QN_CHAR_PTR, 8);
  EXPECT_EQ(QN_BINARY_PTR, 9);
  EXPECT_EQ(QN_RSRC_HANDLE_PTR, 10);
  EXPECT_EQ(QN_SD_PTR, 11);
  EXPECT_EQ(QN_UINT32_ARRAY, 14);
  EXPECT_EQ(QN_UINT64_ARRAY, 16);
  EXPECT_EQ(QN_CHAR_PTR_ARRAY, 19);
  EXPECT_EQ(QN_RSRC_HANDLE_PTR_ARRAY, 21);
  EXPECT_EQ(QN_SD_PTR_ARRAY, 22);
  // Maps each element type to its array type and back. The pinned codes show the distance: 3 and
  // 14, 8 and 19, 10 and 21, 11 and 22 are each 11 apart.
  for (int t = QN_INT32; t <= QN_SD_PTR; ++t) {
    auto a = RMArrayTypeOf(static_cast<qn_data_type_t>(t));
    EXPECT_EQ(RMArrayElementType(a), t);
    EXPECT_TRUE(RMIsArrayType(a));
  }
  EXPECT_FALSE(RMIsValidDataType(QN_UNKNOWN));
  EXPECT_FALSE(RMIsValidDataType(QN_RESERVED_12));
  // 23 is one past the last pinned code, QN_SD_PTR_ARRAY (22), so this tests the upper edge of the
  // valid range.
  EXPECT_FALSE(RMIsValidDataType(static_cast<qn_data_type_t>(23)));
  // A negative code must still give a name, so the lookup has to cope with values below the table
  // as well as above it.
  EXPECT_STREQ(RMDataTypeName(static_cast<qn_data_type_t>(-5)), "QN_UNKNOWN");
  EXPECT_STREQ(RMDataTypeName(QN_RSRC_HANDLE_PTR_ARRAY), "QN_RSRC_HANDLE_PTR_ARRAY");
}

// The move status of a group: a u32 and a 16-byte binary token.
qn_structured_data* makeMoveStatus() {
  unsigned char token[16] = {};
  token[3] = 7;
  qn_binary_t* bin = RMMakeBinary(token, sizeof token);
  qn_structured_data* sd = RMMakeSdImm(2, QN_UINT32, 4u, QN_BINARY_PTR, bin);
  // The token can go at once because the structured value carries its own copy; the packing test
  // reads data[3] after this free. The caller releases the returned block with a single free.
  std::free(bin);
  return sd;
}

TEST(QnValue, MakeSdImmPacksOneBlock) {
  qn_structured_data* sd = makeMoveStatus();
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->element_count, 2u);
  EXPECT_EQ(sd->elements[0].data_type, QN_UINT32);
  EXPECT_EQ(sd->elements[0].value.u32, 4u);
  ASSERT_EQ(sd->elements[1].data_type, QN_BINARY_PTR);
  EXPECT_EQ(sd->elements[1].value.bin->length, 16u);
  EXPECT_EQ(sd->elements[1].value.bin->data[3], 7);
  // The binary lies inside the block: one free releases everything (the
  // sanitizer build would report a leak otherwise).
  std::free(sd);
}

TEST(QnValue, MakeSdImmRefusesUnknownType) {
  // The first argument counts the type and value pairs that follow. One unusable type makes the
  // whole call return null, so there is nothing to release.
  EXPECT_EQ(RMMakeSdImm(1, QN_RESERVED_12, nullptr), nullptr);
  EXPECT_EQ(RMMakeSdImm(1, 99, nullptr), nullptr);
}

TEST(QnValue, CopyIntoBufferAndIntoNewBlock) {
  const char* names[] = {"alpha", "", "gamma"};
  qn_value_t elems[3];
  for (int i = 0; i < 3; ++i) elems[i].str = const_cast<char*>(names[i]);
  qn_array_t* arr = RMMakeArray(QN_CHAR_PTR_ARRAY, elems, 3);
  ASSERT_NE(arr, nullptr);
  qn_value_t v{};
  v.array = arr;
  size_t need = RMSizeValue(QN_CHAR_PTR_ARRAY, &v);
  ASSERT_GT(need, 0u);

  // Eight bytes cannot hold three 64-bit-wide elements, so the copy must fail and leave out as it
  // was, with a null pointer.
  alignas(8) unsigned char small[8];
  qn_value_t out{};
  EXPECT_EQ(RMCopyValue(QN_CHAR_PTR_ARRAY, &v, &out, small, sizeof small), static_cast<size_t>(-1));
  EXPECT_EQ(out.ptr, nullptr);

  // Words of 64 bits give the buffer the alignment that the copied elements need. The division
  // rounds up: a need of 41 bytes would give 6 words, or 48 bytes. The copy is told only the exact
  // need, which proves that the measured size is enough.
  std::vector<uint64_t> buf((need + 7) / 8);
  EXPECT_EQ(RMCopyValue(QN_CHAR_PTR_ARRAY, &v, &out, buf.data(), need), need);
  EXPECT_TRUE(RMValuesEqual(QN_CHAR_PTR_ARRAY, &v, &out));
  EXPECT_STREQ(out.array->elements[2].str, "gamma");

  // Duplicates the copy that lies in buf, not the original, so the copy must be a complete value
  // in its own right. The duplicate owns a new block and is freed, while out belongs to buf and
  // must not be.
  qn_value_t dup{};
  ASSERT_EQ(RMDupValue(QN_CHAR_PTR_ARRAY, &out, &dup), 0);
  EXPECT_TRUE(RMValuesEqual(QN_CHAR_PTR_ARRAY, &v, &dup));
  RMFreeValue(QN_CHAR_PTR_ARRAY, &dup);
  EXPECT_EQ(dup.ptr, nullptr);
  std::free(arr);
}

// Here the array and its text are separate allocations, unlike the one-block values elsewhere, so
// the deep free must release the text before the array. The null element checks that an absent
// text is tolerated.
TEST(QnValue, DeepFreeOfElementwiseValue) {
  auto* arr = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + 2 * sizeof(qn_value_t)));
  arr->element_count = 2;
  arr->elements[0].str = strdup("one");
  arr->elements[1].str = nullptr;
  qn_value_t v{};
  v.array = arr;
  RMFreeValueDeep(QN_CHAR_PTR_ARRAY, &v);
  EXPECT_EQ(v.ptr, nullptr);
}

TEST(QnValue, ScalarsCopyWithoutBuffer) {
  qn_value_t a{}, b{};
  a.u64 = 0x1122334455667788ull;
  EXPECT_EQ(RMSizeValue(QN_UINT64, &a), 0u);
  // A scalar lives inside qn_value_t itself, so a null buffer of size 0 is enough, and the result
  // 0 means success.
  EXPECT_EQ(RMCopyValue(QN_UINT64, &a, &b, nullptr, 0), 0u);
  EXPECT_EQ(b.u64, a.u64);
  EXPECT_EQ(RMSizeValue(QN_RESERVED_12, &a), static_cast<size_t>(-1));
}

TEST(QnValue, EncodeDecodeRoundTrip) {
  qn_resource_handle h{};
  cu_mk_resource_handle_1(5, 0x1234567890ull, 1, 42, 7, &h);
  qn_value_t nodes[2];
  nodes[0].u64 = 1;
  // The largest 64-bit number shows that the upper half of an element survives the trip.
  nodes[1].u64 = 0xffffffffffffffffull;
  qn_array_t* ids = RMMakeArray(QN_UINT64_ARRAY, nodes, 2);
  qn_structured_data* ms = makeMoveStatus();
  // Five pairs cover a text, a handle, an array, a nested structured value with a binary inside,
  // and a null text.
  qn_structured_data* sd = RMMakeSdImm(5, QN_CHAR_PTR, "name", QN_RSRC_HANDLE_PTR, &h, QN_UINT64_ARRAY, ids,
                                       QN_SD_PTR, ms, QN_CHAR_PTR, static_cast<const char*>(nullptr));
  ASSERT_NE(sd, nullptr);
  qn_value_t v{};
  v.sd = sd;
  size_t n = RMEncodedSize(QN_SD_PTR, &v);
  ASSERT_NE(n, static_cast<size_t>(-1));
  std::vector<unsigned char> bytes(n);
  ASSERT_EQ(RMEncodeValue(QN_SD_PTR, &v, bytes.data(), n), n);
  // One byte too few must be refused. The same buffer is decoded next, so this failed call must
  // also leave the earlier encoding intact.
  EXPECT_EQ(RMEncodeValue(QN_SD_PTR, &v, bytes.data(), n - 1), static_cast<size_t>(-1));

  qn_data_type_t t = QN_UNKNOWN;
  qn_value_t back{};
  ASSERT_EQ(RMDecodeValue(bytes.data(), n, &t, &back), n);
  EXPECT_EQ(t, QN_SD_PTR);
  EXPECT_TRUE(RMValuesEqual(QN_SD_PTR, &v, &back));
  // The null text must come back as null and not as an empty string.
  EXPECT_EQ(back.sd->elements[4].value.str, nullptr);
  RMFreeValue(t, &back);

  // Every torn tail is refused and allocates nothing.
  for (size_t cut = 0; cut < n; ++cut) {
    qn_value_t x{};
    EXPECT_EQ(RMDecodeValue(bytes.data(), cut, &t, &x), static_cast<size_t>(-1)) << cut;
  }
  std::free(sd);
  std::free(ids);
  std::free(ms);
}

TEST(QnValue, DecodeRefusesHugeCountsAndUnknownTypes) {
  // An array of u32 that claims four billion elements in 9 bytes.
  unsigned char bad[] = {14, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff};
  qn_data_type_t t;
  qn_value_t v{};
  EXPECT_EQ(RMDecodeValue(bad, sizeof bad, &t, &v), static_cast<size_t>(-1));
  unsigned char unknown[] = {12, 0, 0, 0, 1};
  EXPECT_EQ(RMDecodeValue(unknown, sizeof unknown, &t, &v), static_cast<size_t>(-1));
  // A structured value whose element carries a reserved type.
  unsigned char sd[] = {11, 0, 0, 0, 1, 1, 0, 0, 0, 12, 0, 0, 0};
  EXPECT_EQ(RMDecodeValue(sd, sizeof sd, &t, &v), static_cast<size_t>(-1));
  // A text with an embedded NUL.
  unsigned char txt[] = {8, 0, 0, 0, 1, 3, 0, 0, 0, 'a', 0, 'b'};
  EXPECT_EQ(RMDecodeValue(txt, sizeof txt, &t, &v), static_cast<size_t>(-1));
  // A bad presence flag.
  unsigned char flag[] = {8, 0, 0, 0, 2};
  EXPECT_EQ(RMDecodeValue(flag, sizeof flag, &t, &v), static_cast<size_t>(-1));
}

// Writes the high half of each byte first, so 0x2a becomes "2a". The unsigned element type keeps
// both indexes within 0 to 15.
std::string hex(const std::vector<unsigned char>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string encoded(qn_data_type_t t, const qn_value_t& v) {
  const size_t n = RMEncodedSize(t, &v);
  // Failures come back as words that cannot equal a hex string, so a failed comparison shows
  // whether measuring or writing went wrong.
  if (n == static_cast<size_t>(-1)) return "unusable";
  std::vector<unsigned char> b(n);
  if (RMEncodeValue(t, &v, b.data(), n) != n) return "short";
  return hex(b);
}

// The bytes docs/formats/values.md shows; the registry stores and the
// update buffers carry exactly these.
TEST(QnValue, GoldenBytes) {
  qn_value_t v{};
  // Numbers are written low byte first: code 3 becomes 03000000 and the value 04030201. A scalar
  // has no presence byte.
  v.u32 = 0x01020304;
  EXPECT_EQ(encoded(QN_UINT32, v), "0300000004030201");
  // After the code come presence 1, length 2 and the two characters, without a terminating NUL. A
  // null text stops after presence 0, five bytes in total.
  v.str = const_cast<char*>("ab");
  EXPECT_EQ(encoded(QN_CHAR_PTR, v),
            "080000000102000000"
            "6162");
  v.ptr = nullptr;
  EXPECT_EQ(encoded(QN_CHAR_PTR, v), "0800000000");
  qn_resource_handle h{0x00054000, 0, 1, 0x2a, 7};
  v.rh = &h;
  EXPECT_EQ(encoded(QN_RSRC_HANDLE_PTR, v),
            "0a00000001"
            "00400500"
            "00000000"
            "01000000"
            "2a000000"
            "07000000");
  // The elements follow the count as bare 4-byte numbers, because the array's code already fixes
  // their type.
  qn_value_t two[2];
  two[0].u32 = 1;
  two[1].u32 = 2;
  qn_array_t* arr = RMMakeArray(QN_UINT32_ARRAY, two, 2);
  v.array = arr;
  EXPECT_EQ(encoded(QN_UINT32_ARRAY, v),
            "0e00000001"
            "02000000"
            "01000000"
            "02000000");
  std::free(arr);
  v.u64 = 0;
  EXPECT_EQ(encoded(QN_NONE, v), "01000000");
}

struct Refusal {
  const char* name;
  std::vector<unsigned char> bytes;
  const char* reason;
  size_t offset;
};
// GoogleTest finds this function through the argument's namespace, so it must stay beside Refusal.
// It makes failure messages show the case name.
void PrintTo(const Refusal& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class QnValueRefused : public ::testing::TestWithParam<Refusal> {};

// Checking and decoding refuse the same forms, for the same reason, and the
// check says where.
TEST_P(QnValueRefused, CheckNamesTheReasonAndDecodeRefuses) {
  const Refusal& c = GetParam();
  const char* why = nullptr;
  // A start value that no case expects, so a check that forgets to report an offset fails even
  // where 0 is the right answer.
  size_t at = 12345;
  qn_data_type_t t = QN_UNKNOWN;
  EXPECT_EQ(RMCheckEncodedValue(c.bytes.data(), c.bytes.size(), &t, &why, &at), static_cast<size_t>(-1));
  ASSERT_NE(why, nullptr);
  EXPECT_STREQ(why, c.reason);
  EXPECT_EQ(at, c.offset);
  qn_value_t v{};
  EXPECT_EQ(RMDecodeValue(c.bytes.data(), c.bytes.size(), &t, &v), static_cast<size_t>(-1));
  EXPECT_EQ(v.ptr, nullptr);
}

// Each outer level takes 9 bytes: type 11, presence 1 and count 1, with the next level as its
// element. The innermost has count 0, so the result is 9 * (depth + 1) bytes long.
std::vector<unsigned char> nestedSd(int depth) {
  std::vector<unsigned char> b;
  for (int i = 0; i < depth; ++i) b.insert(b.end(), {11, 0, 0, 0, 1, 1, 0, 0, 0});
  b.insert(b.end(), {11, 0, 0, 0, 1, 0, 0, 0, 0});
  return b;
}

// Offsets mark where reading stopped. An unknown type is reported at its first byte, a bad
// presence flag just after it (5), and a count or text length after its own four bytes (9). In
// tooDeep the outer levels are passed and the innermost type is read, which adds the final 4. The
// names become test name suffixes, so they must be unique and plain.
INSTANTIATE_TEST_SUITE_P(
    Forms, QnValueRefused,
    ::testing::Values(
        Refusal{"empty", {}, "torn", 0}, Refusal{"tornNumber", {3, 0, 0, 0, 1, 2}, "torn", 4},
        Refusal{"reservedType", {12, 0, 0, 0}, "unknown data type", 0},
        Refusal{"typeZero", {0, 0, 0, 0}, "unknown data type", 0},
        Refusal{"typePastTable", {23, 0, 0, 0}, "unknown data type", 0},
        Refusal{"typeFarPastTable", {0x9e, 0x9e, 0x9e, 0x9e}, "unknown data type", 0},
        Refusal{"badPresence", {8, 0, 0, 0, 2}, "bad presence flag", 5},
        Refusal{"textPastEnd", {8, 0, 0, 0, 1, 0xff, 0, 0, 0, 'a', 'b'}, "torn", 9},
        Refusal{"textWithNul", {8, 0, 0, 0, 1, 3, 0, 0, 0, 'a', 0, 'b'}, "text holds a NUL byte", 10},
        Refusal{"hugeArrayCount", {14, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, "count past the end", 9},
        Refusal{"hugeSdCount", {11, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0x7f}, "count past the end", 9},
        Refusal{"sdElementReserved", {11, 0, 0, 0, 1, 1, 0, 0, 0, 12, 0, 0, 0}, "unknown data type", 9},
        Refusal{"tooDeep", nestedSd(QN_VALUE_MAX_DEPTH + 1), "nests too deep",
                9 * (QN_VALUE_MAX_DEPTH + 1) + 4}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(QnValue, NestingUpToTheLimitIsReadAsOneBlock) {
  const std::vector<unsigned char> b = nestedSd(QN_VALUE_MAX_DEPTH);
  qn_data_type_t t = QN_UNKNOWN;
  EXPECT_EQ(RMCheckEncodedValue(b.data(), b.size(), &t, nullptr, nullptr), b.size());
  EXPECT_EQ(t, QN_SD_PTR);
  qn_value_t v{};
  ASSERT_EQ(RMDecodeValue(b.data(), b.size(), &t, &v), b.size());
  // 24 bytes per level that holds one element, 8 for the innermost empty one.
  EXPECT_EQ(RMSizeValue(t, &v), 24u * QN_VALUE_MAX_DEPTH + 8);
  // Encoding the decoded value again must reproduce the input byte for byte, so nothing is lost at
  // the deepest permitted level.
  std::vector<unsigned char> again(b.size());
  EXPECT_EQ(RMEncodeValue(t, &v, again.data(), again.size()), b.size());
  EXPECT_EQ(again, b);
  RMFreeValue(t, &v);  // one block: the sanitizer build reports anything else
}

TEST(QnValue, CheckTakesOnlyItsOwnBytes) {
  // A u32 followed by bytes of something else.
  const unsigned char b[] = {3, 0, 0, 0, 9, 0, 0, 0, 0xee, 0xee};
  qn_data_type_t t = QN_UNKNOWN;
  // The result is the number of bytes consumed, 4 for the type and 4 for the number. The two
  // trailing bytes are left for the caller and are no error.
  EXPECT_EQ(RMCheckEncodedValue(b, sizeof b, &t, nullptr, nullptr), 8u);
  qn_value_t v{};
  EXPECT_EQ(RMDecodeValue(b, sizeof b, &t, &v), 8u);
  EXPECT_EQ(v.u32, 9u);
}

}  // namespace
