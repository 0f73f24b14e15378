// The paths only the recovery daemon names, all below the path root
// (QN_ROOT, see qn/root_path.h), in one place. Paths that other rooms name
// too are in qn/paths.h.
#pragma once

// Installed version file.
inline constexpr char kVersionFile[] = "/usr/sbin/moxa/share/Quor.Morvane/version";
// Logic decks.
inline constexpr char kDefaultDeck[] = "/usr/sbin/moxa/bin/ZENOR_LOGIC.QXT";
inline constexpr char kR3Deck[] = "/usr/sbin/moxa/bin/ZENOR_LOGIC_R3.QXT";
// The previous configuration (domain name, daemon name).
inline constexpr char kOldConfigFormat[] = "/var/qn/%s/log/tn/%s/oldConfig";
// What the peer group runs when the node is deactivated.
inline constexpr char kDeactivateScript[] = "/usr/sbin/moxa/bin/stopzal";
// The snapshot tool the fatal exit runs (with its output discarded).
inline constexpr char kSnapCommand[] = "/usr/bin/qnsnap > /dev/null 2>&1";
