#include "tessaly/ServiceIpChecks.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tessaly/AddressValues.h"
#include "tessaly/ServiceIpClassDef.h"
#include "tessaly/ServiceIpHostRules.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace service_ip_checks_detail {

inline constexpr int kMsgNetMask = 12;
inline constexpr int kMsgIpAddress = 13;
inline constexpr int kMsgBaseAddress = 23;
inline constexpr int kMsgIpResourceType = 60;

bool given(const rm_attribute_value& v) { return v.rm_data_type != QN_UNKNOWN; }
const char* textOf(const rm_attribute_value& v) {
  return v.rm_data_type == QN_CHAR_PTR ? v.rm_value.str : nullptr;
}
bool empty(const char* s) { return s == nullptr || s[0] == '\0'; }

void replace(cu_error_t** slot, cu_error_t* e) {
  if (*slot != nullptr) cu_rel_error_1(*slot);
  *slot = e;
}

cu_error_t* attrError(int msgId, const char* func, const char* arg) {
  return arg != nullptr ? pkg_error(kErrIdAttribute, msgId, func, nullptr, arg)
                        : pkg_error(kErrIdAttribute, msgId, func, nullptr);
}

// The family of a usable address text, or 0: judged as the class judges it,
// and it must set up as written.
int addressFamily(const char* text, bool refuseSlash) {
  if (empty(text)) return 0;
  int family = isNetAddrOk(text);
  if (family == 0) return 0;
  if (refuseSlash && std::strchr(text, '/') != nullptr) return 0;
  ifs_sa_4or6 v = zeroIfsSa();
  if (setupIpAddress(text, nullptr, &v) != 0) return 0;
  return v.ifs_family;
}

// The message for an address text that is no usable address: the rule it
// breaks when it reads as an address (an IPv6 multicast address is refused
// as multicast, as an IPv4 one is), else 13.
void refuseAddress(const char* text, const char* func, cu_error_t** slot) {
  ifs_sa_4or6 a = zeroIfsSa();
  if (!empty(text) && std::strchr(text, '/') == nullptr && setupIpAddress(text, nullptr, &a) == 0) {
    const HostAddressRefusal r = hostAddressRefusal(a, -1);
    if (r.msgId != 0) {
      replace(slot, attrError(r.msgId, func, text));
      return;
    }
  }
  replace(slot, attrError(kMsgIpAddress, func, text != nullptr ? text : ""));
}

// A dotted mask whose one bits do not all come first: no subnet has it.
bool dottedMaskNotContiguous(const char* mask) {
  if (empty(mask) || std::strchr(mask, '/') != nullptr) return false;
  in_addr m{};
  return ::inet_aton(mask, &m) != 0 && ipv4PrefixOfMask(m) < 0;
}

// Whether the address, with the subnet its mask or prefix gives it, can be
// a host's; the failure into `slot`. A prefix beyond the family's length is
// refused here too (the class's own limit, 256, is for both families).
void checkHostAddress(const char* address, const char* mask, std::uint32_t prefix, const char* func,
                      cu_error_t** slot) {
  ifs_sa_4or6 a = zeroIfsSa();
  if (empty(address) || setupIpAddress(address, nullptr, &a) != 0) return;
  const long bits = a.ifs_family == AF_INET ? 32 : 128;
  int length = -1;
  if (!empty(mask)) {
    if (const char* slash = std::strchr(mask, '/'); slash != nullptr) {
      errno = 0;
      char* end = nullptr;
      const long n = std::strtol(slash + 1, &end, 10);
      if (end != slash + 1 && *end == '\0' && errno == 0 && n >= 0) {
        if (n > bits) {
          replace(slot, pkg_error(kErrIdAttribute, kMsgPrefixTooLong, func, nullptr, mask, address));
          return;
        }
        length = static_cast<int>(n);
      }
    } else if (a.ifs_family == AF_INET) {
      in_addr m{};
      if (::inet_aton(mask, &m) != 0) length = ipv4PrefixOfMask(m);
    }
  } else if (prefix != 0) {
    if (prefix > static_cast<std::uint32_t>(bits)) {
      const std::string text = std::to_string(prefix);
      replace(slot, pkg_error(kErrIdAttribute, kMsgPrefixTooLong, func, nullptr, text.c_str(), address));
      return;
    }
    length = static_cast<int>(prefix);
  }
  const HostAddressRefusal r = hostAddressRefusal(a, length);
  if (r.msgId == 0) return;
  if (r.subnet.empty()) {
    replace(slot, attrError(r.msgId, func, address));
  } else {
    replace(slot, pkg_error(kErrIdAttribute, r.msgId, func, nullptr, address, r.subnet.c_str()));
  }
}

// The common checks of ResourceType, NetMask, ProtectionMode and NetPrefix;
// the failure (if any) into `slot`. `mask` and `prefix` take the kept
// values.
void checkCommon(const rm_attribute_value& v, std::uint32_t id, bool newerLevel, const char* func,
                 cu_error_t** slot, const char** mask, bool* maskGiven, std::uint32_t* prefix) {
  switch (id) {
    case kIpAttrResourceType:
      if (v.rm_value.u32 > 1) replace(slot, attrError(kMsgIpResourceType, func, nullptr));
      break;
    case kIpAttrProtectionMode:
      if (v.rm_value.u32 > 1) replace(slot, attrError(kMsgProtectionMode, func, nullptr));
      break;
    case kIpAttrNetMask: {
      const char* m = textOf(v);
      if (!empty(m) && isNetAddrOk(m) == 0) {
        replace(slot, attrError(kMsgNetMask, func, m));
      } else {
        // A mask of the right form whose bits are not contiguous is still
        // the mask given: the combination test must not call it missing.
        if (dottedMaskNotContiguous(m)) replace(slot, attrError(kMsgMaskNotContiguous, func, m));
        *mask = m;
        *maskGiven = true;
      }
      break;
    }
    case kIpAttrNetPrefix: {
      std::uint32_t p = v.rm_value.u32;
      if ((p != 0 && !newerLevel) || p >= 256) {
        char text[16];
        std::snprintf(text, sizeof text, "%3d", static_cast<int>(p));
        replace(slot, attrError(kMsgNetMask, func, text));
      } else {
        *prefix = p;
      }
      break;
    }
    default:
      break;
  }
}

// The mask and prefix combination; `ipv6MaskGiven` refuses any mask given
// with an IPv6 address (a definition), else only a non-empty one.
bool badCombination(const char* mask, std::uint32_t prefix, int family, bool ipv6AnyMask, bool maskGiven) {
  bool hasMask = !empty(mask);
  if (hasMask && prefix != 0) return true;
  if (family == kFamilyIPv4 && !hasMask && prefix == 0) return true;
  if (family == kFamilyIPv6 && (ipv6AnyMask ? maskGiven : hasMask)) return true;
  return false;
}

}  // namespace service_ip_checks_detail

namespace sick = service_ip_checks_detail;

cu_error_t* checkServiceIpDefinition(const rm_attribute_value* values, std::uint32_t count,
                                     const ServiceIpCheckContext& context) {
  const char* func = "ServiceIPRccp::validateDefineParms";
  cu_error_t* error = nullptr;
  const char* mask = nullptr;
  bool maskGiven = false;
  std::uint32_t prefix = 0;
  int family = 0;
  const char* address = nullptr;
  bool addressOk = false;
  for (std::uint32_t id = 0; id < count && id < kServiceIpPersResAttrCount; ++id) {
    const rm_attribute_value& v = values[id];
    if (!sick::given(v)) continue;
    if (id == kIpAttrIPAddress) {
      address = sick::textOf(v);
      family = sick::addressFamily(address, true);
      addressOk = family != 0;
      if (!addressOk) sick::refuseAddress(address, func, &error);
      continue;
    }
    sick::checkCommon(v, id, context.newerLevel, func, &error, &mask, &maskGiven, &prefix);
  }
  if (sick::badCombination(mask, prefix, family, true, maskGiven)) {
    sick::replace(&error, sick::attrError(sick::kMsgNetMask, func, sick::empty(mask) ? "EMPTY" : mask));
  }
  if (addressOk) sick::checkHostAddress(address, mask, prefix, func, &error);
  if (addressOk) {
    ifs_sa_4or6 want = zeroIfsSa();
    (void)setupIpAddress(address, nullptr, &want);
    for (const std::string& stored : context.storedAddresses) {
      ifs_sa_4or6 have = zeroIfsSa();
      if (setupIpAddress(stored.c_str(), nullptr, &have) == 0 && cmpifs_sa_4or6(&want, &have) == 1) {
        sick::replace(&error, sick::attrError(sick::kMsgIpAddress, func, address));
        break;
      }
    }
  }
  return error;
}

void checkServiceIpChange(const rm_attribute_value* values, cu_error_t** errors, std::uint32_t count,
                          bool newerLevel, const char* currentMask, const char* currentAddress,
                          std::uint32_t currentPrefix) {
  const char* func = "ServiceIPRcp::validateSetResourceParms";
  for (std::uint32_t i = 0; i < count; ++i) errors[i] = nullptr;
  const char* mask = nullptr;
  bool maskGiven = false;
  std::uint32_t prefix = 0;
  int family = 0;
  for (std::uint32_t id = kIpAttrResourceType; id < count && id < kServiceIpPersResAttrCount; ++id) {
    const rm_attribute_value& v = values[id];
    if (!sick::given(v)) continue;
    if (id == kIpAttrIPAddress) {
      const char* address = sick::textOf(v);
      family = sick::addressFamily(address, false);
      if (family == 0) sick::refuseAddress(address, func, &errors[id]);
      continue;
    }
    sick::checkCommon(v, id, newerLevel, func, &errors[id], &mask, &maskGiven, &prefix);
  }
  // A NetMask given without a value leaves the resource's own mask.
  if (mask == nullptr) mask = currentMask;
  if (count > kIpAttrNetMask && sick::badCombination(mask, prefix, family, false, maskGiven)) {
    sick::replace(&errors[kIpAttrNetMask],
                  sick::attrError(sick::kMsgNetMask, func, sick::empty(mask) ? "EMPTY" : mask));
  }
  // The address as the change leaves it, with its subnet, must still be a
  // host's: judged in the slot of the first value of the three that was
  // given and passed its own checks.
  const auto givenAt = [&](std::uint32_t id) { return id < count && sick::given(values[id]); };
  int slot = -1;
  for (std::uint32_t id : {kIpAttrIPAddress, kIpAttrNetMask, kIpAttrNetPrefix}) {
    if (givenAt(id)) {
      slot = static_cast<int>(id);
      break;
    }
  }
  if (slot < 0) return;
  for (std::uint32_t id : {kIpAttrIPAddress, kIpAttrNetMask, kIpAttrNetPrefix})
    if (givenAt(id) && errors[id] != nullptr) return;
  const char* address = givenAt(kIpAttrIPAddress) ? sick::textOf(values[kIpAttrIPAddress]) : currentAddress;
  const std::uint32_t newPrefix = givenAt(kIpAttrNetPrefix) ? prefix : currentPrefix;
  sick::checkHostAddress(address, mask, newPrefix, func, &errors[slot]);
}

cu_error_t* checkNotBaseAddress(const char* text, const ifs_info_array* list) {
  if (sick::empty(text) || list == nullptr) return nullptr;
  ifs_sa_4or6 want = zeroIfsSa();
  if (std::strchr(text, ':') != nullptr) {
    (void)setupIpAddress(text, nullptr, &want);
  } else if (setupIpAddress(text, nullptr, &want) != 0) {
    want.ifs_family = AF_INET;  // an unreadable text stands for 0.0.0.0
  }
  for (std::uint32_t i = 0; i < list->ifs_count; ++i) {
    const ifs_info& e = list->ifs_entries[i];
    if (!ifs_info_isAlias(&e) && cmpifs_sa_4or6(&e.ifs_addr, &want) == 1) {
      return pkg_error(kErrIdAttribute, sick::kMsgBaseAddress, "ServiceIPRccp::checkBaseAddress", nullptr);
    }
  }
  return nullptr;
}

}  // namespace tessaly
