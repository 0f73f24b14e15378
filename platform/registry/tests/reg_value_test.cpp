/*
 * Checks how registry values turn into bytes and back. Fixed hex strings pin the layout; a
 * parameterized round trip then encodes a value, decodes it and encodes the result again,
 * comparing bytes. A second table feeds damaged forms to decodeValue() and expects a corrupt
 * error. The remaining tests cover the nesting limit, allocated empty values, and an encoder that
 * must leave its output untouched when it refuses a type. Decoded values are put into a Val, which
 * frees them.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "moxa_rmf/RMTree.h"
#include "reg_test_util.h"
#include "reg_value.h"
#include "qn_test/case_name.h"

namespace {

using moxa_rmf::RM_REG_CORRUPT;
using moxa_rmf::RMRegistryError;
using namespace moxa_rmf::regdetail;
using regtest::Val;

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The loop variable is unsigned so that a byte of 0x80 or more does not become a negative index
  // into the digits.
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// The byte form is the one the framework's values document: little endian,
// type word, presence flag for pointers, lengths before texts.
TEST(RegistryValueForm, GoldenBytes) {
  // Type word 3 comes first, then 0x01020304 with its lowest byte 04 in front.
  EXPECT_EQ(hex(Val::u32(0x01020304).bytes()), "0300000004030201");
  // Type 8, presence 1, length 2, then 61 62: the terminating NUL is neither counted nor stored.
  EXPECT_EQ(hex(Val::text("ab").bytes()),
            "080000000102000000"
            "6162");
  EXPECT_EQ(hex(Val::nullOf(QN_CHAR_PTR).bytes()), "0800000000");
  const qn_resource_handle h{0x00054000, 0, 1, 0x2a, 7};
  EXPECT_EQ(hex(Val::handle(h).bytes()),
            "0a00000001"
            "00400500"
            "00000000"
            "01000000"
            "2a000000"
            "07000000");
  // One type word serves the whole array: after presence and count 2 the elements follow without
  // types of their own.
  EXPECT_EQ(hex(Val::array(QN_UINT32_ARRAY, {Val::u32(1), Val::u32(2)}).bytes()),
            "0e00000001"
            "02000000"
            "01000000"
            "02000000");
}

}  // namespace

namespace regtest {
// Stands in Val's namespace because gtest finds PrintTo by argument-dependent lookup. Otherwise it
// would print the object's raw bytes, pointers included, which change from run to run.
void PrintTo(const Val& v, std::ostream* os) { *os << RMDataTypeName(v.type()); }
}  // namespace regtest

namespace {

class RegistryValueRoundTrip : public ::testing::TestWithParam<Val> {};

TEST_P(RegistryValueRoundTrip, DecodeGivesThePackedSameValue) {
  const Val& v = GetParam();
  // The comparison is made on bytes because NAN is unequal to itself, and pointer values differ in
  // address after decoding.
  const std::string b = v.bytes();
  qn_data_type_t t;
  qn_value_t out;
  const size_t used = decodeValue(reinterpret_cast<const unsigned char*>(b.data()), b.size(), &t, &out);
  EXPECT_EQ(used, b.size());
  EXPECT_EQ(t, v.type());
  Val back(t, out);  // freed as one block: ASan reports anything else
  EXPECT_EQ(back.bytes(), b);
}

const qn_resource_handle kH1{0x00054000, 0, 1, 0x2a, 7};
// Five different field values, one with all bits set, so that swapped or narrowed fields show up.
const qn_resource_handle kH2{0x00064000, 0xffffffff, 2, 3, 4};

INSTANTIATE_TEST_SUITE_P(
    EveryType, RegistryValueRoundTrip,
    ::testing::Values(
        Val::u32(0), Val::u32(UINT32_MAX), Val::i32(-5), Val::u64(UINT64_MAX), Val::i64(INT64_MIN),
        Val::f32(1.5f), Val::f64(-2.25), Val::f64(NAN), Val::text(""), Val::text("ResourceGroup \"x\" 'y'"),
        Val::nullOf(QN_CHAR_PTR), Val::binary(""), Val::binary(std::string("\0\1\2\xff", 4)),
        Val::handle(kH1), Val::sd({Val::u32(0), Val::binary(std::string(16, '\0'))}), Val::sd({}),
        Val::array(QN_UINT64_ARRAY, {Val::u64(1), Val::u64(UINT64_MAX)}),
        Val::array(QN_CHAR_PTR_ARRAY, {Val::text("a"), Val::nullOf(QN_CHAR_PTR), Val::text("")}),
        Val::array(QN_RSRC_HANDLE_PTR_ARRAY, {Val::handle(kH1), Val::handle(kH2)}),
        Val::array(QN_SD_PTR_ARRAY,
                   {Val::sd({Val::u32(1), Val::text("src"), Val::array(QN_UINT64_ARRAY, {Val::u64(9)})}),
                    Val::sd({})}),
        Val::array(QN_FLOAT32_ARRAY, {Val::f32(0.25f)})),
    [](const auto& i) { return qn_test::caseName(i.index, RMDataTypeName(i.param.type())); });

struct BadForm {
  const char* name;
  std::string bytes;
};
void PrintTo(const BadForm& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class RegistryValueRefused : public ::testing::TestWithParam<BadForm> {};

TEST_P(RegistryValueRefused, DecodeThrowsCorrupt) {
  const std::string& b = GetParam().bytes;
  qn_data_type_t t;
  qn_value_t out;
  // Written out instead of EXPECT_THROW so that the error code is checked as well as the exception
  // type.
  try {
    decodeValue(reinterpret_cast<const unsigned char*>(b.data()), b.size(), &t, &out);
    FAIL() << "decoded a bad form";
  } catch (const RMRegistryError& e) {
    EXPECT_EQ(e.errc(), RM_REG_CORRUPT) << e.what();
  }
}

// Each level is nine bytes: type 0x0b, presence 1, element count 1. A last one with count 0 closes
// the chain, so nested(2) is three SDs in 27 bytes. The explicit length 9 keeps the zero bytes in
// the literal.
std::string nested(int depth) {
  // An SD holding an SD ... `depth` levels down.
  std::string b;
  for (int i = 0; i < depth; ++i) {
    b += std::string("\x0b\x00\x00\x00\x01\x01\x00\x00\x00", 9);
  }
  b += std::string("\x0b\x00\x00\x00\x01\x00\x00\x00\x00", 9);
  return b;
}

// Each form breaks one rule. textPastEnd claims 255 bytes and has 2; textWithNul holds a NUL that
// a C string could not carry back; the huge counts claim elements with no bytes behind them, so a
// decoder must not size memory by the count alone.
INSTANTIATE_TEST_SUITE_P(
    Forms, RegistryValueRefused,
    ::testing::Values(BadForm{"empty", ""}, BadForm{"tornType", std::string("\x03\x00", 2)},
                      BadForm{"tornNumber", std::string("\x03\x00\x00\x00\x01", 5)},
                      BadForm{"reservedType", std::string("\x0c\x00\x00\x00", 4)},
                      BadForm{"unknownType", std::string("\x17\x00\x00\x00\x00\x00\x00\x00", 8)},
                      BadForm{"badPresence", std::string("\x08\x00\x00\x00\x02", 5)},
                      BadForm{"textPastEnd", std::string("\x08\x00\x00\x00\x01\xff\x00\x00\x00"
                                                         "ab",
                                                         11)},
                      BadForm{"textWithNul", std::string("\x08\x00\x00\x00\x01\x02\x00\x00\x00"
                                                         "a\0",
                                                         11)},
                      BadForm{"hugeArrayCount", std::string("\x0e\x00\x00\x00\x01\xff\xff\xff\xff", 9)},
                      BadForm{"hugeSdCount", std::string("\x0b\x00\x00\x00\x01\xff\xff\xff\x7f", 9)},
                      BadForm{"tooDeep", nested(40)}),
    [](const ::testing::TestParamInfo<BadForm>& i) { return std::string(i.param.name); });

TEST(RegistryValueForm, NestingUpToTheLimitIsRead) {
  // The innermost SD lies kMaxValueDepth levels below the outermost, so this is the deepest form
  // that still has to decode.
  const std::string b = nested(kMaxValueDepth);
  qn_data_type_t t;
  qn_value_t out;
  decodeValue(reinterpret_cast<const unsigned char*>(b.data()), b.size(), &t, &out);
  Val owned(t, out);
  EXPECT_EQ(owned.bytes(), b);
}

TEST(RegistryValueForm, EmptyValuesAreAllocatedAndEmpty) {
  // An empty value of a pointer type is a real block and not null, so the Val objects here own and
  // free it.
  Val text(QN_CHAR_PTR, emptyValue(QN_CHAR_PTR));
  EXPECT_STREQ(text.value().str, "");
  Val bin(QN_BINARY_PTR, emptyValue(QN_BINARY_PTR));
  EXPECT_EQ(bin.value().bin->length, 0u);
  Val h(QN_RSRC_HANDLE_PTR, emptyValue(QN_RSRC_HANDLE_PTR));
  EXPECT_EQ(h.value().rh->header | h.value().rh->id1 | h.value().rh->id4, 0u);
  Val arr(QN_SD_PTR_ARRAY, emptyValue(QN_SD_PTR_ARRAY));
  EXPECT_EQ(arr.value().array->element_count, 0u);
  Val sd(QN_SD_PTR, emptyValue(QN_SD_PTR));
  EXPECT_EQ(sd.value().sd->element_count, 0u);
  EXPECT_EQ(emptyValue(QN_UINT64).u64, 0u);
}

TEST(RegistryValueForm, InvalidTypesAreRefusedOnEncode) {
  qn_value_t v{};
  std::string out;
  EXPECT_THROW(encodeValue(QN_RESERVED_12, v, out), RMRegistryError);
  EXPECT_THROW(encodeValue(QN_UNKNOWN, v, out), RMRegistryError);
  // A structured element of an invalid type.
  unsigned char tmp[sizeof(qn_structured_data) + sizeof(qn_sd_element_t)] = {};
  // The SD lies on the stack and v is a bare union, so nothing tries to free it. Type 99 sits in
  // the element, so the failure comes from inside a value whose own type is valid.
  auto* sd = reinterpret_cast<qn_structured_data*>(tmp);
  sd->element_count = 1;
  sd->elements[0].data_type = static_cast<qn_data_type_t>(99);
  v.sd = sd;
  EXPECT_THROW(encodeValue(QN_SD_PTR, v, out), RMRegistryError);
  // Holds after all three refusals: a nested failure must not leave the outer type word, flag or
  // count behind in out.
  EXPECT_TRUE(out.empty());
}

}  // namespace
