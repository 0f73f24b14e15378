// The changes of the node's interface addresses that the service address
// class makes: add and remove an IPv4 alias (a labelled address such as
// "eth0:1"), add and remove an IPv6 address, and the announcements that
// follow an add (two gratuitous ARP requests for IPv4, one unsolicited
// neighbour advertisement for IPv6).
//
// Every failed system call throws moxa_rmf::RMOperError (function text,
// position, the failed call's name, errno); the requests made before it stay
// in effect. A name longer than 15 characters (the system's interface name
// size) is refused before any request with TYDException, error id 1,
// message 14. del4 takes only alias names ("eth0:1"): taking a base name
// down would bring the whole interface down, so a name without ":" is
// refused (RMOperError, errno EINVAL) and nothing is changed.
//
// Thread safety: no state is kept between calls; each call opens its own
// sockets, so any thread may call.
#pragma once

#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include <cu_ifs.h>

namespace tessaly {

// The gratuitous ARP frame, as it goes on the wire (multi-byte fields big
// endian).
struct ArpFrame {
  std::uint8_t destination[6];
  std::uint8_t source[6];
  std::uint8_t etherType[2];     // 0x0806
  std::uint8_t hardwareType[2];  // 1, Ethernet
  std::uint8_t protocolType[2];  // 0x0800, IPv4
  std::uint8_t hardwareLength;   // 6
  std::uint8_t protocolLength;   // 4
  std::uint8_t operation[2];     // 1 request, 2 reply
  std::uint8_t senderHardware[6];
  std::uint8_t senderProtocol[4];
  std::uint8_t targetHardware[6];  // zero in a request
  std::uint8_t targetProtocol[4];
};
static_assert(sizeof(ArpFrame) == 42, "an Ethernet ARP frame is 42 bytes");

// The unsolicited neighbour advertisement: the ICMPv6 message with its
// target link-layer address option (type 2, length 1 in units of 8 bytes).
struct NeighbourAdvert {
  std::uint8_t type;         // 136
  std::uint8_t code;         // 0
  std::uint8_t checksum[2];  // the system fills it on a raw ICMPv6 socket
  std::uint8_t flags;        // 0x20, Override
  std::uint8_t reserved[3];
  std::uint8_t target[16];
  std::uint8_t optionType;    // 2, target link-layer address
  std::uint8_t optionLength;  // 1
  std::uint8_t linkLayerAddress[6];
};
static_assert(sizeof(NeighbourAdvert) == 32, "a neighbour advertisement with its TLLA option is 32 bytes");

inline constexpr int kArpRequest = 1;
inline constexpr int kArpReply = 2;
inline constexpr int kNeighbourAdvertHopLimit = 255;

// The frames, built from their values (for the operations and the tests).
ArpFrame buildArpFrame(const std::uint8_t hardware[6], const in_addr& address, int type);
NeighbourAdvert buildNeighbourAdvert(const in6_addr& target, const std::uint8_t hardware[6]);

// Throws the name-length refusal when `name` does not fit an interface
// request (more than IFNAMSIZ - 1 characters) or is empty.
void checkInterfaceName(const char* name, const char* funcName);

// A gratuitous ARP frame of one interface or alias name.
class UnArp {
 public:
  // Reads the name's hardware address and IPv4 address and builds the
  // frame: a reply (operation 2, target hardware address set) for type 2,
  // else a request. Throws RMOperError "UnArp::UnArp" on a failed call.
  UnArp(const char* deviceName, int type);
  // Sends the frame `count` times back to back on a packet socket; returns
  // at once, sending nothing, when that socket cannot be opened. Throws
  // RMOperError "UnArp::send" when a send fails.
  void send(int count);

  const ArpFrame& frame() const { return buffer; }
  int size() const { return buffersize; }

 private:
  ArpFrame buffer{};
  int buffersize = sizeof(ArpFrame);
  std::string devicename;
};

class ha_ip_alias {
 public:
  // Sets address, netmask and broadcast (empty text: address OR the
  // complement of the mask) on `name`, then sends two ARP requests. A text
  // that inet_aton does not read is refused (RMOperError, EINVAL) before
  // any request.
  static void add4(const char* name, const char* address, const char* netmask, const char* broadcast);
  // Takes the alias `name` down, which removes its address; `address` is
  // not used. Base names are refused (see above).
  static void del4(const char* name, const char* address);
  // Adds the IPv6 address with `prefix` to `name`, then sends one neighbour
  // advertisement on that interface (hop limit 255, to ff02::1).
  static void add6(const char* name, const ifs_sa_4or6* address, std::uint32_t prefix);
  // Deletes the IPv6 address (added with `prefix`) from `name`.
  static void del6(const char* name, const ifs_sa_4or6* address, std::uint32_t prefix);
};

}  // namespace tessaly
