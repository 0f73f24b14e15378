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
  // Each slot carries its own index as the attribute id, which is what lets text() and u32() index
  // by id and lets the change tables name the slot of an error. The data type stays zero until a
  // setter runs, and that marks the attribute as not given.
  Values() {
    for (std::uint32_t i = 0; i < kServiceIpPersResAttrCount; ++i) v[i].rm_attribute_id = i;
  }
  // Keeps the pointer without copying the text, so the string must outlive the object; the tables
  // pass literals. The id is not range-checked and must be below kServiceIpPersResAttrCount.
  // Returning the object lets one row chain several attributes.
  Values& text(std::uint32_t id, const char* s) {
    v[id].rm_data_type = QN_CHAR_PTR;
    v[id].rm_value.str = const_cast<char*>(s);
    return *this;
  }
  // Sets the type together with the value, because both share one slot with text(): a later call
  // for the same id replaces whatever was there.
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
  // A failed EXPECT does not leave the function, so the error is still turned into text and
  // released below.
  EXPECT_EQ(e->cu_error_id, kErrIdAttribute);
  std::string out = std::to_string(e->cu_msg_num);
  // Just the first argument is shown. An error without arguments gives the bare number, as in
  // "60", while an empty argument still adds the colon, as in "13:".
  if (e->cu_arg_cnt > 0 && e->cu_args[0].cu_arg_value.cu_arg_char_str != nullptr) {
    out += std::string(":") + e->cu_args[0].cu_arg_value.cu_arg_char_str;
  }
  // Released last, since the argument text is read from the error; by now the string holds its own
  // copy.
  cu_rel_error_1(e);
  return out;
}

// Each row sets attributes by id: 4 is ResourceType, 6 IPAddress, 7 NetMask, 8 ProtectionMode and
// 9 NetPrefix, the order that the ClassDefinition test checks by name.
TEST(ServiceIpChecksTest, DefinitionTable) {
  struct Case {
    const char* name;
    Values values;
    // Decides whether a prefix may be used: 2001:db8::5 with prefix 64 passes when this is true
    // and gives "12: 64" when it is false.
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
  // Stored addresses are matched by value and not by spelling: "2001:DB8:0::7" is refused because
  // of "2001:db8::7". The entry that does not parse is there for every row, so it must neither
  // stop the check nor cause a refusal.
  context.storedAddresses = {"10.9.9.9", "2001:db8::7", "not an address"};
  for (Case& c : cases) {
    // One context serves all rows, so the level has to be set again for each; the stored addresses
    // stay the same.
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
    // Where the error is expected, which need not be the attribute being changed: setting prefix
    // 64 (slot 9) while a mask is stored reports the stored mask in slot 7. For rows that pass,
    // the slot makes no difference.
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
    // Left uninitialised on purpose of the contract: the loop below reads every entry, so
    // checkServiceIpChange has to write each one, with null where there is no error.
    cu_error_t* errors[kServiceIpPersResAttrCount];
    checkServiceIpChange(c.values.v, errors, kServiceIpPersResAttrCount, true, c.currentMask);
    for (std::uint32_t i = 0; i < kServiceIpPersResAttrCount; ++i) {
      std::string got = describe(errors[i]);
      // The other slots must be empty too, so a check that reports one bad attribute twice, or
      // against a second slot, fails here. Calling describe on every slot also releases whatever
      // error it holds.
      EXPECT_EQ(got, i == c.slot ? c.want : "") << c.name << " slot " << i;
    }
  }
}

// "msg:arg1:arg2" of an error, "" for none; releases it.
std::string describeAll(cu_error_t* e) {
  if (e == nullptr) return "";
  std::string out = std::to_string(e->cu_msg_num);
  for (std::uint32_t i = 0; i < e->cu_arg_cnt; ++i) {
    const char* arg = e->cu_args[i].cu_arg_value.cu_arg_char_str;
    // A null argument still adds its colon, which keeps the later arguments in their places;
    // describe() leaves the colon out in that case.
    out += std::string(":") + (arg != nullptr ? arg : "");
  }
  cu_rel_error_1(e);
  return out;
}

// Addresses that cannot be a host's are refused at definition, each with
// the rule it breaks, in both families; their neighbours pass.
TEST(ServiceIpChecksTest, AddressesThatAreNoHostsAreRefusedWithTheirRule) {
  struct Case {
    const char* address;
    const char* mask;  // null: NetPrefix instead
    std::uint32_t prefix;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.1.0", nullptr, 24, "65:10.1.1.0:10.1.1.0/24"},
      {"10.1.1.255", "255.255.255.0", 0, "66:10.1.1.255:10.1.1.0/24"},
      {"10.1.1.1", "255.255.255.0", 0, ""},
      {"10.1.1.254", nullptr, 24, ""},
      {"10.1.0.0", nullptr, 23, "65:10.1.0.0:10.1.0.0/23"},
      {"10.1.1.0", nullptr, 23, ""},
      {"10.1.1.255", nullptr, 22, ""},
      {"10.1.1.127", nullptr, 25, "66:10.1.1.127:10.1.1.0/25"},
      // A point-to-point /31 and a single /32 hold hosts only.
      {"10.1.1.0", nullptr, 31, ""},
      {"10.1.1.1", nullptr, 31, ""},
      {"10.1.1.7", nullptr, 32, ""},
      {"224.0.0.5", nullptr, 24, "67:224.0.0.5"},
      {"239.255.255.250", "255.255.255.0", 0, "67:239.255.255.250"},
      {"0.0.0.0", nullptr, 24, "68:0.0.0.0"},
      {"0.1.2.3", nullptr, 8, "68:0.1.2.3"},
      {"255.255.255.255", nullptr, 24, "69:255.255.255.255"},
      // Only the interface tells (at online) whether loopback is right.
      {"127.0.0.5", nullptr, 8, ""},
      {"10.1.1.5", "255.0.255.0", 0, "71:255.0.255.0"},
      {"10.1.1.5", "255.255.255.1", 0, "71:255.255.255.1"},
      {"10.1.1.5", "0.0.0.0", 0, ""},
      {"10.1.1.5", nullptr, 33, "72:33:10.1.1.5"},
      {"10.1.1.5", "/33", 0, "72:/33:10.1.1.5"},
      {"ff02::1", nullptr, 64, "67:ff02::1"},
      {"::", nullptr, 64, "68:::"},
      {"::ffff:10.1.1.5", nullptr, 96, "75:::ffff:10.1.1.5"},
      {"2001:db8::", nullptr, 64, "65:2001:db8:::2001:db8::/64"},
      {"2001:db8:0:1:8000::", nullptr, 65, "65:2001:db8:0:1:8000:::2001:db8:0:1:8000::/65"},
      {"2001:db8::", nullptr, 127, ""},
      {"2001:db8::1", nullptr, 64, ""},
      {"2001:db8::5", nullptr, 129, "72:129:2001:db8::5"},
      {"::1", nullptr, 128, ""},
  };
  ServiceIpCheckContext context;
  for (const Case& c : cases) {
    Values v;
    v.text(6, c.address);
    // A null mask or a zero prefix leaves the attribute not given, instead of giving it as empty
    // text or as 0.
    if (c.mask != nullptr) v.text(7, c.mask);
    if (c.prefix != 0) v.u32(9, c.prefix);
    EXPECT_EQ(describeAll(checkServiceIpDefinition(v.v, kServiceIpPersResAttrCount, context)), c.want)
        << c.address << " " << (c.mask ? c.mask : "") << " " << c.prefix;
  }
}

// A change is judged by the address it leaves: a new mask or prefix with
// the stored address, a new address with the stored mask or prefix.
TEST(ServiceIpChecksTest, AChangeThatLeavesNoHostAddressIsRefused) {
  struct Case {
    Values values;
    const char* currentMask;
    const char* currentAddress;
    std::uint32_t currentPrefix;
    std::uint32_t slot;
    const char* want;
  };
  std::vector<Case> cases = {
      {Values().u32(9, 24), "", "10.1.1.0", 16, 9, "65:10.1.1.0:10.1.1.0/24"},
      {Values().text(7, "255.255.255.0"), "", "10.1.1.255", 0, 7, "66:10.1.1.255:10.1.1.0/24"},
      {Values().text(7, "255.255.0.255"), "255.255.255.0", "10.1.1.5", 0, 7, "71:255.255.0.255"},
      {Values().text(6, "224.1.1.1"), "255.255.255.0", "10.1.1.5", 0, 6, "67:224.1.1.1"},
      {Values().text(6, "10.1.1.255"), "255.255.255.0", "10.1.1.5", 0, 6, "66:10.1.1.255:10.1.1.0/24"},
      {Values().text(6, "ff05::2"), "", "2001:db8::5", 64, 6, "67:ff05::2"},
      {Values().text(6, "2001:db8:1::"), "", "2001:db8::5", 48, 6, "65:2001:db8:1:::2001:db8:1::/48"},
      {Values().text(6, "10.1.1.9"), "255.255.255.0", "10.1.1.5", 0, 6, ""},
      {Values().u32(9, 64), "", "2001:db8::5", 48, 9, ""},
  };
  for (Case& c : cases) {
    cu_error_t* errors[kServiceIpPersResAttrCount];
    // Unlike ChangeTable, this passes the stored address and prefix as well, since the new value
    // can only be judged together with them.
    checkServiceIpChange(c.values.v, errors, kServiceIpPersResAttrCount, true, c.currentMask,
                         c.currentAddress, c.currentPrefix);
    for (std::uint32_t i = 0; i < kServiceIpPersResAttrCount; ++i)
      EXPECT_EQ(describeAll(errors[i]), i == c.slot ? c.want : "") << c.currentAddress << " slot " << i;
  }
}

TEST(ServiceIpChecksTest, BaseAddressesAreRefusedAliasesAreNot) {
  // Room for the header and two entries. The zeroed memory leaves ifs_is_alias at 0 for eth0, and
  // that flag is what sets it apart from eth0:0.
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
  // An empty or null address matches no entry and gives no error.
  EXPECT_EQ(describe(checkNotBaseAddress("", list)), "");
  EXPECT_EQ(describe(checkNotBaseAddress(nullptr, list)), "");
  // The list is a raw pointer and must be freed by hand. The checks above are EXPECTs, which do
  // not return early, so this line is reached even when one fails.
  cu_ifs_free_2(list);
}

TEST(ServiceIpChecksTest, ClassDefinition) {
  const moxa_rmf::RMClassDef& d = ServiceIPClassDef;
  EXPECT_STREQ(d.pClassName, "Quor.ServiceIP");
  // Fatal on a mismatch, because the loop below indexes the attribute table up to this constant
  // and would read past a shorter one.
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

  // Has to run before the default value is read below. The second call must not add to it: the
  // array is still expected to hold exactly one element.
  initServiceIpStaticData();
  initServiceIpStaticData();  // once
  qn_data_type_t type{};
  qn_value_t value{};
  // The type filled in here is needed again at the end, where RMFreeValue uses it to release the
  // value.
  ASSERT_TRUE(moxa_rmf::RMDefaultValue(d.pPersClassAttrs[kIpClassSupportingClasses], &type, &value));
  ASSERT_NE(value.array, nullptr);
  ASSERT_EQ(value.array->element_count, 1u);
  const qn_structured_data* sd = value.array->elements[0].sd;
  // The default is a structure of two fields, a class name and the number 1; the count is asserted
  // first so that neither index goes past the end.
  ASSERT_EQ(sd->element_count, 2u);
  EXPECT_STREQ(sd->elements[0].value.str, "Quor.NetworkInterface");
  EXPECT_EQ(sd->elements[1].value.u32, 1u);
  ::RMFreeValue(type, &value);
}

}  // namespace
}  // namespace tessaly
