#include "reg_value.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "moxa_rmf/RMTree.h"

namespace moxa_rmf::regdetail {

namespace {

constexpr const char* kTypeNames[QN_DATA_TYPE_COUNT] = {
    "QN_UNKNOWN",        "QN_NONE",          "QN_INT32",
    "QN_UINT32",         "QN_INT64",         "QN_UINT64",
    "QN_FLOAT32",        "QN_FLOAT64",       "QN_CHAR_PTR",
    "QN_BINARY_PTR",     "QN_RSRC_HANDLE_PTR", "QN_SD_PTR",
    "QN_RESERVED_12",    "QN_INT32_ARRAY",   "QN_UINT32_ARRAY",
    "QN_INT64_ARRAY",    "QN_UINT64_ARRAY",  "QN_FLOAT32_ARRAY",
    "QN_FLOAT64_ARRAY",  "QN_CHAR_PTR_ARRAY", "QN_BINARY_PTR_ARRAY",
    "QN_RSRC_HANDLE_PTR_ARRAY", "QN_SD_PTR_ARRAY"};

constexpr size_t kAlign = 8;
size_t roundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

[[noreturn]] void badValue(const std::string& why) {
  throw RMRegistryError(RM_REG_BAD_ARGUMENT, why);
}
[[noreturn]] void corrupt(const std::string& why) {
  throw RMRegistryError(RM_REG_CORRUPT, "value byte form: " + why);
}

// ---- encoding ----

void encodeData(qn_data_type_t type, const qn_value_t& v, std::string& out, int depth);

void encodePointee(qn_data_type_t type, const qn_value_t& v, std::string& out, int depth) {
  switch (type) {
    case QN_CHAR_PTR: {
      const size_t len = std::strlen(v.str);
      if (len > UINT32_MAX) badValue("text too long");
      putU32(out, static_cast<uint32_t>(len));
      out.append(v.str, len);
      return;
    }
    case QN_BINARY_PTR:
      putU32(out, v.bin->length);
      out.append(reinterpret_cast<const char*>(v.bin->data), v.bin->length);
      return;
    case QN_RSRC_HANDLE_PTR:
      putHandle(out, *v.rh);
      return;
    case QN_SD_PTR:
      putU32(out, v.sd->element_count);
      for (uint32_t i = 0; i < v.sd->element_count; ++i) {
        const qn_sd_element_t& e = v.sd->elements[i];
        if (!isValidType(e.data_type)) badValue("structured element of an invalid type");
        putU32(out, static_cast<uint32_t>(e.data_type));
        encodeData(e.data_type, e.value, out, depth + 1);
      }
      return;
    default: {
      // Every array code.
      const qn_data_type_t et = elementType(type);
      putU32(out, v.array->element_count);
      for (uint32_t i = 0; i < v.array->element_count; ++i) {
        encodeData(et, v.array->elements[i], out, depth + 1);
      }
      return;
    }
  }
}

void encodeData(qn_data_type_t type, const qn_value_t& v, std::string& out, int depth) {
  if (depth > kMaxValueDepth) badValue("value nests too deep");
  if (!isValidType(type)) badValue("invalid data type " + std::to_string(static_cast<int>(type)));
  switch (type) {
    case QN_NONE:
      return;
    case QN_INT32:
    case QN_UINT32:
      putU32(out, v.u32);
      return;
    case QN_INT64:
    case QN_UINT64:
      putU64(out, v.u64);
      return;
    case QN_FLOAT32: {
      uint32_t bits;
      std::memcpy(&bits, &v.f32, sizeof bits);
      putU32(out, bits);
      return;
    }
    case QN_FLOAT64: {
      uint64_t bits;
      std::memcpy(&bits, &v.f64, sizeof bits);
      putU64(out, bits);
      return;
    }
    default:
      break;
  }
  if (v.ptr == nullptr) {
    out.push_back('\0');
    return;
  }
  out.push_back('\1');
  encodePointee(type, v, out, depth);
}

// ---- decoding: one walk that checks and sizes, one that fills ----

class Reader {
 public:
  Reader(const unsigned char* p, size_t n) : p_(p), n_(n) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return n_ - pos_; }
  const unsigned char* take(size_t k) {
    if (k > remaining()) corrupt("torn at byte " + std::to_string(pos_));
    const unsigned char* at = p_ + pos_;
    pos_ += k;
    return at;
  }
  uint32_t u32() { return getU32(take(4)); }
  uint64_t u64() { return getU64(take(8)); }
  unsigned char u8() { return *take(1); }

 private:
  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
};

qn_data_type_t readType(Reader& r) {
  const uint32_t t = r.u32();
  if (t >= QN_DATA_TYPE_COUNT || !isValidType(static_cast<qn_data_type_t>(t))) {
    corrupt("unknown data type " + std::to_string(t));
  }
  return static_cast<qn_data_type_t>(t);
}

// Checks the data of `type` at the reader and returns the bytes a packed
// copy of what it points to needs (0 for non-pointer types and null).
size_t sizeData(qn_data_type_t type, Reader& r, int depth) {
  if (depth > kMaxValueDepth) corrupt("value nests too deep");
  switch (type) {
    case QN_NONE:
      return 0;
    case QN_INT32:
    case QN_UINT32:
    case QN_FLOAT32:
      r.take(4);
      return 0;
    case QN_INT64:
    case QN_UINT64:
    case QN_FLOAT64:
      r.take(8);
      return 0;
    default:
      break;
  }
  const unsigned char present = r.u8();
  if (present == 0) return 0;
  if (present != 1) corrupt("bad presence flag");
  switch (type) {
    case QN_CHAR_PTR: {
      const uint32_t len = r.u32();
      const unsigned char* s = r.take(len);
      if (std::memchr(s, 0, len) != nullptr) corrupt("text holds a NUL byte");
      return roundUp(static_cast<size_t>(len) + 1);
    }
    case QN_BINARY_PTR: {
      const uint32_t len = r.u32();
      r.take(len);
      return roundUp(offsetof(qn_binary_t, data) + static_cast<size_t>(len));
    }
    case QN_RSRC_HANDLE_PTR:
      r.take(sizeof(qn_resource_handle));
      return roundUp(sizeof(qn_resource_handle));
    case QN_SD_PTR: {
      const uint32_t count = r.u32();
      // Each element takes at least its type word: a count beyond that is torn.
      if (count > r.remaining() / 4) corrupt("structured element count past the end");
      size_t need = roundUp(offsetof(qn_structured_data, elements) +
                            static_cast<size_t>(count) * sizeof(qn_sd_element_t));
      for (uint32_t i = 0; i < count; ++i) {
        const qn_data_type_t et = readType(r);
        need += sizeData(et, r, depth + 1);
      }
      return need;
    }
    default: {
      const qn_data_type_t et = elementType(type);
      const uint32_t count = r.u32();
      // Every element type of an array takes at least one byte.
      if (count > r.remaining()) corrupt("array element count past the end");
      size_t need = roundUp(offsetof(qn_array_t, elements) +
                            static_cast<size_t>(count) * sizeof(qn_value_t));
      for (uint32_t i = 0; i < count; ++i) need += sizeData(et, r, depth + 1);
      return need;
    }
  }
}

class Filler {
 public:
  explicit Filler(char* block) : next_(block) {}
  char* alloc(size_t n) {
    char* at = next_;
    next_ += roundUp(n);
    return at;
  }

 private:
  char* next_;
};

void fillData(qn_data_type_t type, Reader& r, qn_value_t* out, Filler& f) {
  std::memset(out, 0, sizeof *out);
  switch (type) {
    case QN_NONE:
      out->u32 = 1;
      return;
    case QN_INT32:
    case QN_UINT32:
      out->u32 = r.u32();
      return;
    case QN_FLOAT32: {
      const uint32_t bits = r.u32();
      std::memcpy(&out->f32, &bits, sizeof bits);
      return;
    }
    case QN_INT64:
    case QN_UINT64:
      out->u64 = r.u64();
      return;
    case QN_FLOAT64: {
      const uint64_t bits = r.u64();
      std::memcpy(&out->f64, &bits, sizeof bits);
      return;
    }
    default:
      break;
  }
  if (r.u8() == 0) return;
  switch (type) {
    case QN_CHAR_PTR: {
      const uint32_t len = r.u32();
      char* s = f.alloc(static_cast<size_t>(len) + 1);
      std::memcpy(s, r.take(len), len);
      s[len] = '\0';
      out->str = s;
      return;
    }
    case QN_BINARY_PTR: {
      const uint32_t len = r.u32();
      auto* b = reinterpret_cast<qn_binary_t*>(f.alloc(offsetof(qn_binary_t, data) + len));
      b->length = len;
      if (len > 0) std::memcpy(b->data, r.take(len), len);
      out->bin = b;
      return;
    }
    case QN_RSRC_HANDLE_PTR: {
      auto* h = reinterpret_cast<qn_resource_handle*>(f.alloc(sizeof(qn_resource_handle)));
      *h = getHandle(r.take(sizeof(qn_resource_handle)));
      out->rh = h;
      return;
    }
    case QN_SD_PTR: {
      const uint32_t count = r.u32();
      auto* sd = reinterpret_cast<qn_structured_data*>(
          f.alloc(offsetof(qn_structured_data, elements) + count * sizeof(qn_sd_element_t)));
      sd->element_count = count;
      for (uint32_t i = 0; i < count; ++i) {
        const qn_data_type_t et = readType(r);
        sd->elements[i].data_type = et;
        fillData(et, r, &sd->elements[i].value, f);
      }
      out->sd = sd;
      return;
    }
    default: {
      const qn_data_type_t et = elementType(type);
      const uint32_t count = r.u32();
      auto* a = reinterpret_cast<qn_array_t*>(
          f.alloc(offsetof(qn_array_t, elements) + count * sizeof(qn_value_t)));
      a->element_count = count;
      for (uint32_t i = 0; i < count; ++i) fillData(et, r, &a->elements[i], f);
      out->array = a;
      return;
    }
  }
}

}  // namespace

bool isValidType(qn_data_type_t t) {
  const int v = static_cast<int>(t);
  return v > QN_UNKNOWN && v <= QN_SD_PTR_ARRAY && v != QN_RESERVED_12;
}

bool isPointerType(qn_data_type_t t) {
  const int v = static_cast<int>(t);
  return isValidType(t) && v >= QN_CHAR_PTR;
}

bool isArrayType(qn_data_type_t t) {
  const int v = static_cast<int>(t);
  return v >= QN_INT32_ARRAY && v <= QN_SD_PTR_ARRAY;
}

qn_data_type_t elementType(qn_data_type_t arrayType) {
  if (!isArrayType(arrayType)) return QN_UNKNOWN;
  return static_cast<qn_data_type_t>(static_cast<int>(arrayType) - 11);
}

const char* typeName(qn_data_type_t t) {
  const int v = static_cast<int>(t);
  if (v < 0 || v >= QN_DATA_TYPE_COUNT) return kTypeNames[0];
  return kTypeNames[v];
}

void encodeValue(qn_data_type_t type, const qn_value_t& value, std::string& out) {
  if (!isValidType(type)) badValue("invalid data type " + std::to_string(static_cast<int>(type)));
  std::string tmp;
  putU32(tmp, static_cast<uint32_t>(type));
  encodeData(type, value, tmp, 0);
  out += tmp;
}

size_t checkEncodedValue(const unsigned char* in, size_t size, qn_data_type_t* type) {
  Reader r(in, size);
  const qn_data_type_t t = readType(r);
  sizeData(t, r, 0);
  *type = t;
  return r.pos();
}

size_t decodeValue(const unsigned char* in, size_t size, qn_data_type_t* type, qn_value_t* value) {
  Reader sizer(in, size);
  const qn_data_type_t t = readType(sizer);
  const size_t need = sizeData(t, sizer, 0);
  char* block = nullptr;
  if (need > 0) {
    block = static_cast<char*>(std::calloc(1, need));
    if (block == nullptr) throw std::bad_alloc();
  }
  Reader r(in, size);
  readType(r);
  Filler f(block);
  qn_value_t v;
  fillData(t, r, &v, f);
  *type = t;
  *value = v;
  return r.pos();
}

qn_value_t dupValue(qn_data_type_t type, const qn_value_t& value) {
  if (!isPointerType(type)) {
    if (!isValidType(type)) badValue("invalid data type");
    return value;
  }
  std::string bytes;
  encodeValue(type, value, bytes);
  qn_data_type_t t;
  qn_value_t out;
  decodeValue(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &t, &out);
  return out;
}

qn_value_t emptyValue(qn_data_type_t type) {
  qn_value_t v;
  std::memset(&v, 0, sizeof v);
  if (type == QN_NONE) {
    v.u32 = 1;
    return v;
  }
  if (!isPointerType(type)) return v;
  size_t size = kAlign;
  if (type == QN_RSRC_HANDLE_PTR) size = roundUp(sizeof(qn_resource_handle));
  void* block = std::calloc(1, size);
  if (block == nullptr) throw std::bad_alloc();
  // calloc gives "", length 0, the zero handle and zero element counts.
  v.ptr = block;
  return v;
}

void freeValue(qn_data_type_t type, qn_value_t* value) noexcept {
  if (value == nullptr || !isPointerType(type)) return;
  std::free(value->ptr);
  value->ptr = nullptr;
}

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint16_t getU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t getU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t getU64(const unsigned char* p) {
  return static_cast<uint64_t>(getU32(p)) | (static_cast<uint64_t>(getU32(p + 4)) << 32);
}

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
