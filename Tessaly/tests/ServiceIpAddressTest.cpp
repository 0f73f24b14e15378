// The values a resource keeps from its address, mask and prefix.
#include "tessaly/ServiceIpAddress.h"

#include <gtest/gtest.h>

#include "tessaly/AddressValues.h"

namespace tessaly {
namespace {

TEST(ServiceIpAddressTest, Table) {
  struct Case {
    const char* addr;
    const char* mask;
    std::uint32_t prefix;
    const char* ipAddr;
    int maskFamily;
    const char* maskText;
  } cases[] = {
      {"10.1.1.5", "255.255.255.0", 0, "10.1.1.5", AF_INET, "255.255.255.0"},
      {"10.1.1.5", nullptr, 24, "10.1.1.5", AF_INET, "255.255.255.0"},
      {"10.1.1.5", "", 16, "10.1.1.5", AF_INET, "255.255.0.0"},
      {"2001:db8::5", nullptr, 64, "2001:db8::5", AF_INET6, "ffff:ffff:ffff:ffff::"},
      {"2001:db8::5", "x/48", 0, "2001:db8::5", AF_INET6, "ffff:ffff:ffff::"},
      {"10.1.1.5", "x/8", 0, "10.1.1.5", AF_INET, "0.0.0.0"},  // an IPv6 mask, no IPv4 part
      {"10.1.1.5", nullptr, 300, "10.1.1.5", AF_INET, "0.0.0.0"},
      {nullptr, "255.0.0.0", 0, "", AF_INET, "255.0.0.0"},
  };
  for (const Case& c : cases) {
    ServiceIpAddress a = makeServiceIpAddress(c.addr, c.mask, c.prefix);
    EXPECT_EQ(a.ipAddr, c.ipAddr) << c.addr;
    // A null mask is expected back as an empty string, while other mask text is kept exactly as it
    // was given, so "x/48" stays "x/48" here even though netMaskNum holds the mask worked out from
    // it.
    EXPECT_EQ(a.netMask, c.mask ? c.mask : "") << c.addr;
    EXPECT_EQ(a.netPrefix, c.prefix);
    EXPECT_EQ(a.netMaskNum.ifs_family, c.maskFamily)
        << (c.addr ? c.addr : "none") << " " << (c.mask ? c.mask : "");
    EXPECT_EQ(ifs_sa_4or6_toString(&a.netMaskNum), c.maskText) << (c.addr ? c.addr : "none");
  }
}

}  // namespace
}  // namespace tessaly
