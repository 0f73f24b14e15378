/*
 * Turns an address, a mask and a prefix length as configured into both text and numeric form. A
 * mask text wins over the prefix when both are given.
 */
#include "tessaly/ServiceIpAddress.h"

#include <arpa/inet.h>

#include <cstring>

#include "tessaly/AddressValues.h"

namespace tessaly {

ServiceIpAddress makeServiceIpAddress(const char* address, const char* netMask, std::uint32_t prefix) {
  ServiceIpAddress a;
  if (address != nullptr) {
    char text[kAddrTextSize] = {};
    (void)setupIpAddress(address, text, &a.ipAddrNum);
    a.ipAddr = text;
  }
  // A prefix beyond any mask gives the zero mask (the helpers refuse it).
  int p = prefix > 128 ? -1 : static_cast<int>(prefix);
  if (netMask == nullptr || netMask[0] == '\0') {
    a.netMaskNum.ifs_family = AF_INET6;
    (void)Gbl_getIPv6NetMask(nullptr, p, &a.netMaskNum.ifs_sin6.sin6_addr);
  } else {
    a.netMask.assign(netMask, ::strnlen(netMask, kAddrTextMax));
    if (Gbl_getIPv6NetMask(a.netMask.c_str(), 0, &a.netMaskNum.ifs_sin6.sin6_addr) == 1) {
      in_addr m{};
      (void)::inet_aton(a.netMask.c_str(), &m);
      // The value is cleared first so that no bytes from the IPv6 attempt remain; text that
      // inet_aton cannot read leaves a zero mask.
      a.netMaskNum = zeroIfsSa();
      a.netMaskNum.ifs_sin.sin_addr = m;
      a.netMaskNum.ifs_family = AF_INET;
    } else {
      a.netMaskNum.ifs_family = AF_INET6;
    }
  }
  a.netPrefix = prefix;
  // IPv4 with a zero mask falls back to the prefix, so 24 gives 255.255.255.0.
  if (a.ipAddrNum.ifs_family == AF_INET && a.netMaskNum.ifs_sin.sin_addr.s_addr == 0) {
    a.netMaskNum = zeroIfsSa();
    (void)Gbl_getIPv4NetMask(p, &a.netMaskNum.ifs_sin.sin_addr);
    a.netMaskNum.ifs_family = AF_INET;
  }
  return a;
}

}  // namespace tessaly
