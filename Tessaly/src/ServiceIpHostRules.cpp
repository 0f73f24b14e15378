/*
 * Decides whether an address can belong to a host, and names the rule it breaks if not. The
 * address is first judged by itself, then against its subnet when a usable prefix length is known.
 * A message number of 0 means no objection; the subnet text is filled in only for refusals that
 * depend on the subnet.
 */
#include "tessaly/ServiceIpHostRules.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "tessaly/AddressValues.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace {

std::string subnetText(const ifs_sa_4or6& address, int prefixLength) {
  ifs_sa_4or6 mask = zeroIfsSa();
  mask.ifs_family = address.ifs_family;
  if (address.ifs_family == AF_INET) {
    (void)Gbl_getIPv4NetMask(prefixLength, &mask.ifs_sin.sin_addr);
  } else {
    (void)Gbl_getIPv6NetMask(nullptr, prefixLength, &mask.ifs_sin6.sin6_addr);
  }
  ifs_sa_4or6 net = zeroIfsSa();
  (void)Gbl_computeSubnetIdNum(&address, &mask, &net);
  return ifs_sa_4or6_toString(&net) + "/" + std::to_string(prefixLength);
}

HostAddressRefusal ipv4Refusal(const ifs_sa_4or6& address, int prefixLength) {
  const std::uint32_t a = ntohl(address.ifs_sin.sin_addr.s_addr);
  // Refuses the whole 0.x.x.x block, not just 0.0.0.0.
  if ((a >> 24) == 0) return {kMsgUnspecifiedAddress, ""};
  if (a == 0xffffffffu) return {kMsgLimitedBroadcast, ""};
  if ((a >> 28) == 0xe) return {kMsgMulticastAddress, ""};
  // A /31 has two hosts and no broadcast (point-to-point links), a /32 one.
  if (prefixLength >= 0 && prefixLength <= 30) {
    const std::uint32_t host = prefixLength == 0 ? 0xffffffffu : (0xffffffffu >> prefixLength);
    if ((a & host) == 0) return {kMsgNetworkAddress, subnetText(address, prefixLength)};
    if ((a & host) == host) return {kMsgBroadcastAddress, subnetText(address, prefixLength)};
  }
  return {};
}

HostAddressRefusal ipv6Refusal(const ifs_sa_4or6& address, int prefixLength) {
  const unsigned char* b = address.ifs_sin6.sin6_addr.s6_addr;
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return {kMsgUnspecifiedAddress, ""};
  if (b[0] == 0xff) return {kMsgMulticastAddress, ""};
  if (std::memcmp(b, zero, 10) == 0 && b[10] == 0xff && b[11] == 0xff) return {kMsgMappedAddress, ""};
  // The address with every host bit zero is the subnet's router anycast
  // address; a /127 holds two hosts (point-to-point links), a /128 one.
  if (prefixLength > 0 && prefixLength <= 126) {
    bool hostZero = true;
    // Bit 0 is the top bit of the first byte, so length 64 starts at the top of b[8].
    for (int bit = prefixLength; bit < 128 && hostZero; ++bit)
      if ((b[bit / 8] >> (7 - bit % 8)) & 1) hostZero = false;
    if (hostZero) return {kMsgNetworkAddress, subnetText(address, prefixLength)};
  }
  return {};
}

}  // namespace

// A negative or overlong length skips just the subnet rules.
HostAddressRefusal hostAddressRefusal(const ifs_sa_4or6& address, int prefixLength) {
  if (address.ifs_family == AF_INET) return ipv4Refusal(address, prefixLength > 32 ? -1 : prefixLength);
  if (address.ifs_family == AF_INET6) return ipv6Refusal(address, prefixLength > 128 ? -1 : prefixLength);
  return {};
}

bool isLoopbackAddress(const ifs_sa_4or6& address) {
  if (address.ifs_family == AF_INET) return (ntohl(address.ifs_sin.sin_addr.s_addr) >> 24) == 127;
  if (address.ifs_family == AF_INET6) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(address.ifs_sin6.sin6_addr.s6_addr, one, 16) == 0;
  }
  return false;
}

int ipv4PrefixOfMask(const in_addr& mask) {
  const std::uint32_t m = ntohl(mask.s_addr);
  const std::uint32_t inverted = ~m;
  // Contiguous: the zero bits are one run at the end, so ~m + 1 is a power
  // of two (or zero for the all-ones mask).
  if ((inverted & (inverted + 1)) != 0) return -1;
  int n = 0;
  for (std::uint32_t v = m; v != 0; v <<= 1) ++n;
  return n;
}

}  // namespace tessaly
