// Messages of the group-services protocol on the bus. Members may be other
// processes on other machines, so every message is encoded field by field,
// big-endian, fixed-width, and every decode checks lengths and values
// before anything is used; a message that does not decode is ignored.
//
// Layout: header {u32 magic "GSC1", u8 kind, u8 version 2, u16 0, u32 body
// length} then the body of the kind. Optional buffers are {u8 present 0|1,
// u32 length, bytes}; lists are {u32 count, items}; texts {u32 length,
// bytes}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "moxa_gscl/GSBus.h"

namespace moxa_gscl::wire {

inline constexpr std::uint32_t kMagic = 0x47534331;  // "GSC1"
// Form 2 added admission (Kind::Admit, Sync::admitted). Processes of form 1
// cannot take part in a group that admits by it (they would let in joins
// the others refuse), so the forms do not read each other's messages: a
// process that hears one of form 1 says so and does not join beside it
// (isOlderForm).
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint8_t kOlderVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
// Upper bounds of what a message may carry (larger ones are refused).
inline constexpr std::uint32_t kMaxBuffer = 512 * 1024;
inline constexpr std::uint32_t kMaxList = 4096;
inline constexpr std::uint32_t kMaxText = 256;

enum class Kind : std::uint8_t {
  Propose = 1,
  Vote = 2,
  Timeout = 3,
  Sync = 4,
  Hello = 5,
  Ping = 6,     // the leader asks every member's dispatch to answer
  Pong = 7,     // a member's answer
  PingEnd = 8,  // the leader: the answer time of the round is over
  Admit = 9,    // the leader: the transport nodes whose processes may join
};

using Bytes = std::vector<std::uint8_t>;

struct Propose {
  std::uint32_t request = 0;
  std::uint32_t providerId = 0;
  std::uint32_t phases = 0;
  std::uint32_t timeLimit = 0;
  std::uint32_t leaveCode = 0;
  std::uint32_t defaultVote = 0;
  std::optional<Bytes> state;
  std::optional<Bytes> message;
  std::vector<std::uint32_t> expel;
  std::uint32_t deactivatePhase = 0;
  std::string deactivateFlag;
};

struct Vote {
  std::uint64_t protocol = 0;
  std::uint32_t phase = 0;
  std::uint32_t providerId = 0;
  std::uint32_t vote = 0;
  std::uint32_t defaultVote = 0;
  std::optional<Bytes> state;
  std::optional<Bytes> segment;
};

struct Timeout {
  std::uint64_t protocol = 0;
  std::uint32_t phase = 0;
};

struct SyncMember {
  std::uint32_t providerId = 0;
  GSBusAddress address;
};

// The group's state when no protocol runs, for members that joined the bus
// since the configuration `config`: the state after the first `position`
// messages delivered in that configuration.
struct Sync {
  std::vector<GSBusAddress> config;
  std::uint32_t position = 0;
  std::uint64_t nextProtocol = 0;
  // The group's history: it changes with every configuration its members
  // go through, so two groups of one name that went apart in a partition
  // tell each other apart when it heals.
  std::uint64_t history = 0;
  std::vector<SyncMember> members;
  std::optional<Bytes> state;
  // The transport nodes the group admits (see Admit); none: every node.
  std::optional<std::vector<std::uint32_t>> admitted;
};

// The leader's word on which transport nodes' processes the group admits
// from here on (its node's authenticated members of the domain), ascending
// without repeats; none: every node (a leader whose node gives no set).
struct Admit {
  std::optional<std::vector<std::uint32_t>> nodeIds;
};

struct Hello {
  std::uint32_t nodeNumber = 0;
};

// Body of Ping, Pong and PingEnd.
struct Round {
  std::uint64_t round = 0;
  std::uint32_t providerId = 0;
};

Bytes encode(const Propose& m);
Bytes encode(const Vote& m);
Bytes encode(const Timeout& m);
Bytes encode(const Sync& m);
Bytes encode(const Hello& m);
Bytes encode(const Admit& m);
Bytes encode(Kind kind, const Round& m);

// Whether the message has the header of form 1 (otherwise sound): a
// process of the older form speaks on the bus.
bool isOlderForm(const void* data, std::size_t length);

// The kind of a message whose header is sound (magic, version, reserved
// field, body length equal to what follows); nullopt otherwise.
std::optional<Kind> peekKind(const void* data, std::size_t length);
bool decode(const void* data, std::size_t length, Propose* out);
bool decode(const void* data, std::size_t length, Vote* out);
bool decode(const void* data, std::size_t length, Timeout* out);
bool decode(const void* data, std::size_t length, Sync* out);
bool decode(const void* data, std::size_t length, Hello* out);
bool decode(const void* data, std::size_t length, Admit* out);
bool decode(const void* data, std::size_t length, Kind kind, Round* out);

}  // namespace moxa_gscl::wire
