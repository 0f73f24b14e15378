/*
 * Turns the peer payloads into bytes and back. Encoders write numbers in this host's order, and
 * decoders convert from the sender's. The group state carries its own order marker, while
 * decodeIvn and decodeMigrate depend on the caller passing senderSwapped, which the message header
 * reveals. Decoders that return an optional give nullopt for input of a wrong length.
 */
#include "morvane/peer/PeerPayloads.h"

#include "qn/bytes.h"

namespace {
using qn::bytes::Order;

Order senderOrder(bool swapped) {
  const Order local = qn::bytes::hostOrder();
  if (!swapped) return local;
  return local == Order::Big ? Order::Little : Order::Big;
}
}  // namespace

// The layout is 60 bytes: the marker sits at offset 20 and the six reserve words start at 36.
// decodeState reads the fields in the same sequence, so both must change together.
std::vector<std::uint8_t> encodeState(const ZENORState_t& s) {
  std::vector<std::uint8_t> out;
  qn::bytes::ByteVecWriter w(out, qn::bytes::hostOrder());
  w.i32(static_cast<std::int32_t>(kZENORStateLen));
  w.u32(s.ZENOR_VN);
  w.u64(s.CVN);
  w.u8(s.InConfig ? 1 : 0);
  w.zeros(3);
  w.u32(1);
  w.u32(s.state_VN);
  w.u32(s.activeZENOR_VN);
  w.u32(s.replaceConfigMode);
  for (std::uint32_t r : s.reserve) w.u32(r);
  static_assert(kZENORStateLen == 4 + 4 + 8 + 4 + 4 + 4 + 4 + 4 + 6 * 4);
  return out;
}

std::optional<ZENORState_t> decodeState(const void* data, std::size_t length, bool* swapped) {
  if (data == nullptr || length < kZENORStateLen) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The marker is read before anything else: 1 means the sender shares this host's order,
  // 0x01000000 the other one.
  const std::uint32_t endian = qn::bytes::load<std::uint32_t>(p + 20, qn::bytes::hostOrder());
  if (endian != 1 && endian != 0x01000000) return std::nullopt;
  const bool other = endian != 1;
  // The reader covers just the fixed length, so bytes after it are ignored.
  qn::bytes::ByteReader r(p, kZENORStateLen, senderOrder(other));
  ZENORState_t s;
  std::uint8_t inConfig = 0;
  std::uint32_t pad = 0;
  r.i32(s.len);
  r.u32(s.ZENOR_VN);
  r.u64(s.CVN);
  r.u8(inConfig);
  r.skip(3);
  // Steps over the marker, already examined above, to keep the later fields at their offsets.
  r.u32(pad);
  r.u32(s.state_VN);
  r.u32(s.activeZENOR_VN);
  r.u32(s.replaceConfigMode);
  for (std::uint32_t& v : s.reserve) r.u32(v);
  if (r.failed() || s.len != static_cast<std::int32_t>(kZENORStateLen)) return std::nullopt;
  s.InConfig = inConfig != 0;
  // The fields are now in local order, whatever the sender used.
  s.endianness = 1;
  if (swapped != nullptr) *swapped = other;
  return s;
}

// Stores the low half in reserve[1] and the high half in reserve[2]: 0x1122334455667788 becomes
// 0x55667788 and 0x11223344. The flag is or-ed in, so other bits of reserve[0] stay.
void setStateDigest(ZENORState_t* s, std::uint64_t digest) {
  s->reserve[0] |= kStateCarriesDigest;
  s->reserve[1] = static_cast<std::uint32_t>(digest);
  s->reserve[2] = static_cast<std::uint32_t>(digest >> 32);
}

std::optional<std::uint64_t> stateDigest(const ZENORState_t& s) {
  // The flag, not the value, shows presence, so a digest of 0 is still returned as a digest.
  if ((s.reserve[0] & kStateCarriesDigest) == 0) return std::nullopt;
  return (static_cast<std::uint64_t>(s.reserve[2]) << 32) | s.reserve[1];
}

std::vector<std::uint8_t> encodeIvn(const IvnPayload& p) {
  std::vector<std::uint8_t> out;
  qn::bytes::ByteVecWriter w(out, qn::bytes::hostOrder());
  w.u32(p.nodeNum);
  w.u32(p.installedVersion);
  return out;
}

std::optional<IvnPayload> decodeIvn(const void* data, std::size_t length, bool senderSwapped) {
  if (data == nullptr || length != 8) return std::nullopt;
  qn::bytes::ByteReader r(data, length, senderOrder(senderSwapped));
  IvnPayload p;
  r.u32(p.nodeNum);
  r.u32(p.installedVersion);
  if (r.failed()) return std::nullopt;
  return p;
}

std::vector<std::uint8_t> encodeMigrate(std::uint32_t proposedAvn) {
  std::vector<std::uint8_t> out;
  qn::bytes::ByteVecWriter w(out, qn::bytes::hostOrder());
  w.u32(kMigrateRequestVersion);
  w.u32(proposedAvn);
  // Words 0 and 1 are written above; zeros fill the request to its fixed length.
  for (std::size_t i = 2; i < kMigrateRequestLen / 4; ++i) w.u32(0);
  return out;
}

std::optional<std::uint32_t> decodeMigrate(const void* data, std::size_t length, bool senderSwapped) {
  if (data == nullptr || length < kMigrateRequestLen) return std::nullopt;
  return qn::bytes::load<std::uint32_t>(static_cast<const std::uint8_t*>(data) + 4,
                                        senderOrder(senderSwapped));
}

std::vector<std::uint8_t> encodeTimeStamp(const std::string& text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Stops at the first NUL, at length or at limit, whichever comes first, so the text needs no
// terminator. Both bounds are tested before the byte is read.
std::string decodeTimeStamp(const void* data, std::size_t length, std::size_t limit) {
  if (data == nullptr) return {};
  const auto* p = static_cast<const char*>(data);
  std::size_t n = 0;
  while (n < length && n < limit && p[n] != '\0') ++n;
  return std::string(p, n);
}
