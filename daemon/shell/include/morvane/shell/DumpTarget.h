// The file a dump (776) or diagnosis (777) request names, opened for
// writing only when it is an ordinary file.
//
// The requests come from an administrator's command, but the daemon runs
// with more rights than the command's caller may have: a name that leads
// into kernel settings (/proc/sys), device state (/sys, /dev) or the control
// groups must never be written, even though such files look regular.
// Thread safety: the functions keep no state.
#pragma once

#include <cstdio>
#include <string>

// The outcome of openDumpTarget: an owned stream (the caller closes it with
// fclose), or null and the reason it was refused.
struct DumpTarget {
  std::FILE* stream = nullptr;
  std::string refusal;
};

// Opens `name` for writing: never through a symbolic link, never a file
// that is not regular, never one on a kernel or device file system (the
// opened file's file system is checked, so no path trick gets past it).
// The file is created with mode 0600 when missing and emptied only once
// every check has passed; a refused file is left as it was (nothing is
// written, nothing truncated).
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
