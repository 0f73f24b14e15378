/*
 * Converts messages between structs and little-endian bytes and moves them as length-prefixed
 * frames. A sender encodes a body into a Writer, wraps the bytes with frame() and passes them to
 * writeAll(); on the receiving side FrameReader::next() cuts the buffered stream back into bodies,
 * which a Reader then decodes. Fields carry no tags, so each encode and its decode must list the
 * same fields in the same order. A false result from either side means the output is incomplete
 * and must be dropped.
 */
#include "tarn/TarnWire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <qn/bytes.h>

namespace tarn::wire {

namespace bytes = qn::bytes;

// An empty string means the header is acceptable. The length limit matters most to
// FrameReader::next(), which would otherwise keep buffering for a body of up to 4 GiB.
std::string checkHeader(const FrameHeader& h) {
  if (h.magic != kMagic) return "bad magic";
  if (h.version != kVersion) return "unknown protocol version " + std::to_string(h.version);
  if (h.type == 0 || h.type > kFrameTypeLast) return "unknown frame type " + std::to_string(h.type);
  if (h.length > kMaxBody) return "frame length " + std::to_string(h.length) + " above the limit";
  return {};
}

// Reads 12 bytes without a bounds check, so the caller must first make sure that a whole header is
// there.
FrameHeader parseHeader(const std::uint8_t* b) {
  FrameHeader h;
  h.magic = bytes::loadLe32(b);
  h.version = bytes::loadLe16(b + 4);
  h.type = bytes::loadLe16(b + 6);
  h.length = bytes::loadLe32(b + 8);
  return h;
}

// ---------------------------------------------------------------- values

OwnedValue::OwnedValue(qn_data_type_t type, const qn_value_t& value) {
  qn_value_t copy{};
  if (RMIsPointerType(type)) {
    // When duplication fails, the members keep their initial state. They are set only after
    // success, so the destructor does not release a half-made copy.
    if (RMDupValue(type, &value, &copy) != 0) return;
  } else {
    copy = value;
  }
  type_ = type;
  value_ = copy;
}

// Takes over the value without duplicating it: for a pointer type the result now frees it, and the
// caller must not.
OwnedValue OwnedValue::adopt(qn_data_type_t type, qn_value_t value) {
  OwnedValue v;
  v.type_ = type;
  v.value_ = value;
  return v;
}

OwnedValue& OwnedValue::operator=(const OwnedValue& o) {
  if (this != &o) {
    // The duplicate is built before the old value is released, and the move then hands it over
    // without a second duplication.
    OwnedValue copy(o);
    *this = std::move(copy);
  }
  return *this;
}

OwnedValue& OwnedValue::operator=(OwnedValue&& o) noexcept {
  // Without this test a self-move would release the value in clear() and then lose it.
  if (this != &o) {
    clear();
    type_ = o.type_;
    value_ = o.value_;
    // The source gives up its pointer here; otherwise both destructors would free the same value.
    o.type_ = QN_UNKNOWN;
    o.value_ = {};
  }
  return *this;
}

OwnedValue::~OwnedValue() { clear(); }

void OwnedValue::clear() {
  if (RMIsPointerType(type_)) RMFreeValue(type_, &value_);
  type_ = QN_UNKNOWN;
  value_ = {};
}

// ---------------------------------------------------------------- writer

// Every integer of the wire is little-endian.
void Writer::u16(std::uint16_t v) { bytes::ByteVecWriter(out, bytes::Order::Little).u16(v); }
void Writer::u32(std::uint32_t v) { bytes::ByteVecWriter(out, bytes::Order::Little).u32(v); }
void Writer::u64(std::uint64_t v) { bytes::ByteVecWriter(out, bytes::Order::Little).u64(v); }
// A 4-byte length and the raw bytes, with no terminator: "ab" becomes 02 00 00 00 61 62. Limits
// are enforced on reading, where Reader::text refuses more than kMaxText bytes or an embedded NUL.
void Writer::text(const std::string& s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void Writer::texts(const std::vector<std::string>& v) {
  u32(static_cast<std::uint32_t>(v.size()));
  for (const auto& s : v) text(s);
}
// Five 32-bit fields make 20 bytes, the size Reader::handles divides by.
void Writer::handle(const qn_resource_handle& h) {
  u32(h.header);
  u32(h.id1);
  u32(h.id2);
  u32(h.id3);
  u32(h.id4);
}
void Writer::handles(const std::vector<qn_resource_handle>& v) {
  u32(static_cast<std::uint32_t>(v.size()));
  for (const auto& h : v) handle(h);
}
// Writes a presence byte, 0 for empty or 1, followed by the encoded value. No length is stored,
// because the reader learns the size from decoding. After a false return the buffer may already
// hold earlier fields or part of this one.
bool Writer::value(const OwnedValue& v) {
  if (v.empty()) {
    u8(0);
    return true;
  }
  const std::size_t n = RMEncodedSize(v.type(), &v.value());
  if (n > kMaxBody) return false;  // so is an encoding failure (SIZE_MAX)
  u8(1);
  // An offset is kept rather than a pointer, since resize() may move the buffer.
  const std::size_t at = out.size();
  out.resize(at + n);
  return RMEncodeValue(v.type(), &v.value(), out.data() + at, n) == n;
}
bool Writer::attrs(const std::vector<Attr>& v) {
  u32(static_cast<std::uint32_t>(v.size()));
  for (const auto& a : v) {
    text(a.name);
    u32(a.id);
    if (!value(a.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- reader

bool Reader::u8(std::uint8_t* v) {
  // The space left is compared before reading, so a short buffer fails without moving p_. The
  // wider integer readers follow the same pattern.
  if (end_ - p_ < 1) return fail("torn");
  *v = *p_++;
  return true;
}
bool Reader::u16(std::uint16_t* v) {
  if (end_ - p_ < 2) return fail("torn");
  *v = bytes::loadLe16(p_);
  p_ += 2;
  return true;
}
bool Reader::u32(std::uint32_t* v) {
  if (end_ - p_ < 4) return fail("torn");
  *v = bytes::loadLe32(p_);
  p_ += 4;
  return true;
}
bool Reader::u64(std::uint64_t* v) {
  if (end_ - p_ < 8) return fail("torn");
  *v = bytes::loadLe64(p_);
  p_ += 8;
  return true;
}
bool Reader::text(std::string* s) {
  std::uint32_t n = 0;
  if (!u32(&n)) return false;
  if (n > kMaxText) return fail("text longer than the limit");
  // Must come before the memchr below, which scans n bytes from p_.
  if (static_cast<std::size_t>(end_ - p_) < n) return fail("text past the end");
  if (std::memchr(p_, 0, n) != nullptr) return fail("text holds a NUL byte");
  s->assign(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return true;
}
bool Reader::texts(std::vector<std::string>* v) {
  std::uint32_t n = 0;
  if (!u32(&n)) return false;
  // Each text takes at least its 4-byte length.
  if (n > kMaxCount || static_cast<std::size_t>(end_ - p_) / 4 < n) return fail("count past the end");
  v->clear();
  // The count has been checked against the bytes left, so 40 remaining bytes allow a reservation
  // of at most 10 strings.
  v->reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string s;
    if (!text(&s)) return false;
    v->push_back(std::move(s));
  }
  return true;
}
bool Reader::handle(qn_resource_handle* h) {
  return u32(&h->header) && u32(&h->id1) && u32(&h->id2) && u32(&h->id3) && u32(&h->id4);
}
bool Reader::handles(std::vector<qn_resource_handle>* v) {
  std::uint32_t n = 0;
  if (!u32(&n)) return false;
  // Dividing the space left avoids the overflow that n * 20 could cause in 32 bits. With 100 bytes
  // left, a count of 5 passes and 6 is refused before resize() allocates.
  if (n > kMaxCount || static_cast<std::size_t>(end_ - p_) / 20 < n) return fail("count past the end");
  v->resize(n);
  for (auto& h : *v) {
    if (!handle(&h)) return false;
  }
  return true;
}
bool Reader::value(OwnedValue* v) {
  std::uint8_t present = 0;
  if (!u8(&present)) return false;
  if (present > 1) return fail("bad presence flag");
  if (present == 0) {
    *v = OwnedValue();
    return true;
  }
  const char* why = nullptr;
  // The encoding is checked in place first, so malformed input is refused with a reason before
  // RMDecodeValue builds anything.
  if (RMCheckEncodedValue(p_, static_cast<std::size_t>(end_ - p_), nullptr, &why, nullptr) ==
      static_cast<std::size_t>(-1)) {
    return fail(why != nullptr ? why : "bad value");
  }
  qn_data_type_t type = QN_UNKNOWN;
  qn_value_t value{};
  const std::size_t n = RMDecodeValue(p_, static_cast<std::size_t>(end_ - p_), &type, &value);
  if (n == static_cast<std::size_t>(-1)) return fail("bad value");
  // Skips exactly the bytes the value used, leaving p_ at the next field. The decoded value is
  // then adopted, not copied, so v becomes responsible for freeing it.
  p_ += n;
  *v = OwnedValue::adopt(type, value);
  return true;
}
bool Reader::attrs(std::vector<Attr>* v) {
  std::uint32_t n = 0;
  if (!u32(&n)) return false;
  // Each attribute takes at least 9 bytes (length, id, presence).
  if (n > kMaxCount || static_cast<std::size_t>(end_ - p_) / 9 < n) return fail("count past the end");
  v->clear();
  v->reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    Attr a;
    // A failure here leaves the attributes decoded so far in the vector, so callers must go by the
    // return value.
    if (!text(&a.name) || !u32(&a.id) || !value(&a.value)) return false;
    v->push_back(std::move(a));
  }
  return true;
}

// ---------------------------------------------------------------- bodies

bool encode(Writer& w, const Hello& v) {
  w.u32(v.role);
  w.text(v.name);
  return true;
}
bool decode(Reader& r, Hello* v) { return r.u32(&v->role) && r.text(&v->name); }

bool encode(Writer& w, const HelloAck& v) {
  w.u32(v.errnum);
  w.u32(v.nodeNumber);
  w.text(v.nodeName);
  w.text(v.clusterName);
  return true;
}
bool decode(Reader& r, HelloAck* v) {
  return r.u32(&v->errnum) && r.u32(&v->nodeNumber) && r.text(&v->nodeName) && r.text(&v->clusterName);
}

// All fields are written whatever the kind is; an unused text or list still costs its 4-byte zero
// length or count.
bool encode(Writer& w, const Command& v) {
  w.u16(v.kind);
  w.u32(v.options);
  w.u32(v.nodeNumber);
  w.u32(v.classId);
  w.u32(v.regId);
  w.u32(v.uid);
  w.u32(v.gid);
  w.text(v.className);
  w.text(v.selection);
  w.text(v.expression);
  w.text(v.rearm);
  w.text(v.action);
  w.texts(v.names);
  w.handles(v.handles);
  return w.attrs(v.attrs) && w.value(v.input);
}
bool decode(Reader& r, Command* v) {
  if (!r.u16(&v->kind) || !r.u32(&v->options) || !r.u32(&v->nodeNumber) || !r.u32(&v->classId) ||
      !r.u32(&v->regId) || !r.u32(&v->uid) || !r.u32(&v->gid) || !r.text(&v->className) ||
      !r.text(&v->selection) || !r.text(&v->expression) || !r.text(&v->rearm) || !r.text(&v->action) ||
      !r.texts(&v->names) || !r.handles(&v->handles) || !r.attrs(&v->attrs) || !r.value(&v->input)) {
    return false;
  }
  // Valid kinds run from 1 to kKindLast, so a zeroed command is refused too.
  if (v->kind == 0 || v->kind > kKindLast) return r.refuse("unknown command kind");
  return true;
}

bool encode(Writer& w, const AnswerRecord& v) {
  w.u32(v.errnum);
  w.text(v.message);
  w.text(v.ffdcId);
  w.texts(v.args);
  w.handle(v.handle);
  w.handles(v.handles);
  w.text(v.className);
  w.text(v.name);
  w.u32(v.properties);
  w.u32(v.classId);
  w.u32(v.id);
  w.u32(v.dataType);
  return w.attrs(v.attrs) && w.value(v.output);
}
bool decode(Reader& r, AnswerRecord* v) {
  return r.u32(&v->errnum) && r.text(&v->message) && r.text(&v->ffdcId) && r.texts(&v->args) &&
         r.handle(&v->handle) && r.handles(&v->handles) && r.text(&v->className) && r.text(&v->name) &&
         r.u32(&v->properties) && r.u32(&v->classId) && r.u32(&v->id) && r.u32(&v->dataType) &&
         r.attrs(&v->attrs) && r.value(&v->output);
}
bool encode(Writer& w, const std::vector<AnswerRecord>& v) {
  w.u32(static_cast<std::uint32_t>(v.size()));
  for (const auto& a : v) {
    if (!encode(w, a)) return false;
  }
  return true;
}
bool decode(Reader& r, std::vector<AnswerRecord>* v) {
  std::uint32_t n = 0;
  if (!r.u32(&n)) return false;
  // Only the fixed limit is tested, and nothing is reserved: the vector grows as records really
  // decode. A count of 3 with bytes for two records fails on the third.
  if (n > kMaxCount) return r.refuse("count past the end");
  v->clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    AnswerRecord a;
    if (!decode(r, &a)) return false;
    v->push_back(std::move(a));
  }
  return true;
}

bool encode(Writer& w, const WireEvent& v) {
  w.u32(v.regId);
  w.u32(v.flags);
  w.u32(v.errnum);
  w.text(v.message);
  w.u64(v.timeSec);
  w.u32(v.timeUsec);
  w.u32(v.classEvent);
  w.handle(v.handle);
  w.text(v.className);
  w.text(v.nodeName);
  return w.attrs(v.attrs);
}
bool decode(Reader& r, WireEvent* v) {
  return r.u32(&v->regId) && r.u32(&v->flags) && r.u32(&v->errnum) && r.text(&v->message) &&
         r.u64(&v->timeSec) && r.u32(&v->timeUsec) && r.u32(&v->classEvent) && r.handle(&v->handle) &&
         r.text(&v->className) && r.text(&v->nodeName) && r.attrs(&v->attrs);
}

bool encode(Writer& w, const ClassDecl& v) {
  w.text(v.className);
  w.u32(v.classId);
  w.u32(v.properties);
  // Declarations have their own layout of six fields each, unlike classValues, which goes through
  // Writer::attrs with names, ids and values.
  w.u32(static_cast<std::uint32_t>(v.attrs.size()));
  for (const auto& a : v.attrs) {
    w.text(a.name);
    w.u32(a.id);
    w.u32(a.dataType);
    w.u32(a.properties);
    w.u32(a.persistent);
    w.u32(a.classAttr);
  }
  w.texts(v.actions);
  w.texts(v.classActions);
  if (!w.attrs(v.classValues)) return false;
  // These two lists must stay last, because decode accepts a body that ends just before them.
  w.texts(v.readingActions);
  w.texts(v.readingClassActions);
  return true;
}
bool decode(Reader& r, ClassDecl* v) {
  std::uint32_t n = 0;
  if (!r.text(&v->className) || !r.u32(&v->classId) || !r.u32(&v->properties) || !r.u32(&n)) {
    return false;
  }
  if (n > kMaxCount) return r.refuse("count past the end");
  v->attrs.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    AttrDecl a;
    if (!r.text(&a.name) || !r.u32(&a.id) || !r.u32(&a.dataType) || !r.u32(&a.properties) ||
        !r.u32(&a.persistent) || !r.u32(&a.classAttr)) {
      return false;
    }
    v->attrs.push_back(std::move(a));
  }
  if (!r.texts(&v->actions) || !r.texts(&v->classActions) || !r.attrs(&v->classValues)) return false;
  // Cleared before the early return, so a reused object does not keep lists from a previous
  // decode.
  v->readingActions.clear();
  v->readingClassActions.clear();
  // A body may stop here, leaving both lists empty; if any bytes remain, both lists must be
  // present. This works only while a ClassDecl is the last item in its body.
  if (r.atEnd()) return true;
  return r.texts(&v->readingActions) && r.texts(&v->readingClassActions);
}

bool encode(Writer& w, const ResourceState& v) {
  w.text(v.className);
  w.handle(v.handle);
  w.u32(v.classAttrs);
  return w.attrs(v.attrs);
}
bool decode(Reader& r, ResourceState* v) {
  return r.text(&v->className) && r.handle(&v->handle) && r.u32(&v->classAttrs) && r.attrs(&v->attrs);
}

// The size is not checked here; a body above kMaxBody would be refused by the receiver's
// checkHeader().
std::vector<std::uint8_t> frame(FrameType type, const std::vector<std::uint8_t>& body) {
  Writer w;
  w.u32(kMagic);
  w.u16(kVersion);
  w.u16(type);
  w.u32(static_cast<std::uint32_t>(body.size()));
  w.out.insert(w.out.end(), body.begin(), body.end());
  // A member of a local is not moved implicitly, so without std::move the whole buffer would be
  // copied.
  return std::move(w.out);
}

// Returns one frame per call, so callers repeat until it returns false. False with an empty error
// means more bytes are needed; false with a text means a bad header, which stays in place and
// gives the same error on the next call.
bool FrameReader::next(std::uint16_t* type, std::vector<std::uint8_t>* body, std::string* error) {
  error->clear();
  if (buf_.size() - pos_ < kHeaderSize) return false;
  const FrameHeader h = parseHeader(buf_.data() + pos_);
  std::string why = checkHeader(h);
  if (!why.empty()) {
    *error = why;
    return false;
  }
  // Nothing is consumed yet, so the header is simply parsed again once more bytes have arrived.
  if (buf_.size() - pos_ - kHeaderSize < h.length) return false;
  *type = h.type;
  const auto* start = buf_.data() + pos_ + kHeaderSize;
  body->assign(start, start + h.length);
  pos_ += kHeaderSize + h.length;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    // Erasing shifts all unread bytes, so it waits until over 65536 are consumed instead of
    // running for every small frame. With 70000 bytes buffered and pos_ at 66000, the last 4000
    // move to the front.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return true;
}

// Returns true once the kernel has accepted all bytes, which says nothing about the peer having
// read them. On false, part of a frame may already be sent, so the stream can't carry another
// frame.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // On a non-blocking socket with a full send buffer, this waits up to a second for room. The
      // poll result is not needed because send() is tried again either way; there is no overall
      // deadline, so a peer that stops reading holds the caller here.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace tarn::wire
