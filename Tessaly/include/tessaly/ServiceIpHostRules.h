// Whether a service address can be the address of a host: the rules a
// "Quor.ServiceIP" address must pass at definition, at a change and again
// when it goes online (with the mask and interface then known).
//
// Refused: the network address of its subnet and, for IPv4, the subnet's
// broadcast address (both only for subnets with more than two addresses:
// a /31 or /32, a /127 or /128 holds hosts only), multicast (224.0.0.0/4,
// ff00::/8), the unspecified addresses (0.0.0.0/8, ::), the limited
// broadcast 255.255.255.255 and IPv4-mapped IPv6 addresses. A loopback
// address (127.0.0.0/8, ::1) is a host address of the loopback interface
// only: the caller that knows the interface asks isLoopbackAddress.
//
// Thread safety: no state; any thread.
#pragma once

#include <netinet/in.h>

#include <string>

#include <cu_ifs.h>

namespace tessaly {

// The outcome: msgId 0 when the address may be a host's, else the message
// of the rule (set 1) and its second argument (the subnet, as
// "10.0.0.0/24", for the network and broadcast rules).
struct HostAddressRefusal {
  int msgId = 0;
  std::string subnet;
};

// `address` of family IPv4 or IPv6; `prefixLength` the length of its
// subnet's mask, or -1 when the subnet is not known (only the rules that
// need no subnet are applied then).
HostAddressRefusal hostAddressRefusal(const ifs_sa_4or6& address, int prefixLength);

bool isLoopbackAddress(const ifs_sa_4or6& address);

// The prefix length of a contiguous IPv4 mask (network byte order), or -1
// when its one bits do not all come first.
int ipv4PrefixOfMask(const in_addr& mask);

}  // namespace tessaly
