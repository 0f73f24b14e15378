// The values of service addresses: an address or mask is kept both as text
// and as a parsed ifs_sa_4or6 (family 2 IPv4 with the address in bytes 4-7,
// family 10 IPv6 with the address in bytes 8-23, network byte order). These
// routines parse client texts, build masks of prefix lengths, form subnet
// identifiers and compare and print the values.
//
// Every routine reads texts of any content (they come from clients) without
// reading past their terminator, and writes only the outputs it is given.
// Thread safety: none keeps state; all may run on any thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include <cu_ifs.h>

namespace tessaly {

// The longest address or mask text kept (the fields hold 47 bytes).
inline constexpr std::size_t kAddrTextMax = 46;
inline constexpr std::size_t kAddrTextSize = kAddrTextMax + 1;

// Families as this class names them (the system's values).
inline constexpr int kFamilyNone = 0;
inline constexpr int kFamilyIPv4 = AF_INET;
inline constexpr int kFamilyIPv6 = AF_INET6;
static_assert(kFamilyIPv4 == 2 && kFamilyIPv6 == 10, "families as the interface list carries them");

// An all-zero value. Write this rather than `ifs_sa_4or6 v{}`: braces
// initialise only a union's first member (the family), and the address
// bytes would be left as they were.
inline ifs_sa_4or6 zeroIfsSa() {
  ifs_sa_4or6 v;
  std::memset(&v, 0, sizeof v);
  return v;
}

// Sets up an address from its text. A text holding ":" is IPv6: `outText`
// (when given, at least kAddrTextSize bytes) takes the text as written (cut
// at 46 characters), the family becomes 10 in any case and the address
// bytes take the parsed value; a text that does not parse leaves "::0" in
// `outText` and returns 1. Any other text is read as dotted IPv4: success
// leaves the dotted form of the parsed address in `outText`, family 2 and
// returns 0; failure leaves "0.0.0.0", the family as it was, and returns 1.
int setupIpAddress(const char* text, char* outText, ifs_sa_4or6* out);

// Judges an address or mask text: 10 for an IPv6 address that is neither
// multicast (ff00::/8) nor link-local (fe80::/9 by its first nine bits), 2
// for an IPv4 form (a "/" followed by a decimal length of at most 96 and
// nothing else, or a text that inet_aton reads), 0 for anything else.
int isNetAddrOk(const char* text);

// The IPv4 mask of prefix length `prefix` (first `prefix` bits one). Over 32
// (or negative) leaves the zero mask and returns -1; else 0.
int Gbl_getIPv4NetMask(int prefix, in_addr* out);

// The IPv6 mask of a prefix length. With a `text` that holds no "/",
// nothing is written and 1 is returned (the caller reads the text as a
// dotted IPv4 mask). With a "/" in `text`, the length is the number after
// the first "/"; without a text it is `prefix`. The output is cleared; a
// length over 128 (or negative) leaves it zero and returns -1; else 0.
int Gbl_getIPv6NetMask(const char* text, int prefix, in6_addr* out);

// The subnet of `addr` under `mask`, into `out` (cleared first). When the
// mask's family is set and differs from the address's: -3, `out` stays all
// zero. Else `out` takes the address's family and the bytes ANDed; 0.
int Gbl_computeSubnetIdNum(const ifs_sa_4or6* addr, const ifs_sa_4or6* mask, ifs_sa_4or6* out);

// 1 when both have the same family and the same address bytes (4 for IPv4,
// 16 otherwise), else 0.
int cmpifs_sa_4or6(const ifs_sa_4or6* a, const ifs_sa_4or6* b);

// The address as text: family 2 dotted IPv4, any other family bytes 8-23 as
// IPv6.
std::string ifs_sa_4or6_toString(const ifs_sa_4or6* value);

// 1 for 0.0.0.0 (family 2) or the all-zero IPv6 address (any other family),
// else 0.
int isNullAddress(const ifs_sa_4or6* value);
// Kept for the callers that ask; they answer 0 for every address.
int isLinkLocalAddress(const ifs_sa_4or6* value);
int isMultiCastAddress(const ifs_sa_4or6* value);

// The entry's is-alias bit.
int ifs_info_isAlias(const ifs_info* entry);

// The subnet of an address text under a mask text, printed into `out`:
// with ":" in the address both are read as IPv6 (a bad address gives -2, a
// bad mask -1), else both with inet_aton (either bad gives -1); `out` is
// empty on failure; 0 on success.
int computeSubnetId(const char* addrText, const char* maskText, std::string* out);

// An interface list, owned; the class reads it with kServiceIpIfsOptions.
struct IfsListDeleter {
  void operator()(ifs_info_array* list) const { cu_ifs_free_2(list); }
};
using IfsList = std::unique_ptr<ifs_info_array, IfsListDeleter>;
inline constexpr int kServiceIpIfsOptions = 0x6B;

}  // namespace tessaly
