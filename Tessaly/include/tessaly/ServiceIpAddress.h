// The address of one service address resource as its control point keeps
// it on the resource's own node: the texts and the parsed values of the
// address and of the mask used for subnet tests, and the prefix length.
#pragma once

#include <cstdint>
#include <string>

#include <cu_ifs.h>

#include "tessaly/AddressValues.h"

namespace tessaly {

struct ServiceIpAddress {
  std::string ipAddr;   // the text as set up
  std::string netMask;  // the NetMask text as given, or empty
  ifs_sa_4or6 ipAddrNum = zeroIfsSa();
  ifs_sa_4or6 netMaskNum = zeroIfsSa();
  std::uint32_t netPrefix = 0;
};

// Builds the values from the attributes (null texts: not given). The
// address is set up when given; an empty mask gives the IPv6 mask of
// `prefix`; a mask text with "/" is read as an IPv6 prefix, one without as a
// dotted IPv4 mask; an IPv4 address whose mask is still zero takes the IPv4
// mask of `prefix`. Texts are cut at 46 characters.
ServiceIpAddress makeServiceIpAddress(const char* address, const char* netMask, std::uint32_t prefix);

}  // namespace tessaly
