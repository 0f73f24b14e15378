// Whether the files a command runs could be changed by someone other than
// root and the user the command runs as: such a command is refused, at
// definition and again before each run, for whoever could change the file
// would run their own code as that user (as root, for UserName root).
//
// A path is walked component by component, every symbolic link followed
// (at most 40) and judged where it lies and where it leads. An entry may be
// changed by the owner of its file, by anyone who may write its file when it
// is not a folder (group or world write), and by anyone who may write the
// folder that holds it: a group- or world-writable folder without the
// sticky bit lets them replace the entry; with it (as /tmp), only the
// entry's owner (and the folder's) can. So every file and folder on the way
// must belong to root or the run-as user, no file may be group- or
// world-writable, no folder group- or world-writable without the sticky
// bit, and an entry in such a sticky folder must itself belong to root or
// the run-as user. Group write counts whoever is in the group.
//
// The files of a command line: its program (the first word); "/bin/sh" when
// the command runner hands the line to the shell; the program's first
// argument when it is an absolute path of a regular file (the script an
// interpreter reads); and every further word that is the absolute path of
// an executable regular file (the commands of a shell line). Words that
// name no existing file, devices (/dev/null) and relative paths are not
// judged: a command should name its programs by absolute path.
//
// Thread safety: no state; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessaly {

struct CommandFileRefusal {
  bool refused = false;
  std::string path;  // the file or folder that others may change
  mode_t mode = 0;   // its permission bits (07777)
  uid_t owner = 0;
  int error = 0;  // non-zero: `path` could not be examined (errno)
};

// The first file or folder on the way to `path` (absolute) that someone
// other than root and `runAs` may change; `refused` false when none.
CommandFileRefusal findChangeableByOthers(const std::string& path, uid_t runAs);

// The files of `commandLine` that are judged (see above), in line order,
// each once.
std::vector<std::string> commandFilesOf(const std::string& commandLine);

// The first refusal among the files of `commandLine`.
CommandFileRefusal findChangeableCommandFile(const std::string& commandLine, uid_t runAs);

}  // namespace tessaly
