// Helpers of the registry tests: a temporary root per test, values built
// and freed by the test, and a small class definition with a row of every
// data type.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpdHost.h"
#include "moxa_rmf/qn_value.h"
#include "reg_value.h"

namespace regtest {

using moxa_rmf::RMPersAttrDefs;

// A fresh folder, QN_ROOT pointing at it while the object lives.
class TempRoot {
 public:
  // mkdtemp() replaces the X's in the array it is given and returns a pointer to that same array,
  // so the template must be writable and the path is copied into dir_ before the constructor ends.
  // QN_ROOT belongs to the whole process: with two objects alive the later one wins, and the first
  // to go unsets it for both.
  TempRoot() {
    char tmpl[] = "/tmp/qn_registry_test_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    dir_ = d;
    ::setenv("QN_ROOT", dir_.c_str(), 1);
  }
  // FTW_DEPTH visits a folder's content before the folder itself, because remove() cannot delete a
  // folder that still holds files; FTW_PHYS keeps the walk from following links out of the tree. A
  // call-back result other than 0 ends the walk, so a failed remove() leaves the rest in place.
  ~TempRoot() {
    ::unsetenv("QN_ROOT");
    ::nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  const std::string& dir() const { return dir_; }
  // Builds a path and creates nothing. The same name gives the same path again, which lets a test
  // reopen a store it has closed.
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// An owned value (packed, freed on destruction).
class Val {
 public:
  Val() { std::memset(&v_, 0, sizeof v_); }
  // Takes over v, which the destructor hands to freeValue(). A pointer in it must be a block that
  // freeValue() can release, as dupValue() and decodeValue() give, and not a literal or a local
  // buffer; those go through packed().
  Val(qn_data_type_t t, qn_value_t v) : t_(t), v_(v) {}
  // Copies the data behind a pointer as well, since both objects free their value when they end.
  Val(const Val& o) : t_(o.t_), v_(moxa_rmf::regdetail::dupValue(o.t_, o.v_)) {}
  Val& operator=(const Val& o) {
    // Without this check a self-assignment would free the value and then duplicate the freed
    // block.
    if (this != &o) {
      moxa_rmf::regdetail::freeValue(t_, &v_);
      t_ = o.t_;
      v_ = moxa_rmf::regdetail::dupValue(o.t_, o.v_);
    }
    return *this;
  }
  ~Val() { moxa_rmf::regdetail::freeValue(t_, &v_); }

  qn_data_type_t type() const { return t_; }
  const qn_value_t& value() const { return v_; }
  std::string bytes() const {
    std::string b;
    moxa_rmf::regdetail::encodeValue(t_, v_, b);
    return b;
  }
  // The attribute borrows the value: rm_value is a plain copy of v_, pointers included. This
  // object must outlive the attribute, and the attribute's user must not free it.
  rm_attribute_value attr(uint32_t id) const {
    rm_attribute_value a;
    a.rm_attribute_id = id;
    a.rm_data_type = t_;
    a.rm_value = v_;
    return a;
  }

  static Val u32(uint32_t x) {
    qn_value_t v{};
    v.u32 = x;
    return Val(QN_UINT32, v);
  }
  static Val i32(int32_t x) {
    qn_value_t v{};
    v.i32 = x;
    return Val(QN_INT32, v);
  }
  static Val u64(uint64_t x) {
    qn_value_t v{};
    v.u64 = x;
    return Val(QN_UINT64, v);
  }
  static Val i64(int64_t x) {
    qn_value_t v{};
    v.i64 = x;
    return Val(QN_INT64, v);
  }
  static Val f32(float x) {
    qn_value_t v{};
    v.f32 = x;
    return Val(QN_FLOAT32, v);
  }
  static Val f64(double x) {
    qn_value_t v{};
    v.f64 = x;
    return Val(QN_FLOAT64, v);
  }
  // The cast only makes the literal fit the field; packed() duplicates the text at once, so s may
  // be a temporary that ends with the caller's expression.
  static Val text(const char* s) {
    qn_value_t v{};
    v.str = const_cast<char*>(s);
    return packed(QN_CHAR_PTR, v);
  }
  // For a pointer type this is a null pointer, not an empty value: a null QN_CHAR_PTR encodes to
  // five bytes ending in presence flag 0, while text("") has flag 1 and length 0.
  static Val nullOf(qn_data_type_t t) {
    qn_value_t v{};
    return Val(t, v);
  }
  static Val handle(const qn_resource_handle& h) {
    qn_value_t v{};
    v.rh = const_cast<qn_resource_handle*>(&h);
    return packed(QN_RSRC_HANDLE_PTR, v);
  }
  static Val binary(const std::string& bytes) {
    // The length field and the bytes must lie in one block, so a scratch vector is laid out by
    // hand and duplicated before it goes away. The size comes from the string, so zero bytes
    // inside it are kept.
    std::vector<unsigned char> tmp(sizeof(qn_binary_t) + bytes.size());
    auto* b = reinterpret_cast<qn_binary_t*>(tmp.data());
    b->length = static_cast<uint32_t>(bytes.size());
    std::memcpy(b->data, bytes.data(), bytes.size());
    qn_value_t v{};
    v.bin = b;
    return packed(QN_BINARY_PTR, v);
  }
  static Val sd(std::initializer_list<Val> elems) {
    std::vector<unsigned char> tmp(sizeof(qn_structured_data) + elems.size() * sizeof(qn_sd_element_t));
    auto* s = reinterpret_cast<qn_structured_data*>(tmp.data());
    s->element_count = static_cast<uint32_t>(elems.size());
    uint32_t i = 0;
    for (const Val& e : elems) {
      // Shallow copies: pointers still belong to the elements of the list. They stay valid until
      // packed() has duplicated the whole tree, because the list outlives this call.
      s->elements[i].data_type = e.t_;
      s->elements[i].value = e.v_;
      ++i;
    }
    qn_value_t v{};
    v.sd = s;
    return packed(QN_SD_PTR, v);
  }
  // An array of `arrayType` from element values of its element type.
  static Val array(qn_data_type_t arrayType, std::initializer_list<Val> elems) {
    std::vector<unsigned char> tmp(sizeof(qn_array_t) + elems.size() * sizeof(qn_value_t));
    auto* a = reinterpret_cast<qn_array_t*>(tmp.data());
    a->element_count = static_cast<uint32_t>(elems.size());
    uint32_t i = 0;
    // An array element has no type of its own, so only the values are stored and arrayType decides
    // how they are read. Nothing here compares e.t_ with it: for QN_UINT32_ARRAY the caller must
    // pass u32 values.
    for (const Val& e : elems) a->elements[i++] = e.v_;
    qn_value_t v{};
    v.array = a;
    return packed(arrayType, v);
  }

 private:
  // Turns a value that points into scratch or caller memory into one this class may free. The
  // factories for pointer types end here; the number factories have no memory behind them and
  // construct directly.
  static Val packed(qn_data_type_t t, const qn_value_t& shallow) {
    return Val(t, moxa_rmf::regdetail::dupValue(t, shallow));
  }
  // A default-constructed object is a zero number, so its destructor finds no pointer to release.
  qn_data_type_t t_ = QN_UINT32;
  qn_value_t v_;
};

// The byte form of a value read from the registry, freeing it.
inline std::string takeBytes(rm_attribute_value& a) {
  std::string b;
  moxa_rmf::regdetail::encodeValue(a.rm_data_type, a.rm_value, b);
  moxa_rmf::regdetail::freeValue(a.rm_data_type, &a.rm_value);
  return b;
}

inline qn_resource_handle makeHandle(uint32_t n, uint16_t classId = 5) {
  qn_resource_handle h;
  // The class id fills the upper half of the word: classId 5 gives 0x00050000 | 0x4000 =
  // 0x00054000. Handles of one class differ in id4 alone, so n is enough to tell the rows of a
  // test apart.
  h.header = (static_cast<uint32_t>(classId) << 16) | 0x4000u;
  h.id1 = 0;
  h.id2 = 1;
  h.id3 = 0x2a;
  h.id4 = n;
  return h;
}

// An updater host over one tree whose commit call-backs do nothing.
class QuietHost : public moxa_rmf::RMVerUpdHost {
 public:
  // The tree is borrowed and must outlive the host.
  explicit QuietHost(moxa_rmf::RMTree* t) : tree_(t) {}
  moxa_rmf::RMTree* verUpdTree(const char*) override { return tree_; }
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle&,
                            const rm_attribute_value*, uint32_t) override {}
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle&,
                            const rm_attribute_value*, uint32_t) override {}
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle&) override {}
  void chgClassCommitted(const moxa_rmf::RMVerUpdObject&, const rm_attribute_value*, uint32_t) override {}

 private:
  moxa_rmf::RMTree* tree_;
};

// A class with a persistent resource row of (nearly) every type.
namespace testclass {
// The rows below hold the addresses of these defaults. For a number the row points at the
// variable, while for a text it holds the text pointer itself, as with kDefDescription.
inline uint32_t kDefPriority = 7;
inline uint32_t kDefVariety = 1;
inline const char* kDefDescription = "none";

// A row's position is its attribute id, so the order must match ResId below. The fifth field is 1
// in rows that carry a default and 0 in the others.
inline const RMPersAttrDefs kResRows[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {2}},
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x32, {2}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {2}},
    {"Priority", QN_UINT32, nullptr, &kDefPriority, 1, 0x0b, {2}},
    {"Count", QN_INT32, nullptr, nullptr, 0, 0x0b, {2}},
    {"Big", QN_UINT64, nullptr, nullptr, 0, 0x0b, {2}},
    {"Signed64", QN_INT64, nullptr, nullptr, 0, 0x0b, {2}},
    {"Ratio", QN_FLOAT64, nullptr, nullptr, 0, 0x0b, {2}},
    {"Small", QN_FLOAT32, nullptr, nullptr, 0, 0x0b, {2}},
    {"Blob", QN_BINARY_PTR, nullptr, nullptr, 0, 0x0b, {2}},
    {"AllowedNode", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x0b, {2}},
    {"Nodes", QN_UINT64_ARRAY, nullptr, nullptr, 0, 0x0b, {2}},
    {"Names", QN_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0x0b, {2}},
    {"Requests", QN_SD_PTR_ARRAY, nullptr, nullptr, 0, 0x0b, {2}},
    {"Status", QN_SD_PTR, nullptr, nullptr, 0, 0x0b, {2}},
    {"Handles", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, 0x0b, {2}},
    {"Description", QN_CHAR_PTR, nullptr, kDefDescription, 1, 0x0b, {2}},
    {"ResourceType", QN_UINT32, nullptr, nullptr, 0, 0x0b, {2}},
};
inline constexpr uint32_t kResCount = sizeof(kResRows) / sizeof(kResRows[0]);

// Indexes into kResRows: kName is 2 and kResourceType 17, so kResCount, 18, is the first id past
// the class. A row inserted above without its enumerator here shifts the later ids.
enum ResId : uint32_t {
  kHandle,
  kVariety,
  kName,
  kPriority,
  kCount,
  kBig,
  kSigned64,
  kRatio,
  kSmall,
  kBlob,
  kAllowedNode,
  kNodes,
  kNames,
  kRequests,
  kStatus,
  kHandles,
  kDescription,
  kResourceType
};

// Builds the array {"None"} in static storage, since the returned pointer is kept in kDefSequence
// for the life of the program.
inline qn_array_t* defSequence() {
  static qn_value_t elem = [] {
    qn_value_t v{};
    v.str = const_cast<char*>("None");
    return v;
  }();
  // Makes two words enough for storage: the first holds element_count, the second the single
  // element.
  static_assert(offsetof(qn_array_t, elements) == sizeof(qn_value_t), "array elements follow one word");
  static qn_value_t storage[2];
  auto* a = reinterpret_cast<qn_array_t*>(storage);
  a->element_count = 1;
  a->elements[0] = elem;
  return a;
}
// The class row needs a variable holding the array pointer, as it stores the address of the
// default value and the value of an array type is itself a pointer.
inline qn_array_t* kDefSequence = defSequence();

inline const RMPersAttrDefs kClassRows[] = {
    {"Variety", QN_UINT32, nullptr, &kDefVariety, 1, 0x20, {2}},
    {"ClassSequence", QN_CHAR_PTR_ARRAY, nullptr, &kDefSequence, 1, 0x21, {2}},
    {"Flags", QN_UINT32, nullptr, nullptr, 0, 0x01, {2}},
};
inline constexpr uint32_t kClassCount = sizeof(kClassRows) / sizeof(kClassRows[0]);
enum ClassId : uint32_t { kClassVariety, kClassSequence, kClassFlags };

inline const moxa_rmf::RMClassDef kDef = {
    "Quor.TestThing", 0x15, nullptr, nullptr, nullptr, kClassRows, kClassCount, kResRows, kResCount,
    nullptr,          0,    nullptr, 0,       nullptr, 0,          nullptr,     0};

// A class with class attributes only.
inline uint32_t kDefFlags = 0x1f98;
// Tests name the second row, OperationalFlags, by its bare id 1, so its position must stay.
inline const RMPersAttrDefs kControlRows[] = {
    {"Variety", QN_UINT32, nullptr, &kDefVariety, 1, 0x20, {2}},
    {"OperationalFlags", QN_UINT32, nullptr, &kDefFlags, 1, 0x01, {2}},
    {"ActiveVersion", QN_SD_PTR, nullptr, nullptr, 0, 0x01, {2}},
};
// With a null resource table and count 0 the class has no rows to add, which the staging test
// relies on. The literal 3 must follow the number of rows in kControlRows.
inline const moxa_rmf::RMClassDef kControlDef = {"Quor.TestControl",
                                                 0x5,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 kControlRows,
                                                 3,
                                                 nullptr,
                                                 0,
                                                 nullptr,
                                                 0,
                                                 nullptr,
                                                 0,
                                                 nullptr,
                                                 0,
                                                 nullptr,
                                                 0};
}  // namespace testclass

}  // namespace regtest
