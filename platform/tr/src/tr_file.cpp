/*
 * Keeps one trace file open, appends to it and renames it away when it is full. write() opens the
 * file if needed, wraps when the record would not fit, then appends; openLocked and wrapLocked
 * call each other, and a truncating open ends that chain because it finds size 0. The functions
 * ending in Locked expect mu_ to be held. size_ is this object's own count, taken from the file at
 * open and advanced by each append.
 */
#include "tr_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qn/clock.h"
#include "tr_record.h"

namespace moxa_base::tr_detail {

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;

// Creates every missing folder above `path`.
void makeParents(const std::string& path) {
  // Starts after the root slash: "/var/log/x" makes "/var", then "/var/log", and leaves "x" to
  // open().
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string folder = path.substr(0, pos);
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

TraceFile::TraceFile(std::string path, uint64_t limit) : path_(std::move(path)), limit_(limit) {}

TraceFile::~TraceFile() {
  qn::MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

bool TraceFile::open() {
  qn::MutexLock lock(mu_);
  return fd_ >= 0 || openLocked(false);
}

void TraceFile::setLimit(uint64_t limit) {
  qn::MutexLock lock(mu_);
  limit_ = limit;
}

std::string TraceFile::noteLocked(std::string_view what) {
  char when[40];
  std::size_t n = formatTime(qn::clock().wallNow(), when);
  std::string note = "# ";
  if (what == "opened") {
    note += "qn trace file " + path_ + " limit " + std::to_string(limit_) + " pid " +
            std::to_string(::getpid()) + " opened ";
  } else {
    note += "reopened by pid " + std::to_string(::getpid()) + " at ";
  }
  note.append(when, n);
  note += '\n';
  return note;
}

bool TraceFile::openLocked(bool truncate) {
  makeParents(path_);
  // O_NOFOLLOW: a link planted in the trace folder must not make the
  // process append to (or truncate) some other file.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
  int fd = ::open(path_.c_str(), flags, kFileMode);
  if (fd < 0) return false;
  struct stat st;
  // Size limit and renaming only make sense for a regular file, so a device or pipe under this
  // name is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ == 0) {
    appendLocked(noteLocked("opened"));
  } else {
    std::string note = noteLocked("reopened");
    // A torn last line (the disk was full) must not swallow the note.
    char lastByte = '\n';
    // The main descriptor is write-only, so the last byte is read through a second one. If that
    // fails, the line counts as complete.
    int rfd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (rfd >= 0) {
      if (::pread(rfd, &lastByte, 1, static_cast<off_t>(size_ - 1)) != 1) lastByte = '\n';
      ::close(rfd);
    }
    if (lastByte != '\n') note.insert(note.begin(), '\n');
    if (size_ + note.size() > limit_) {
      wrapLocked();
    } else {
      appendLocked(note);
    }
  }
  return fd_ >= 0;
}

// fd_ stays -1 when the new file cannot be opened, and the next write() then tries to open it
// again.
void TraceFile::wrapLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // When the rename fails the old records are given up rather than letting
  // the file grow past its limit.
  std::string old = path_ + std::string(kOldSuffix);
  (void)::rename(path_.c_str(), old.c_str());
  openLocked(true);
}

bool TraceFile::appendLocked(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take only part of the bytes; the loop sends the rest, and size_ counts what went
    // in even if a later pass fails.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool TraceFile::write(std::string_view record) {
  qn::MutexLock lock(mu_);
  if (fd_ < 0 && !openLocked(false)) return false;
  // With limit 16384 and size 16300, a record of 84 bytes still fits exactly and one of 85 wraps
  // first.
  if (size_ + record.size() > limit_ && !sharedWithParent_) {
    wrapLocked();
    if (fd_ < 0) return false;
  }
  return appendLocked(record);
}

}  // namespace moxa_base::tr_detail
