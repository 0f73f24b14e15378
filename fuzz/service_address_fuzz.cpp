// The address and mask texts of the service address class as a client
// gives them: any bytes (a text ends at its first NUL) go through every reader of
// such texts. An address that sets up must print and compare with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessaly/AddressValues.h"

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
  (void)tessaly::setupIpAddress(m, nullptr, &v);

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
