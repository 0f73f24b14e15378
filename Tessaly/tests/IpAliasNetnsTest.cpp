// The alias operations on a veth pair in a private network namespace: what
// they change in the interface list, and the announcement frames seen on
// the wire's other end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include <cu_ifs.h>
#include <moxa_rmf/RMErrors.h>

#include "ServiceIpNetns.h"
#include "tessaly/AddressValues.h"
#include "tessaly/IpAlias.h"

namespace tessaly {
namespace {

using testing::ServiceIpCapture;
using testing::ServiceIpNetns;
using Frames = std::vector<std::vector<std::uint8_t>>;

// Every test gets its own namespace and a capture on the far end of the pair. Operations act on
// eth0; their effect is read back from the interface list and from the frames that reach peer0.
class IpAliasNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating a namespace can be refused by the environment, which says nothing about the code,
    // so the test is skipped. Once it exists, a capture that does not open is a failure.
    if (!ns_.ok()) GTEST_SKIP() << "no private network namespace: " << ns_.error();
    ASSERT_TRUE(capture_.ok());
  }

  // The entries of the list that carry `address`.
  static std::vector<ifs_info> entriesWith(const char* address) {
    ifs_sa_4or6 want = zeroIfsSa();
    EXPECT_EQ(setupIpAddress(address, nullptr, &want), 0);
    ifs_info_array* raw = nullptr;
    EXPECT_EQ(cu_ifs_getaddrs_2(&raw, kServiceIpIfsOptions), 0);
    IfsList list(raw);
    // Entries are copied out, so the result stays usable after the list itself is gone.
    std::vector<ifs_info> found;
    for (std::uint32_t i = 0; list && i < list->ifs_count; ++i) {
      // Compared as values, so the spelling of the address does not matter.
      if (cmpifs_sa_4or6(&list->ifs_entries[i].ifs_addr, &want) == 1) found.push_back(list->ifs_entries[i]);
    }
    return found;
  }

  static ifreq request(const char* name) {
    ifreq r{};
    // The structure starts zeroed and at most 15 characters are copied, so the name always ends in
    // a null byte.
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    return r;
  }
  // Also false when the interface does not exist, since the flags request then fails.
  static bool isUp(const char* name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r = request(name);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_UP) != 0;
    ::close(fd);
    return up;
  }
  // Returns through a parameter because ASSERT_EQ can only be used in a function returning void.
  static void hardware(const char* name, std::uint8_t out[6]) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r = request(name);
    ASSERT_EQ(::ioctl(fd, SIOCGIFHWADDR, &r), 0);
    ::close(fd);
    std::memcpy(out, r.ifr_hwaddr.sa_data, 6);
  }

  // The marker leaves eth0 after the frames under test, so reading up to it collects them without
  // waiting for a timeout, and an absent frame can be told from a late one.
  Frames sentSoFar() {
    Frames frames;
    EXPECT_TRUE(ServiceIpCapture::sendMarker("eth0"));
    EXPECT_TRUE(capture_.untilMarker(&frames));
    return frames;
  }

  static Frames ofEtherType(const Frames& all, std::uint16_t type) {
    Frames out;
    for (const auto& f : all) {
      // The type follows the two 6-byte addresses, high byte first: 0x0806 is 0x08 at byte 12 and
      // 0x06 at byte 13. Anything shorter than the 14-byte header is passed over.
      if (f.size() >= 14 && f[12] == (type >> 8) && f[13] == (type & 0xFF)) out.push_back(f);
    }
    return out;
  }

  // Must stay ahead of capture_: members are built in declaration order, and the capture needs the
  // interface the namespace provides. Destruction runs the other way round.
  ServiceIpNetns ns_;
  ServiceIpCapture capture_{"peer0"};
};

TEST_F(IpAliasNetnsTest, Add4SetsTheAliasAndSendsTwoArpRequests) {
  ha_ip_alias::add4("eth0:0", "10.1.1.5", "255.255.255.0", "");
  auto on = entriesWith("10.1.1.5");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_STREQ(on[0].ifs_name, "eth0:0");
  EXPECT_EQ(ifs_info_isAlias(&on[0]), 1);
  EXPECT_EQ(ifs_sa_4or6_toString(&on[0].ifs_netmask), "255.255.255.0");

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r = request("eth0:0");
  ASSERT_EQ(::ioctl(fd, SIOCGIFBRDADDR, &r), 0);
  ::close(fd);
  sockaddr_in brd;
  std::memcpy(&brd, &r.ifr_broadaddr, sizeof brd);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &brd.sin_addr, text, sizeof text), "10.1.1.255");

  std::uint8_t hw[6];
  hardware("eth0", hw);
  in_addr a{};
  ::inet_pton(AF_INET, "10.1.1.5", &a);
  ArpFrame want = buildArpFrame(hw, a, kArpRequest);
  Frames arps = ofEtherType(sentSoFar(), 0x0806);
  ASSERT_EQ(arps.size(), 2u);
  for (const auto& f : arps) {
    // A captured frame may be padded beyond the ARP message, so it only has to be long enough and
    // only the message's own bytes are compared.
    ASSERT_GE(f.size(), sizeof want);
    EXPECT_EQ(std::memcmp(f.data(), &want, sizeof want), 0);
  }
}

// Removing an alias must not disturb its base interface, so after each step eth0 is checked to be
// up and to hold 10.1.1.1.
TEST_F(IpAliasNetnsTest, Del4RemovesTheAliasAndLeavesTheBaseUp) {
  ha_ip_alias::add4("eth0:3", "10.1.1.7", "255.255.255.0", "");
  ASSERT_EQ(entriesWith("10.1.1.7").size(), 1u);
  ha_ip_alias::del4("eth0:3", "10.1.1.7");
  EXPECT_TRUE(entriesWith("10.1.1.7").empty());
  EXPECT_TRUE(isUp("eth0"));
  EXPECT_EQ(entriesWith("10.1.1.1").size(), 1u);

  // A name without an alias part is refused, since taking it down would take the whole interface
  // with it.
  EXPECT_THROW(ha_ip_alias::del4("eth0", "10.1.1.1"), moxa_rmf::RMOperError);
  EXPECT_TRUE(isUp("eth0"));
  EXPECT_EQ(entriesWith("10.1.1.1").size(), 1u);
  EXPECT_THROW(ha_ip_alias::del4("eth0:3", "10.1.1.7"), moxa_rmf::RMOperError);  // no such alias
}

// Unlike the IPv4 alias, the IPv6 address appears under the plain name eth0. Exactly one
// advertisement has to be seen, and del6 must remove the address while the interface stays up.
TEST_F(IpAliasNetnsTest, Add6AddsTheAddressAndSendsAValidNeighbourAdvert) {
  ifs_sa_4or6 a = zeroIfsSa();
  ASSERT_EQ(setupIpAddress("2001:db8::5", nullptr, &a), 0);
  ha_ip_alias::add6("eth0", &a, 64);
  auto on = entriesWith("2001:db8::5");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_STREQ(on[0].ifs_name, "eth0");

  std::uint8_t hw[6];
  hardware("eth0", hw);
  NeighbourAdvert want = buildNeighbourAdvert(a.ifs_sin6.sin6_addr, hw);
  int seen = 0;
  // The kernel sends ICMPv6 messages of its own on a new interface, so only type 136, a neighbour
  // advertisement, is counted.
  for (const auto& f : ofEtherType(sentSoFar(), 0x86DD)) {
    // Ethernet 14, IPv6 header 40, then the ICMPv6 message.
    if (f.size() < 14 + 40 + 1 || f[14 + 6] != IPPROTO_ICMPV6 || f[54] != 136) continue;
    ++seen;
    EXPECT_EQ(f[0], 0x33);  // the all-nodes group's Ethernet address
    EXPECT_EQ(f[5], 0x01);
    // Receivers drop neighbour discovery messages with any other hop limit, so a lower value would
    // make the announcement useless.
    EXPECT_EQ(f[14 + 7], 255) << "hop limit";
    EXPECT_EQ((f[14 + 4] << 8) | f[14 + 5], 32) << "payload length";
    ASSERT_EQ(f.size(), 14u + 40u + 32u);
    // Byte 58 is four into the ICMPv6 message at 54. Type, code and checksum are left out, the
    // checksum because it also covers the IPv6 addresses; the remaining 28 of 32 bytes must match.
    EXPECT_EQ(std::memcmp(f.data() + 58, reinterpret_cast<const std::uint8_t*>(&want) + 4, 28), 0);
    in6_addr dst;
    // The destination is the last 16 bytes of the 40-byte IPv6 header, starting at its byte 24.
    std::memcpy(&dst, f.data() + 14 + 24, 16);
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(::inet_ntop(AF_INET6, &dst, text, sizeof text), "ff02::1");
  }
  EXPECT_EQ(seen, 1);

  ha_ip_alias::del6("eth0", &a, 64);
  EXPECT_TRUE(entriesWith("2001:db8::5").empty());
  EXPECT_TRUE(isUp("eth0"));
}

// A failed lookup of the interface has to surface as an exception, print its one line, and leave
// the address on no other interface.
TEST_F(IpAliasNetnsTest, Add6OnAMissingInterfaceAddsNothing) {
  ifs_sa_4or6 a = zeroIfsSa();
  ASSERT_EQ(setupIpAddress("2001:db8::9", nullptr, &a), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(ha_ip_alias::add6("nosuch0", &a, 64), moxa_rmf::RMOperError);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error getting socket index.\n");
  EXPECT_TRUE(entriesWith("2001:db8::9").empty());
}

}  // namespace
}  // namespace tessaly
