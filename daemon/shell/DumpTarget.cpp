/*
 * Opens a named file to receive a dump and refuses symbolic links, non-regular files and files on
 * the kernel file systems listed here. The checks run on the open descriptor, not the name, so
 * they hold for the very file that is written. Its old content is cut only after they pass. The
 * caller gets either a stream or the reason for the refusal.
 */
#include "morvane/shell/DumpTarget.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Not every kernel header names these.
#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif
#ifndef TRACEFS_MAGIC
#define TRACEFS_MAGIC 0x74726163
#endif
#ifndef BPF_FS_MAGIC
#define BPF_FS_MAGIC 0xcafe4a11
#endif
#ifndef SELINUX_MAGIC
#define SELINUX_MAGIC 0xf97cff8c
#endif
#ifndef CONFIGFS_MAGIC
#define CONFIGFS_MAGIC 0x62656570
#endif

struct KernelFileSystem {
  unsigned long type;
  const char* name;
};

constexpr KernelFileSystem kKernelFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},     {SYSFS_MAGIC, "sysfs"},           {DEVPTS_SUPER_MAGIC, "devpts"},
    {DEBUGFS_MAGIC, "debugfs"},     {TRACEFS_MAGIC, "tracefs"},       {SECURITYFS_MAGIC, "securityfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"}, {CGROUP2_SUPER_MAGIC, "cgroup2"}, {CONFIGFS_MAGIC, "configfs"},
    {EFIVARFS_MAGIC, "efivarfs"},   {PSTOREFS_MAGIC, "pstore"},       {BPF_FS_MAGIC, "bpf"},
    {SELINUX_MAGIC, "selinuxfs"},
};

// Takes over fd and closes it; -1 means nothing was opened. The text is built before the call, so
// close() cannot disturb the errno it came from.
DumpTarget refused(int fd, std::string why) {
  if (fd >= 0) ::close(fd);
  DumpTarget t;
  t.refusal = std::move(why);
  return t;
}

}  // namespace

const char* kernelFileSystemName(long type) {
  // f_type is a signed word whose magic numbers may have the top bit set.
  const unsigned long bits = static_cast<unsigned long>(type) & 0xffffffffUL;
  // With a 64-bit long, 0xcafe4a11 read from a signed 32-bit word arrives as 0xffffffffcafe4a11;
  // the mask restores the table's value.
  for (const KernelFileSystem& fs : kKernelFileSystems)
    if (fs.type == bits) return fs.name;
  return nullptr;
}

DumpTarget openDumpTarget(const std::string& name) {
  // No O_TRUNC: nothing changes before the checks below. O_NONBLOCK keeps a
  // FIFO from holding the request until a reader comes.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return refused(-1, "it is a symbolic link");
    // A FIFO without a reader, or a device node without its device.
    if (errno == ENXIO) return refused(-1, "it is not a regular file");
    return refused(-1, std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return refused(fd, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused(fd, "it is not a regular file");
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return refused(fd, std::strerror(errno));
  if (const char* kernel = kernelFileSystemName(static_cast<long>(fs.f_type)))
    return refused(fd, std::string("it is on a ") + kernel + " file system");
  if (::ftruncate(fd, 0) != 0) return refused(fd, std::strerror(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  DumpTarget t;
  // On success the stream owns fd and fclose() closes it; on failure fd is still open, so
  // refused() must close it.
  t.stream = ::fdopen(fd, "w");
  if (t.stream == nullptr) return refused(fd, std::strerror(errno));
  return t;
}

std::string standardOutputTarget() {
  char target[PATH_MAX];
  // readlink() adds no terminator, so the string is built from n. For a pipe the result is a label
  // such as pipe:[123], not a path.
  const ssize_t n = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
  if (n <= 0) return "standard output";
  return std::string(target, static_cast<std::size_t>(n));
}
