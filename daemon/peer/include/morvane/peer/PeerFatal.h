// How the peer-group code ends the daemon: through ZENOR_die unless another
// routine is installed. Tests install one that records the code and
// returns; every caller is written so that a returning fatal exit leaves
// its object consistent (the operation gives up and returns).
//
// Thread safety: peerFatal() may run on any thread; install a routine only
// while no peer-group thread runs (test set-up and tear-down).
#pragma once

using PeerFatalExit = void (*)(int code, unsigned line, const char* file, const char* msg);
// Null restores ZENOR_die.
void setPeerFatalExit(PeerFatalExit fatal);
void peerFatal(int code, unsigned line, const char* file, const char* msg);

// The exit without restart (the framework's exitNoRestart(255)); a
// separate hook, since it is no ZENOR_die code.
using PeerExitNoRestart = void (*)(unsigned line, const char* file, const char* msg);
void setPeerExitNoRestart(PeerExitNoRestart exitNoRestart);
void peerExitNoRestart(unsigned line, const char* file, const char* msg);

// The daemon ends to join its peer group again: group services died under
// it (corosync stopped or restarted), or its side's group lost the merge
// after a partition healed. It leaves the group and ends with exit code
// kPeerExitRejoin, which moxad takes for a rejoin (started again after its
// back-off, as often as it takes, and logged as no failure), so the daemon
// runs again once group services are back. With a fatal-exit routine
// installed (tests) that routine hears the code instead.
inline constexpr int kPeerExitRejoin = 75;
void peerExitToRejoin(unsigned line, const char* file, const char* msg);
