/*
 * Puts IPv4 and IPv6 addresses on network interfaces, takes them off again, and tells the
 * neighbours when one has arrived. The changes go through ioctl requests on a short-lived datagram
 * socket. After an IPv4 address is set, UnArp reads it back from the interface and broadcasts ARP
 * frames; after an IPv6 address is set, a neighbour advertisement goes to all nodes on the link.
 * System call failures are mostly thrown as RMOperError with the errno, so errno has to be saved
 * before another call can change it.
 */
#include "tessaly/IpAlias.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <netinet/icmp6.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <moxa_rmf/RMErrors.h>
#include <qn/bytes.h>

#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace ip_alias_detail {

// The system's IPv6 address request (struct in6_ifreq of <linux/ipv6.h>,
// which cannot be included beside <netinet/in.h>).
struct In6IfReq {
  in6_addr ifr6_addr;
  std::uint32_t ifr6_prefixlen;
  int ifr6_ifindex;
};
// 16 bytes of address and two 4-byte fields; the ioctl reads the struct by this layout, so a size
// change would hand the kernel wrong fields.
static_assert(sizeof(In6IfReq) == 24, "the kernel's in6_ifreq");

[[noreturn]] void operError(const char* function, unsigned line, const char* call, int err) {
  throw moxa_rmf::RMOperError(function, line, __FILE__, call, err);
}

// Closes a socket when it goes out of scope.
class SocketFd {
 public:
  // Takes ownership of the descriptor. A negative one is accepted, so a caller can wrap the result
  // of socket() first and test it with get() afterwards.
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void setName(ifreq* req, const char* name) {
  // Clearing the whole request first also ends the name with a null byte, as strncpy copies at
  // most IFNAMSIZ - 1 characters and adds none when the name fills that space.
  std::memset(req, 0, sizeof *req);
  std::strncpy(req->ifr_name, name, IFNAMSIZ - 1);
}

// The interface of a name or alias name: the alias label names no device.
std::string deviceOf(const char* name) {
  // "eth0:1" becomes "eth0"; a name without a colon comes back unchanged.
  std::string dev(name);
  std::size_t colon = dev.find(':');
  if (colon != std::string::npos) dev.resize(colon);
  return dev;
}

// Returns -1 on failure and leaves errno from the ioctl for the caller to read.
int indexOf(int fd, const char* name) {
  ifreq req;
  setName(&req, deviceOf(name).c_str());
  if (::ioctl(fd, SIOCGIFINDEX, &req) != 0) return -1;
  return req.ifr_ifindex;
}

void hardwareOf(int fd, const char* name, std::uint8_t out[6], const char* function) {
  ifreq req;
  setName(&req, name);
  // The name is used as given, so a caller that holds an alias label and wants the device passes
  // it through deviceOf() first.
  if (::ioctl(fd, SIOCGIFHWADDR, &req) != 0) operError(function, __LINE__, "ioctl", errno);
  std::memcpy(out, req.ifr_hwaddr.sa_data, 6);
}

sockaddr_in inetValue(in_addr a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = a;
  return sin;
}

void setInet(int fd, const char* name, unsigned long request, in_addr value, const char* function) {
  ifreq req;
  setName(&req, name);
  sockaddr_in sin = inetValue(value);
  static_assert(sizeof sin <= sizeof req.ifr_addr);
  // ifr_addr is a generic sockaddr, so the IPv4 form is copied in bytewise; the assertion above
  // keeps the copy within the field.
  std::memcpy(&req.ifr_addr, &sin, sizeof sin);
  if (::ioctl(fd, request, &req) != 0) operError(function, __LINE__, "ioctl", errno);
}

const char* addErrnoText(int err) {
  switch (err) {
    case EBADF:
      return "EBADF: d is not a valid descriptor.";
    case EFAULT:
      return "EFAULT: argp references an inaccessible memory area.";
    case EINVAL:
      return "EINVAL: Request or argp is not valid.";
    case ENOTTY:
      return "ENOTTY: d is not associated with a character special device.";
    case ENODEV:
      return "ENODEV: No such device.";
    default:
      // The caller prints the plain errno number when there is no text.
      return nullptr;
  }
}

// Opens the datagram socket and fills the request of an IPv6 operation;
// the failure lines go to standard output as the operators expect them.
int openIpv6Request(const char* name, const ifs_sa_4or6* address, std::uint32_t prefix, In6IfReq* req,
                    const char* openFailure, const char* indexFailure) {
  // On success the caller owns the returned descriptor, and req holds the address, prefix and
  // interface index. `address` must not be null, and its IPv6 member is read without a look at the
  // family.
  std::memset(req, 0, sizeof *req);
  req->ifr6_addr = address->ifs_sin6.sin6_addr;
  req->ifr6_prefixlen = prefix;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::printf("Error opening socket file descriptor.\n");
    operError(openFailure, __LINE__, "ioctl", errno);
  }
  int index = indexOf(fd, name);
  if (index < 0) {
    // close() may overwrite errno, so the ioctl's value is kept for the exception.
    int err = errno;
    ::close(fd);
    std::printf("Error getting socket index.\n");
    operError(indexFailure, __LINE__, "ioctl", err);
  }
  req->ifr6_ifindex = index;
  return fd;
}

}  // namespace ip_alias_detail

namespace iad = ip_alias_detail;

// Builds an announcement rather than a real query: sender and target protocol address are both the
// announced one, so hosts that hear it can update their ARP entry for that address. `type` chooses
// between reply and request; any value other than kArpReply gives a request.
ArpFrame buildArpFrame(const std::uint8_t hardware[6], const in_addr& address, int type) {
  ArpFrame f{};
  std::memset(f.destination, 0xFF, sizeof f.destination);
  std::memcpy(f.source, hardware, 6);
  qn::bytes::storeBe16(f.etherType, ETHERTYPE_ARP);
  qn::bytes::storeBe16(f.hardwareType, ARPHRD_ETHER);
  qn::bytes::storeBe16(f.protocolType, ETHERTYPE_IP);
  f.hardwareLength = 6;
  f.protocolLength = 4;
  qn::bytes::storeBe16(f.operation, type == kArpReply ? ARPOP_REPLY : ARPOP_REQUEST);
  std::memcpy(f.senderHardware, hardware, 6);
  std::memcpy(f.senderProtocol, &address, 4);
  // In a request the target hardware address stays zero, as the field has no meaning there.
  if (type == kArpReply) std::memcpy(f.targetHardware, hardware, 6);
  std::memcpy(f.targetProtocol, &address, 4);
  return f;
}

NeighbourAdvert buildNeighbourAdvert(const in6_addr& target, const std::uint8_t hardware[6]) {
  NeighbourAdvert na{};
  na.type = ND_NEIGHBOR_ADVERT;
  na.code = 0;
  na.flags = 0x20;  // Override only: the address has moved to this node
  std::memcpy(na.target, target.s6_addr, 16);
  na.optionType = ND_OPT_TARGET_LINKADDR;
  // Counted in units of 8 bytes: type and length take 2 and the hardware address 6. The checksum
  // is not set here, because the kernel computes it for a raw ICMPv6 socket.
  na.optionLength = 1;
  std::memcpy(na.linkLayerAddress, hardware, 6);
  return na;
}

void checkInterfaceName(const char* name, const char* funcName) {
  // IFNAMSIZ counts the closing null byte, so with the Linux value of 16 a name may have up to 15
  // characters, colon and alias label included. Within that limit setName() cuts nothing off.
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > IFNAMSIZ - 1) {
    TYDException(funcName, __LINE__, __FILE__, 1, 14);
  }
}

// The frame is fixed here from what the interface has now, so the address must already be set when
// the object is made; send() only repeats the stored bytes.
UnArp::UnArp(const char* deviceName, int type) : devicename(deviceName) {
  checkInterfaceName(deviceName, "UnArp::UnArp");
  iad::SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) iad::operError("UnArp::UnArp", __LINE__, "socket", errno);
  std::uint8_t hw[6];
  iad::hardwareOf(fd.get(), deviceName, hw, "UnArp::UnArp");
  ifreq req;
  iad::setName(&req, deviceName);
  // Asked with the full name, alias label included, so that the alias's own address is announced
  // and not the main address of the device.
  if (::ioctl(fd.get(), SIOCGIFADDR, &req) != 0) iad::operError("UnArp::UnArp", __LINE__, "ioctl", errno);
  sockaddr_in sin;
  std::memcpy(&sin, &req.ifr_addr, sizeof sin);
  buffer = buildArpFrame(hw, sin.sin_addr, type);
}

void UnArp::send(int count) {
  iad::SocketFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  // Without a packet socket the announcement is skipped silently, whereas a failed sendto() below
  // throws.
  if (fd.get() < 0) return;
  sockaddr_ll to{};
  static_assert(sizeof to == 20, "the link-level address");
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  // The link layer knows only the device, so the alias label is cut off before the index is looked
  // up.
  to.sll_ifindex = static_cast<int>(::if_nametoindex(iad::deviceOf(devicename.c_str()).c_str()));
  to.sll_hatype = ARPHRD_ETHER;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  for (int i = 0; i < count; ++i) {
    if (::sendto(fd.get(), &buffer, static_cast<std::size_t>(buffersize), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0) {
      iad::operError("UnArp::send", __LINE__, "sendto", errno);
    }
  }
}

void ha_ip_alias::add4(const char* name, const char* address, const char* netmask, const char* broadcast) {
  checkInterfaceName(name, "ha_ip_alias::add4");
  in_addr addr{}, mask{}, brd{};
  if (address == nullptr || ::inet_aton(address, &addr) == 0) {
    iad::operError("ha_ip_alias::add4 address", __LINE__, "inet_aton", EINVAL);
  }
  if (netmask == nullptr || ::inet_aton(netmask, &mask) == 0) {
    iad::operError("ha_ip_alias::add4 netmask", __LINE__, "inet_aton", EINVAL);
  }
  if (broadcast != nullptr && broadcast[0] != '\0') {
    if (::inet_aton(broadcast, &brd) == 0)
      iad::operError("ha_ip_alias::add4 broadcast", __LINE__, "inet_aton", EINVAL);
  } else {
    // Sets every host bit: a last byte of 10 under a mask byte of 0 gives 255, and under 240 (host
    // bits 15) gives 15. Both values are in network order, so no conversion is needed.
    brd.s_addr = addr.s_addr | ~mask.s_addr;
  }
  iad::SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) iad::operError("ha_ip_alias::add4 SOCK_DGRAM", __LINE__, "socket", errno);
  // The address comes first: setting it creates the alias, and the kernel then fills in a default
  // mask and broadcast address, which the next two requests replace.
  iad::setInet(fd.get(), name, SIOCSIFADDR, addr, "ha_ip_alias::add4 SIOCSIFADDR");
  iad::setInet(fd.get(), name, SIOCSIFNETMASK, mask, "ha_ip_alias::add4 SIOCSIFNETMASK");
  iad::setInet(fd.get(), name, SIOCSIFBRDADDR, brd, "ha_ip_alias::add4 SIOCSIFBRDADDR");
  UnArp arp(name, kArpRequest);
  arp.send(2);
}

void ha_ip_alias::del4(const char* name, const char* /*address*/) {
  checkInterfaceName(name, "ha_ip_alias::del4");
  // Clearing IFF_UP on an alias label removes just that address; on a plain device name it would
  // take the whole interface down, so a name without a colon is refused.
  if (std::strchr(name, ':') == nullptr) {
    iad::operError("ha_ip_alias::del4 not an alias name", __LINE__, "SIOCSIFFLAGS", EINVAL);
  }
  iad::SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) iad::operError("ha_ip_alias::del4 SOCK_DGRAM", __LINE__, "socket", errno);
  ifreq req;
  iad::setName(&req, name);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0)
    iad::operError("ha_ip_alias::del4 SIOCGIFFLAGS", __LINE__, "ioctl", errno);
  // The flags were read just before so that only IFF_UP changes and the others are written back as
  // they were.
  req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &req) != 0)
    iad::operError("ha_ip_alias::del4 SIOCSIFFLAGS", __LINE__, "ioctl", errno);
}

void ha_ip_alias::add6(const char* name, const ifs_sa_4or6* address, std::uint32_t prefix) {
  checkInterfaceName(name, "ha_ip_alias::add6");
  iad::In6IfReq req;
  iad::SocketFd fd(iad::openIpv6Request(name, address, prefix, &req,
                                        "ha_ip_alias::add6 Error opening socket file descriptor",
                                        "ha_ip_alias::add6 Error getting socket index"));
  if (::ioctl(fd.get(), SIOCSIFADDR, &req) != 0) {
    int err = errno;
    const char* text = iad::addErrnoText(err);
    if (text != nullptr) {
      std::printf("Error setting IPv6 address to socket. Errno = %s\n", text);
    } else {
      std::printf("Error setting IPv6 address to socket. Errno = %d: Other error.\n", err);
    }
    iad::operError("ha_ip_alias::add6 Error setting IPv6 address to socket", __LINE__, "ioctl", err);
  }
  // From here on the address is already on the interface; a failure in the announcement still
  // throws and does not take it off again.
  std::uint8_t hw[6];
  iad::hardwareOf(fd.get(), iad::deviceOf(name).c_str(), hw,
                  "ha_ip_alias::add6 Error getting hardware address");

  iad::SocketFd raw(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  if (raw.get() < 0) iad::operError("ha_ip_alias::add6 Error opening ARP socket", __LINE__, "socket", errno);
  // Receivers drop a neighbour advertisement whose hop limit is not 255,
  // and the all-nodes address has a meaning only on one link.
  int hops = kNeighbourAdvertHopLimit;
  int index = req.ifr6_ifindex;
  if (::setsockopt(raw.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
      ::setsockopt(raw.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0 ||
      ::setsockopt(raw.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
    iad::operError("ha_ip_alias::add6 Error setting ARP socket options", __LINE__, "setsockopt", errno);
  }
  NeighbourAdvert na = buildNeighbourAdvert(address->ifs_sin6.sin6_addr, hw);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "ff02:0:0:0:0:0:0:1", &to.sin6_addr);
  // Names the link for the all-nodes address, matching the IPV6_MULTICAST_IF option set above.
  to.sin6_scope_id = static_cast<std::uint32_t>(index);
  if (::sendto(raw.get(), &na, sizeof na, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    iad::operError("ha_ip_alias::add6 Error sending ARP socket", __LINE__, "sendto", errno);
  }
}

// Address and prefix should be the ones given to add6(), since the request identifies the address
// by them. Nothing is announced on removal.
void ha_ip_alias::del6(const char* name, const ifs_sa_4or6* address, std::uint32_t prefix) {
  checkInterfaceName(name, "ha_ip_alias::del6");
  iad::In6IfReq req;
  iad::SocketFd fd(iad::openIpv6Request(name, address, prefix, &req,
                                        "ha_ip_alias::del6 Error opening socket file descriptor",
                                        "ha_ip_alias::del6 Error getting socket index"));
  if (::ioctl(fd.get(), SIOCDIFADDR, &req) != 0) {
    int err = errno;
    std::printf("Error deleting socket ipv6 address.\n");
    iad::operError("ha_ip_alias::del6 Error deleting socket ipv6 address", __LINE__, "ioctl", err);
  }
}

}  // namespace tessaly
