#include "qn/dump_target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qn {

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

DumpTarget refused(int fd, std::string why) {
  if (fd >= 0) ::close(fd);
  DumpTarget t;
  t.refusal = std::move(why);
  return t;
}

// Why an existing file may not take the dump, or "" when it may. `st` is
// what the opened descriptor is.
std::string refusalOfExisting(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // Another name of the same file may sit anywhere on the file system: the
  // caller would write a file it never named.
  if (st.st_nlink > 1) return "it has other names (" + std::to_string(st.st_nlink) + " hard links)";
  return "";
}

}  // namespace

const char* kernelFileSystemName(long type) {
  // f_type is a signed word whose magic numbers may have the top bit set.
  const unsigned long bits = static_cast<unsigned long>(type) & 0xffffffffUL;
  for (const KernelFileSystem& fs : kKernelFileSystems)
    if (fs.type == bits) return fs.name;
  return nullptr;
}

DumpTarget openDumpTarget(const std::string& name) {
  if (name.empty()) return refused(-1, std::strerror(ENOENT));
  // A name that is there is looked at before it is opened: opening a device
  // or a FIFO for writing can already act (a tape rewinds, a reader wakes).
  struct stat before {};
  const bool existed = ::lstat(name.c_str(), &before) == 0;
  if (existed) {
    if (S_ISLNK(before.st_mode)) return refused(-1, "it is a symbolic link");
    if (!S_ISREG(before.st_mode))
      return refused(-1, S_ISDIR(before.st_mode) ? std::strerror(EISDIR) : "it is not a regular file");
  } else if (errno != ENOENT) {
    return refused(-1, std::strerror(errno));
  }
  // No O_TRUNC: nothing changes before the checks below. O_NOFOLLOW and
  // O_NONBLOCK again, for a name swapped since the look: a link is still
  // refused and a FIFO cannot hold the request until a reader comes. A new
  // file is made only where none is (O_EXCL), so "new" is known for sure.
  const int common = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  bool created = false;
  int fd = -1;
  if (!existed) {
    fd = ::open(name.c_str(), common | O_CREAT | O_EXCL, 0600);
    created = fd >= 0;
  }
  if (fd < 0 && (existed || errno == EEXIST)) fd = ::open(name.c_str(), common);
  if (fd < 0) {
    if (errno == ELOOP) return refused(-1, "it is a symbolic link");
    // A FIFO without a reader, or a device node without its device.
    if (errno == ENXIO) return refused(-1, "it is not a regular file");
    return refused(-1, std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(fd, std::strerror(errno));
  if (!created) {
    if (std::string why = refusalOfExisting(st); !why.empty()) return refused(fd, why);
    if (existed && (st.st_dev != before.st_dev || st.st_ino != before.st_ino))
      return refused(fd, "it was replaced while it was being opened");
  }
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return refused(fd, std::strerror(errno));
  if (const char* kernel = kernelFileSystemName(static_cast<long>(fs.f_type))) {
    // Nothing of ours may stay behind there either.
    if (created) (void)::unlink(name.c_str());
    return refused(fd, std::string("it is on a ") + kernel + " file system");
  }
  if (!created) {
    if (::ftruncate(fd, 0) != 0) return refused(fd, std::strerror(errno));
    // The dump names the daemon's objects: it is kept private, as a new
    // one is made.
    if (::fchmod(fd, 0600) != 0) return refused(fd, std::strerror(errno));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  DumpTarget t;
  t.stream = ::fdopen(fd, "w");
  if (t.stream == nullptr) return refused(fd, std::strerror(errno));
  return t;
}

std::string standardOutputTarget() {
  char target[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
  if (n <= 0) return "standard output";
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace qn
