// The address and mask texts of the service address class as a client
// gives them: any bytes (a text ends at its first NUL) go through every reader of
// such texts. An address that sets up must print and compare with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessaly/AddressValues.h"
#include "tessaly/ServiceIpHostRules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two texts: an address, then after the first newline a mask.
  std::string all(reinterpret_cast<const char*>(data), size);
  std::size_t nl = all.find('\n');
  std::string addr = all.substr(0, nl);
  std::string maskText = nl == std::string::npos ? all : all.substr(nl + 1);
  const char* a = addr.c_str();
  const char* m = maskText.c_str();

  (void)tessaly::isNetAddrOk(a);
  (void)tessaly::isNetAddrOk(m);

  char out[tessaly::kAddrTextSize];
  ifs_sa_4or6 v = tessaly::zeroIfsSa();
  if (tessaly::setupIpAddress(a, out, &v) == 0) {
    if (std::string(out).size() > tessaly::kAddrTextMax) std::abort();
    if (tessaly::cmpifs_sa_4or6(&v, &v) != 1) std::abort();
    (void)tessaly::ifs_sa_4or6_toString(&v);
  }
  // The host-address rules, with every subnet length the checks can hand
  // them: a refusal for a subnet names one that holds the address.
  if (v.ifs_family == AF_INET || v.ifs_family == AF_INET6) {
    for (int length : {-1, 0, 1, 8, 24, 30, 31, 32, 33, 64, 126, 127, 128, 129}) {
      const tessaly::HostAddressRefusal r = tessaly::hostAddressRefusal(v, length);
      if (!r.subnet.empty() && r.subnet.find('/') == std::string::npos) std::abort();
    }
    (void)tessaly::isLoopbackAddress(v);
  }
  in_addr dotted{};
  if (tessaly::setupIpAddress(m, nullptr, &v) == 0 && v.ifs_family == AF_INET) {
    dotted = v.ifs_sin.sin_addr;
    const int p = tessaly::ipv4PrefixOfMask(dotted);
    if (p < -1 || p > 32) std::abort();
    // A contiguous mask is the mask of its own length.
    in_addr again{};
    if (p >= 0 && (tessaly::Gbl_getIPv4NetMask(p, &again) != 0 || again.s_addr != dotted.s_addr))
      std::abort();
  }

  in6_addr m6{};
  ifs_sa_4or6 mask = tessaly::zeroIfsSa();
  if (tessaly::Gbl_getIPv6NetMask(m, 0, &m6) == 0) {
    mask.ifs_family = AF_INET6;
    mask.ifs_sin6.sin6_addr = m6;
  }
  ifs_sa_4or6 subnet = tessaly::zeroIfsSa();
  (void)tessaly::Gbl_computeSubnetIdNum(&v, &mask, &subnet);
  (void)tessaly::ifs_sa_4or6_toString(&subnet);

  std::string text;
  (void)tessaly::computeSubnetId(a, m, &text);
  return 0;
}
