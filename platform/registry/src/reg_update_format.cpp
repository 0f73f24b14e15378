/*
 * Turns an UpdBuffer into its byte form and back. Building writes the fields in order with zeros
 * where a length or the checksum goes, fills the lengths in once they are known, and seals the
 * checksum last because it covers everything else. Parsing settles the header first, then walks
 * the items, each bounded by its own length, and copies out the values undecoded. Both directions
 * go through checksumOf and itemHasHandle, so a change to either changes what is written and what
 * is accepted together.
 */
#include "reg_update_format.h"

#include <zlib.h>

#include <string>

#include "moxa_rmf/RMTree.h"
#include "reg_value.h"

namespace moxa_rmf::regdetail {

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw RMRegistryError(RM_REG_CORRUPT, "update buffer refused: " + why);
}

// Covers bytes 0 to 43 and everything from 48 on, leaving out the checksum's own four bytes, so
// the result is the same before and after sealing. `n` must be at least 48, or the subtraction
// wraps.
uint32_t checksumOf(const unsigned char* p, size_t n) {
  uint32_t c = crc32(p, kUpdChecksumOffset);
  return crc32(p + kUpdHeaderLength, n - kUpdHeaderLength, c);
}

}  // namespace

// The writer and the reader both ask this, so the 20 handle bytes are present exactly where they
// are expected; a class item goes straight from its header to its values.
bool itemHasHandle(uint16_t type) {
  return type == kItemAddResource || type == kItemChgResource || type == kItemDelResource;
}

uint32_t crc32(const unsigned char* p, size_t n, uint32_t crc) {
  // zlib's lengths are uInt: feed a buffer past 4 GiB in pieces.
  uLong c = crc;
  while (n > 0) {
    // Pieces of at most 1 GiB fit uInt; with `n` at 0 the loop is skipped and `crc` comes back
    // unchanged.
    const uInt piece = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    // The `::` picks zlib's function; the bare name would find this one.
    c = ::crc32(c, p, piece);
    p += piece;
    n -= piece;
  }
  return static_cast<uint32_t>(c);
}

// Needs the whole header in place. Four bytes replace four, so the length already written stays
// right.
void sealUpdBuffer(std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint32_t c = checksumOf(p, bytes.size());
  std::string w;
  putU32(w, c);
  bytes.replace(kUpdChecksumOffset, 4, w);
}

// Kind, versions, item types and value bytes are written as given; parseUpdBuffer is where they
// are checked. With no items the result is the bare 48-byte header.
std::string buildUpdBuffer(const UpdBuffer& b) {
  std::string out;
  putU32(out, kUpdMagic);
  putU16(out, kUpdFormatVersion);
  putU16(out, b.kind);
  putU32(out, kUpdHeaderLength);
  putU32(out, 0);  // total length, below
  putU64(out, b.baseVersion);
  putU64(out, b.newVersion);
  putU32(out, static_cast<uint32_t>(b.items.size()));
  putU32(out, 0);  // flags
  putU32(out, 0);  // reserved
  putU32(out, 0);  // checksum, below
  for (const UpdItem& it : b.items) {
    const size_t start = out.size();
    putU16(out, it.type);
    putU16(out, 0);
    putU32(out, it.objectType);
    putU32(out, static_cast<uint32_t>(it.values.size()));
    putU32(out, 0);  // item length, below
    if (itemHasHandle(it.type)) putHandle(out, it.handle);
    for (const UpdValue& v : it.values) {
      putU32(out, v.id);
      // The bytes already begin with the type word, so the id is all that is put before them.
      out += v.bytes;
    }
    // Counts the item header and the handle too: a deletion comes to 16 + 20 = 36.
    const size_t len = out.size() - start;
    // The length field has 32 bits; without this check the cast below would cut a larger length
    // silently.
    if (len > UINT32_MAX) throw RMRegistryError(RM_REG_BAD_ARGUMENT, "an update item passes 4 GiB");
    std::string w;
    putU32(w, static_cast<uint32_t>(len));
    // Offset 12 follows type, reserved, object type and value count (2 + 2 + 4 + 4). The
    // replacement keeps the size, so offsets taken earlier still hold.
    out.replace(start + 12, 4, w);
  }
  if (out.size() > UINT32_MAX) throw RMRegistryError(RM_REG_BAD_ARGUMENT, "an update buffer passes 4 GiB");
  std::string w;
  putU32(w, static_cast<uint32_t>(out.size()));
  // Has to come before sealing, since the checksum covers the total length.
  out.replace(12, 4, w);
  sealUpdBuffer(out);
  return out;
}

UpdBuffer parseUpdBuffer(const void* data, size_t length) {
  if (data == nullptr) refuse("no buffer");
  const auto* p = static_cast<const unsigned char*>(data);
  // Comes before any field is read, because the getU functions do no bounds check, and it keeps
  // `length - kUpdHeaderLength` from wrapping further down.
  if (length < kUpdHeaderLength) refuse("truncated header (" + std::to_string(length) + " bytes)");
  if (getU32(p) != kUpdMagic) refuse("bad magic");
  const uint16_t version = getU16(p + 4);
  if (version != kUpdFormatVersion) refuse("format version " + std::to_string(version) + " not known");
  if (getU32(p + 8) != kUpdHeaderLength) refuse("bad header length");
  const uint32_t total = getU32(p + 12);
  if (total != length) {
    refuse("length " + std::to_string(total) + " in the header, " + std::to_string(length) + " given");
  }
  if (getU32(p + kUpdChecksumOffset) != checksumOf(p, length)) refuse("bad checksum");
  UpdBuffer b;
  b.kind = getU16(p + 6);
  if (b.kind != kUpdChanges && b.kind != kUpdWhole) refuse("unknown kind " + std::to_string(b.kind));
  b.baseVersion = getU64(p + 16);
  b.newVersion = getU64(p + 24);
  const uint32_t count = getU32(p + 32);
  if (getU32(p + 36) != 0 || getU32(p + 40) != 0) refuse("unknown flags");
  // A change buffer moves the store by one version: base 7 goes with new 8 and nothing else.
  if (b.kind == kUpdChanges && b.newVersion != b.baseVersion + 1) refuse("versions out of step");
  if (b.kind == kUpdWhole && b.baseVersion != 0) refuse("a whole configuration has no base version");
  // Each item takes at least 16 bytes, so a buffer of 148 bytes can hold at most 100 / 16 = 6.
  // This also bounds the reserve below, which would otherwise follow whatever count the header
  // gives.
  if (count > (length - kUpdHeaderLength) / kUpdItemHeaderLength) refuse("item count past the end");

  // `pos` stays at or below `length` throughout, so `length - pos` cannot wrap.
  size_t pos = kUpdHeaderLength;
  b.items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string which = "item " + std::to_string(i) + ": ";
    if (length - pos < kUpdItemHeaderLength) refuse(which + "truncated");
    const unsigned char* ip = p + pos;
    UpdItem it;
    it.type = getU16(ip);
    // The range test relies on the item types being consecutive, 1 to 4; a new type has to extend
    // the upper end.
    if (it.type < kItemAddResource || it.type > kItemChgClass) {
      refuse(which + "unknown type " + std::to_string(it.type));
    }
    if (b.kind == kUpdWhole && it.type != kItemAddResource && it.type != kItemChgClass) {
      refuse(which + "a whole configuration only adds rows and sets class rows");
    }
    if (getU16(ip + 2) != 0) refuse(which + "reserved field set");
    it.objectType = getU32(ip + 4);
    const uint32_t nvalues = getU32(ip + 8);
    const uint32_t len = getU32(ip + 12);
    // Once this holds, the rest of the item is measured against `len` alone, so a value cannot run
    // into the next item.
    if (len < kUpdItemHeaderLength || len > length - pos) refuse(which + "bad length");
    size_t ipos = kUpdItemHeaderLength;
    if (itemHasHandle(it.type)) {
      if (len - ipos < kUpdHandleLength) refuse(which + "truncated handle");
      it.handle = getHandle(ip + ipos);
      ipos += kUpdHandleLength;
    }
    if (it.type == kItemDelResource && nvalues != 0) refuse(which + "a deletion carries no values");
    // Each value takes its id and at least a type word.
    if (nvalues > (len - ipos) / 8) refuse(which + "value count past the end");
    for (uint32_t k = 0; k < nvalues; ++k) {
      // The count check allowed eight bytes for each value, but earlier ones may have taken more,
      // so the room is tested again each time.
      if (len - ipos < 4) refuse(which + "truncated value");
      UpdValue v;
      v.id = getU32(ip + ipos);
      ipos += 4;
      qn_data_type_t t;
      size_t used;
      try {
        used = checkEncodedValue(ip + ipos, len - ipos, &t);
      } catch (const RMRegistryError& e) {
        // Rethrown through refuse so that the message names the item and the value as well as the
        // byte. As refuse does not return, `used` is set whenever the code below runs.
        refuse(which + "value " + std::to_string(k) + ": " + e.detail());
      }
      v.bytes.assign(reinterpret_cast<const char*>(ip + ipos), used);
      ipos += used;
      it.values.push_back(std::move(v));
    }
    // Spare bytes inside an item are refused, so the declared length and the parsed contents agree
    // before `pos` moves on.
    if (ipos != len) refuse(which + "length does not match its contents");
    pos += len;
    b.items.push_back(std::move(it));
  }
  if (pos != length) refuse("bytes after the last item");
  return b;
}

}  // namespace moxa_rmf::regdetail
