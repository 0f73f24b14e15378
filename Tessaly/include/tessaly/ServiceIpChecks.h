// The checks of a new "Quor.ServiceIP" definition and of an attribute
// change, and the base-address check of the applied phases.
//
// The values come as the framework hands them to the checks: entry i for
// attribute i (ServiceIpAttr), an entry of data type QN_UNKNOWN not given.
// Every failure is a packaged error of the class's message set (error id
// 0x1000F; messages 12, 13, 20, 23, 60, and 65 to 72, 75 for an address that
// cannot be a host's or a mask no subnet has); the caller owns what is
// returned.
//
// An address must read as an address of its family in the strict form the
// class sets it up from (dotted quad for IPv4): a text that only the lenient
// reader takes ("10.1.2", "10.0.0.01") would be set up as 0.0.0.0. The
// duplicate-address test compares parsed values, so two spellings of one
// address are one address; no client text is put into a query.
//
// Thread safety: no state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cu_error.h>
#include <cu_ifs.h>
#include <moxa_rmf/qn_value.h>

namespace tessaly {

struct ServiceIpCheckContext {
  // The recovery manager's active version is 3.1.0.1 or later (NetPrefix).
  bool newerLevel = true;
  // The IPAddress texts of the stored resources of the class.
  std::vector<std::string> storedAddresses;
};

// The check of a definition: null, or the last failure (the duplicate
// address comes last).
cu_error_t* checkServiceIpDefinition(const rm_attribute_value* values, std::uint32_t count,
                                     const ServiceIpCheckContext& context);

// The check of a change: each failure in the slot of its entry (the mask
// and prefix combination in the slot of NetMask; a slot already holding an
// error is released first). `currentMask`, `currentAddress` and
// `currentPrefix` are the resource's NetMask, IPAddress and NetPrefix: the
// address that a change of any of the three leaves must still be a host's
// (ServiceIpHostRules.h), judged in the slot of the first of them given.
void checkServiceIpChange(const rm_attribute_value* values, cu_error_t** errors, std::uint32_t count,
                          bool newerLevel, const char* currentMask, const char* currentAddress = nullptr,
                          std::uint32_t currentPrefix = 0);

// Message 23 when a base (not alias) entry of `list` holds the address of
// `text` (an unreadable IPv4 text counts as 0.0.0.0); null otherwise, also
// for a null or empty text.
cu_error_t* checkNotBaseAddress(const char* text, const ifs_info_array* list);

}  // namespace tessaly
