// The announcement frames and the refusals that need no interface.
#include "tessaly/IpAlias.h"

#include "tessaly/AddressValues.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include <moxa_base/CException.h>
#include <moxa_rmf/RMErrors.h>

namespace tessaly {
namespace {

// The first byte marks a locally administered unicast address.
const std::uint8_t kHw[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST(IpAliasTest, ArpRequestAndReplyFrames) {
  in_addr a{};
  ASSERT_EQ(::inet_pton(AF_INET, "10.1.1.5", &a), 1);
  const std::uint8_t request[42] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x11, 0x22, 0x33, 0x44,
                                    0x55, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, 0x01,
                                    0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 10,   1,    1,    5,    0,
                                    0,    0,    0,    0,    0,    10,   1,    1,    5};
  ArpFrame f = buildArpFrame(kHw, a, kArpRequest);
  EXPECT_EQ(std::memcmp(&f, request, sizeof request), 0);
  ArpFrame other = buildArpFrame(kHw, a, 7);  // any other type is a request
  EXPECT_EQ(std::memcmp(&other, request, sizeof request), 0);

  // A reply differs from byte 20 on: the operation is 2 and the target hardware address at byte 32
  // is the sender's own. The first 20 bytes match the request, so it is broadcast too.
  ArpFrame r = buildArpFrame(kHw, a, kArpReply);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&r);
  EXPECT_EQ(b[20], 0);
  EXPECT_EQ(b[21], 2);
  EXPECT_EQ(std::memcmp(b + 32, kHw, 6), 0);
  EXPECT_EQ(std::memcmp(b, request, 20), 0);
}

// Checks the byte layout: the target address fills bytes 8 to 23, then comes the target link-layer
// address option. Its length byte counts units of eight, so 1 covers type, length and the six
// hardware bytes.
TEST(IpAliasTest, NeighbourAdvertCarriesTargetAndLinkLayerOption) {
  in6_addr t{};
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::5", &t), 1);
  NeighbourAdvert na = buildNeighbourAdvert(t, kHw);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&na);
  EXPECT_EQ(b[0], 136);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[4], 0x20);  // Override; Router and Solicited clear
  EXPECT_EQ(b[5] | b[6] | b[7], 0);
  // Joined by OR, so a single set bit in any of the three reserved bytes fails the check.
  EXPECT_EQ(std::memcmp(b + 8, t.s6_addr, 16), 0);
  EXPECT_EQ(b[24], 2);
  EXPECT_EQ(b[25], 1);
  EXPECT_EQ(std::memcmp(b + 26, kHw, 6), 0);
}

// An interface request holds 16 bytes including the terminator, so 15 characters are the most a
// name can have. All four operations must refuse a longer one instead of cutting it, as a cut name
// could match a different interface.
TEST(IpAliasTest, NamesThatFitNoRequestAreRefusedFirst) {
  ifs_sa_4or6 a = zeroIfsSa();
  a.ifs_family = AF_INET6;
  const char* tooLong = "abcdefghijklmnop:1";  // 18 characters
  EXPECT_THROW(ha_ip_alias::add4(tooLong, "10.1.1.5", "255.255.255.0", ""), moxa_base::CErrorException);
  EXPECT_THROW(ha_ip_alias::del4(tooLong, "10.1.1.5"), moxa_base::CErrorException);
  EXPECT_THROW(ha_ip_alias::add6(tooLong, &a, 64), moxa_base::CErrorException);
  EXPECT_THROW(ha_ip_alias::del6(tooLong, &a, 64), moxa_base::CErrorException);
  EXPECT_THROW(ha_ip_alias::add4("", "10.1.1.5", "255.255.255.0", ""), moxa_base::CErrorException);
  try {
    // The first length that no longer fits. The exception is caught by hand because the numbers in
    // its error package are checked as well.
    ha_ip_alias::del4("0123456789abcdef", "10.1.1.5");  // 16 characters
    FAIL() << "not refused";
  } catch (const moxa_base::CErrorException& e) {
    ASSERT_NE(e.getError(), nullptr);
    EXPECT_EQ(e.getError()->cu_error_id, 1);
    EXPECT_EQ(e.getError()->cu_msg_num, 14);
  }
}

// The loopback interface exists everywhere, so the refusal comes from the missing alias part and
// not from an unknown name; the errno tells the two apart.
TEST(IpAliasTest, Del4RefusesABaseName) {
  try {
    ha_ip_alias::del4("lo", "127.0.0.1");
    FAIL() << "a base name was taken";
  } catch (const moxa_rmf::RMOperError& e) {
    EXPECT_EQ(e.getErrno(), EINVAL);
  }
}

// The address, the mask and the last argument are spoiled in turn, so each is shown to be checked
// on its own.
TEST(IpAliasTest, Add4RefusesUnreadableTexts) {
  EXPECT_THROW(ha_ip_alias::add4("lo:9", "10.1.1.x", "255.255.255.0", ""), moxa_rmf::RMOperError);
  EXPECT_THROW(ha_ip_alias::add4("lo:9", "10.1.1.5", "", ""), moxa_rmf::RMOperError);
  EXPECT_THROW(ha_ip_alias::add4("lo:9", "10.1.1.5", "255.255.255.0", "bad"), moxa_rmf::RMOperError);
}

}  // namespace
}  // namespace tessaly
