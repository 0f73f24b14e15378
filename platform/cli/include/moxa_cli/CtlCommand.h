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
// of a dump or diagnosis (moxa says why and where the dump went instead).
//
// A dump or diagnosis without FILE goes to "-no file-" in the subsystem's
// working folder; moxa prints that file's full path.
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

// What a subsystem answered to a dump or diagnosis. A stored file is named
// as "... store result in file [NAME]"; a refused one as "Could not open
// file for writing [NAME]: WHY", and a dump then goes on with "Dump written
// to [WHERE] instead". A manager that names neither the file nor the place
// in its refusal leaves them to the request and to moxad's convention.
struct DumpReply {
  bool named = false;    // the reply names a stored or a refused file
  bool refused = false;  // the subsystem refused the file
  std::string file;      // as the reply names it
  std::string path;      // its full path (a relative name is the working folder's)
  std::string why;       // why it was refused, as the subsystem says
  std::string where;     // where a refused dump went instead ("" when not said)
};
// Reads a subsystem's `replyText`; a relative name is resolved in
// `workingFolder` (the subsystem's). Only the answer counts: the file on
// disk is not looked at (an earlier dump may be there, or a kernel file
// that no dump may write).
DumpReply readDumpReply(const std::string& replyText, const std::string& workingFolder);

}  // namespace moxa_cli
