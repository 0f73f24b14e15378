// The fatal exit of the recovery daemon.
//
// ZENOR_die may run on any thread. It traces the code, leaves the peer group
// when the daemon has joined it, flushes the trace and the system log, and
// ends the process by the code's table: 9 ends without restart (255); 8 tells
// the framework 255, then ends with 0; 0, 4, 5, 7 end with 0; 11 with 1; 10
// takes a snapshot and aborts; every other code aborts with a core file.
// The process always ends through _exit or abort, never through exit(), so
// static destructors of other threads' objects never run under their feet.
#pragma once

#include "morvane/shell/MorvanePaths.h"

inline constexpr char kDieNoMessage[] = "n/a";

[[noreturn]] void ZENOR_die(int code, unsigned line, const char* file, const char* msg);
