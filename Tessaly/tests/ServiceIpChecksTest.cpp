// The definition and change checks of the service address class, and its
// class definition.
#include "tessaly/ServiceIpChecks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <moxa_rmf/RMClassDef.h>

#include "tessaly/ServiceIpClassDef.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {
namespace {

// One entry per persistent attribute, none given.
struct Values {
  Values() {
    for (std::uint32_t i = 0; i < kServiceIpPersResAttrCount; ++i) v[i].rm_attribute_id = i;
  }
  Values& text(std::uint32_t id, const char* s) {
    v[id].rm_data_type = QN_CHAR_PTR;
    v[id].rm_value.str = const_cast<char*>(s);
    return *this;
  }
  Values& u32(std::uint32_t id, std::uint32_t x) {
    v[id].rm_data_type = QN_UINT32;
    v[id].rm_value.u32 = x;
    return *this;
  }
  rm_attribute_value v[kServiceIpPersResAttrCount] = {};
};

// "msg:arg" of an error, "" for none; releases it.
std::string describe(cu_error_t* e) {
  if (e == nullptr) return "";
  EXPECT_EQ(e->cu_error_id, kErrIdAttribute);
  std::string out = std::to_string(e->cu_msg_num);
  if (e->cu_arg_cnt > 0 && e->cu_args[0].cu_arg_value.cu_arg_char_str != nullptr) {
    out += std::string(":") + e->cu_args[0].cu_arg_value.cu_arg_char_str;
  }
  cu_rel_error_1(e);
  return out;
}

TEST(ServiceIpChecksTest, DefinitionTable) {
  struct Case {
    const char* name;
    Values values;
    bool newerLevel;
    const char* want;
  };
  std::vector<Case> cases = {
      {"ipv4 with mask", Values().text(6, "10.1.1.5").text(7, "255.255.255.0"), true, ""},
      {"ipv4 with prefix", Values().text(6, "10.1.1.5").u32(9, 24), true, ""},
      {"mask and prefix", Values().text(6, "10.1.1.5").text(7, "255.255.255.0").u32(9, 24), true,
       "12:255.255.255.0"},
      {"ipv4 with neither", Values().text(6, "10.1.1.5"), true, "12:EMPTY"},
      {"ipv6 with prefix", Values().text(6, "2001:db8::5").u32(9, 64), true, ""},
      {"ipv6 with empty mask", Values().text(6, "2001:db8::5").text(7, ""), true, "12:EMPTY"},
      {"prefix before the level", Values().text(6, "2001:db8::5").u32(9, 64), false, "12: 64"},
      {"prefix 256", Values().text(6, "10.1.1.5").u32(9, 256), true, "12:EMPTY"},
      {"resource type 2", Values().text(6, "10.1.1.5").u32(9, 24).u32(4, 2), true, "60"},
      {"protection mode 2", Values().text(6, "10.1.1.5").u32(9, 24).u32(8, 2), true, "20"},
      {"bad mask", Values().text(6, "10.1.1.5").text(7, "abc").u32(9, 24), true, "12:abc"},
      {"address with slash", Values().text(6, "10.1.1.5/24").u32(9, 24), true, "13:10.1.1.5/24"},
      {"link-local address", Values().text(6, "fe80::1").u32(9, 64), true, "13:fe80::1"},
      {"empty address", Values().text(6, "").u32(9, 24), true, "13:"},
      {"short ipv4 form", Values().text(6, "10.1.2").u32(9, 24), true, "13:10.1.2"},
      {"address of another", Values().text(6, "10.9.9.9").u32(9, 24), true, "13:10.9.9.9"},
      {"another spelling of it", Values().text(6, "2001:DB8:0::7").u32(9, 64), true, "13:2001:DB8:0::7"},
      // Several failures: the last one stands (here the duplicate address).
      {"last failure wins", Values().text(6, "10.9.9.9").u32(4, 2).u32(8, 3).u32(9, 24), true, "13:10.9.9.9"},
  };
  ServiceIpCheckContext context;
  context.storedAddresses = {"10.9.9.9", "2001:db8::7", "not an address"};
  for (Case& c : cases) {
    context.newerLevel = c.newerLevel;
    EXPECT_EQ(describe(checkServiceIpDefinition(c.values.v, kServiceIpPersResAttrCount, context)), c.want)
        << c.name;
  }
}

TEST(ServiceIpChecksTest, ChangeTable) {
  struct Case {
    const char* name;
    Values values;
    const char* currentMask;
    std::uint32_t slot;
    const char* want;
  };
  std::vector<Case> cases = {
      {"prefix with a stored mask", Values().u32(9, 64), "255.255.255.0", 7, "12:255.255.255.0"},
      {"ipv6 to an empty mask", Values().text(6, "2001:db8::5").text(7, ""), "", 7, ""},
      {"ipv6 with a mask", Values().text(6, "2001:db8::5").text(7, "255.0.0.0"), "", 7, "12:255.0.0.0"},
      {"ipv4 losing its mask", Values().text(6, "10.1.1.5").text(7, ""), "255.255.255.0", 7, "12:EMPTY"},
      {"ipv4 new address keeps mask", Values().text(6, "10.1.1.6"), "255.255.255.0", 7, ""},
      {"slash not checked here", Values().text(6, "abc/24"), "255.255.255.0", 6, "13:abc/24"},
      {"bad address", Values().text(6, "10.1.1.x"), "255.255.255.0", 6, "13:10.1.1.x"},
      {"resource type 2", Values().u32(4, 2), "255.255.255.0", 4, "60"},
      {"protection mode", Values().u32(8, 5), "255.255.255.0", 8, "20"},
      {"prefix 300", Values().u32(9, 300), "", 9, "12:300"},
  };
  for (Case& c : cases) {
    cu_error_t* errors[kServiceIpPersResAttrCount];
    checkServiceIpChange(c.values.v, errors, kServiceIpPersResAttrCount, true, c.currentMask);
    for (std::uint32_t i = 0; i < kServiceIpPersResAttrCount; ++i) {
      std::string got = describe(errors[i]);
      EXPECT_EQ(got, i == c.slot ? c.want : "") << c.name << " slot " << i;
    }
  }
}

TEST(ServiceIpChecksTest, BaseAddressesAreRefusedAliasesAreNot) {
  auto* list = static_cast<ifs_info_array*>(std::calloc(1, sizeof(ifs_info_array) + 2 * sizeof(ifs_info)));
  list->ifs_count = 2;
  std::strcpy(list->ifs_entries[0].ifs_name, "eth0");
  list->ifs_entries[0].ifs_addr.ifs_family = AF_INET;
  list->ifs_entries[0].ifs_addr.ifs_sin.sin_addr.s_addr = htonl(0x0A010101);  // 10.1.1.1
  std::strcpy(list->ifs_entries[1].ifs_name, "eth0:0");
  list->ifs_entries[1].ifs_is_alias = 1;
  list->ifs_entries[1].ifs_addr.ifs_family = AF_INET;
  list->ifs_entries[1].ifs_addr.ifs_sin.sin_addr.s_addr = htonl(0x0A010105);  // 10.1.1.5
  EXPECT_EQ(describe(checkNotBaseAddress("10.1.1.1", list)), "23");
  EXPECT_EQ(describe(checkNotBaseAddress("10.1.1.5", list)), "");
  EXPECT_EQ(describe(checkNotBaseAddress("10.1.1.9", list)), "");
  EXPECT_EQ(describe(checkNotBaseAddress("", list)), "");
  EXPECT_EQ(describe(checkNotBaseAddress(nullptr, list)), "");
  cu_ifs_free_2(list);
}

TEST(ServiceIpChecksTest, ClassDefinition) {
  const moxa_rmf::RMClassDef& d = ServiceIPClassDef;
  EXPECT_STREQ(d.pClassName, "Quor.ServiceIP");
  ASSERT_EQ(d.persResAttrCount, kServiceIpPersResAttrCount);
  const char* names[] = {"ResourceHandle",    "Name",      "Variety", "NodeIDs",        "ResourceType",
                         "AggregateResource", "IPAddress", "NetMask", "ProtectionMode", "NetPrefix"};
  for (std::uint32_t i = 0; i < kServiceIpPersResAttrCount; ++i)
    EXPECT_STREQ(d.pPersResAttrs[i].pName, names[i]);
  EXPECT_EQ(d.pReqdAttrList[0], 0x42);
  EXPECT_EQ(d.pInvAttrList[0], 0x21);
  EXPECT_EQ(d.pReqdRcpAttrs[1], 0x03);
  ASSERT_EQ(d.classActionCount, 1u);
  EXPECT_STREQ(d.pClassActions[0].pName, "configCoordinationAll");
  EXPECT_STREQ(d.pClassActions[0].pSdIn->pElements[0].pName, "Opeation");

  initServiceIpStaticData();
  initServiceIpStaticData();  // once
  qn_data_type_t type{};
  qn_value_t value{};
  ASSERT_TRUE(moxa_rmf::RMDefaultValue(d.pPersClassAttrs[kIpClassSupportingClasses], &type, &value));
  ASSERT_NE(value.array, nullptr);
  ASSERT_EQ(value.array->element_count, 1u);
  const qn_structured_data* sd = value.array->elements[0].sd;
  ASSERT_EQ(sd->element_count, 2u);
  EXPECT_STREQ(sd->elements[0].value.str, "Quor.NetworkInterface");
  EXPECT_EQ(sd->elements[1].value.u32, 1u);
  ::RMFreeValue(type, &value);
}

}  // namespace
}  // namespace tessaly
