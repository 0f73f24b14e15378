// "moxa ctl": the administrator's control of the node's subsystems through
// moxad's control channel.
//
//   moxa ctl start  SUBSYSTEM
//   moxa ctl stop   SUBSYSTEM
//   moxa ctl status SUBSYSTEM [--json]
//   moxa ctl trace  SUBSYSTEM on [LEVEL] | off | detail SPEC
//   moxa ctl dump   SUBSYSTEM [FILE]      (request 776)
//   moxa ctl diag   SUBSYSTEM [FILE]      (request 777)
//
// Exit codes are the controller's results (moxad::ctl::CtlResult): 0
// success, 1 usage, 2 not permitted, 3 unknown subsystem, 4 not active,
// 5 already active, 6 not connected, 7 request failed, 8 controller
// unreachable, 9 protocol, 10 timeout, 11 configuration, 12 start failed,
// 13 the subsystem ended before it answered.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace moxa_cli {

inline constexpr char kCtlUsage[] =
    "usage: moxa ctl start  SUBSYSTEM\n"
    "       moxa ctl stop   SUBSYSTEM\n"
    "       moxa ctl status SUBSYSTEM [--json]\n"
    "       moxa ctl trace  SUBSYSTEM on [LEVEL] | off | detail SPEC\n"
    "       moxa ctl dump   SUBSYSTEM [FILE]\n"
    "       moxa ctl diag   SUBSYSTEM [FILE]\n";

// Runs "moxa ctl" with the arguments after "ctl"; writes to `out` and
// `err`; returns the exit code.
int runCtl(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// A JSON string literal of `text` (quotes, backslashes and control bytes
// escaped; other bytes kept).
std::string jsonString(const std::string& text);

}  // namespace moxa_cli
