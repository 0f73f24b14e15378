/*
 * Checks the tagged-value helpers from building through sizing, copying, comparing and freeing to
 * encoding and decoding. A qn_value_t does not record its own type, so each call takes the type
 * code beside the value, and both must agree. Sizes come back as byte counts, with
 * static_cast<size_t>(-1) as the refusal, while the builders refuse with null. Blocks made by the
 * builders are released with a single std::free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "moxa_rmf/qn_value.h"

namespace {

// These numbers also open the hand-written byte arrays in the last test, so they are part of the
// encoded form. Each pinned array code is its element code plus 11: QN_UINT32 3 gives 14,
// QN_SD_PTR 11 gives 22.
TEST(RmfValue, TypeCodesArePinned) {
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
  for (int t = QN_INT32; t <= QN_SD_PTR; ++t) {
    auto a = RMArrayTypeOf(static_cast<qn_data_type_t>(t));
    EXPECT_EQ(RMArrayElementType(a), t);
    EXPECT_TRUE(RMIsArrayType(a));
  }
  EXPECT_FALSE(RMIsValidDataType(QN_UNKNOWN));
  EXPECT_FALSE(RMIsValidDataType(QN_RESERVED_12));
  // 23 is the first code past QN_SD_PTR_ARRAY (22), so this holds the upper bound.
  EXPECT_FALSE(RMIsValidDataType(static_cast<qn_data_type_t>(23)));
  EXPECT_STREQ(RMDataTypeName(static_cast<qn_data_type_t>(-5)), "QN_UNKNOWN");
  EXPECT_STREQ(RMDataTypeName(QN_RSRC_HANDLE_PTR_ARRAY), "QN_RSRC_HANDLE_PTR_ARRAY");
}

// The move status of a group: a u32 and a 16-byte binary token.
qn_structured_data* makeMoveStatus() {
  unsigned char token[16] = {};
  token[3] = 7;
  qn_binary_t* bin = RMMakeBinary(token, sizeof token);
  qn_structured_data* sd = RMMakeSdImm(2, QN_UINT32, 4u, QN_BINARY_PTR, bin);
  // The structured value carries its own copy of the binary, so the source can go before the
  // result is used.
  std::free(bin);
  return sd;
}

TEST(RmfValue, MakeSdImmPacksOneBlock) {
  qn_structured_data* sd = makeMoveStatus();
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->element_count, 2u);
  EXPECT_EQ(sd->elements[0].data_type, QN_UINT32);
  EXPECT_EQ(sd->elements[0].value.u32, 4u);
  // Fatal on purpose: the next lines read the union through bin, which is meaningful only for this
  // type.
  ASSERT_EQ(sd->elements[1].data_type, QN_BINARY_PTR);
  EXPECT_EQ(sd->elements[1].value.bin->length, 16u);
  EXPECT_EQ(sd->elements[1].value.bin->data[3], 7);
  // The binary lies inside the block: one free releases everything (the
  // sanitizer build would report a leak otherwise).
  std::free(sd);
}

TEST(RmfValue, MakeSdImmRefusesUnknownType) {
  EXPECT_EQ(RMMakeSdImm(1, QN_RESERVED_12, nullptr), nullptr);
  EXPECT_EQ(RMMakeSdImm(1, 99, nullptr), nullptr);
}

TEST(RmfValue, CopyIntoBufferAndIntoNewBlock) {
  const char* names[] = {"alpha", "", "gamma"};
  qn_value_t elems[3];
  for (int i = 0; i < 3; ++i) elems[i].str = const_cast<char*>(names[i]);
  qn_array_t* arr = RMMakeArray(QN_CHAR_PTR_ARRAY, elems, 3);
  ASSERT_NE(arr, nullptr);
  qn_value_t v{};
  v.array = arr;
  size_t need = RMSizeValue(QN_CHAR_PTR_ARRAY, &v);
  ASSERT_GT(need, 0u);

  alignas(8) unsigned char small[8];
  // Starts null so that the check after the refused copy shows no pointer into the small buffer
  // was left behind.
  qn_value_t out{};
  EXPECT_EQ(RMCopyValue(QN_CHAR_PTR_ARRAY, &v, &out, small, sizeof small), static_cast<size_t>(-1));
  EXPECT_EQ(out.ptr, nullptr);

  // uint64_t words give the copy 8-byte alignment. The count rounds up, so a need of 41 bytes
  // takes 6 words, yet the call is told only the exact need.
  std::vector<uint64_t> buf((need + 7) / 8);
  EXPECT_EQ(RMCopyValue(QN_CHAR_PTR_ARRAY, &v, &out, buf.data(), need), need);
  EXPECT_TRUE(RMValuesEqual(QN_CHAR_PTR_ARRAY, &v, &out));
  EXPECT_STREQ(out.array->elements[2].str, "gamma");

  qn_value_t dup{};
  // Duplicates the copy, not the original. The duplicate has its own storage to free, whereas out
  // points into buf, which the vector releases.
  ASSERT_EQ(RMDupValue(QN_CHAR_PTR_ARRAY, &out, &dup), 0);
  EXPECT_TRUE(RMValuesEqual(QN_CHAR_PTR_ARRAY, &v, &dup));
  RMFreeValue(QN_CHAR_PTR_ARRAY, &dup);
  EXPECT_EQ(dup.ptr, nullptr);
  std::free(arr);
}

TEST(RmfValue, DeepFreeOfElementwiseValue) {
  // Here each string is its own allocation, unlike the one-block values above, so the deep free
  // must release the elements as well as the array. The null element must be tolerated.
  auto* arr = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + 2 * sizeof(qn_value_t)));
  arr->element_count = 2;
  arr->elements[0].str = strdup("one");
  arr->elements[1].str = nullptr;
  qn_value_t v{};
  v.array = arr;
  RMFreeValueDeep(QN_CHAR_PTR_ARRAY, &v);
  EXPECT_EQ(v.ptr, nullptr);
}

TEST(RmfValue, ScalarsCopyWithoutBuffer) {
  qn_value_t a{}, b{};
  a.u64 = 0x1122334455667788ull;
  // Zero means no storage outside the union is needed, which is why the copy accepts a null
  // buffer; an unknown type gives -1 instead, so the two cannot be confused.
  EXPECT_EQ(RMSizeValue(QN_UINT64, &a), 0u);
  EXPECT_EQ(RMCopyValue(QN_UINT64, &a, &b, nullptr, 0), 0u);
  EXPECT_EQ(b.u64, a.u64);
  EXPECT_EQ(RMSizeValue(QN_RESERVED_12, &a), static_cast<size_t>(-1));
}

TEST(RmfValue, EncodeDecodeRoundTrip) {
  qn_resource_handle h{};
  cu_mk_resource_handle_1(5, 0x1234567890ull, 1, 42, 7, &h);
  qn_value_t nodes[2];
  nodes[0].u64 = 1;
  nodes[1].u64 = 0xffffffffffffffffull;
  qn_array_t* ids = RMMakeArray(QN_UINT64_ARRAY, nodes, 2);
  qn_structured_data* ms = makeMoveStatus();
  qn_structured_data* sd =
      RMMakeSdImm(5, QN_CHAR_PTR, "name", QN_RSRC_HANDLE_PTR, &h, QN_UINT64_ARRAY, ids, QN_SD_PTR, ms,
                  QN_CHAR_PTR, static_cast<const char*>(nullptr));
  ASSERT_NE(sd, nullptr);
  qn_value_t v{};
  v.sd = sd;
  size_t n = RMEncodedSize(QN_SD_PTR, &v);
  ASSERT_NE(n, static_cast<size_t>(-1));
  std::vector<unsigned char> bytes(n);
  ASSERT_EQ(RMEncodeValue(QN_SD_PTR, &v, bytes.data(), n), n);
  // One byte short must be refused. The decode below reads this same buffer, so the failed attempt
  // must leave its contents decodable.
  EXPECT_EQ(RMEncodeValue(QN_SD_PTR, &v, bytes.data(), n - 1), static_cast<size_t>(-1));

  qn_data_type_t t = QN_UNKNOWN;
  qn_value_t back{};
  ASSERT_EQ(RMDecodeValue(bytes.data(), n, &t, &back), n);
  EXPECT_EQ(t, QN_SD_PTR);
  EXPECT_TRUE(RMValuesEqual(QN_SD_PTR, &v, &back));
  // A null string must come back as null, not as an empty text.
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

TEST(RmfValue, DecodeRefusesHugeCountsAndUnknownTypes) {
  // An array of u32 that claims four billion elements in 9 bytes.
  unsigned char bad[] = {14, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff};
  // The inputs here start with a four-byte type, low byte first, then a presence byte and, where
  // it applies, a four-byte count or length. This one ends right after its count, so no element is
  // backed by input.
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
  // The length says 3, but a C string would end after the first character.
  EXPECT_EQ(RMDecodeValue(txt, sizeof txt, &t, &v), static_cast<size_t>(-1));
  // A bad presence flag.
  unsigned char flag[] = {8, 0, 0, 0, 2};
  EXPECT_EQ(RMDecodeValue(flag, sizeof flag, &t, &v), static_cast<size_t>(-1));
}

}  // namespace
