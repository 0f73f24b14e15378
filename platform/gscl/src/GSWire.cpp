/*
 * Turns group-services messages into byte buffers and back. Each encode builds a Writer, which
 * lays down the header first, appends the fields in a fixed order and fills in the body length
 * last. Each decode walks a Reader through the same fields in the same order, so the two functions
 * of a message must change together. Decoding fills a local message and assigns it to `out` after
 * the last check, so a refused message leaves the caller's object as it was. A receiver can call
 * peekKind first to learn which decode fits.
 */
#include "GSWire.h"

#include <cstring>

#include <qn/bytes.h>

namespace moxa_gscl::wire {
namespace {

// Good for one message: the constructor writes the header, the calls append the body, and finish()
// gives the buffer away. Size limits are not checked here; the Reader enforces them on arrival.
class Writer {
 public:
  explicit Writer(Kind kind) {
    u32(kMagic);
    u8(static_cast<std::uint8_t>(kind));
    u8(kVersion);
    u16(0);
    u32(0);  // body length, set by finish()
  }
  void u8(std::uint8_t v) { w_.u8(v); }
  void u16(std::uint16_t v) { w_.u16(v); }
  void u32(std::uint32_t v) { w_.u32(v); }
  void u64(std::uint64_t v) { w_.u64(v); }
  void bytes(const Bytes& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    w_.raw(v.data(), v.size());
  }
  void opt(const std::optional<Bytes>& v) {
    u8(v ? 1 : 0);
    if (v) bytes(*v);
  }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    w_.raw(s);
  }
  void addr(const GSBusAddress& a) {
    u32(a.nodeId);
    u32(a.pid);
  }
  // An admitted set: {u8 present 0|1, u32 count, u32 ids}.
  void nodes(const std::optional<std::vector<std::uint32_t>>& v) {
    u8(v ? 1 : 0);
    if (!v) return;
    u32(static_cast<std::uint32_t>(v->size()));
    for (auto id : *v) w_.u32(id);
  }
  // Offset 8 is where the length field starts: magic 4, kind 1, version 1, reserved 2. A Hello has
  // 16 bytes in all, so 16 - 12 = 4 is patched in. The buffer is moved out, so nothing may be
  // written afterwards.
  Bytes finish() {
    w_.patch32(8, static_cast<std::uint32_t>(b_.size() - kHeaderSize));
    return std::move(b_);
  }

 private:
  // Must stay declared before w_, which is bound to it during construction.
  Bytes b_;
  qn::bytes::ByteVecWriter w_{b_};  // big-endian, the wire's order
};

// A cursor over memory it does not own; the data must outlive it. i_ never passes n_, so `n_ - i_`
// cannot wrap, and lengths are compared with that remainder instead of being added to i_, which
// could overflow. A failed read returns false, and callers stop there.
class Reader {
 public:
  // Null data counts as length 0, so the first read fails before p_ is touched.
  Reader(const void* data, std::size_t length)
      : p_(static_cast<const std::uint8_t*>(data)), n_(data ? length : 0) {}
  bool u8(std::uint8_t* v) {
    if (n_ - i_ < 1) return fail();
    *v = p_[i_++];
    return true;
  }
  bool u16(std::uint16_t* v) {
    if (n_ - i_ < 2) return fail();
    *v = qn::bytes::loadBe16(p_ + i_);
    i_ += 2;
    return true;
  }
  bool u32(std::uint32_t* v) {
    if (n_ - i_ < 4) return fail();
    *v = qn::bytes::loadBe32(p_ + i_);
    i_ += 4;
    return true;
  }
  bool u64(std::uint64_t* v) {
    if (n_ - i_ < 8) return fail();
    *v = qn::bytes::loadBe64(p_ + i_);
    i_ += 8;
    return true;
  }
  bool bytes(Bytes* v, std::uint32_t max) {
    std::uint32_t len = 0;
    // The length is checked against both the limit and the bytes left before assign() allocates,
    // so a false length costs no memory.
    if (!u32(&len) || len > max || len > n_ - i_) return fail();
    v->assign(p_ + i_, p_ + i_ + len);
    i_ += len;
    return true;
  }
  bool opt(std::optional<Bytes>* v) {
    std::uint8_t present = 0;
    if (!u8(&present) || present > 1) return fail();
    if (!present) {
      v->reset();
      return true;
    }
    Bytes b;
    // bytes() has already recorded the failure, so a plain false is enough.
    if (!bytes(&b, kMaxBuffer)) return false;
    *v = std::move(b);
    return true;
  }
  bool text(std::string* s) {
    Bytes b;
    if (!bytes(&b, kMaxText)) return false;
    s->assign(b.begin(), b.end());
    return true;
  }
  // `itemSize` is the encoded size of one item. Callers size a vector from the count, so it must
  // first fit the bytes left: 3 addresses of 8 bytes need 24. Testing kMaxList before multiplying
  // keeps the product small.
  bool count(std::uint32_t* c, std::size_t itemSize) {
    if (!u32(c) || *c > kMaxList || std::size_t{*c} * itemSize > n_ - i_) return fail();
    return true;
  }
  bool addr(GSBusAddress* a) { return u32(&a->nodeId) && u32(&a->pid); }
  // An admitted set, ascending without repeats (anything else is refused:
  // members look ids up by binary search).
  bool nodes(std::optional<std::vector<std::uint32_t>>* v) {
    std::uint8_t present = 0;
    if (!u8(&present) || present > 1) return fail();
    if (!present) {
      v->reset();
      return true;
    }
    std::uint32_t n = 0;
    if (!count(&n, 4)) return false;
    std::vector<std::uint32_t> ids(n);
    // The first id has no predecessor to compare with. For 3, 5, 5 the loop fails at index 2,
    // because 5 <= 5.
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (!u32(&ids[i]) || (i > 0 && ids[i] <= ids[i - 1])) return fail();
    *v = std::move(ids);
    return true;
  }
  // The header of `kind`; positions the reader at the body.
  bool header(Kind kind) {
    std::uint32_t magic = 0, body = 0;
    std::uint8_t k = 0, version = 0;
    std::uint16_t reserved = 0;
    if (!u32(&magic) || !u8(&k) || !u8(&version) || !u16(&reserved) || !u32(&body)) return false;
    // With the 12 header bytes read, the remainder must equal the stated body length, so both a
    // truncated message and one with bytes appended are refused.
    if (magic != kMagic || version != kVersion || reserved != 0 || k != static_cast<std::uint8_t>(kind) ||
        body != n_ - i_)
      return fail();
    return true;
  }
  // The header check proves the body's length, not that the fields use it up; this refuses a body
  // with bytes left over after its last field.
  bool done() const { return ok_ && i_ == n_; }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  bool ok_ = true;
};

}  // namespace

Bytes encode(const Propose& m) {
  Writer w(Kind::Propose);
  w.u32(m.request);
  w.u32(m.providerId);
  w.u32(m.phases);
  w.u32(m.timeLimit);
  w.u32(m.leaveCode);
  w.u32(m.defaultVote);
  w.opt(m.state);
  w.opt(m.message);
  w.u32(static_cast<std::uint32_t>(m.expel.size()));
  for (auto id : m.expel) w.u32(id);
  w.u32(m.deactivatePhase);
  w.text(m.deactivateFlag);
  return w.finish();
}

Bytes encode(const Vote& m) {
  Writer w(Kind::Vote);
  w.u64(m.protocol);
  w.u32(m.phase);
  w.u32(m.providerId);
  w.u32(m.vote);
  w.u32(m.defaultVote);
  w.opt(m.state);
  w.opt(m.segment);
  return w.finish();
}

Bytes encode(const Timeout& m) {
  Writer w(Kind::Timeout);
  w.u64(m.protocol);
  w.u32(m.phase);
  return w.finish();
}

Bytes encode(const Sync& m) {
  Writer w(Kind::Sync);
  w.u32(static_cast<std::uint32_t>(m.config.size()));
  for (const auto& a : m.config) w.addr(a);
  w.u32(m.position);
  w.u64(m.nextProtocol);
  w.u64(m.history);
  w.u32(static_cast<std::uint32_t>(m.members.size()));
  for (const auto& mb : m.members) {
    w.u32(mb.providerId);
    w.addr(mb.address);
  }
  w.opt(m.state);
  w.nodes(m.admitted);
  return w.finish();
}

Bytes encode(const Admit& m) {
  Writer w(Kind::Admit);
  w.nodes(m.nodeIds);
  return w.finish();
}

Bytes encode(const Hello& m) {
  Writer w(Kind::Hello);
  w.u32(m.nodeNumber);
  return w.finish();
}

// Ping, Pong and PingEnd share this body, so the caller names the kind. It is not checked here,
// but the matching decode refuses others.
Bytes encode(Kind kind, const Round& m) {
  Writer w(kind);
  w.u64(m.round);
  w.u32(m.providerId);
  return w.finish();
}

// Looks at the header alone, so a kind returned here does not promise that the body decodes.
std::optional<Kind> peekKind(const void* data, std::size_t length) {
  if (!data || length < kHeaderSize) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint8_t k = p[4];
  // Propose and Admit are the lowest and highest kinds; a new kind beyond Admit needs this range
  // widened, or its messages are reported as nullopt.
  if (k < static_cast<std::uint8_t>(Kind::Propose) || k > static_cast<std::uint8_t>(Kind::Admit))
    return std::nullopt;
  Reader r(data, length);
  if (!r.header(static_cast<Kind>(k))) return std::nullopt;
  return static_cast<Kind>(k);
}

bool decode(const void* data, std::size_t length, Propose* out) {
  Reader r(data, length);
  Propose m;
  std::uint32_t n = 0;
  if (!r.header(Kind::Propose) || !r.u32(&m.request) || !r.u32(&m.providerId) || !r.u32(&m.phases) ||
      !r.u32(&m.timeLimit) || !r.u32(&m.leaveCode) || !r.u32(&m.defaultVote) || !r.opt(&m.state) ||
      !r.opt(&m.message) || !r.count(&n, 4))
    return false;
  // count() has bounded n by kMaxList and by the bytes present, so this resize stays small.
  m.expel.resize(n);
  for (auto& id : m.expel)
    if (!r.u32(&id)) return false;
  if (!r.u32(&m.deactivatePhase) || !r.text(&m.deactivateFlag) || !r.done()) return false;
  *out = std::move(m);
  return true;
}

bool decode(const void* data, std::size_t length, Vote* out) {
  Reader r(data, length);
  Vote m;
  if (!r.header(Kind::Vote) || !r.u64(&m.protocol) || !r.u32(&m.phase) || !r.u32(&m.providerId) ||
      !r.u32(&m.vote) || !r.u32(&m.defaultVote) || !r.opt(&m.state) || !r.opt(&m.segment) || !r.done())
    return false;
  *out = std::move(m);
  return true;
}

bool decode(const void* data, std::size_t length, Timeout* out) {
  Reader r(data, length);
  Timeout m;
  if (!r.header(Kind::Timeout) || !r.u64(&m.protocol) || !r.u32(&m.phase) || !r.done()) return false;
  *out = m;
  return true;
}

bool decode(const void* data, std::size_t length, Sync* out) {
  Reader r(data, length);
  Sync m;
  std::uint32_t n = 0;
  // 8 is one address on the wire: nodeId and pid, 4 bytes each.
  if (!r.header(Kind::Sync) || !r.count(&n, 8)) return false;
  m.config.resize(n);
  for (auto& a : m.config)
    if (!r.addr(&a)) return false;
  // n is reused for the member list, where an item takes 12 bytes: providerId 4 and address 8.
  if (!r.u32(&m.position) || !r.u64(&m.nextProtocol) || !r.u64(&m.history) || !r.count(&n, 12)) return false;
  m.members.resize(n);
  for (auto& mb : m.members)
    if (!r.u32(&mb.providerId) || !r.addr(&mb.address)) return false;
  if (!r.opt(&m.state) || !r.nodes(&m.admitted) || !r.done()) return false;
  *out = std::move(m);
  return true;
}

bool decode(const void* data, std::size_t length, Admit* out) {
  Reader r(data, length);
  Admit m;
  if (!r.header(Kind::Admit) || !r.nodes(&m.nodeIds) || !r.done()) return false;
  *out = std::move(m);
  return true;
}

// Reads the fields directly because Reader::header() accepts kVersion alone. The kind byte is not
// looked at.
bool isOlderForm(const void* data, std::size_t length) {
  if (!data || length < kHeaderSize) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The length test above keeps the subtraction from wrapping; a bare 12-byte header with body
  // length 0 passes.
  return qn::bytes::loadBe32(p) == kMagic && p[5] == kOlderVersion && qn::bytes::loadBe16(p + 6) == 0 &&
         qn::bytes::loadBe32(p + 8) == length - kHeaderSize;
}

bool decode(const void* data, std::size_t length, Hello* out) {
  Reader r(data, length);
  Hello m;
  if (!r.header(Kind::Hello) || !r.u32(&m.nodeNumber) || !r.done()) return false;
  *out = m;
  return true;
}

}  // namespace moxa_gscl::wire

namespace moxa_gscl::wire {
bool decode(const void* data, std::size_t length, Kind kind, Round* out) {
  // Other kinds are refused before reading, even if their bodies happened to have the same 12-byte
  // shape, as Timeout's does.
  if (kind != Kind::Ping && kind != Kind::Pong && kind != Kind::PingEnd) return false;
  Reader r(data, length);
  Round m;
  if (!r.header(kind) || !r.u64(&m.round) || !r.u32(&m.providerId) || !r.done()) return false;
  *out = m;
  return true;
}
}  // namespace moxa_gscl::wire
