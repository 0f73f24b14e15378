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
// 13 the subsystem ended before it answered (a start: it ended during or
// right after its start); and moxa's own 14: the subsystem refused the file
// of a dump or diagnosis (the dump went to the subsystem's log instead).
//
// A dump or diagnosis without FILE goes to "-no file-" in the subsystem's
// working folder; moxa prints that file's full path.
#pragma once

#include <time.h>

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
    "       moxa ctl diag   SUBSYSTEM [FILE]\n"
    "exit codes: 0 success, 1 usage, 2 not permitted, 3 unknown subsystem, 4 not active,\n"
    "  5 already active, 6 not connected, 7 request failed, 8 moxad cannot be reached,\n"
    "  9 protocol, 10 timeout, 11 subsystem list not valid, 12 start failed, 13 the\n"
    "  subsystem ended before it answered or right after its start, 14 the subsystem\n"
    "  refused the file of a dump or diagnosis\n";

inline constexpr int kExitFileRefused = 14;

// Runs "moxa ctl" with the arguments after "ctl"; writes to `out` and
// `err`; returns the exit code.
int runCtl(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// A JSON string literal of `text` (quotes, backslashes, control bytes and
// DEL escaped; bytes that are not valid UTF-8 as the text "\xHH"; other
// UTF-8 kept).
std::string jsonString(const std::string& text);

// What a dump or diagnosis left on disk.
struct DumpCheck {
  bool named = false;   // the reply names a file ("... store result in file [NAME]")
  bool stored = false;  // that file is there, a regular file written since the request
  std::string file;     // as the reply names it
  std::string path;     // its full path (a relative name is the working folder's)
  std::string why;      // why it is taken as refused
};
// Checks the file the subsystem's `replyText` names against the disk; a
// relative name is resolved in `workingFolder` (the subsystem's). The reply
// names the file even when the subsystem could not open it, so the file
// itself must show the dump: there, regular, and modified no earlier than
// a second before `since` (the wall-clock time the request was sent).
DumpCheck checkDumpFile(const std::string& replyText, const std::string& workingFolder,
                        const struct timespec& since);

}  // namespace moxa_cli
