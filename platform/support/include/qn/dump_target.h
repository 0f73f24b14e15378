// The file a daemon's dump or diagnosis request names, opened for writing
// only when writing it can harm nothing but the dump itself.
//
// The requests come from an administrator's command, but the daemons run
// with more rights than the command's caller may have: a name that leads
// into kernel settings (/proc/sys), device state (/sys, /dev) or the control
// groups must never be written, even though such files look regular; nor
// may a name that another user placed (a symbolic link, a hard link to a
// file of ours, a FIFO that holds the request) or another user's file.
// Every daemon that writes a named dump opens it here, so all follow one
// rule.
//
// Thread safety: the functions keep no state.
#pragma once

#include <cstdio>
#include <string>

namespace qn {

// The outcome of openDumpTarget: an owned stream (the caller closes it with
// fclose), or null and the reason it was refused (a short clause, "it is a
// symbolic link", made to follow the file's name in a reply).
struct DumpTarget {
  std::FILE* stream = nullptr;
  std::string refusal;
};

// Opens `name` for writing. Taken: a new file (created with mode 0600), or
// an existing regular file of this process's effective user that has no
// other name (one link), on a file system that is not one of kernel or
// device state. Refused: a symbolic link (never followed, not even in the
// last component's place), anything not a regular file (a FIFO, a device, a
// folder), another user's file, a file with further hard links, a file on
// proc, sysfs and the like (the opened file's own file system is checked,
// so no path trick gets past it). An existing file is emptied and given
// mode 0600 only once every check has passed; a refused file is left as it
// was (nothing written, nothing truncated, its mode unchanged).
DumpTarget openDumpTarget(const std::string& name);

// Whether a file system type (statfs f_type) holds kernel or device state:
// proc, sysfs, devpts, debugfs, tracefs, securityfs, the control groups,
// configfs, efivarfs, pstore, bpf and selinuxfs; its name for the reply, else
// null. The device file system is a tmpfs: its nodes are refused as not
// regular, an ordinary file on any tmpfs is fine.
const char* kernelFileSystemName(long type);

// Where this process's standard output goes (the target of descriptor 1);
// "standard output" when that cannot be read.
std::string standardOutputTarget();

}  // namespace qn
