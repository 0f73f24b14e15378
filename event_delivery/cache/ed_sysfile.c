/* File functions of the event buffer. */
#define _GNU_SOURCE
#include "ed_sysfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* The mode argument counts only when flags ask for creation, and the umask may narrow it further.
   Only an interrupted open is repeated; other failures return at once with errno still set. */
int sys_open_file(const char* path, int flags) {
  if (!path || !*path) return -1;
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, SYS_FILE_MODE);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int sys_close_file(int fd) {
  if (fd < 0) return -1;
  /* Not repeated after EINTR: Linux has already released the descriptor by then, and a second
     close could hit one that another thread just received under the same number. */
  return close(fd) == 0 ? 0 : -1;
}

/* Tests by opening, so a file that exists but may not be read counts as absent. */
int sys_file_exists(const char* path) {
  int fd = sys_open_file(path, O_RDONLY);
  if (fd < 0) return 0;
  struct stat st;
  int ok = fstat(fd, &st) == 0;
  close(fd);
  return ok;
}

long sys_get_file_size(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  return (long)st.st_size;
}

long sys_get_file_size2(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return (long)st.st_size;
}

long sys_lseek(int fd, long offset, int whence) {
  off_t rc = lseek(fd, (off_t)offset, whence);
  return rc < 0 ? -1 : (long)rc;
}

long sys_tell(int fd) { return sys_lseek(fd, 0, SEEK_CUR); }

long sys_read(int fd, void* buffer, long n) {
  long done = 0;
  while (done < n) {
    ssize_t rc = read(fd, (char*)buffer + done, (size_t)(n - done));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) break;
    done += rc;
  }
  return done;
}

long sys_write(int fd, const void* buffer, long n) {
  long done = 0;
  while (done < n) {
    ssize_t rc = write(fd, (const char*)buffer + done, (size_t)(n - done));
    if (rc < 0 && errno == EINTR) continue;
    /* Zero counts as failure too, otherwise the loop could spin without progress. Bytes from
       earlier rounds stay in the file even though the result is -1. */
    if (rc <= 0) return -1;
    done += rc;
  }
  return done;
}

long sys_pread(int fd, void* buffer, long n, long offset) {
  long done = 0;
  while (done < n) {
    /* Both position and remainder move with done: for n 100 at offset 54, a first transfer of 60
       leaves 40 bytes to read at 114. */
    ssize_t rc = pread(fd, (char*)buffer + done, (size_t)(n - done), (off_t)(offset + done));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) break;
    done += rc;
  }
  return done;
}

long sys_pwrite(int fd, const void* buffer, long n, long offset) {
  long done = 0;
  while (done < n) {
    ssize_t rc = pwrite(fd, (const char*)buffer + done, (size_t)(n - done), (off_t)(offset + done));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    done += rc;
  }
  return done;
}

int sys_sync_file(int fd) {
  int rc;
  do {
    rc = fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

int sys_rename(const char* from, const char* to) { return from && to && rename(from, to) == 0; }

int sys_remove(const char* path) { return path && unlink(path) == 0; }

int sys_truncate(int fd, long length) {
  long size = sys_get_file_size2(fd);
  if (size < 0) return 0;
  if (size == length) return 1;
  /* ftruncate would lengthen a shorter file with zero bytes, so that case is refused first. */
  if (size < length) return 0;
  int rc;
  do {
    rc = ftruncate(fd, (off_t)length);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

static int is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int sys_mkdir_r(const char* path) {
  if (!path || !*path) return -1;
  if (is_directory(path)) return 0;
  if (!strchr(path, '/')) return -3;
  size_t len = strlen(path);
  char* copy = malloc(len + 1);
  if (!copy) return -1;
  memcpy(copy, path, len + 1);
  while (len > 1 && copy[len - 1] == '/') copy[--len] = '\0';
  /* Each parent in turn, from the top. */
  for (char* p = copy + 1; *p; p++) {
    /* For "/a/b/c" the text is cut at "/a", then "/a/b"; the last part is left to the mkdir after
       the loop. Starting at copy + 1 keeps a leading slash from yielding an empty path. */
    if (*p != '/') continue;
    *p = '\0';
    /* EEXIST is tolerated because another process may create the directory between the check and
       mkdir. A plain file here passes too, but the next mkdir below it fails. */
    if (!is_directory(copy) && mkdir(copy, SYS_DIR_MODE) != 0 && errno != EEXIST) {
      free(copy);
      return -2;
    }
    *p = '/';
  }
  int rc = 0;
  if (mkdir(copy, SYS_DIR_MODE) != 0) {
    if (errno == EEXIST)
      rc = is_directory(copy) ? 0 : -1;
    else
      rc = -4;
  }
  free(copy);
  return rc;
}

const char* sys_basename(const char* path) {
  if (!path) return "";
  const char* slash = strrchr(path, '/');
  /* Points into path, so it must not be freed; a trailing slash gives an empty name. */
  return slash ? slash + 1 : path;
}

int sys_lock_file(int fd) {
  if (fd < 0) return 0;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

int sys_unlock_file(int fd) {
  if (fd < 0) return 0;
  /* Unlocking also ends the lock for duplicated or forked copies of this descriptor, since they
     share it. */
  return flock(fd, LOCK_UN) == 0;
}
