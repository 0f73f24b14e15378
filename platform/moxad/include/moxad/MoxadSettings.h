// moxad's node settings: "/var/qn/cfg/moxad.conf" under the node's root
// (format: docs/formats/moxad-conf.md). A missing file means the defaults.
//
// Thread safety: plain functions on values; no state.
#pragma once

#include <string>

#include "qn/paths.h"

namespace moxad {

// "/var/qn/cfg/moxad.conf", under QN_ROOT.
inline constexpr const auto& kSettingsPath = qn::paths::kMoxadConf;
inline constexpr char kMembershipKey[] = "membership";

// Where node membership and quorum come from.
enum class MembershipMode {
  Auto,      // "auto": corosync, or the peer links when corosync cannot be reached at start
  Corosync,  // "corosync": corosync only; moxad does not start without it
  PeerLink,  // "peerlink": the nodes whose moxad answers over the peer links
};

struct MoxadSettings {
  MembershipMode membership = MembershipMode::Auto;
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
