// The online choice over interface lists made up for the case: interface,
// alias number and mask.
#include "tessaly/ServiceIpOnline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tessaly/AddressValues.h"

namespace tessaly {
namespace {

// One row of a made-up interface list. The strings are borrowed, so they have to outlive the
// makeList call that copies them. A row with three values is an interface that is up; a fourth
// value of false makes it down.
struct Entry {
  const char* name;
  const char* addr;
  const char* mask;
  bool up = true;
};

// Builds the list the way the planner reads it: a header followed by one record per entry, in the
// order given.
IfsList makeList(const std::vector<Entry>& entries) {
  // calloc sizes the block for the header plus one record per entry and zeroes it, so a field not
  // set below reads as 0.
  auto* l = static_cast<ifs_info_array*>(
      std::calloc(1, sizeof(ifs_info_array) + entries.size() * sizeof(ifs_info)));
  l->ifs_count = static_cast<std::uint32_t>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ifs_info& e = l->ifs_entries[i];
    std::strncpy(e.ifs_name, entries[i].name, CU_IFS_NAME_MAX);
    // A colon in the name is what makes an entry an alias: "eth0:0" is one, "eth0" is a base
    // interface.
    e.ifs_is_alias = std::strchr(entries[i].name, ':') != nullptr;
    e.ifs_flags = entries[i].up ? 0x1 : 0;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a list.
    EXPECT_EQ(setupIpAddress(entries[i].addr, nullptr, &e.ifs_addr), 0);
    EXPECT_EQ(setupIpAddress(entries[i].mask, nullptr, &e.ifs_netmask), 0);
  }
  return IfsList(l);
}

ServiceIpAddress v4(const char* addr, const char* mask) { return makeServiceIpAddress(addr, mask, 0); }

// Each case asks for the same address over another list and names the alias expected, or an empty
// alias together with error 14.
TEST(ServiceIpOnlineTest, AliasNumberTable) {
  struct Case {
    const char* name;
    std::vector<Entry> list;
    std::string supporting;
    const char* alias;
    int error;
  };
  // The number is the lowest one not marked as used. With 0 and 2 taken it is 1. For eth10 the
  // numbers 0, 1 and 2 are its own and eth1:3 marks 3 as well, which leaves 4. eth0:300 marks no
  // number, so 0 stays free, while eth0:abc counts as number 0 and pushes the choice to 1.
  std::vector<Case> cases = {
      {"first alias", {{"eth0", "10.1.1.1", "255.255.255.0"}}, "", "eth0:0", 0},
      {"lowest free",
       {{"eth0", "10.1.1.1", "255.255.255.0"},
        {"eth0:0", "10.1.1.2", "255.255.255.0"},
        {"eth0:2", "10.1.1.3", "255.255.255.0"}},
       "",
       "eth0:1",
       0},
      {"eth1:3 counts for eth10",
       {{"eth10", "10.1.1.1", "255.255.255.0"},
        {"eth1:3", "10.2.2.2", "255.255.255.0"},
        {"eth10:0", "10.1.1.2", "255.255.255.0"},
        {"eth10:1", "10.1.1.3", "255.255.255.0"},
        {"eth10:2", "10.1.1.4", "255.255.255.0"}},
       "",
       "eth10:4",
       0},
      {"out of range marks nothing",
       {{"eth0", "10.1.1.1", "255.255.255.0"}, {"eth0:300", "10.1.1.2", "255.255.255.0"}},
       "",
       "eth0:0",
       0},
      {"a name that reads as 0",
       {{"eth0", "10.1.1.1", "255.255.255.0"}, {"eth0:abc", "10.1.1.2", "255.255.255.0"}},
       "",
       "eth0:1",
       0},
      {"supporting interface",
       {{"eth0", "10.1.1.1", "255.255.255.0"}, {"eth1", "10.9.9.1", "255.255.255.0"}},
       "eth1",
       "eth1:0",
       0},
      {"no subnet holds it", {{"eth0", "10.2.2.1", "255.255.255.0"}}, "", "", 14},
      {"interface down", {{"eth0", "10.1.1.1", "255.255.255.0", false}}, "", "", 14},
      {"two supporting names joined", {{"eth0", "10.1.1.1", "255.255.255.0"}}, "eth0eth1", "", 14},
      {"only on a down entry, no supporting interface",
       {{"eth0", "10.1.1.1", "255.255.255.0"}, {"eth0:0", "10.1.1.5", "255.255.255.0", false}},
       "",
       "",
       14},
      {"only on a down entry, with a supporting interface",
       {{"eth0", "10.1.1.1", "255.255.255.0"}, {"eth0:0", "10.1.1.5", "255.255.255.0", false}},
       "eth0",
       "eth0:1",
       0},
  };
  ServiceIpAddress a = v4("10.1.1.5", "255.255.255.0");
  for (const Case& c : cases) {
    IfsList list = makeList(c.list);
    ServiceIpOnlinePlan plan = planServiceIpOnline(list.get(), c.supporting, a);
    EXPECT_FALSE(plan.alreadyUp) << c.name;
    EXPECT_EQ(plan.errorMsg, c.error) << c.name;
    EXPECT_EQ(plan.aliasName, c.alias) << c.name;
  }
}

TEST(ServiceIpOnlineTest, AllAliasNumbersInUse) {
  std::vector<std::string> names;
  std::vector<Entry> entries{{"eth0", "10.1.1.1", "255.255.0.0"}};
  // The names are complete before the first c_str() is taken. Were both done in one loop, a
  // push_back that reallocates would move the short strings and leave the earlier entries with
  // dangling pointers.
  for (int i = 0; i < 256; ++i) names.push_back("eth0:" + std::to_string(i));
  for (int i = 0; i < 256; ++i)
    entries.push_back({names[static_cast<std::size_t>(i)].c_str(), "10.1.2.1", "255.255.0.0"});
  IfsList list = makeList(entries);
  ServiceIpOnlinePlan plan = planServiceIpOnline(list.get(), "", v4("10.1.1.5", "255.255.0.0"));
  // Error 15 is kept apart from 14: an interface was found, and is named in the plan, but its
  // numbers 0 to 255 are taken.
  EXPECT_EQ(plan.errorMsg, 15);
  EXPECT_EQ(plan.interfaceName, "eth0");
}

TEST(ServiceIpOnlineTest, AlreadyUpAddsNothing) {
  // The address is up on eth1:4 although the subnet would also match eth0; finding it there ends
  // the planning before an alias name is chosen.
  IfsList list = makeList({{"eth0", "10.1.1.1", "255.255.255.0"}, {"eth1:4", "10.1.1.5", "255.255.255.0"}});
  ServiceIpOnlinePlan plan = planServiceIpOnline(list.get(), "", v4("10.1.1.5", "255.255.255.0"));
  EXPECT_TRUE(plan.alreadyUp);
  EXPECT_TRUE(plan.aliasName.empty());
}

TEST(ServiceIpOnlineTest, MaskOfTheAlias) {
  IfsList list = makeList({{"eth0", "10.1.1.1", "255.255.255.0"}});
  // Same /24 as the interface: the interface's mask, whatever NetMask says.
  ServiceIpOnlinePlan p1 = planServiceIpOnline(list.get(), "eth0", v4("10.1.1.5", "255.255.0.0"));
  EXPECT_EQ(p1.maskText, "255.255.255.0");
  // Another subnet under both masks: the resource's own mask.
  ServiceIpOnlinePlan p2 = planServiceIpOnline(list.get(), "eth0", v4("192.168.7.5", "255.255.255.128"));
  EXPECT_EQ(p2.maskText, "255.255.255.128");
  EXPECT_EQ(p2.aliasName, "eth0:0");
  // No own mask: the interface's.
  ServiceIpAddress zero = v4("10.1.1.6", "0.0.0.0");
  ServiceIpOnlinePlan p3 = planServiceIpOnline(list.get(), "", zero);
  EXPECT_EQ(p3.maskText, "255.255.255.0");
  EXPECT_EQ(p3.aliasName, "eth0:0");
}

// The 14 characters and ":0" make 16, one more than the 15 that a Linux interface name can hold
// beside its terminator. The result is the same 14 as when no interface fits.
TEST(ServiceIpOnlineTest, LongAliasNamesAreRefused) {
  IfsList list = makeList({{"abcdefghijklmn", "10.1.1.1", "255.255.255.0"}});  // 14 characters
  ServiceIpOnlinePlan plan = planServiceIpOnline(list.get(), "", v4("10.1.1.5", "255.255.255.0"));
  EXPECT_EQ(plan.errorMsg, 14);
}

// State 1 needs an entry that is up and carries the address. No such entry, one that is down and a
// null list each give 2.
TEST(ServiceIpOnlineTest, OpStateOfTheList) {
  ServiceIpAddress a = v4("10.1.1.5", "255.255.255.0");
  IfsList none = makeList({{"eth0", "10.1.1.1", "255.255.255.0"}});
  EXPECT_EQ(serviceIpOpState(none.get(), a, false), 2u);
  IfsList down =
      makeList({{"eth0", "10.1.1.1", "255.255.255.0"}, {"eth0:1", "10.1.1.5", "255.255.255.0", false}});
  EXPECT_EQ(serviceIpOpState(down.get(), a, false), 2u);
  // The down entry stands first, so a search that stopped at the first match would answer 2 here.
  IfsList both =
      makeList({{"eth0:1", "10.1.1.5", "255.255.255.0", false}, {"eth1:0", "10.1.1.5", "255.255.255.0"}});
  EXPECT_EQ(serviceIpOpState(both.get(), a, false), 1u);
  EXPECT_EQ(serviceIpOpState(nullptr, a, false), 2u);
}

}  // namespace
}  // namespace tessaly
