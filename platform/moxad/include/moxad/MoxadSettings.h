// moxad's node settings: "/var/qn/cfg/moxad.conf" under the node's root
// (format: docs/formats/moxad-conf.md). A missing file means the defaults.
//
// Thread safety: plain functions on values; no state.
#pragma once

#include <cstddef>
#include <string>

#include "qn/paths.h"

namespace moxad {

// "/var/qn/cfg/moxad.conf", under QN_ROOT.
inline constexpr const auto& kSettingsPath = qn::paths::kMoxadConf;
inline constexpr char kMembershipKey[] = "membership";
inline constexpr char kFrameDeadlineKey[] = "frame_deadline_ms";
inline constexpr char kConnectionsPerUserKey[] = "connections_per_user";
inline constexpr char kMachineKey[] = "machine";

// Where node membership and quorum come from.
enum class MembershipMode {
  Auto,      // "auto": corosync, or the peer links when corosync cannot be reached at start
  Corosync,  // "corosync": corosync only; moxad does not start without it
  PeerLink,  // "peerlink": the nodes whose moxad answers over the peer links
};

struct MoxadSettings {
  MembershipMode membership = MembershipMode::Auto;
  // How long a frame begun on the Tarn socket or the control channel may
  // take to be whole before its connection is closed.
  unsigned frameDeadlineMs = 10000;
  // Connections one user other than root may hold on each socket (0: no
  // limit).
  unsigned long connectionsPerUser = 64;
  // "machine real": the node is a machine of its own, which the
  // critical-resource protection resets or halts through the kernel
  // (CriticalProtection.h); the default, "simulated", ends the node's
  // processes and service addresses instead and never touches the host.
  bool realMachine = false;
};

// The mode's name in the file.
const char* membershipModeName(MembershipMode mode);

// Parses the file's text. False with `*error` ("line N: ...") on an unknown
// key, a bad value, a repeated key or a control byte; `*out` is then left
// unchanged.
bool parseSettings(const std::string& text, MoxadSettings* out, std::string* error);

// Reads `path` ("" : kSettingsPath under the root). A missing file gives the
// defaults; an unreadable or malformed one is false with `*error` naming
// the file.
bool readSettings(const std::string& path, MoxadSettings* out, std::string* error);

}  // namespace moxad
