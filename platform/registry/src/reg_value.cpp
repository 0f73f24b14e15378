/*
 * Puts the registry's errors on top of the qn_values functions, which report failure by return
 * value, and holds the little-endian field helpers that the update format is built from. An
 * unusable value given by a caller becomes RM_REG_BAD_ARGUMENT, a bad byte form RM_REG_CORRUPT,
 * and a failed allocation std::bad_alloc. Decoding goes through checkEncodedValue first, so both
 * readers refuse the same forms with the same message.
 */
#include "reg_value.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "moxa_rmf/RMTree.h"
#include "qn/bytes.h"

namespace moxa_rmf::regdetail {

namespace {

constexpr size_t kBad = static_cast<size_t>(-1);

[[noreturn]] void badValue(qn_data_type_t type) {
  throw RMRegistryError(RM_REG_BAD_ARGUMENT, std::string("a value of type ") + typeName(type) + " (" +
                                                 std::to_string(static_cast<int>(type)) +
                                                 ") cannot be used: invalid type, nesting deeper than " +
                                                 std::to_string(kMaxValueDepth) +
                                                 " levels or a text too long");
}

}  // namespace

// Encodes into a string of its own and appends it as the last step, which is what leaves `out`
// unchanged when either call fails.
void encodeValue(qn_data_type_t type, const qn_value_t& value, std::string& out) {
  const size_t n = RMEncodedSize(type, &value);
  if (n == kBad) badValue(type);
  std::string bytes(n, '\0');
  if (RMEncodeValue(type, &value, bytes.data(), n) != n) badValue(type);
  out += bytes;
}

size_t checkEncodedValue(const unsigned char* in, size_t size, qn_data_type_t* type) {
  const char* why = nullptr;
  size_t at = 0;
  qn_data_type_t t = QN_UNKNOWN;
  const size_t used = RMCheckEncodedValue(in, size, &t, &why, &at);
  if (used == kBad) {
    // `why` may still be null after a refusal, and building a string from a null pointer is
    // undefined, hence the fallback word.
    throw RMRegistryError(RM_REG_CORRUPT, std::string("value byte form: ") +
                                              (why != nullptr ? why : "refused") + " at byte " +
                                              std::to_string(at));
  }
  *type = t;
  return used;
}

size_t decodeValue(const unsigned char* in, size_t size, qn_data_type_t* type, qn_value_t* value) {
  qn_data_type_t t = QN_UNKNOWN;
  const size_t used = checkEncodedValue(in, size, &t);
  qn_value_t v{};
  // Passes `used` rather than `size`, so the decoder sees exactly the one value that was checked;
  // a failure after that is taken as lack of memory. The outputs are assigned afterwards and stay
  // untouched on a throw.
  if (RMDecodeValue(in, used, &t, &v) != used) throw std::bad_alloc();  // the form was checked
  *type = t;
  *value = v;
  return used;
}

qn_value_t dupValue(qn_data_type_t type, const qn_value_t& value) {
  qn_value_t out{};
  if (RMDupValue(type, &value, &out) != 0) {
    // A failed copy does not say why. If the value can still be sized it was usable, so memory ran
    // out; otherwise the value itself is at fault.
    if (RMSizeValue(type, &value) != kBad) throw std::bad_alloc();
    badValue(type);
  }
  return out;
}

qn_value_t emptyValue(qn_data_type_t type) {
  qn_value_t v;
  // Clears the whole union, not just one member, so a number of any width reads as 0.
  std::memset(&v, 0, sizeof v);
  if (type == QN_NONE) {
    v.u32 = 1;
    return v;
  }
  if (!isPointerType(type)) return v;
  // The packed layout of an empty value: one aligned word (a handle: 24 bytes).
  size_t size = 8;
  // The handle's five words take 20 bytes, rounded up to a multiple of 8.
  if (type == QN_RSRC_HANDLE_PTR) size = 24;
  void* block = std::calloc(1, size);
  if (block == nullptr) throw std::bad_alloc();
  // calloc gives "", length 0, the zero handle and zero element counts.
  v.ptr = block;
  return v;
}

// Little-endian fields, the byte order of the registry's stored forms.
void putU16(std::string& out, uint16_t v) { qn::bytes::ByteWriter(out, qn::bytes::Order::Little).u16(v); }
void putU32(std::string& out, uint32_t v) { qn::bytes::ByteWriter(out, qn::bytes::Order::Little).u32(v); }
void putU64(std::string& out, uint64_t v) { qn::bytes::ByteWriter(out, qn::bytes::Order::Little).u64(v); }
// The readers take no length: the caller makes sure that 2, 4 or 8 bytes are there. The pointer
// need not be aligned.
uint16_t getU16(const unsigned char* p) { return qn::bytes::loadLe16(p); }
uint32_t getU32(const unsigned char* p) { return qn::bytes::loadLe32(p); }
uint64_t getU64(const unsigned char* p) { return qn::bytes::loadLe64(p); }

// The order has to match getHandle: header at 0, then the ids at 4, 8, 12 and 16, 20 bytes in all.
void putHandle(std::string& out, const qn_resource_handle& h) {
  putU32(out, h.header);
  putU32(out, h.id1);
  putU32(out, h.id2);
  putU32(out, h.id3);
  putU32(out, h.id4);
}

qn_resource_handle getHandle(const unsigned char* p) {
  qn_resource_handle h;
  h.header = getU32(p);
  h.id1 = getU32(p + 4);
  h.id2 = getU32(p + 8);
  h.id3 = getU32(p + 12);
  h.id4 = getU32(p + 16);
  return h;
}

}  // namespace moxa_rmf::regdetail
