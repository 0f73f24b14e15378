/*
 * Parses, checks, masks, compares and prints IPv4 and IPv6 addresses, held as text or as an
 * ifs_sa_4or6. Functions that take text of either kind treat it as IPv6 if it has a colon and as
 * IPv4 otherwise. Functions that take a value go by ifs_family, where AF_INET selects the four
 * IPv4 bytes and other families fall through to the sixteen IPv6 bytes. Return codes differ: some
 * functions give 0 for success, others 1 for yes, and isNetAddrOk gives the address family.
 */
#include "tessaly/AddressValues.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tessaly {

namespace address_values_detail {

// The IPv4 address bytes of a value (bytes 4-7).
inline unsigned char* v4Bytes(ifs_sa_4or6* v) {
  return reinterpret_cast<unsigned char*>(&v->ifs_sin.sin_addr);
}
inline const unsigned char* v4Bytes(const ifs_sa_4or6* v) {
  return reinterpret_cast<const unsigned char*>(&v->ifs_sin.sin_addr);
}
// The IPv6 address bytes of a value (bytes 8-23).
inline unsigned char* v6Bytes(ifs_sa_4or6* v) { return v->ifs_sin6.sin6_addr.s6_addr; }
inline const unsigned char* v6Bytes(const ifs_sa_4or6* v) { return v->ifs_sin6.sin6_addr.s6_addr; }

// The buffer needs kAddrTextMax + 1 bytes, since longer text is cut at kAddrTextMax and the
// terminator goes after it. A null out means the caller wants no text.
void copyText(char* out, const char* text) {
  if (out == nullptr) return;
  std::size_t n = ::strnlen(text, kAddrTextMax);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// First `prefix` bits one, `n` bytes.
void fillMask(unsigned char* out, std::size_t n, int prefix) {
  for (std::size_t i = 0; i < n; ++i) {
    // bits is what is left of the prefix at byte i. For prefix 20 it runs 20, 12, 4, -4, giving FF
    // FF F0 00; the cast drops the bits that the shift pushes above the low byte.
    int bits = prefix - static_cast<int>(i * 8);
    out[i] = bits >= 8 ? 0xFF : bits <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - bits));
  }
}

// A whole-text decimal number (optional sign), as strtol reads it; false on
// no digits, trailing characters or a value out of range.
bool readDecimal(const char* text, long* value) {
  // strtol sets errno only on failure, so an old ERANGE would make a good number look out of
  // range.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  *value = v;
  return true;
}

}  // namespace address_values_detail

namespace avd = address_values_detail;

// Returns 0 on success and 1 on bad text, in which case outText gets the zero address of that
// kind. Bad IPv4 text leaves out untouched, but bad IPv6 text has already set its family.
int setupIpAddress(const char* text, char* outText, ifs_sa_4or6* out) {
  if (text == nullptr) text = "";
  if (std::strchr(text, ':') != nullptr) {
    avd::copyText(outText, text);
    out->ifs_family = AF_INET6;
    if (::inet_pton(AF_INET6, text, &out->ifs_sin6.sin6_addr) != 1) {
      avd::copyText(outText, "::0");
      return 1;
    }
    return 0;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) != 1) {
    avd::copyText(outText, "0.0.0.0");
    return 1;
  }
  out->ifs_sin.sin_addr = a;
  out->ifs_family = AF_INET;
  if (outText != nullptr) ::inet_ntop(AF_INET, &a, outText, kAddrTextSize);
  return 0;
}

int isNetAddrOk(const char* text) {
  if (text == nullptr) return 0;
  if (std::strchr(text, ':') != nullptr) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, text, &a) != 1) return 0;
    if (a.s6_addr[0] == 0xFF) return 0;                                // multicast
    if (a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0x80) != 0) return 0;  // fe80::/9
    return AF_INET6;
  }
  if (const char* slash = std::strchr(text, '/'); slash != nullptr) {
    long len = 0;
    return avd::readDecimal(slash + 1, &len) && len <= 96 ? AF_INET : 0;
  }
  in_addr a{};
  // inet_aton also takes short forms such as 10.1, which inet_pton in setupIpAddress refuses.
  return ::inet_aton(text, &a) != 0 ? AF_INET : 0;
}

int Gbl_getIPv4NetMask(int prefix, in_addr* out) {
  std::memset(out, 0, sizeof *out);
  if (prefix < 0 || prefix > 32) return -1;
  avd::fillMask(reinterpret_cast<unsigned char*>(out), 4, prefix);
  return 0;
}

int Gbl_getIPv6NetMask(const char* text, int prefix, in6_addr* out) {
  // Text, when given, overrides prefix: a text ending in /64 gives 64. Without a slash the result
  // is 1 and out is not written.
  if (text != nullptr) {
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) return 1;
    // Read as atoi would, but a number beyond int range counts as too long
    // rather than wrapping.
    errno = 0;
    long v = std::strtol(slash + 1, nullptr, 10);
    prefix = errno == ERANGE || v > INT_MAX || v < INT_MIN ? -1 : static_cast<int>(v);
  }
  std::memset(out, 0, sizeof *out);
  if (prefix < 0 || prefix > 128) return -1;
  avd::fillMask(out->s6_addr, 16, prefix);
  return 0;
}

int Gbl_computeSubnetIdNum(const ifs_sa_4or6* addr, const ifs_sa_4or6* mask, ifs_sa_4or6* out) {
  std::memset(out, 0, sizeof *out);
  // A mask with family 0 is accepted and read as if it had the address's family. out is already
  // cleared by now, so it must not be the same object as addr or mask.
  if (mask->ifs_family != 0 && mask->ifs_family != addr->ifs_family) return -3;
  out->ifs_family = addr->ifs_family;
  if (addr->ifs_family == AF_INET) {
    for (int i = 0; i < 4; ++i) avd::v4Bytes(out)[i] = avd::v4Bytes(addr)[i] & avd::v4Bytes(mask)[i];
  } else {
    for (int i = 0; i < 16; ++i) avd::v6Bytes(out)[i] = avd::v6Bytes(addr)[i] & avd::v6Bytes(mask)[i];
  }
  return 0;
}

// Returns 1 for equal, unlike memcmp, and looks only at the family and the address bytes, so a
// differing port does not matter.
int cmpifs_sa_4or6(const ifs_sa_4or6* a, const ifs_sa_4or6* b) {
  if (a->ifs_family != b->ifs_family) return 0;
  if (a->ifs_family == AF_INET) return std::memcmp(avd::v4Bytes(a), avd::v4Bytes(b), 4) == 0 ? 1 : 0;
  return std::memcmp(avd::v6Bytes(a), avd::v6Bytes(b), 16) == 0 ? 1 : 0;
}

std::string ifs_sa_4or6_toString(const ifs_sa_4or6* value) {
  char text[INET6_ADDRSTRLEN] = {};
  if (value->ifs_family == AF_INET) {
    ::inet_ntop(AF_INET, &value->ifs_sin.sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &value->ifs_sin6.sin6_addr, text, sizeof text);
  }
  return text;
}

int isNullAddress(const ifs_sa_4or6* value) {
  static const unsigned char zero[16] = {};
  if (value->ifs_family == AF_INET) return std::memcmp(avd::v4Bytes(value), zero, 4) == 0 ? 1 : 0;
  return std::memcmp(avd::v6Bytes(value), zero, 16) == 0 ? 1 : 0;
}

int isLinkLocalAddress(const ifs_sa_4or6*) { return 0; }
int isMultiCastAddress(const ifs_sa_4or6*) { return 0; }

int ifs_info_isAlias(const ifs_info* entry) { return entry->ifs_is_alias ? 1 : 0; }

// An unreadable IPv6 address gives -2 and other bad input -1. out is emptied first, so it stays
// empty on failure.
int computeSubnetId(const char* addrText, const char* maskText, std::string* out) {
  out->clear();
  if (addrText == nullptr || maskText == nullptr) return -1;
  char text[INET6_ADDRSTRLEN] = {};
  if (std::strchr(addrText, ':') != nullptr) {
    in6_addr a{}, m{};
    if (::inet_pton(AF_INET6, addrText, &a) != 1) return -2;
    if (::inet_pton(AF_INET6, maskText, &m) != 1) return -1;
    for (int i = 0; i < 16; ++i) a.s6_addr[i] &= m.s6_addr[i];
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
  } else {
    in_addr a{}, m{};
    if (::inet_aton(addrText, &a) == 0 || ::inet_aton(maskText, &m) == 0) return -1;
    a.s_addr &= m.s_addr;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
  }
  *out = text;
  return 0;
}

}  // namespace tessaly
