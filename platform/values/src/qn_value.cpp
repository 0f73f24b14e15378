// Values: type properties, packed copies, deep frees, comparison and the
// portable byte form.
#include "moxa_rmf/qn_value.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <qn/bytes.h>

namespace {

// Error result for every function here that returns a size. Zero can't serve, because a number or
// a NULL pointer validly needs 0 packed bytes.
constexpr size_t kBad = static_cast<size_t>(-1);
constexpr int kMaxDepth = QN_VALUE_MAX_DEPTH;
constexpr size_t kAlign = 8;

// The packers start on an 8-byte boundary and advance only by multiples of 8, so each header they
// place by cast is aligned. A struct with stricter alignment would break those casts, so the build
// stops here instead.
static_assert(alignof(qn_structured_data) <= kAlign && alignof(qn_array_t) <= kAlign &&
                  alignof(qn_binary_t) <= kAlign && alignof(qn_resource_handle) <= kAlign,
              "packed blocks are aligned to 8 bytes");

// Rounds up to the next multiple of 8: 5 gives (5 + 7) & ~7 = 8, 8 stays 8, and 9 becomes 16.
size_t alignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Adds n to total unless that would overflow. A kBad passed as n is refused too, so a recursive
// size call can be handed straight in and its failure reaches the caller. On false, total is
// unchanged.
bool addTo(size_t& total, size_t n) {
  if (n == kBad || total > kBad - n) return false;
  total += n;
  return true;
}

// Takes the word as read: a word outside the enumeration must not be cast
// to it before it is checked (that load is undefined).
bool validType(uint32_t t) { return t >= QN_NONE && t <= QN_SD_PTR_ARRAY && t != QN_RESERVED_12; }

bool isArray(qn_data_type_t t) { return t >= QN_INT32_ARRAY && t <= QN_SD_PTR_ARRAY; }

bool isPointer(qn_data_type_t t) { return (t >= QN_CHAR_PTR && t <= QN_SD_PTR) || isArray(t); }

// Each array type lies 11 above its element type. In the order of the name table below,
// QN_INT32_ARRAY is 13 and QN_INT32 is 2. The subtraction holds only while both runs keep the same
// order, and anything that is not an array gives QN_UNKNOWN.
qn_data_type_t elementType(qn_data_type_t t) {
  return isArray(t) ? static_cast<qn_data_type_t>(t - 11) : QN_UNKNOWN;
}

// Bytes for the fixed header plus n inline elements. The count is widened to size_t before
// multiplying, so the product isn't computed in 32 bits.
size_t sdHeader(uint32_t n) { return sizeof(qn_structured_data) + size_t{n} * sizeof(qn_sd_element_t); }
size_t arrayHeader(uint32_t n) { return sizeof(qn_array_t) + size_t{n} * sizeof(qn_value_t); }

// Bytes a packed copy of the pointed-to data takes, kBad when unusable.
size_t packedSize(qn_data_type_t t, const qn_value_t& v, int depth) {
  // This is the one place the copy path checks types and nesting. pack() repeats neither test, so
  // it may only run on a value this function has accepted. The top value is at depth 0 and depth
  // kMaxDepth itself is still allowed.
  if (!validType(t) || depth > kMaxDepth) return kBad;
  // Numbers and NULL pointers live entirely in the qn_value_t, which the caller or the enclosing
  // header already holds.
  if (!isPointer(t) || v.ptr == nullptr) return 0;
  switch (t) {
    case QN_CHAR_PTR:
      // The terminator is counted before rounding: "abc" takes 4 bytes, padded to 8, while an
      // 8-character string takes 9, padded to 16.
      return alignUp(std::strlen(v.str) + 1);
    case QN_BINARY_PTR:
      return alignUp(sizeof(qn_binary_t) + v.bin->length);
    case QN_RSRC_HANDLE_PTR:
      return alignUp(sizeof(qn_resource_handle));
    case QN_SD_PTR: {
      // Block for the header and its inline elements, then the size of whatever each element
      // points to. Elements that are numbers add nothing further.
      size_t total = alignUp(sdHeader(v.sd->element_count));
      for (uint32_t i = 0; i < v.sd->element_count; ++i) {
        if (!addTo(total, packedSize(v.sd->elements[i].data_type, v.sd->elements[i].value, depth + 1)))
          return kBad;
      }
      return total;
    }
    default: {  // arrays
      qn_data_type_t et = elementType(t);
      size_t total = alignUp(arrayHeader(v.array->element_count));
      // Arrays of numbers are complete once the header is counted, so only pointer elements need a
      // walk.
      if (isPointer(et)) {
        for (uint32_t i = 0; i < v.array->element_count; ++i) {
          if (!addTo(total, packedSize(et, v.array->elements[i], depth + 1))) return kBad;
        }
      }
      return total;
    }
  }
}

// Writes the packed copy at `cur` (which has room, as packedSize said) and
// sets dst's member; advances `cur`.
void pack(qn_data_type_t t, const qn_value_t& src, qn_value_t& dst, char*& cur) {
  // A number or NULL is copied whole and takes no room, matching the 0 that packedSize gave for
  // it.
  if (!isPointer(t) || src.ptr == nullptr) {
    dst = src;
    return;
  }
  switch (t) {
    case QN_CHAR_PTR: {
      size_t n = std::strlen(src.str) + 1;
      std::memcpy(cur, src.str, n);
      dst.str = cur;
      // Each advance must equal the amount packedSize counted for the same datum. If the two drift
      // apart, later data overruns the block.
      cur += alignUp(n);
      return;
    }
    case QN_BINARY_PTR: {
      size_t n = sizeof(qn_binary_t) + src.bin->length;
      // The length and the bytes following it go over in one copy, since the data sits inline
      // behind the header.
      std::memcpy(cur, src.bin, n);
      dst.bin = reinterpret_cast<qn_binary_t*>(cur);
      cur += alignUp(n);
      return;
    }
    case QN_RSRC_HANDLE_PTR:
      std::memcpy(cur, src.rh, sizeof(qn_resource_handle));
      dst.rh = reinterpret_cast<qn_resource_handle*>(cur);
      cur += alignUp(sizeof(qn_resource_handle));
      return;
    case QN_SD_PTR: {
      uint32_t n = src.sd->element_count;
      auto* sd = reinterpret_cast<qn_structured_data*>(cur);
      // The cursor moves past the whole header before any element is packed, so the children land
      // behind it, depth first and in element order. Moving it afterwards would let the first
      // child overwrite the element table.
      cur += alignUp(sdHeader(n));
      sd->element_count = n;
      for (uint32_t i = 0; i < n; ++i) {
        sd->elements[i].data_type = src.sd->elements[i].data_type;
        pack(src.sd->elements[i].data_type, src.sd->elements[i].value, sd->elements[i].value, cur);
      }
      dst.sd = sd;
      return;
    }
    default: {
      qn_data_type_t et = elementType(t);
      uint32_t n = src.array->element_count;
      auto* a = reinterpret_cast<qn_array_t*>(cur);
      cur += alignUp(arrayHeader(n));
      a->element_count = n;
      // For numeric elements this is a plain copy into the table and the cursor stays put. A
      // pointer that occurs twice in the source is copied twice, so the packed result shares
      // nothing.
      for (uint32_t i = 0; i < n; ++i) pack(et, src.array->elements[i], a->elements[i], cur);
      dst.array = a;
      return;
    }
  }
}

// Frees a tree in which every pointer is its own heap allocation, used once. It must not be given
// a packed copy: there the inner pointers lead into the middle of one block, and only the
// outermost may be freed. RMFreeValue is the call for those.
void freeDeep(qn_data_type_t t, qn_value_t& v, int depth) {
  if (!isPointer(t) || v.ptr == nullptr) return;
  if (depth <= kMaxDepth) {
    if (t == QN_SD_PTR) {
      for (uint32_t i = 0; i < v.sd->element_count; ++i)
        freeDeep(v.sd->elements[i].data_type, v.sd->elements[i].value, depth + 1);
    } else if (isArray(t) && isPointer(elementType(t))) {
      for (uint32_t i = 0; i < v.array->element_count; ++i)
        freeDeep(elementType(t), v.array->elements[i], depth + 1);
    }
  }
  // Children go first because the loops above read the counts and pointers out of this very block.
  // Clearing the pointer makes a second call on the same value do nothing.
  std::free(v.ptr);
  v.ptr = nullptr;
}

// Walks both values in step, and the first difference ends the walk. Values nested deeper than
// kMaxDepth compare unequal, even to themselves, and so do types that are neither numeric nor
// pointer types.
bool equalValues(qn_data_type_t t, const qn_value_t& a, const qn_value_t& b, int depth) {
  if (depth > kMaxDepth) return false;
  switch (t) {
    case QN_NONE:
      return true;
    case QN_INT32:
    case QN_UINT32:
    case QN_FLOAT32:
      // Compares bit patterns, floats included: 0.0 and -0.0 differ, while two NaNs with the same
      // bits are equal. The 64-bit case below works the same way.
      return a.u32 == b.u32;
    case QN_INT64:
    case QN_UINT64:
    case QN_FLOAT64:
      return a.u64 == b.u64;
    default:
      break;
  }
  if (!isPointer(t)) return false;
  // Two NULLs are equal and a NULL never equals a present value, so an empty string and a NULL
  // string differ. Past this line both pointers can be followed.
  if (a.ptr == nullptr || b.ptr == nullptr) return a.ptr == b.ptr;
  switch (t) {
    case QN_CHAR_PTR:
      return std::strcmp(a.str, b.str) == 0;
    case QN_BINARY_PTR:
      // The lengths are compared first, so memcmp never reads beyond the shorter buffer.
      return a.bin->length == b.bin->length && std::memcmp(a.bin->data, b.bin->data, a.bin->length) == 0;
    case QN_RSRC_HANDLE_PTR:
      return cu_rsrcs_are_same(a.rh, b.rh) != 0;
    case QN_SD_PTR:
      if (a.sd->element_count != b.sd->element_count) return false;
      for (uint32_t i = 0; i < a.sd->element_count; ++i) {
        const qn_sd_element_t& x = a.sd->elements[i];
        const qn_sd_element_t& y = b.sd->elements[i];
        if (x.data_type != y.data_type || !equalValues(x.data_type, x.value, y.value, depth + 1))
          return false;
      }
      return true;
    default: {
      if (a.array->element_count != b.array->element_count) return false;
      for (uint32_t i = 0; i < a.array->element_count; ++i) {
        if (!equalValues(elementType(t), a.array->elements[i], b.array->elements[i], depth + 1)) return false;
      }
      return true;
    }
  }
}

// ---- Byte form ----

class Writer {
 public:
  // With a null out the writer only counts, which lets RMEncodedSize and RMEncodeValue share one
  // encoder and agree on the length by construction.
  Writer(unsigned char* out, size_t size) : out_(out), size_(size) {}
  void bytes(const void* p, size_t n) {
    if (out_ != nullptr && ok_) {
      // Subtracting keeps the test free of overflow. While ok_ holds, used_ never exceeds size_,
      // so the difference can't wrap. With 10 bytes of room and 7 used, a 4-byte word is refused
      // because 4 > 3.
      if (n > size_ - used_) {
        // Failure is permanent: nothing more is written, although used_ keeps growing. used()
        // therefore means something only when ok() is true.
        ok_ = false;
        return;
      }
      if (n != 0) std::memcpy(out_ + used_, p, n);
    }
    used_ += n;
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u32(uint32_t v) {
    unsigned char b[4];
    qn::bytes::storeLe32(b, v);
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    unsigned char b[8];
    qn::bytes::storeLe64(b, v);
    bytes(b, 8);
  }
  bool ok() const { return ok_; }
  size_t used() const { return used_; }
  void fail() { ok_ = false; }

 private:
  unsigned char* out_;
  size_t size_;
  size_t used_ = 0;
  bool ok_ = true;
};

// Writes the datum without its type, since the caller has already written it or, for array
// elements, the array type implies it. Numbers are bare little-endian words. Pointers get a
// presence byte, and when it is 1 the contents follow. A bad type or too much nesting is reported
// through w.fail() rather than a return value.
void encodeData(Writer& w, qn_data_type_t t, const qn_value_t& v, int depth) {
  if (!validType(t) || depth > kMaxDepth) {
    w.fail();
    return;
  }
  switch (t) {
    case QN_NONE:
      return;
    case QN_INT32:
    case QN_UINT32:
    case QN_FLOAT32:
      w.u32(v.u32);
      return;
    case QN_INT64:
    case QN_UINT64:
    case QN_FLOAT64:
      w.u64(v.u64);
      return;
    default:
      break;
  }
  if (v.ptr == nullptr) {
    w.u8(0);
    return;
  }
  w.u8(1);
  switch (t) {
    case QN_CHAR_PTR: {
      size_t n = std::strlen(v.str);
      if (n > UINT32_MAX) {
        w.fail();
        return;
      }
      // Text travels as a length and its bytes, without the terminator. "abc" takes 1 + 4 + 3 = 8
      // bytes, or 12 with the leading type word.
      w.u32(static_cast<uint32_t>(n));
      w.bytes(v.str, n);
      return;
    }
    case QN_BINARY_PTR:
      w.u32(v.bin->length);
      w.bytes(v.bin->data, v.bin->length);
      return;
    case QN_RSRC_HANDLE_PTR:
      // The handle goes out field by field, so the byte form doesn't depend on the struct's
      // padding or the machine's byte order.
      w.u32(v.rh->header);
      w.u32(v.rh->id1);
      w.u32(v.rh->id2);
      w.u32(v.rh->id3);
      w.u32(v.rh->id4);
      return;
    case QN_SD_PTR:
      w.u32(v.sd->element_count);
      // Testing ok() here ends the walk at the first failure instead of visiting the rest of a
      // large value.
      for (uint32_t i = 0; i < v.sd->element_count && w.ok(); ++i) {
        w.u32(static_cast<uint32_t>(v.sd->elements[i].data_type));
        encodeData(w, v.sd->elements[i].data_type, v.sd->elements[i].value, depth + 1);
      }
      return;
    default:
      w.u32(v.array->element_count);
      for (uint32_t i = 0; i < v.array->element_count && w.ok(); ++i)
        encodeData(w, elementType(t), v.array->elements[i], depth + 1);
      return;
  }
}

// Reads the byte form with every length checked against what remains; the
// first refusal is kept with its reason and offset.
class Reader {
 public:
  Reader(const unsigned char* in, size_t size) : in_(in), size_(size) {}
  const unsigned char* take(size_t n) {
    if (!ok_) return nullptr;
    // pos_ never passes size_, so the subtraction can't wrap, and a huge length read from the
    // input is refused without computing an end pointer.
    if (n > size_ - pos_) {
      fail("torn");
      return nullptr;
    }
    const unsigned char* at = in_ + pos_;
    pos_ += n;
    return at;
  }
  bool u8(uint8_t& v) {
    const unsigned char* p = take(1);
    if (p == nullptr) return false;
    v = p[0];
    return true;
  }
  bool u32(uint32_t& v) {
    const unsigned char* p = take(4);
    if (p == nullptr) return false;
    v = qn::bytes::loadLe32(p);
    return true;
  }
  bool u64(uint64_t& v) {
    const unsigned char* p = take(8);
    if (p == nullptr) return false;
    v = qn::bytes::loadLe64(p);
    return true;
  }
  // Reads a type word and checks that it names a usable type.
  bool type(qn_data_type_t& t) {
    // Remembered so that a refused type is reported at the start of its word, not 4 bytes later
    // where the read left off.
    const size_t at = pos_;
    uint32_t w = 0;
    if (!u32(w)) return false;
    if (!validType(w)) {
      pos_ = at;
      return fail("unknown data type");
    }
    t = static_cast<qn_data_type_t>(w);
    return true;
  }
  size_t remaining() const { return size_ - pos_; }
  size_t pos() const { return pos_; }
  bool fail(const char* why) { return failAt(why, pos_); }
  bool failAt(const char* why, size_t at) {
    // Outer levels may fail again while unwinding, and this keeps the innermost reason. The
    // constant false lets a caller write "return fail(...)".
    if (ok_) {
      ok_ = false;
      why_ = why;
      at_ = at;
    }
    return false;
  }
  const char* why() const { return why_; }
  size_t at() const { return at_; }

 private:
  const unsigned char* in_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
  const char* why_ = nullptr;
  size_t at_ = 0;
};

// Smallest number of bytes one encoded datum of type t takes: bounds a
// count against what remains before anything is walked.
size_t minEncoded(qn_data_type_t t) {
  switch (t) {
    case QN_NONE:
      return 0;
    case QN_INT64:
    case QN_UINT64:
    case QN_FLOAT64:
      return 8;
    case QN_INT32:
    case QN_UINT32:
    case QN_FLOAT32:
      return 4;
    default:
      return 1;  // presence flag
  }
}

// First walk: checks the data of type t at the reader and returns the bytes
// a packed copy of what it points to needs (0 for numbers and NULL), or
// kBad with the reader's reason set.
size_t checkData(Reader& r, qn_data_type_t t, int depth) {
  if (depth > kMaxDepth) {
    r.fail("nests too deep");
    return kBad;
  }
  switch (t) {
    case QN_NONE:
      return 0;
    case QN_INT32:
    case QN_UINT32:
    case QN_FLOAT32:
      return r.take(4) != nullptr ? 0 : kBad;
    case QN_INT64:
    case QN_UINT64:
    case QN_FLOAT64:
      return r.take(8) != nullptr ? 0 : kBad;
    default:
      break;
  }
  // What remains are pointer types. The flag must be exactly 0 or 1, so a NULL and a present value
  // each have a single encoding.
  uint8_t present = 0;
  if (!r.u8(present)) return kBad;
  if (present == 0) return 0;
  if (present != 1) {
    r.fail("bad presence flag");
    return kBad;
  }
  uint32_t n = 0;
  switch (t) {
    case QN_CHAR_PTR: {
      if (!r.u32(n)) return kBad;
      const size_t start = r.pos();
      const unsigned char* s = r.take(n);
      if (s == nullptr) return kBad;
      if (const void* nul = n != 0 ? std::memchr(s, 0, n) : nullptr) {  // a NUL would change the text
        // Reports the NUL itself rather than the start of the text. For a top-level string the
        // text starts at 4 + 1 + 4 = 9, so a NUL at index 2 is reported at offset 11.
        r.failAt("text holds a NUL byte",
                 start + static_cast<size_t>(static_cast<const unsigned char*>(nul) - s));
        return kBad;
      }
      // One byte more than was read, because fillData adds the terminator that the byte form
      // leaves out.
      return alignUp(size_t{n} + 1);
    }
    case QN_BINARY_PTR:
      if (!r.u32(n) || r.take(n) == nullptr) return kBad;
      return alignUp(sizeof(qn_binary_t) + n);
    case QN_RSRC_HANDLE_PTR:
      // Five 4-byte words in the input. The packed size comes from the struct instead, as the two
      // need not match.
      return r.take(5 * 4) != nullptr ? alignUp(sizeof(qn_resource_handle)) : kBad;
    case QN_SD_PTR: {
      if (!r.u32(n)) return kBad;
      // Each element takes at least its type word.
      if (size_t{n} > r.remaining() / 4) {
        r.fail("count past the end");
        return kBad;
      }
      // Safe to size only after the count is bounded: with 10 bytes left at most 10 / 4 = 2
      // elements are accepted, so a forged count can't demand a huge block or a long loop.
      size_t total = alignUp(sdHeader(n));
      for (uint32_t i = 0; i < n; ++i) {
        qn_data_type_t et = QN_UNKNOWN;
        if (!r.type(et) || !addTo(total, checkData(r, et, depth + 1))) return kBad;
      }
      return total;
    }
    default: {  // arrays: no element type is QN_NONE, so every element takes a byte or more
      const qn_data_type_t et = elementType(t);
      if (!r.u32(n)) return kBad;
      // Dividing avoids overflow in a product. With 12 bytes left, an array of QN_INT64 may claim
      // 12 / 8 = 1 element, and an array of strings up to 12, one flag byte each.
      if (size_t{n} > r.remaining() / minEncoded(et)) {
        r.fail("count past the end");
        return kBad;
      }
      size_t total = alignUp(arrayHeader(n));
      for (uint32_t i = 0; i < n; ++i)
        if (!addTo(total, checkData(r, et, depth + 1))) return kBad;
      return total;
    }
  }
}

// Second walk over a form the first one accepted: fills the packed block,
// in the same order pack() lays a copy out.
void fillData(Reader& r, qn_data_type_t t, qn_value_t& v, char*& cur) {
  // Clears the whole union first, so a 4-byte number leaves no stale bytes beside it and an absent
  // pointer reads as NULL.
  v.u64 = 0;
  switch (t) {
    case QN_NONE:
      v.u32 = 1;
      return;
    case QN_INT32:
    case QN_UINT32:
    case QN_FLOAT32:
      // Results of the reads are ignored throughout this function because checkData has already
      // taken the same bytes successfully. Running it on unchecked input would leave it copying
      // from null pointers.
      r.u32(v.u32);
      return;
    case QN_INT64:
    case QN_UINT64:
    case QN_FLOAT64:
      r.u64(v.u64);
      return;
    default:
      break;
  }
  uint8_t present = 0;
  r.u8(present);
  if (present == 0) return;
  uint32_t n = 0;
  switch (t) {
    case QN_CHAR_PTR: {
      r.u32(n);
      char* s = cur;
      if (n != 0) std::memcpy(s, r.take(n), n);
      // The terminator fits because the check counted n + 1 bytes for this string.
      s[n] = '\0';
      cur += alignUp(size_t{n} + 1);
      v.str = s;
      return;
    }
    case QN_BINARY_PTR: {
      r.u32(n);
      auto* b = reinterpret_cast<qn_binary_t*>(cur);
      b->length = n;
      if (n != 0) std::memcpy(b->data, r.take(n), n);
      cur += alignUp(sizeof(qn_binary_t) + n);
      v.bin = b;
      return;
    }
    case QN_RSRC_HANDLE_PTR: {
      auto* h = reinterpret_cast<qn_resource_handle*>(cur);
      r.u32(h->header);
      r.u32(h->id1);
      r.u32(h->id2);
      r.u32(h->id3);
      r.u32(h->id4);
      cur += alignUp(sizeof(qn_resource_handle));
      v.rh = h;
      return;
    }
    case QN_SD_PTR: {
      r.u32(n);
      auto* sd = reinterpret_cast<qn_structured_data*>(cur);
      // As in pack(), the header is stepped over before the elements are filled, so that children
      // go behind it. Every advance has to match the size checkData returned for the same datum.
      cur += alignUp(sdHeader(n));
      sd->element_count = n;
      for (uint32_t i = 0; i < n; ++i) {
        qn_data_type_t et = QN_UNKNOWN;
        r.type(et);
        sd->elements[i].data_type = et;
        fillData(r, et, sd->elements[i].value, cur);
      }
      v.sd = sd;
      return;
    }
    default: {
      const qn_data_type_t et = elementType(t);
      r.u32(n);
      auto* a = reinterpret_cast<qn_array_t*>(cur);
      cur += alignUp(arrayHeader(n));
      a->element_count = n;
      for (uint32_t i = 0; i < n; ++i) fillData(r, et, a->elements[i], cur);
      v.array = a;
      return;
    }
  }
}

// Checks the whole value (type word first); the packed size in *need.
size_t checkValue(Reader& r, qn_data_type_t* type, size_t* need) {
  // Results are held in locals until everything has passed, so neither output is touched on
  // failure.
  qn_data_type_t t = QN_UNKNOWN;
  if (!r.type(t)) return kBad;
  const size_t n = checkData(r, t, 0);
  if (n == kBad) return kBad;
  *type = t;
  *need = n;
  // The position after the walk is the encoded length of this one value. Bytes behind it are not
  // examined.
  return r.pos();
}

}  // namespace

extern "C" {

int RMIsValidDataType(qn_data_type_t type) { return validType(type) ? 1 : 0; }
int RMIsPointerType(qn_data_type_t type) { return validType(type) && isPointer(type) ? 1 : 0; }
int RMIsArrayType(qn_data_type_t type) { return isArray(type) ? 1 : 0; }
qn_data_type_t RMArrayElementType(qn_data_type_t type) { return elementType(type); }
// Inverse of the element lookup: QN_INT32 (2) becomes QN_INT32_ARRAY (13). QN_NONE has no array
// form and gives QN_UNKNOWN, as does a type that is already an array.
qn_data_type_t RMArrayTypeOf(qn_data_type_t t) {
  return t >= QN_INT32 && t <= QN_SD_PTR ? static_cast<qn_data_type_t>(t + 11) : QN_UNKNOWN;
}

const char* RMDataTypeName(qn_data_type_t type) {
  // Indexed directly by type code, so the entries must stay in enumeration order, the reserved
  // slot included.
  static const char* const kNames[QN_DATA_TYPE_COUNT] = {"QN_UNKNOWN",
                                                         "QN_NONE",
                                                         "QN_INT32",
                                                         "QN_UINT32",
                                                         "QN_INT64",
                                                         "QN_UINT64",
                                                         "QN_FLOAT32",
                                                         "QN_FLOAT64",
                                                         "QN_CHAR_PTR",
                                                         "QN_BINARY_PTR",
                                                         "QN_RSRC_HANDLE_PTR",
                                                         "QN_SD_PTR",
                                                         "QN_RESERVED_12",
                                                         "QN_INT32_ARRAY",
                                                         "QN_UINT32_ARRAY",
                                                         "QN_INT64_ARRAY",
                                                         "QN_UINT64_ARRAY",
                                                         "QN_FLOAT32_ARRAY",
                                                         "QN_FLOAT64_ARRAY",
                                                         "QN_CHAR_PTR_ARRAY",
                                                         "QN_BINARY_PTR_ARRAY",
                                                         "QN_RSRC_HANDLE_PTR_ARRAY",
                                                         "QN_SD_PTR_ARRAY"};
  // C callers may pass any int: read it as one (an out-of-range load of the
  // enumeration itself is undefined in C++).
  int code = 0;
  static_assert(sizeof code == sizeof type, "the enumeration is an int");
  std::memcpy(&code, &type, sizeof code);
  // Codes outside the table share the name of entry 0, so the result is never NULL.
  if (code < 0 || code >= QN_DATA_TYPE_COUNT) return kNames[0];
  return kNames[code];
}

// Returns the buffer size RMCopyValue needs for this value. A missing value counts as 0 bytes as
// long as the type is valid.
size_t RMSizeValue(qn_data_type_t type, const qn_value_t* value) {
  if (value == nullptr) return validType(type) ? 0 : kBad;
  return packedSize(type, *value, 0);
}

// Sizes first, then packs everything the value points to into one block. With a null buffer the
// block is allocated here and belongs to the caller, who releases it with RMFreeValue. Otherwise
// the caller's buffer must be large enough and 8-byte aligned, and dst points into it. Returns the
// bytes used, or kBad with dst untouched.
size_t RMCopyValue(qn_data_type_t type, const qn_value_t* src, qn_value_t* dst, void* buffer, size_t size) {
  if (src == nullptr || dst == nullptr) return kBad;
  size_t need = packedSize(type, *src, 0);
  if (need == kBad) return kBad;
  // Nothing is pointed to, so a plain assignment is already a full copy and no block is allocated,
  // even when no buffer was given.
  if (need == 0) {
    *dst = *src;
    return 0;
  }
  bool own = buffer == nullptr;
  if (own) {
    buffer = std::malloc(need);
    if (buffer == nullptr) return kBad;
  } else if (size < need || reinterpret_cast<uintptr_t>(buffer) % kAlign != 0) {
    return kBad;
  }
  char* cur = static_cast<char*>(buffer);
  // Packing into a local and assigning last lets src and dst be the same object: the source
  // pointer is still intact while it is being read.
  qn_value_t out{};
  pack(type, *src, out, cur);
  *dst = out;
  return need;
}

int RMDupValue(qn_data_type_t type, const qn_value_t* src, qn_value_t* dst) {
  // A result of 0 bytes is success here, for numbers and NULL pointers. Only kBad maps to -1.
  return RMCopyValue(type, src, dst, nullptr, 0) == kBad ? -1 : 0;
}

// One free releases a whole packed copy, because the outermost datum sits at the start of the
// block. Numbers are left alone, since their bits are not an address.
void RMFreeValue(qn_data_type_t type, qn_value_t* value) {
  if (value == nullptr || !isPointer(type)) return;
  std::free(value->ptr);
  value->ptr = nullptr;
}

void RMFreeValueDeep(qn_data_type_t type, qn_value_t* value) {
  if (value == nullptr) return;
  freeDeep(type, *value, 0);
}

int RMValuesEqual(qn_data_type_t type, const qn_value_t* a, const qn_value_t* b) {
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  return equalValues(type, *a, *b, 0) ? 1 : 0;
}

void RMFreeAttributeValues(rm_attribute_value* values, uint32_t count, int free_array) {
  if (values == nullptr) return;
  // Each value is released with a single free, so each must be a packed copy or point to data
  // without separately allocated parts.
  for (uint32_t i = 0; i < count; ++i) RMFreeValue(values[i].rm_data_type, &values[i].rm_value);
  if (free_array) std::free(values);
}

// Returns one block holding the elements and all they point to, to be released with a single free.
// The caller keeps its own pointers. A count of 0 is accepted with null elements and yields an
// empty, non-NULL result.
qn_structured_data* RMMakeSd(const qn_sd_element_t* elements, uint32_t count) {
  if (elements == nullptr && count != 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Packs through a temporary header so that the elements' own pointers
  // are deep-copied into the one block.
  auto* tmp = static_cast<qn_structured_data*>(std::malloc(sdHeader(count)));
  if (tmp == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  tmp->element_count = count;
  for (uint32_t i = 0; i < count; ++i) {
    tmp->elements[i] = elements[i];
    if (!validType(elements[i].data_type)) {
      std::free(tmp);
      errno = EINVAL;
      return nullptr;
    }
  }
  qn_value_t src{}, dst{};
  src.sd = tmp;
  size_t n = RMCopyValue(QN_SD_PTR, &src, &dst, nullptr, 0);
  // Only the temporary table is freed. Its elements still hold the caller's pointers, which are
  // not ours to release.
  std::free(tmp);
  if (n == kBad) {
    errno = EINVAL;
    return nullptr;
  }
  return dst.sd;
}

// Takes count groups of a type followed by its value. QN_NONE is the exception and must have no
// value argument, or everything after it is read out of step.
qn_structured_data* RMMakeSdImm(uint32_t count, ...) {
  std::vector<qn_sd_element_t> elems(count);
  va_list ap;
  va_start(ap, count);
  for (uint32_t i = 0; i < count; ++i) {
    auto t = static_cast<qn_data_type_t>(va_arg(ap, int));
    qn_value_t v{};
    switch (t) {
      case QN_NONE:
        v.u32 = 1;
        break;
      case QN_INT32:
        v.i32 = va_arg(ap, int);
        break;
      case QN_UINT32:
        v.u32 = va_arg(ap, unsigned);
        break;
      case QN_INT64:
        // The argument must really be 64 bits wide: a plain int literal passed here is undefined
        // behaviour, so callers need a cast.
        v.i64 = va_arg(ap, int64_t);
        break;
      case QN_UINT64:
        v.u64 = va_arg(ap, uint64_t);
        break;
      case QN_FLOAT32:
        // Variadic floats arrive promoted to double, and reading one as float would be undefined.
        v.f32 = static_cast<float>(va_arg(ap, double));
        break;
      case QN_FLOAT64:
        v.f64 = va_arg(ap, double);
        break;
      default:
        // The list can't be walked past an unknown type, because the kind of argument following it
        // isn't known.
        if (!validType(t)) {
          va_end(ap);
          errno = EINVAL;
          return nullptr;
        }
        // Borrowed only until RMMakeSd below deep-copies it, so the pointed-to data need only live
        // through this call.
        v.ptr = va_arg(ap, void*);
        break;
    }
    elems[i].data_type = t;
    elems[i].value = v;
  }
  va_end(ap);
  return RMMakeSd(elems.data(), count);
}

// Header and data share one allocation. Null data gives length zero bytes, which the caller can
// fill in afterwards.
qn_binary_t* RMMakeBinary(const void* data, uint32_t length) {
  auto* b = static_cast<qn_binary_t*>(std::malloc(alignUp(sizeof(qn_binary_t) + length)));
  if (b == nullptr) return nullptr;
  b->length = length;
  if (data != nullptr)
    std::memcpy(b->data, data, length);
  else
    std::memset(b->data, 0, length);
  return b;
}

qn_array_t* RMMakeArray(qn_data_type_t array_type, const qn_value_t* elements, uint32_t count) {
  if (!isArray(array_type) || (elements == nullptr && count != 0)) return nullptr;
  auto* tmp = static_cast<qn_array_t*>(std::malloc(arrayHeader(count)));
  if (tmp == nullptr) return nullptr;
  tmp->element_count = count;
  // A shallow copy of the element values. RMCopyValue then duplicates what they point to, so the
  // array returned is a single block independent of the caller's data.
  if (count != 0) std::memcpy(tmp->elements, elements, size_t{count} * sizeof(qn_value_t));
  qn_value_t src{}, dst{};
  src.array = tmp;
  size_t n = RMCopyValue(array_type, &src, &dst, nullptr, 0);
  std::free(tmp);
  return n == kBad ? nullptr : dst.array;
}

size_t RMEncodedSize(qn_data_type_t type, const qn_value_t* value) {
  if (value == nullptr) return kBad;
  // No output buffer, so this run only adds up lengths. The result includes the 4-byte type word:
  // a QN_INT32 needs 4 + 4 = 8 bytes.
  Writer w(nullptr, 0);
  w.u32(static_cast<uint32_t>(type));
  encodeData(w, type, *value, 0);
  return w.ok() ? w.used() : kBad;
}

size_t RMEncodeValue(qn_data_type_t type, const qn_value_t* value, void* out, size_t size) {
  if (value == nullptr || out == nullptr) return kBad;
  Writer w(static_cast<unsigned char*>(out), size);
  // The type word goes first because RMDecodeValue learns from it how to read the rest. When the
  // call returns kBad, out may already hold the beginning of the value.
  w.u32(static_cast<uint32_t>(type));
  encodeData(w, type, *value, 0);
  return w.ok() ? w.used() : kBad;
}

size_t RMDecodeValue(const void* in, size_t size, qn_data_type_t* type, qn_value_t* value) {
  if (in == nullptr || type == nullptr || value == nullptr) return kBad;
  const auto* bytes = static_cast<const unsigned char*>(in);
  // Two passes: the first validates the input and adds up the packed size, the second fills a
  // block of exactly that size. Nothing is allocated for input that fails, and the outputs are
  // written only at the end.
  Reader check(bytes, size);
  qn_data_type_t t = QN_UNKNOWN;
  size_t need = 0;
  const size_t used = checkValue(check, &t, &need);
  if (used == kBad) return kBad;
  char* block = nullptr;
  // With need at 0 the value is a number or NULL, and fillData never touches the null cursor.
  // Otherwise the caller owns the block and frees it with RMFreeValue.
  if (need != 0) {
    block = static_cast<char*>(std::calloc(1, need));
    if (block == nullptr) return kBad;
  }
  Reader r(bytes, used);
  qn_data_type_t again = QN_UNKNOWN;
  // Read again only to move the second reader past the type word. The type itself is already in t.
  r.type(again);
  char* cur = block;
  qn_value_t v{};
  fillData(r, t, v, cur);
  *type = t;
  *value = v;
  // Bytes consumed, which may be less than size, so a caller can decode consecutive values by
  // advancing this far.
  return used;
}

// Runs only the validating pass, without allocating. On refusal it gives a reason, a string
// literal that is never freed, and the offset where it arose. On success those two are left as
// they were. All three output pointers may be null.
size_t RMCheckEncodedValue(const void* in, size_t size, qn_data_type_t* type, const char** reason,
                           size_t* offset) {
  if (in == nullptr) {
    if (reason != nullptr) *reason = "torn";
    if (offset != nullptr) *offset = 0;
    return kBad;
  }
  Reader r(static_cast<const unsigned char*>(in), size);
  qn_data_type_t t = QN_UNKNOWN;
  size_t need = 0;
  const size_t used = checkValue(r, &t, &need);
  if (used == kBad) {
    if (reason != nullptr) *reason = r.why();
    if (offset != nullptr) *offset = r.at();
    return kBad;
  }
  if (type != nullptr) *type = t;
  return used;
}

}  // extern "C"
