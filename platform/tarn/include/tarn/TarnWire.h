// The Tarn wire protocol (docs/formats/tarn-wire.md): frames between
// clients, moxad and resource managers. Little endian, fixed-width fields;
// the reader checks every length and count against the bytes that remain
// and refuses what does not decode, with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <moxa_rmf/qn_value.h>

namespace tarn::wire {

inline constexpr std::uint32_t kMagic = 0x4E524154;  // "TARN"
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kMaxBody = 16u * 1024u * 1024u;
// Longest text and largest count a body may carry (a bound on what one
// frame can make the reader allocate).
inline constexpr std::uint32_t kMaxText = 1u * 1024u * 1024u;
inline constexpr std::uint32_t kMaxCount = 1u << 20;

enum FrameType : std::uint16_t {
  kHello = 1,      // client or manager -> moxad: Hello
  kHelloAck = 2,   // moxad -> client or manager: HelloAck
  kRequest = 3,    // client -> moxad, moxad -> manager: tag + Command
  kAnswer = 4,     // the reverse: tag + records
  kEvent = 5,      // moxad -> client: WireEvent
  kRmClass = 6,    // manager -> moxad: tag + ClassDecl (answered kAnswer)
  kRmDefined = 7,  // manager -> moxad: ResourceState
  kRmUndefined = 8,
  kRmChanged = 9,
  kFrameTypeLast = 9,
};

#pragma pack(push, 1)
struct FrameHeader {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t type;
  std::uint32_t length;  // bytes of body after the header
};
#pragma pack(pop)
static_assert(sizeof(FrameHeader) == kHeaderSize, "the frame header is 12 bytes");

// Checks a header: empty when usable, else the reason.
std::string checkHeader(const FrameHeader& h);
FrameHeader parseHeader(const std::uint8_t* bytes);

// ---- an owned framework value ----
class OwnedValue {
 public:
  OwnedValue() = default;
  OwnedValue(qn_data_type_t type, const qn_value_t& value);  // deep copy
  static OwnedValue adopt(qn_data_type_t type, qn_value_t value);
  OwnedValue(const OwnedValue& o) : OwnedValue(o.type_, o.value_) {}
  OwnedValue& operator=(const OwnedValue& o);
  OwnedValue(OwnedValue&& o) noexcept : type_(o.type_), value_(o.value_) {
    o.type_ = QN_UNKNOWN;
    o.value_ = {};
  }
  OwnedValue& operator=(OwnedValue&& o) noexcept;
  ~OwnedValue();
  qn_data_type_t type() const { return type_; }
  const qn_value_t& value() const { return value_; }
  bool empty() const { return type_ == QN_UNKNOWN; }

 private:
  void clear();
  qn_data_type_t type_ = QN_UNKNOWN;
  qn_value_t value_{};
};

struct Attr {
  std::string name;
  std::uint32_t id = 0;
  OwnedValue value;
};

// ---- bodies ----
struct Writer {
  std::vector<std::uint8_t> out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void text(const std::string& s);
  void texts(const std::vector<std::string>& v);
  void handle(const qn_resource_handle& h);
  void handles(const std::vector<qn_resource_handle>& v);
  // False when the value cannot be encoded.
  bool value(const OwnedValue& v);
  bool attrs(const std::vector<Attr>& v);
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool u8(std::uint8_t* v);
  bool u16(std::uint16_t* v);
  bool u32(std::uint32_t* v);
  bool u64(std::uint64_t* v);
  bool text(std::string* s);
  bool texts(std::vector<std::string>* v);
  bool handle(qn_resource_handle* h);
  bool handles(std::vector<qn_resource_handle>* v);
  bool value(OwnedValue* v);
  bool attrs(std::vector<Attr>* v);
  bool atEnd() const { return p_ == end_; }
  // Why the last read failed.
  const std::string& reason() const { return reason_; }
  bool refuse(const char* why) { return fail(why); }
  std::size_t offset(const std::uint8_t* base) const { return static_cast<std::size_t>(p_ - base); }

 private:
  bool fail(const char* why) {
    if (reason_.empty()) reason_ = why;
    return false;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string reason_;
};

// Roles of a Hello.
enum Role : std::uint32_t { kRoleClient = 1, kRoleManager = 2, kRolePeer = 3 };

struct Hello {
  std::uint32_t role = kRoleClient;
  std::string name;  // program or manager name
};
struct HelloAck {
  std::uint32_t errnum = 0;
  std::uint32_t nodeNumber = 0;
  std::string nodeName;
  std::string clusterName;
};

// Command kinds.
enum Kind : std::uint16_t {
  kValidate = 1,
  kEnumerate = 2,
  kQueryPClass = 3,
  kQueryDClass = 4,
  kQueryPRsrc = 5,
  kQueryDRsrc = 6,
  kQueryPSelect = 7,
  kQueryDSelect = 8,
  kQdefClass = 9,
  kQdefPAttr = 10,
  kQdefDAttr = 11,
  kDefine = 12,
  kUndefine = 13,
  kSetRsrc = 14,
  kSetClass = 15,
  kOnline = 16,
  kOffline = 17,
  kReset = 18,
  kAction = 19,
  kClassAction = 20,
  kRegHandle = 21,
  kRegSelect = 22,
  kRegClass = 23,
  kUnreg = 24,
  kClassName = 25,  // the class name of classId
  kKindLast = 25,
};

// Every command has every field; each kind reads those it needs.
struct Command {
  std::uint16_t kind = 0;
  std::uint32_t options = 0;
  std::uint32_t nodeNumber = 0;
  std::uint32_t classId = 0;
  std::uint32_t regId = 0;
  std::uint32_t uid = 0xffffffffu;  // set by moxad from the peer credentials
  std::uint32_t gid = 0xffffffffu;
  std::string className;
  std::string selection;
  std::string expression;
  std::string rearm;
  std::string action;
  std::vector<std::string> names;
  std::vector<qn_resource_handle> handles;
  std::vector<Attr> attrs;
  OwnedValue input;  // structured data or none
};

struct AnswerRecord {
  std::uint32_t errnum = 0;
  std::string message;
  std::string ffdcId;
  std::vector<std::string> args;
  qn_resource_handle handle{};
  std::vector<qn_resource_handle> handles;
  std::string className;
  std::string name;  // attribute name, or resource manager name
  std::uint32_t properties = 0;
  std::uint32_t classId = 0;
  // Attribute id or registration id; in a resource's record of a query
  // answer, the number of the node that owns the resource as its manager
  // knows it (0: not said), which moxad's merge goes by.
  std::uint32_t id = 0;
  std::uint32_t dataType = 0;
  std::vector<Attr> attrs;
  OwnedValue output;
};

struct WireEvent {
  std::uint32_t regId = 0;
  std::uint32_t flags = 0;
  std::uint32_t errnum = 0;
  std::string message;
  std::uint64_t timeSec = 0;
  std::uint32_t timeUsec = 0;
  std::uint32_t classEvent = 0;  // 1: an event of a class registration
  qn_resource_handle handle{};
  std::string className;
  std::string nodeName;
  std::vector<Attr> attrs;
};

struct AttrDecl {
  std::string name;
  std::uint32_t id = 0;
  std::uint32_t dataType = 0;
  std::uint32_t properties = 0;
  std::uint32_t persistent = 1;
  std::uint32_t classAttr = 0;
};

struct ClassDecl {
  std::string className;
  std::uint32_t classId = 0;
  std::uint32_t properties = 0;
  std::vector<AttrDecl> attrs;
  std::vector<std::string> actions;
  std::vector<std::string> classActions;
  std::vector<Attr> classValues;
  // The actions (of resources, of the class) whose rows say they only read
  // (RM_ACTION_READS_ONLY): every other one changes state and is refused
  // without the domain's quorum. Absent from a declaration that ends after
  // classValues: then every action counts as a change.
  std::vector<std::string> readingActions;
  std::vector<std::string> readingClassActions;
};

struct ResourceState {
  std::string className;
  qn_resource_handle handle{};
  std::uint32_t classAttrs = 0;  // kRmChanged of class attributes
  std::vector<Attr> attrs;
};

// Encoders return false when a value cannot be encoded.
bool encode(Writer& w, const Hello& v);
bool encode(Writer& w, const HelloAck& v);
bool encode(Writer& w, const Command& v);
bool encode(Writer& w, const AnswerRecord& v);
bool encode(Writer& w, const std::vector<AnswerRecord>& v);
bool encode(Writer& w, const WireEvent& v);
bool encode(Writer& w, const ClassDecl& v);
bool encode(Writer& w, const ResourceState& v);
bool decode(Reader& r, Hello* v);
bool decode(Reader& r, HelloAck* v);
bool decode(Reader& r, Command* v);
bool decode(Reader& r, AnswerRecord* v);
bool decode(Reader& r, std::vector<AnswerRecord>* v);
bool decode(Reader& r, WireEvent* v);
bool decode(Reader& r, ClassDecl* v);
bool decode(Reader& r, ResourceState* v);

// A whole frame: header then body.
std::vector<std::uint8_t> frame(FrameType type, const std::vector<std::uint8_t>& body);

// Decodes a whole body of a known type; false with `*reason` when it does
// not decode or leaves bytes over.
template <typename T>
bool decodeBody(const std::vector<std::uint8_t>& body, T* out, std::string* reason) {
  Reader r(body.data(), body.size());
  if (!decode(r, out)) {
    *reason = r.reason().empty() ? "does not decode" : r.reason();
    return false;
  }
  if (!r.atEnd()) {
    *reason = "bytes after the body";
    return false;
  }
  return true;
}

// A body that starts with a tag.
template <typename T>
bool decodeTagged(const std::vector<std::uint8_t>& body, std::uint32_t* tag, T* out, std::string* reason) {
  Reader r(body.data(), body.size());
  if (!r.u32(tag) || !decode(r, out)) {
    *reason = r.reason().empty() ? "does not decode" : r.reason();
    return false;
  }
  if (!r.atEnd()) {
    *reason = "bytes after the body";
    return false;
  }
  return true;
}

// ---- frames on a stream socket ----
// Reads frames from a byte stream as they arrive.
class FrameReader {
 public:
  // Appends bytes; then call next() until it returns false.
  void feed(const std::uint8_t* data, std::size_t n) { buf_.insert(buf_.end(), data, data + n); }
  // A whole frame: true with its type and body. False when more bytes are
  // needed, or (with *error set) when the stream is malformed.
  bool next(std::uint16_t* type, std::vector<std::uint8_t>* body, std::string* error);
  // Bytes of a frame begun and not yet whole (0: between frames).
  std::size_t pending() const { return buf_.size() - pos_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// Writes all of `bytes` to `fd` (retrying on EINTR, waiting on EAGAIN);
// false when the peer is gone.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes);

}  // namespace tarn::wire
