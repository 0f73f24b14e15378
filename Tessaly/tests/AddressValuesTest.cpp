// The address and mask tables of the service address class.
#include "tessaly/AddressValues.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tessaly {
namespace {

// Builds an address with every byte outside the family and the address left at zero. An unreadable
// literal is reported but does not stop the calling test.
ifs_sa_4or6 v4(const char* text) {
  ifs_sa_4or6 v = zeroIfsSa();
  v.ifs_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, text, &v.ifs_sin.sin_addr), 1) << text;
  return v;
}

ifs_sa_4or6 v6(const char* text) {
  ifs_sa_4or6 v = zeroIfsSa();
  v.ifs_family = AF_INET6;
  EXPECT_EQ(::inet_pton(AF_INET6, text, &v.ifs_sin6.sin6_addr), 1) << text;
  return v;
}

std::string v4Text(const in_addr& a) {
  char t[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, t, sizeof t);
  return t;
}

std::string v6Text(const in6_addr& a) {
  char t[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, t, sizeof t);
  return t;
}

// A prefix from 0 to 32 sets that many leading bits: 23 fills two bytes and seven bits of the
// third, giving 255.255.254.0. Values on either side of the range return -1 and leave an all-zero
// mask.
TEST(AddressValuesTest, IPv4MaskOfPrefix) {
  struct Case {
    int prefix;
    int rc;
    const char* mask;
  } cases[] = {{24, 0, "255.255.255.0"}, {0, 0, "0.0.0.0"},         {32, 0, "255.255.255.255"},
               {33, -1, "0.0.0.0"},      {-1, -1, "0.0.0.0"},       {1, 0, "128.0.0.0"},
               {23, 0, "255.255.254.0"}, {31, 0, "255.255.255.254"}};
  for (const Case& c : cases) {
    in_addr m;
    // Filled with a pattern first, so the zero masks expected for prefixes 0, 33 and -1 prove that
    // the function wrote them.
    std::memset(&m, 0xA5, sizeof m);
    EXPECT_EQ(Gbl_getIPv4NetMask(c.prefix, &m), c.rc) << c.prefix;
    EXPECT_EQ(v4Text(m), c.mask) << c.prefix;
  }
  in_addr m{};
  Gbl_getIPv4NetMask(24, &m);
  // The text comparison above goes through inet_ntop; reading the raw bytes pins the order in
  // memory, where 0xFF of a /24 mask must come first.
  const auto* b = reinterpret_cast<const unsigned char*>(&m);
  EXPECT_EQ(b[0], 0xFF);  // network byte order
  EXPECT_EQ(b[3], 0x00);
}

// A prefix after a slash in the text wins over the number passed: "x/48" with 64 gives three full
// groups, not four. A dotted IPv4 mask returns 1 and leaves the output alone, while a prefix out
// of range returns -1 and clears it. Prefix 65 shows the partial byte: eight bytes of 0xff, then
// 0x80.
TEST(AddressValuesTest, IPv6MaskOfTextOrPrefix) {
  struct Case {
    const char* text;
    int prefix;
    int rc;
    const char* mask;  // null: nothing written
  } cases[] = {{nullptr, 64, 0, "ffff:ffff:ffff:ffff::"},
               {"x/48", 0, 0, "ffff:ffff:ffff::"},
               {"x/48", 64, 0, "ffff:ffff:ffff::"},
               {"255.255.255.0", 64, 1, nullptr},
               {nullptr, 0, 0, "::"},
               {nullptr, 128, 0, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
               {nullptr, 129, -1, "::"},
               {"/-1", 0, -1, "::"},
               {"/abc", 64, 0, "::"},  // atoi reads 0
               {"/99999999999999999999", 0, -1, "::"},
               {nullptr, 65, 0, "ffff:ffff:ffff:ffff:8000::"}};
  for (const Case& c : cases) {
    in6_addr m;
    std::memset(&m, 0xA5, sizeof m);
    EXPECT_EQ(Gbl_getIPv6NetMask(c.text, c.prefix, &m), c.rc) << (c.text ? c.text : "none");
    if (c.mask != nullptr) {
      EXPECT_EQ(v6Text(m), c.mask) << (c.text ? c.text : "none") << " " << c.prefix;
    } else {
      // First and last byte still hold the fill pattern, so the output was not touched.
      EXPECT_EQ(m.s6_addr[0], 0xA5);
      EXPECT_EQ(m.s6_addr[15], 0xA5);
    }
  }
}

// The result is an address family, 2 for IPv4 and 10 for IPv6 on Linux, or 0 for a refusal. The
// fe80::/9 rows turn on the top bit of the second byte: 0x80, 0xbf and 0xc0 have it and are
// refused, 0x7f lacks it and passes. In the slash rows the part before the slash is no address, so
// the number decides: 24, 96 and -5 pass, while 97 and a trailing letter do not.
TEST(AddressValuesTest, IsNetAddrOkTable) {
  struct Case {
    const char* text;
    int family;
  } cases[] = {{"fe80::1", 0},
               {"ff02::1", 0},
               {"febf::1", 0},  // still fe80::/9
               {"fec0::1", 0},
               {"fe7f::1", 10},
               {"2001:db8::1", 10},
               {"2001:dbff::1", 10},  // fourth byte 0xff
               {"2001:db8::1::2", 0},
               {"10.1.2.3", 2},
               {"10.1.2", 2},
               {"0x0a.1", 2},
               {"abc/24", 2},
               {"abc/96", 2},
               {"abc/97", 0},
               {"abc/-5", 2},
               {"abc/", 0},
               {"abc/24x", 0},
               {"abc/99999999999999999999999", 0},
               {"abc", 0},
               {"", 0},
               {"10.1.2.3 ", 2},  // inet_aton stops at white space
               {"1.2.3.999", 0},
               {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(isNetAddrOk(c.text), c.family) << (c.text ? c.text : "null");
}

TEST(AddressValuesTest, SetupIpAddressTable) {
  struct Case {
    const char* text;
    int rc;
    const char* outText;
    int family;  // -1: the family stays as it was (7 before)
  } cases[] = {{"10.1.1.5", 0, "10.1.1.5", 2}, {"1.2.3.999", 1, "0.0.0.0", -1},
               {"gggg::1", 1, "::0", 10},      {"2001:DB8::1", 0, "2001:DB8::1", 10},
               {"10.1.2", 1, "0.0.0.0", -1},   {"", 1, "0.0.0.0", -1},
               {"010.1.1.5", 1, "0.0.0.0", -1}};
  for (const Case& c : cases) {
    ifs_sa_4or6 v = zeroIfsSa();
    v.ifs_family = 7;
    char out[kAddrTextSize];
    // No terminator is left in the buffer, so the comparison below depends on the function writing
    // a complete string.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(setupIpAddress(c.text, out, &v), c.rc) << c.text;
    EXPECT_STREQ(out, c.outText) << c.text;
    EXPECT_EQ(v.ifs_family, c.family < 0 ? 7 : c.family) << c.text;
  }
  // The text output is optional. The value must equal the one read from lower-case text, because
  // case matters only in the copy.
  ifs_sa_4or6 v = zeroIfsSa();
  ASSERT_EQ(setupIpAddress("2001:DB8::1", nullptr, &v), 0);
  ifs_sa_4or6 w = v6("2001:db8::1");
  EXPECT_EQ(cmpifs_sa_4or6(&v, &w), 1);
}

TEST(AddressValuesTest, SetupIpAddressCutsLongTextsAt46) {
  // 39 characters of a valid address followed by 40 zeros. Wherever the cut falls near 46, the
  // last group is still too long, so the text must be refused rather than shortened into a valid
  // address.
  std::string text = "2001:0db8:0000:0000:0000:0000:0000:0001" + std::string(40, '0');
  ifs_sa_4or6 v = zeroIfsSa();
  char out[kAddrTextSize];
  EXPECT_EQ(setupIpAddress(text.c_str(), out, &v), 1);
  EXPECT_STREQ(out, "::0");
  // The longest spelling of an IPv6 address, six full groups and a full dotted part (30 + 15
  // characters), has to pass uncut.
  std::string ok = "0000:0000:0000:0000:0000:ffff:192.168.100.200";  // 45 characters
  EXPECT_EQ(setupIpAddress(ok.c_str(), out, &v), 0);
  EXPECT_EQ(std::string(out), ok);
}

TEST(AddressValuesTest, SubnetOfAddressAndMask) {
  ifs_sa_4or6 out = zeroIfsSa();
  ifs_sa_4or6 a = v4("10.1.2.3");
  ifs_sa_4or6 m4 = v4("255.255.255.0");
  EXPECT_EQ(Gbl_computeSubnetIdNum(&a, &m4, &out), 0);
  EXPECT_EQ(out.ifs_family, AF_INET);
  EXPECT_EQ(ifs_sa_4or6_toString(&out), "10.1.2.0");

  ifs_sa_4or6 m6 = v6("ffff::");
  // With differing families the call returns -3 and must clear the whole structure, which the
  // pattern makes visible.
  std::memset(&out, 0xA5, sizeof out);
  EXPECT_EQ(Gbl_computeSubnetIdNum(&a, &m6, &out), -3);
  ifs_sa_4or6 zero = zeroIfsSa();
  EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0);

  ifs_sa_4or6 m0 = m4;
  // A mask without a family is taken to be of the address's family; the result is the same as with
  // AF_INET.
  m0.ifs_family = 0;
  EXPECT_EQ(Gbl_computeSubnetIdNum(&a, &m0, &out), 0);
  EXPECT_EQ(out.ifs_family, AF_INET);
  EXPECT_EQ(ifs_sa_4or6_toString(&out), "10.1.2.0");

  ifs_sa_4or6 b = v6("2001:db8:1:2:3:4:5:6");
  ifs_sa_4or6 mm = zeroIfsSa();
  mm.ifs_family = AF_INET6;
  // A 64-bit mask keeps the first four groups of the address, 2001:db8:1:2, and clears the other
  // four.
  ASSERT_EQ(Gbl_getIPv6NetMask(nullptr, 64, &mm.ifs_sin6.sin6_addr), 0);
  EXPECT_EQ(Gbl_computeSubnetIdNum(&b, &mm, &out), 0);
  EXPECT_EQ(ifs_sa_4or6_toString(&out), "2001:db8:1:2::");
}

// The comparison returns 1 for equal, the reverse of memcmp. It looks at family and address only,
// so a different port does not matter, and an IPv4 address differs from its IPv4-mapped IPv6 form.
TEST(AddressValuesTest, CompareAndPrint) {
  ifs_sa_4or6 a = v4("10.0.0.1"), b = v4("10.0.0.1"), c = v4("10.0.0.2");
  b.ifs_sin.sin_port = 99;  // other bytes do not count
  EXPECT_EQ(cmpifs_sa_4or6(&a, &b), 1);
  EXPECT_EQ(cmpifs_sa_4or6(&a, &c), 0);
  ifs_sa_4or6 d = v6("::ffff:10.0.0.1");
  EXPECT_EQ(cmpifs_sa_4or6(&a, &d), 0);
  EXPECT_EQ(ifs_sa_4or6_toString(&a), "10.0.0.1");
  EXPECT_EQ(ifs_sa_4or6_toString(&d), "::ffff:10.0.0.1");
  ifs_sa_4or6 z = zeroIfsSa();
  EXPECT_EQ(ifs_sa_4or6_toString(&z), "::");
  EXPECT_EQ(isNullAddress(&z), 1);
  ifs_sa_4or6 z4 = v4("0.0.0.0");
  EXPECT_EQ(isNullAddress(&z4), 1);
  EXPECT_EQ(isNullAddress(&a), 0);
  EXPECT_EQ(isLinkLocalAddress(&a), 0);
  ifs_sa_4or6 ll = v6("fe80::1");
  EXPECT_EQ(isLinkLocalAddress(&ll), 0);
  EXPECT_EQ(isMultiCastAddress(&ll), 0);
  ifs_info e;
  std::memset(&e, 0, sizeof e);
  e.ifs_is_alias = 1;
  EXPECT_EQ(ifs_info_isAlias(&e), 1);
}

// Text version of the subnet calculation. A bad mask, a bad IPv4 address or mixed families give
// -1, an unreadable IPv6 address with a good mask gives -2.
TEST(AddressValuesTest, SubnetOfTexts) {
  struct Case {
    const char* addr;
    const char* mask;
    int rc;
    const char* out;
  } cases[] = {{"10.1.2.3", "255.255.0.0", 0, "10.1.0.0"},
               {"10.1.2.3", "nonsense", -1, ""},
               {"bad", "255.255.0.0", -1, ""},
               {"2001:db8::1", "ffff:ffff::", 0, "2001:db8::"},
               {"2001:db8::zz", "ffff::", -2, ""},
               {"2001:db8::1", "255.255.0.0", -1, ""}};
  for (const Case& c : cases) {
    // Starts non-empty, so the failing rows show that the output is cleared and no earlier result
    // survives.
    std::string out = "left";
    EXPECT_EQ(computeSubnetId(c.addr, c.mask, &out), c.rc) << c.addr;
    EXPECT_EQ(out, c.out) << c.addr;
  }
}

}  // namespace
}  // namespace tessaly
