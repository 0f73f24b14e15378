// The process check of the lock library: whether a program's process runs,
// told as an operational-state value (1 online: found; 2 offline: not
// found; 0 unknown: the question cannot be answered).
//
// ixo_checkcommand(processString, uid, pid, flags):
//  - pid 0: searches the node's processes (/proc) for one of user `uid`
//    whose command line, its arguments joined by single blanks, is
//    `processString` or begins with it followed by a blank;
//  - pid not 0: whether that process runs as user `uid` (the string is
//    not compared: a registered process is known by its pid).
// A process that has ended and waits for its parent (a zombie) does not
// run. The user is the real user id. `flags` must be 0 (anything else: 0).
// An empty or null string with pid 0 answers 0.
//
// Thread safety: no shared state; may be called from any thread.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  IXO_PROCESS_UNKNOWN = 0,
  IXO_PROCESS_FOUND = 1,
  IXO_PROCESS_NOT_FOUND = 2,
};

int ixo_checkcommand(const char* processString, uid_t uid, pid_t pid, int flags);

#ifdef __cplusplus
}
#endif
