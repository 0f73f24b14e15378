/*
 * Checks how a chain of network interfaces in getifaddrs form becomes a filtered, sorted list, and
 * how two such lists compare. FakeInterfaces builds the chain in memory, so that most tests get
 * the same result on any host; ifsFromIfaddrs turns it into a list that cu_ifs_free_2 must
 * release. The option table counts what each filter leaves, and the comparison tests alter one
 * entry at a time. The last test alone needs the real interfaces of the machine.
 */
#include "cu_ifs.h"

#include <ostream>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cu_ifs_internal.h"
#include "qn_test/case_name.h"

namespace {

// Builds a getifaddrs-like chain of interfaces that the host need not have.
class FakeInterfaces {
 public:
  // A colon in the address selects IPv6; otherwise both texts are read as IPv4. Address and mask
  // must therefore be of the same family. The results of inet_pton are not looked at, so a
  // mistyped address would leave zeros instead of failing here. No pointers are set yet; that is
  // left to head.
  FakeInterfaces& add(const char* name, const char* addr, const char* mask, unsigned flags) {
    Node& n = nodes_.emplace_back();
    n.name = name;
    std::memset(&n.addr, 0, sizeof n.addr);
    std::memset(&n.mask, 0, sizeof n.mask);
    if (std::strchr(addr, ':') != nullptr) {
      n.addr.sin6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, addr, &n.addr.sin6.sin6_addr);
      n.mask.sin6.sin6_family = 0;  // left unset, as the kernel may
      inet_pton(AF_INET6, mask, &n.mask.sin6.sin6_addr);
    } else {
      n.addr.sin.sin_family = AF_INET;
      inet_pton(AF_INET, addr, &n.addr.sin.sin_addr);
      n.mask.sin.sin_family = AF_INET;
      inet_pton(AF_INET, mask, &n.mask.sin.sin_addr);
    }
    std::memset(&n.ifa, 0, sizeof n.ifa);
    n.ifa.ifa_flags = flags;
    return *this;
  }
  // Adds an entry without an IP address, as getifaddrs reports for the link layer on Linux. The
  // list is expected to skip it.
  FakeInterfaces& addLink(const char* name) {
    Node& n = nodes_.emplace_back();
    n.name = name;
    std::memset(&n.addr, 0, sizeof n.addr);
    n.addr.sa.sa_family = AF_PACKET;
    std::memset(&n.ifa, 0, sizeof n.ifa);
    n.ifa.ifa_flags = IFF_UP;
    return *this;
  }
  // Links the nodes from last to first, so that the chain runs in the order they were added. Doing
  // this here and not in add matters because the fixture is copied and returned by value: pointers
  // set earlier could still lead into the old object. The chain is valid only while this object
  // lives, and head must be called again after a further add.
  const struct ifaddrs* head() {
    struct ifaddrs* prev = nullptr;
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
      it->ifa.ifa_name = it->name.data();
      it->ifa.ifa_addr = &it->addr.sa;
      it->ifa.ifa_netmask = &it->mask.sa;
      it->ifa.ifa_next = prev;
      prev = &it->ifa;
    }
    return prev;
  }

 private:
  // One storage seen as the generic, IPv4 or IPv6 address. It gives each node room for the largest
  // form while ifa_addr can point at the generic one.
  union Addr {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
  };
  struct Node {
    std::string name;
    Addr addr;
    Addr mask;
    struct ifaddrs ifa;
  };
  // A deque does not move its elements when one is added at the end, so the nodes stay in place as
  // the chain grows.
  std::deque<Node> nodes_;
};

// Any other family is spelled out as "family N", so a mask whose family was left at 0 shows up in
// a failed comparison as "family 0".
std::string text(const ifs_sa_4or6& a) {
  char buf[INET6_ADDRSTRLEN];
  if (a.ifs_family == AF_INET) return inet_ntop(AF_INET, &a.ifs_sin.sin_addr, buf, sizeof buf);
  if (a.ifs_family == AF_INET6) return inet_ntop(AF_INET6, &a.ifs_sin6.sin6_addr, buf, sizeof buf);
  return "family " + std::to_string(a.ifs_family);
}

// Each entry is there for one rule: a loopback, a link entry without an IP address, an alias
// marked by the colon in its name, an interface that is down, and an IPv6 address on a name that
// also has IPv4. Six entries go in and five can come out. The table of option counts depends on
// this mix.
FakeInterfaces sample() {
  FakeInterfaces f;
  f.add("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK)
      .addLink("eth0")
      .add("eth0", "192.0.2.10", "255.255.255.0", IFF_UP)
      .add("eth0:2", "192.0.2.20", "255.255.255.0", IFF_UP)
      .add("eth1", "198.51.100.1", "255.255.0.0", 0)
      .add("eth0", "2001:db8::1", "ffff:ffff:ffff:ffff::", IFF_UP);
  return f;
}

TEST(IfsTest, OneEntryPerAddressWithTheFieldsSet) {
  FakeInterfaces f = sample();
  ifs_info_array* list = nullptr;
  ASSERT_EQ(qn::cu::ifsFromIfaddrs(f.head(), 0x6B, &list), CU_OK);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->ifs_count, 5u);
  // 0x6B sorts by name, then family, then address.
  std::vector<std::string> got;
  for (uint32_t i = 0; i < list->ifs_count; ++i) {
    // Folds the fields into one line of text, so a mismatch prints readable entries and the order
    // is checked together with the content.
    const ifs_info& e = list->ifs_entries[i];
    got.push_back(std::string(e.ifs_name) + " " + text(e.ifs_addr) + "/" + text(e.ifs_netmask) +
                  (e.ifs_is_alias ? " alias" : "") + ((e.ifs_flags & 0x1) ? " up" : " down"));
  }
  std::vector<std::string> want = {"eth0 192.0.2.10/255.255.255.0 up",
                                   "eth0 2001:db8::1/ffff:ffff:ffff:ffff:: up",
                                   "eth0:2 192.0.2.20/255.255.255.0 alias up",
                                   "eth1 198.51.100.1/255.255.0.0 down", "lo 127.0.0.1/255.0.0.0 up"};
  EXPECT_EQ(got, want);
  // The address bytes sit where the 28-byte layout puts them.
  const auto* raw = reinterpret_cast<const unsigned char*>(&list->ifs_entries[0].ifs_addr);
  EXPECT_EQ(raw[4], 192);
  EXPECT_EQ(raw[7], 10);
  const auto* raw6 = reinterpret_cast<const unsigned char*>(&list->ifs_entries[1].ifs_addr);
  EXPECT_EQ(raw6[8], 0x20);
  EXPECT_EQ(raw6[23], 0x01);
  EXPECT_EQ(list->ifs_entries[1].ifs_netmask.ifs_family, AF_INET6) << "the mask takes the address's family";
  cu_ifs_free_2(list);
}

struct OptionCase {
  const char* name;
  int options;
  unsigned count;
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class IfsOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(IfsOptionTest, Counts) {
  FakeInterfaces f = sample();
  ifs_info_array* list = nullptr;
  ASSERT_EQ(qn::cu::ifsFromIfaddrs(f.head(), GetParam().options, &list), CU_OK);
  EXPECT_EQ(list->ifs_count, GetParam().count);
  cu_ifs_free_2(list);
}

// The counts follow from sample, which yields four IPv4 entries and one IPv6. CU_IFS_IPV4 alone
// gives 3, not 4, because loopback addresses have to be asked for separately. Leaving out
// interfaces that are down drops eth1, leaving out aliases drops eth0:2, and clearing the loopback
// bit drops lo, each giving 4.
INSTANTIATE_TEST_SUITE_P(Options, IfsOptionTest,
                         ::testing::Values(OptionCase{"All", 0x6B, 5}, OptionCase{"Ipv4Only", CU_IFS_IPV4, 3},
                                           OptionCase{"Ipv6Only", CU_IFS_IPV6, 1},
                                           OptionCase{"UpOnly", 0x6B | CU_IFS_UP_ONLY, 4},
                                           OptionCase{"NoAlias", 0x6B | CU_IFS_NO_ALIAS, 4},
                                           OptionCase{"NoLoopback", 0x6B & ~CU_IFS_LOOPBACK, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IfsTest, BadOptions) {
  // A non-null marker, to prove that refused options reset the output to null.
  ifs_info_array* list = reinterpret_cast<ifs_info_array*>(1);
  EXPECT_EQ(qn::cu::ifsFromIfaddrs(nullptr, 0x80, &list), CU_EINVAL);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(cu_ifs_getaddrs_2(&list, CU_IFS_NETMASK), CU_EINVAL);  // no family
  EXPECT_EQ(cu_ifs_getaddrs_2(nullptr, 0x6B), CU_EINVAL);
}

// No interfaces is a success with an allocated list of length 0, which still has to be freed; null
// is kept for failure.
TEST(IfsTest, EmptyChainGivesEmptyList) {
  ifs_info_array* list = nullptr;
  ASSERT_EQ(qn::cu::ifsFromIfaddrs(nullptr, 0x6B, &list), CU_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ifs_count, 0u);
  cu_ifs_free_2(list);
}

// The first name has 17 characters and the second 16, the longest that is kept. Cutting the first
// to 16 would make it equal to the second, so it is dropped whole.
TEST(IfsTest, LongNamesAreLeftOut) {
  FakeInterfaces f;
  f.add("abcdefghijklmnopq", "192.0.2.1", "255.255.255.0", IFF_UP)
      .add("abcdefghijklmnop", "192.0.2.2", "255.255.255.0", IFF_UP);
  ifs_info_array* list = nullptr;
  ASSERT_EQ(qn::cu::ifsFromIfaddrs(f.head(), 0x6B, &list), CU_OK);
  ASSERT_EQ(list->ifs_count, 1u);
  EXPECT_STREQ(list->ifs_entries[0].ifs_name, "abcdefghijklmnop");
  cu_ifs_free_2(list);
}

// Takes the fixture by value, and the chain built by head dies with that copy on return. The list
// must therefore hold its own names and addresses. The caller frees it.
ifs_info_array* listOf(FakeInterfaces f, int options = 0x6B) {
  ifs_info_array* list = nullptr;
  EXPECT_EQ(qn::cu::ifsFromIfaddrs(f.head(), options, &list), CU_OK);
  return list;
}

// The two chains name the same interfaces in opposite order, and the comparison must not depend on
// that order.
TEST(IfsCompareTest, SameAddressesInAnotherOrderAreEqual) {
  FakeInterfaces a, b;
  a.add("eth0", "192.0.2.1", "255.255.255.0", IFF_UP).add("eth1", "192.0.2.2", "255.255.255.0", IFF_UP);
  b.add("eth1", "192.0.2.2", "255.255.255.0", IFF_UP).add("eth0", "192.0.2.1", "255.255.255.0", IFF_UP);
  ifs_info_array* la = listOf(a, CU_IFS_IPV4 | CU_IFS_NETMASK);
  ifs_info_array* lb = listOf(b, CU_IFS_IPV4 | CU_IFS_NETMASK);
  EXPECT_EQ(cu_ifs_compare_2(la, lb, 0), 0);
  EXPECT_EQ(cu_ifs_compare_2(la, la, 0), 0);
  cu_ifs_free_2(la);
  cu_ifs_free_2(lb);
}

// Describes the second entry of the changed list; the name field only labels the case.
struct ChangeCase {
  const char* name;
  const char* ifname;
  const char* addr;
  const char* mask;
  unsigned flags;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class IfsChangeTest : public ::testing::TestWithParam<ChangeCase> {};

// The first entry is equal in both lists, so a comparison that stopped there would miss the
// change. Both directions are tried because the result must be non-zero whichever list comes
// first.
TEST_P(IfsChangeTest, AnyChangeDiffers) {
  FakeInterfaces base, changed;
  base.add("eth0", "192.0.2.1", "255.255.255.0", IFF_UP).add("eth0:1", "192.0.2.9", "255.255.255.0", IFF_UP);
  const ChangeCase& c = GetParam();
  changed.add("eth0", "192.0.2.1", "255.255.255.0", IFF_UP).add(c.ifname, c.addr, c.mask, c.flags);
  ifs_info_array* a = listOf(base);
  ifs_info_array* b = listOf(changed);
  EXPECT_NE(cu_ifs_compare_2(a, b, 0), 0);
  EXPECT_NE(cu_ifs_compare_2(b, a, 0), 0);
  cu_ifs_free_2(a);
  cu_ifs_free_2(b);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, IfsChangeTest,
    ::testing::Values(ChangeCase{"Address", "eth0:1", "192.0.2.8", "255.255.255.0", IFF_UP},
                      ChangeCase{"Mask", "eth0:1", "192.0.2.9", "255.255.0.0", IFF_UP},
                      ChangeCase{"Down", "eth0:1", "192.0.2.9", "255.255.255.0", 0},
                      ChangeCase{"Name", "eth0:2", "192.0.2.9", "255.255.255.0", IFF_UP},
                      ChangeCase{"NotAlias", "eth1", "192.0.2.9", "255.255.255.0", IFF_UP}),
    [](const auto& info) { return std::string(info.param.name); });

// The longer list begins with the whole of the shorter one, so only the count tells them apart.
// Null equals null but differs from a real list.
TEST(IfsCompareTest, CountAndNull) {
  FakeInterfaces one, two;
  one.add("eth0", "192.0.2.1", "255.255.255.0", IFF_UP);
  two.add("eth0", "192.0.2.1", "255.255.255.0", IFF_UP).add("eth0", "192.0.2.2", "255.255.255.0", IFF_UP);
  ifs_info_array* a = listOf(one);
  ifs_info_array* b = listOf(two);
  EXPECT_NE(cu_ifs_compare_2(a, b, 0), 0);
  EXPECT_NE(cu_ifs_compare_2(a, nullptr, 0), 0);
  EXPECT_NE(cu_ifs_compare_2(nullptr, a, 0), 0);
  EXPECT_EQ(cu_ifs_compare_2(nullptr, nullptr, 0), 0);
  cu_ifs_free_2(a);
  cu_ifs_free_2(b);
  cu_ifs_free_2(nullptr);
}

// Reads the interfaces twice and expects equal lists, which holds as long as the host's network
// does not change between the two calls.
TEST(IfsTest, ThisHostHasItsLoopbackAddress) {
  ifs_info_array* list = nullptr;
  ASSERT_EQ(cu_ifs_getaddrs_2(&list, 0x6B), CU_OK);
  ASSERT_NE(list, nullptr);
  bool found = false;
  for (uint32_t i = 0; i < list->ifs_count; ++i) {
    const ifs_info& e = list->ifs_entries[i];
    if (e.ifs_addr.ifs_family == AF_INET && text(e.ifs_addr) == "127.0.0.1") found = true;
  }
  ifs_info_array* again = nullptr;
  ASSERT_EQ(cu_ifs_getaddrs_2(&again, 0x6B), CU_OK);
  EXPECT_EQ(cu_ifs_compare_2(list, again, 0), 0);
  cu_ifs_free_2(list);
  cu_ifs_free_2(again);
  if (!found) GTEST_SKIP() << "no IPv4 loopback address here";
}

}  // namespace
