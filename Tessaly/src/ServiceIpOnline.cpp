/*
 * Puts a service address on a network interface as an alias, takes it off again, and reports
 * whether it is up. Going online reads the interface list, lets planServiceIpOnline choose
 * interface, alias name and mask without changing anything, checks the address against that
 * choice, and then adds the alias. A lock per base interface covers the steps from reading the
 * list to adding the alias. Offline and state queries work from a list of entries and match them
 * by address, so they need no record of the alias that was chosen.
 */
#include "tessaly/ServiceIpOnline.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <bitset>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <qn/mutex.h>

#include "tessaly/AddressValues.h"
#include "tessaly/IpAlias.h"
#include "tessaly/ServiceIpHostRules.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace service_ip_online_detail {

inline constexpr int kMsgNoInterface = 14;
inline constexpr int kMsgNoAliasNumber = 15;
// Alias numbers run from 0 to 255.
inline constexpr int kAliasNumbers = 256;

bool isUp(const ifs_info& e) { return (e.ifs_flags & 0x1) != 0; }

bool maskIsZero(const ifs_sa_4or6& m) {
  static const unsigned char zero[16] = {};
  if (m.ifs_family == AF_INET) return std::memcmp(&m.ifs_sin.sin_addr, zero, 4) == 0;
  return std::memcmp(&m.ifs_sin6.sin6_addr, zero, 16) == 0;
}

// The family is copied from the address, because the zero test and the comparison of mask texts
// depend on the mask's own family field.
ifs_sa_4or6 netmaskOf(const ifs_info& e) {
  ifs_sa_4or6 m = e.ifs_netmask;
  m.ifs_family = e.ifs_addr.ifs_family;
  return m;
}

ifs_sa_4or6 subnet(const ifs_sa_4or6& a, const ifs_sa_4or6& m) {
  ifs_sa_4or6 s = zeroIfsSa();
  (void)Gbl_computeSubnetIdNum(&a, &m, &s);
  return s;
}

// Cuts an alias name back to its interface: eth0:3 gives eth0.
std::string baseName(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon == nullptr ? std::string(name) : std::string(name, static_cast<std::size_t>(colon - name));
}

// Marks the alias numbers that `list` uses on `ifname` (an entry counts
// when its part before ":" is the beginning of `ifname`).
std::bitset<kAliasNumbers> usedAliasNumbers(const ifs_info_array* list, const std::string& ifname) {
  std::bitset<kAliasNumbers> used;
  for (std::uint32_t i = 0; i < list->ifs_count; ++i) {
    const char* name = list->ifs_entries[i].ifs_name;
    const char* colon = std::strchr(name, ':');
    if (colon == nullptr || colon[1] == '\0') continue;
    std::size_t len = static_cast<std::size_t>(colon - name);
    // With ifname eth10, an entry eth1:2 matches too and marks 2 as used; this merely skips a
    // number.
    if (ifname.compare(0, len, name, len) != 0) continue;
    long n = std::strtol(colon + 1, nullptr, 10);
    // strtol gives 0 for a label without digits, so eth0:lan blocks number 0.
    if (n >= 0 && n < kAliasNumbers) used.set(static_cast<std::size_t>(n));
  }
  return used;
}

// One lock per base interface, for the life of the program.
qn::Mutex gOnlineLocksGuard;
std::map<std::string, std::unique_ptr<qn::Mutex>> gOnlineLocks QN_GUARDED_BY(gOnlineLocksGuard);

// The guard is held just for the lookup, so work on one interface does not hold up another. The
// returned reference stays valid after the guard is released because the mutex lives on the heap
// and no entry is erased.
qn::Mutex& onlineLockOf(const std::string& ifname) {
  qn::MutexLock hold(gOnlineLocksGuard);
  auto& slot = gOnlineLocks[ifname];
  if (!slot) slot = std::make_unique<qn::Mutex>();
  return *slot;
}

IfsList readList(const char* func) {
  ifs_info_array* raw = nullptr;
  int rc = cu_ifs_getaddrs_2(&raw, kServiceIpIfsOptions);
  if (raw == nullptr) TYDException(func, __LINE__, __FILE__, 1, kMsgNoInterface);
  (void)rc;  // a list that comes with an error code is used
  return IfsList(raw);
}

// The address checked again with what only the online knows: the
// interface (a loopback address belongs on the loopback interface only)
// and, for IPv4, the mask the alias gets (the interface's own when the
// resource gave none).
void refuseNonHost(const ifs_info_array* list, const ServiceIpOnlinePlan& plan,
                   const ServiceIpAddress& address, const char* func) {
  bool loopbackInterface = false;
  for (std::uint32_t i = 0; i < list->ifs_count; ++i) {
    const ifs_info& e = list->ifs_entries[i];
    if (!ifs_info_isAlias(&e) && plan.interfaceName == e.ifs_name) {
      loopbackInterface = (e.ifs_flags & IFF_LOOPBACK) != 0;
      break;
    }
  }
  const char* text = address.ipAddr.c_str();
  if (isLoopbackAddress(address.ipAddrNum) && !loopbackInterface)
    TYDException(func, __LINE__, __FILE__, 1, kMsgLoopbackAddress, text, plan.interfaceName.c_str());
  // IPv4 is judged with the planned mask, since the alias may get the interface's mask instead of
  // its own. IPv6 uses the configured prefix. If the length stays -1, which also happens for a
  // mask with gaps, the subnet rules are skipped.
  int length = -1;
  if (address.ipAddrNum.ifs_family == AF_INET) {
    in_addr m{};
    if (::inet_aton(plan.maskText.c_str(), &m) != 0) length = ipv4PrefixOfMask(m);
  } else if (address.netPrefix != 0) {
    length = static_cast<int>(address.netPrefix);
  }
  const HostAddressRefusal r = hostAddressRefusal(address.ipAddrNum, length);
  if (r.msgId == 0) return;
  if (r.subnet.empty()) TYDException(func, __LINE__, __FILE__, 1, r.msgId, text);
  TYDException(func, __LINE__, __FILE__, 1, r.msgId, text, r.subnet.c_str());
}

}  // namespace service_ip_online_detail

namespace sio = service_ip_online_detail;

// Ends in one of three ways: alreadyUp is set, errorMsg is set, or aliasName and maskText are both
// ready for use. The interface name may be filled in even alongside an error, and
// bringServiceIpOnline uses it then to pick the lock.
ServiceIpOnlinePlan planServiceIpOnline(const ifs_info_array* list, const std::string& supporting,
                                        const ServiceIpAddress& address) {
  ServiceIpOnlinePlan plan;
  plan.interfaceName = supporting;
  const ifs_sa_4or6& want = address.ipAddrNum;
  // Indexes into the list; -1 means not found.
  int addrEntry = -1, upEntry = -1, parent = -1;
  for (std::uint32_t i = 0; i < list->ifs_count; ++i) {
    const ifs_info& e = list->ifs_entries[i];
    if (!supporting.empty() && supporting == e.ifs_name && e.ifs_addr.ifs_family == want.ifs_family) {
      parent = static_cast<int>(i);
    }
    if (cmpifs_sa_4or6(&e.ifs_addr, &want) == 1) {
      addrEntry = static_cast<int>(i);
      if (sio::isUp(e)) upEntry = static_cast<int>(i);
    }
    if (parent > 0) break;
  }
  // Tested before any error, so an address found up counts as success even when no interface was
  // named.
  if (upEntry >= 0) {
    plan.alreadyUp = true;
    return plan;
  }
  // Without a named interface, the subnet picks one. An address that is listed but down does not
  // come here and ends with kMsgNoInterface.
  if (supporting.empty() && addrEntry < 0) {
    ifs_sa_4or6 serviceSubnet = sio::subnet(want, address.netMaskNum);
    bool ownMaskZero = sio::maskIsZero(address.netMaskNum);
    for (std::uint32_t i = 0; i < list->ifs_count; ++i) {
      const ifs_info& e = list->ifs_entries[i];
      // Another family's subnet can never hold the address.
      if (e.ifs_addr.ifs_family != want.ifs_family) continue;
      ifs_sa_4or6 mask = sio::netmaskOf(e);
      if (sio::maskIsZero(mask)) continue;  // a zero mask would claim every address
      if (ownMaskZero) serviceSubnet = sio::subnet(want, mask);
      ifs_sa_4or6 entrySubnet = sio::subnet(e.ifs_addr, mask);
      if (cmpifs_sa_4or6(&entrySubnet, &serviceSubnet) != 1) continue;
      plan.interfaceName = sio::baseName(e.ifs_name);
      // The match may be an alias such as eth0:2, but the parent must be the base entry, and it
      // has to be up.
      for (std::uint32_t j = 0; j < list->ifs_count; ++j) {
        const ifs_info& b = list->ifs_entries[j];
        if (!ifs_info_isAlias(&b) && plan.interfaceName == b.ifs_name) {
          if (sio::isUp(b)) parent = static_cast<int>(j);
          break;
        }
      }
      // The first entry with the same subnet decides; if its base interface is down, no other is
      // tried.
      break;
    }
  }
  if (parent < 0) {
    plan.errorMsg = sio::kMsgNoInterface;
    return plan;
  }
  std::bitset<sio::kAliasNumbers> used = sio::usedAliasNumbers(list, plan.interfaceName);
  int number = -1;
  // Takes the lowest free number: with 0 and 1 in use, the alias gets 2.
  for (int n = 0; n < sio::kAliasNumbers; ++n) {
    if (!used.test(static_cast<std::size_t>(n))) {
      number = n;
      break;
    }
  }
  if (number < 0) {
    plan.errorMsg = sio::kMsgNoAliasNumber;
    return plan;
  }
  plan.aliasName = plan.interfaceName + ":" + std::to_string(number);
  // IFNAMSIZ includes the terminating zero, which leaves 15 characters on Linux. A
  // twelve-character interface with :100 makes 16 and is refused.
  if (plan.aliasName.size() > IFNAMSIZ - 1) {
    plan.errorMsg = sio::kMsgNoInterface;
    return plan;
  }
  const ifs_info& p = list->ifs_entries[parent];
  ifs_sa_4or6 parentMask = sio::netmaskOf(p);
  std::string parentMaskText = ifs_sa_4or6_toString(&parentMask);
  plan.maskText =
      sio::maskIsZero(address.netMaskNum) ? parentMaskText : ifs_sa_4or6_toString(&address.netMaskNum);
  if (plan.maskText != parentMaskText) {
    ifs_sa_4or6 a = sio::subnet(p.ifs_addr, parentMask), b = sio::subnet(want, parentMask);
    ifs_sa_4or6 c = sio::subnet(p.ifs_addr, address.netMaskNum), d = sio::subnet(want, address.netMaskNum);
    if (cmpifs_sa_4or6(&a, &b) == 1 || cmpifs_sa_4or6(&c, &d) == 1) plan.maskText = parentMaskText;
  }
  return plan;
}

// Returns the address and the alias name separated by a blank. If the address was already up, the
// part before the blank is empty and the interface name, or none, follows.
std::string bringServiceIpOnline(const std::string& supporting, const ServiceIpAddress& address) {
  const char* func = "ServiceIPRcp::doOnline";
  // A colon would name an alias, and an alias cannot carry another one.
  if (supporting.size() > IFNAMSIZ - 1 || supporting.find(':') != std::string::npos) {
    TYDException(func, __LINE__, __FILE__, 1, sio::kMsgNoInterface);
  }
  // The interface is known only after the list is read, so the choice is
  // made twice when no supporting interface is named: once to learn the
  // interface, then again under its lock.
  std::string ifname = supporting;
  if (ifname.empty()) {
    IfsList first = sio::readList(func);
    ifname = planServiceIpOnline(first.get(), supporting, address).interfaceName;
  }
  // Two onlines on one interface could otherwise see the same free number and both take it. The
  // list is therefore read after locking, and the lock is held until the alias has been added.
  qn::MutexLock serialised(sio::onlineLockOf(ifname));
  IfsList list = sio::readList(func);
  ServiceIpOnlinePlan plan = planServiceIpOnline(list.get(), supporting, address);
  if (plan.alreadyUp) return " " + (plan.interfaceName.empty() ? std::string("none") : plan.interfaceName);
  // Handled apart because this message takes the interface name as an argument.
  if (plan.errorMsg == sio::kMsgNoAliasNumber) {
    TYDException(func, __LINE__, __FILE__, 1, plan.errorMsg, plan.interfaceName.c_str());
  }
  if (plan.errorMsg != 0) TYDException(func, __LINE__, __FILE__, 1, plan.errorMsg);
  // Needs the interface and mask from the plan, and must come before anything is added.
  sio::refuseNonHost(list.get(), plan, address, func);
  if (address.ipAddrNum.ifs_family == AF_INET6) {
    ha_ip_alias::add6(plan.aliasName.c_str(), &address.ipAddrNum, address.netPrefix);
  } else if (address.ipAddrNum.ifs_family == AF_INET) {
    ha_ip_alias::add4(plan.aliasName.c_str(), address.ipAddr.c_str(), plan.maskText.c_str(), "");
  }
  return address.ipAddr + " " + plan.aliasName;
}

// Returns how many entries were removed; 0 means that none had to go. The loop walks a list read
// beforehand, so removals do not shift its indexes.
int takeServiceIpOffline(const ServiceIpAddress& address) {
  IfsList list = sio::readList("ServiceIPRcp::doOffline");
  int removed = 0;
  for (std::uint32_t i = 0; i < list->ifs_count; ++i) {
    const ifs_info& e = list->ifs_entries[i];
    if (cmpifs_sa_4or6(&e.ifs_addr, &address.ipAddrNum) != 1) continue;
    // IPv6 entries are removed by address and prefix whether or not the entry is an alias.
    if (address.ipAddrNum.ifs_family == AF_INET6) {
      ha_ip_alias::del6(e.ifs_name, &address.ipAddrNum, address.netPrefix);
    } else if (ifs_info_isAlias(&e)) {
      ha_ip_alias::del4(e.ifs_name, address.ipAddr.c_str());
    } else {
      continue;  // a base address is the interface's own: left alone
    }
    ++removed;
  }
  return removed;
}

// Returns 1 if at least one entry with the address is up, else 2, which is also the answer for a
// null list. With strip set, matching entries that are down are removed on the way, except IPv4
// base addresses.
std::uint32_t serviceIpOpState(const ifs_info_array* list, const ServiceIpAddress& address, bool strip) {
  bool up = false;
  for (std::uint32_t i = 0; list != nullptr && i < list->ifs_count; ++i) {
    const ifs_info& e = list->ifs_entries[i];
    if (cmpifs_sa_4or6(&e.ifs_addr, &address.ipAddrNum) != 1) continue;
    if (sio::isUp(e)) {
      up = true;
    } else if (strip) {
      if (address.ipAddrNum.ifs_family == AF_INET6) {
        ha_ip_alias::del6(e.ifs_name, &address.ipAddrNum, address.netPrefix);
      } else if (ifs_info_isAlias(&e)) {
        ha_ip_alias::del4(e.ifs_name, ifs_sa_4or6_toString(&e.ifs_addr).c_str());
      }
    }
  }
  return up ? 1u : 2u;
}

}  // namespace tessaly
