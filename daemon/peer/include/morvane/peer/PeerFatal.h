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
