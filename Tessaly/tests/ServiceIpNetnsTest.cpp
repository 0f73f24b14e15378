// Online, offline and the state of service addresses on a veth pair in a
// private network namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <cu_ifs.h>
#include <moxa_base/CException.h>

#include "ServiceIpNetns.h"
#include "tessaly/AddressValues.h"
#include "tessaly/ServiceIpOnline.h"

namespace tessaly {
namespace {

using testing::ServiceIpCapture;
using testing::ServiceIpNetns;

class ServiceIpNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "no private network namespace: " << ns_.error();
  }

  static IfsList list() {
    ifs_info_array* raw = nullptr;
    EXPECT_EQ(cu_ifs_getaddrs_2(&raw, kServiceIpIfsOptions), 0);
    return IfsList(raw);
  }
  // The names of the entries that carry `a`.
  static std::vector<std::string> carriers(const ServiceIpAddress& a) {
    IfsList l = list();
    std::vector<std::string> names;
    for (std::uint32_t i = 0; l && i < l->ifs_count; ++i) {
      if (cmpifs_sa_4or6(&l->ifs_entries[i].ifs_addr, &a.ipAddrNum) == 1)
        names.push_back(l->ifs_entries[i].ifs_name);
    }
    return names;
  }
  static bool isUp(const char* name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_UP) != 0;
    ::close(fd);
    return up;
  }

  ServiceIpNetns ns_;
};

TEST_F(ServiceIpNetnsTest, OnlineTakesTheLowestFreeAliasAndAnnouncesIt) {
  ASSERT_TRUE(ns_.ip({"addr", "add", "10.1.1.20/24", "dev", "eth0", "label", "eth0:0"}));
  ASSERT_TRUE(ns_.ip({"addr", "add", "10.1.1.22/24", "dev", "eth0", "label", "eth0:2"}));
  ServiceIpCapture capture("peer0");
  ASSERT_TRUE(capture.ok());
  ServiceIpAddress a = makeServiceIpAddress("10.1.1.5", "255.255.255.0", 0);
  EXPECT_EQ(bringServiceIpOnline("", a), "10.1.1.5 eth0:1");
  EXPECT_EQ(carriers(a), std::vector<std::string>{"eth0:1"});
  std::vector<std::vector<std::uint8_t>> frames;
  ASSERT_TRUE(ServiceIpCapture::sendMarker("eth0"));
  ASSERT_TRUE(capture.untilMarker(&frames));
  int arps = 0;
  for (const auto& f : frames) arps += f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06;
  EXPECT_EQ(arps, 2);
  {
    IfsList l = list();
    EXPECT_EQ(serviceIpOpState(l.get(), a, false), 1u);
  }
  // Online again: already up, nothing added.
  EXPECT_EQ(bringServiceIpOnline("", a), " none");
  EXPECT_EQ(carriers(a).size(), 1u);

  EXPECT_EQ(takeServiceIpOffline(a), 1);
  EXPECT_TRUE(carriers(a).empty());
  EXPECT_TRUE(isUp("eth0"));
  {
    IfsList l = list();
    EXPECT_EQ(serviceIpOpState(l.get(), a, false), 2u);
  }
}

TEST_F(ServiceIpNetnsTest, OfflineLeavesABaseAddressAndItsInterface) {
  ServiceIpAddress base = makeServiceIpAddress("10.1.1.1", "255.255.255.0", 0);
  EXPECT_EQ(takeServiceIpOffline(base), 0);
  EXPECT_EQ(carriers(base), std::vector<std::string>{"eth0"});
  EXPECT_TRUE(isUp("eth0"));
}

TEST_F(ServiceIpNetnsTest, Ipv6OnlineAndOffline) {
  ASSERT_TRUE(ns_.ip({"-6", "addr", "add", "2001:db8::1/64", "dev", "eth0"}));
  ServiceIpAddress a = makeServiceIpAddress("2001:db8::5", "", 64);
  EXPECT_EQ(bringServiceIpOnline("eth0", a), "2001:db8::5 eth0:0");
  EXPECT_EQ(carriers(a), std::vector<std::string>{"eth0"});
  EXPECT_EQ(takeServiceIpOffline(a), 1);
  EXPECT_TRUE(carriers(a).empty());
  EXPECT_TRUE(isUp("eth0"));
}

TEST_F(ServiceIpNetnsTest, NoInterfaceOfTheSubnet) {
  ServiceIpAddress a = makeServiceIpAddress("192.168.50.5", "255.255.255.0", 0);
  try {
    (void)bringServiceIpOnline("", a);
    FAIL() << "no interface, yet online";
  } catch (const moxa_base::CErrorException& e) {
    ASSERT_NE(e.getError(), nullptr);
    EXPECT_EQ(e.getError()->cu_msg_num, 14);
  }
  EXPECT_THROW((void)bringServiceIpOnline("averyveryverylongname0", a), moxa_base::CErrorException);
}

// What only the online knows, the interface and the mask the alias gets,
// is judged again: a definition kept from before the definition checks, or
// one without a mask of its own, never plumbs a subnet's network or
// broadcast address, nor a loopback address on another interface.
TEST_F(ServiceIpNetnsTest, AnAddressThatIsNoHostsNeverGoesOnline) {
  struct Case {
    const char* supporting;
    const char* address;
    const char* mask;
    int msg;
  };
  const Case cases[] = {
      {"", "10.1.1.255", "255.255.255.0", 66},
      {"", "10.1.1.0", "255.255.255.0", 65},
      // No mask of its own: the interface's (a /24) decides.
      {"", "10.1.1.255", "", 66},
      {"eth0", "127.0.0.9", "255.0.0.0", 70},
  };
  for (const Case& c : cases) {
    ServiceIpAddress a = makeServiceIpAddress(c.address, c.mask, 0);
    try {
      (void)bringServiceIpOnline(c.supporting, a);
      ADD_FAILURE() << c.address << " went online";
    } catch (const moxa_base::CErrorException& e) {
      ASSERT_NE(e.getError(), nullptr);
      EXPECT_EQ(e.getError()->cu_msg_num, c.msg) << c.address;
    }
    EXPECT_TRUE(carriers(a).empty()) << c.address;
  }
  // A loopback address is a host address of the loopback interface.
  ServiceIpAddress lo = makeServiceIpAddress("127.0.0.9", "255.0.0.0", 0);
  EXPECT_EQ(bringServiceIpOnline("", lo), "127.0.0.9 lo:0");
  EXPECT_EQ(takeServiceIpOffline(lo), 1);
  // The last address below the broadcast is a host's.
  ServiceIpAddress host = makeServiceIpAddress("10.1.1.254", "", 0);
  EXPECT_EQ(bringServiceIpOnline("", host), "10.1.1.254 eth0:0");
  EXPECT_EQ(takeServiceIpOffline(host), 1);
}

TEST_F(ServiceIpNetnsTest, ADownLinkLosesTheAddressAndGoesOffline) {
  ServiceIpAddress a = makeServiceIpAddress("10.1.1.5", "255.255.255.0", 0);
  ASSERT_EQ(bringServiceIpOnline("", a), "10.1.1.5 eth0:0");
  ASSERT_TRUE(ns_.ip({"link", "set", "eth0", "down"}));
  {
    IfsList l = list();
    EXPECT_EQ(serviceIpOpState(l.get(), a, true), 2u);
  }
  EXPECT_TRUE(carriers(a).empty());
  EXPECT_EQ(carriers(makeServiceIpAddress("10.1.1.1", "255.255.255.0", 0)).size(), 1u);  // the base stays

  ASSERT_TRUE(ns_.ip({"link", "set", "eth0", "up"}));
  ASSERT_EQ(bringServiceIpOnline("", a), "10.1.1.5 eth0:0");
  IfsList l = list();
  EXPECT_EQ(serviceIpOpState(l.get(), a, true), 1u);
}

// Onlines of one interface run one at a time: eight at once each take an
// alias number of their own (the threads are made in the namespace).
TEST_F(ServiceIpNetnsTest, ConcurrentOnlinesOfOneInterfaceTakeDistinctAliases) {
  for (int round = 0; round < 3; ++round) {
    std::vector<ServiceIpAddress> addrs;
    for (int i = 0; i < 8; ++i)
      addrs.push_back(makeServiceIpAddress(("10.1.1." + std::to_string(20 + i)).c_str(), "255.255.255.0", 0));
    std::vector<std::string> details(addrs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < addrs.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          details[i] = bringServiceIpOnline("", addrs[i]);
        } catch (const std::exception& e) {
          details[i] = std::string("failed: ") + e.what();
        }
      });
    for (auto& t : threads) t.join();
    std::vector<std::string> aliases;
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      const std::vector<std::string> c = carriers(addrs[i]);
      ASSERT_EQ(c.size(), 1u) << details[i];
      aliases.push_back(c[0]);
    }
    std::sort(aliases.begin(), aliases.end());
    EXPECT_EQ(std::adjacent_find(aliases.begin(), aliases.end()), aliases.end());
    for (const auto& a : addrs) EXPECT_EQ(takeServiceIpOffline(a), 1);
  }
}

}  // namespace
}  // namespace tessaly
