/* File functions of the event buffer: thin wrappers over the system calls
 * that the buffer file uses, so that all of its file access is in one place.
 *
 * Paths are used as given (callers resolve them under the path root first).
 * Every descriptor is opened close-on-exec with permissions 0600 for new
 * files. Reads and writes are complete or fail: a short transfer is
 * continued, an interrupted call repeated.
 *
 * Thread safety: no state of their own; a descriptor is used by one thread
 * at a time (the buffer's users serialise their calls).
 */
#ifndef ED_SYSFILE_H
#define ED_SYSFILE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Permissions of new buffer files and of directories made for them. */
#define SYS_FILE_MODE 0600
#define SYS_DIR_MODE 0744

/* A descriptor (flags as open(2), plus close-on-exec), or -1. */
int sys_open_file(const char* path, int flags);
/* 0, or -1 (also for -1). */
int sys_close_file(int fd);
/* 1 when the file can be opened for reading and its size read, else 0. */
int sys_file_exists(const char* path);
/* Size of the file at `path`, or -1. */
long sys_get_file_size(const char* path);
/* Size of the open file, or -1. */
long sys_get_file_size2(int fd);
/* New offset, or -1. */
long sys_lseek(int fd, long offset, int whence);
long sys_tell(int fd);
/* Bytes read (fewer only at the end of the file), or -1. */
long sys_read(int fd, void* buffer, long n);
/* n, or -1 when not all bytes could be written. */
long sys_write(int fd, const void* buffer, long n);
/* The same at an explicit offset, leaving the file offset alone. */
long sys_pread(int fd, void* buffer, long n, long offset);
long sys_pwrite(int fd, const void* buffer, long n, long offset);
/* Makes the file's written bytes durable (fdatasync): 1 on success, else 0. */
int sys_sync_file(int fd);
/* 1 on success, else 0. */
int sys_rename(const char* from, const char* to);
int sys_remove(const char* path);
/* 1 when the file already has `length` bytes; 0 when it is shorter;
 * otherwise the result of truncating it to `length` (1 or 0). */
int sys_truncate(int fd, long length);
/* Makes the directory `path` and every missing parent (permissions 0744):
 * 0 on success or when it exists, -1 another failure (for example a file in
 * its place), -2 a parent could not be made, -3 no parent in the path (no
 * "/"), -4 the last directory could not be made. */
int sys_mkdir_r(const char* path);
/* The part after the last "/" (the whole text when there is none). */
const char* sys_basename(const char* path);
/* An exclusive lock on the open file, without waiting: 1 when held, 0 when
 * another open file (any process) holds it or locking failed. The lock goes
 * with the descriptor: closing it releases the lock. */
int sys_lock_file(int fd);
int sys_unlock_file(int fd);

#ifdef __cplusplus
}
#endif

#endif
