// Bringing a service address online and offline on this node's interfaces:
// the choice of the interface (a supporting network interface's name, or
// the interface whose subnet holds the address), the lowest free alias
// number 0-255, the mask of the alias, and the add or remove itself.
//
// Offline removes the address only from alias entries (IPv4) and by value
// (IPv6); a base interface is never taken down. Onlines of one interface
// are serialised, so two never take one alias number.
//
// Failures: TYDException (error id 1; message 14 no usable interface or a
// name that does not fit, 15 every alias number in use) or the
// RMOperError of the alias operation. Nothing added before a failure is
// taken back.
//
// Thread safety: any thread; the interface list is read inside the
// interface's serialisation.
#pragma once

#include <cstdint>
#include <string>

#include <cu_ifs.h>

#include "tessaly/ServiceIpAddress.h"

namespace tessaly {

// The outcome of the choice over one interface list.
struct ServiceIpOnlinePlan {
  bool alreadyUp = false;     // an up entry carries the address: nothing to add
  std::string interfaceName;  // the base interface chosen
  std::string aliasName;      // interface ":" number
  std::string maskText;       // the mask of the alias (IPv4)
  int errorMsg = 0;           // 14 or 15 when no alias can be added
};

// The choice of online over `list` (steps: scan, choice by subnet when no
// supporting interface is named, alias number, mask). `supporting` is the
// supporting network interface's name, or empty.
ServiceIpOnlinePlan planServiceIpOnline(const ifs_info_array* list, const std::string& supporting,
                                        const ServiceIpAddress& address);

// Online: reads the list, plans and adds (add4 or add6). Returns the detail
// text of the log entry (address, a blank, the alias or interface name, or
// "none"). Throws as described above.
std::string bringServiceIpOnline(const std::string& supporting, const ServiceIpAddress& address);

// Offline: removes the address from every alias entry (IPv4) or entry
// (IPv6) that carries it. Returns how many entries lost it.
int takeServiceIpOffline(const ServiceIpAddress& address);

// The operational state the interface list gives the address: 1 when an
// up entry carries it, else 2. With `strip`, the address is removed from
// entries that are down (alias entries only for IPv4).
std::uint32_t serviceIpOpState(const ifs_info_array* list, const ServiceIpAddress& address, bool strip);

}  // namespace tessaly
