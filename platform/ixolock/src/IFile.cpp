/*
 * Gathers small writes to a C stream in a memory block, which goes out when the next write does
 * not fit, before a read, on a flush and when the stream is let go. An object either comes from
 * fopen(), which opens and owns its stream, or borrows a caller's stream through setFile(). The
 * calls refuse a missing stream or the wrong access with EBADF before they touch the block.
 * fclose() ends both kinds but deletes only an object that fopen() made.
 */
#include "IFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Checks a C library mode and gives the mode to open with: the same access,
// plus "e" so that the descriptor is closed in programs the process starts.
bool parseMode(const char* mode, std::string& openMode, int& access) {
  // The characters after the first may come in either order but once each: "rb+" and "r+b" both
  // become "r+e", while "rbb" and "wx" are refused. The b is accepted and dropped.
  if (mode == nullptr) return false;
  char base = mode[0];
  if (base != 'r' && base != 'w' && base != 'a') return false;
  bool binary = false, plus = false;
  for (const char* c = mode + 1; *c != '\0'; ++c) {
    if (*c == 'b' && !binary) {
      binary = true;
    } else if (*c == '+' && !plus) {
      plus = true;
    } else {
      return false;
    }
  }
  openMode.assign(1, base);
  if (plus) openMode += '+';
  openMode += 'e';
  access = base == 'r' ? IFile::kRead : IFile::kWrite;
  if (plus) access = IFile::kRead | IFile::kWrite;
  return true;
}

}  // namespace

IFile::~IFile() {
  closeStream();
  std::free(path_);
  std::free(block_.data);
}

IFile* IFile::fopen(const char* path, const char* mode, void* /*reserved*/) {
  std::string openMode;
  int access = kNone;
  if (path == nullptr || !parseMode(mode, openMode, access)) {
    errno = EINVAL;
    return nullptr;
  }
  char* pathCopy = strdup(path);
  if (pathCopy == nullptr) return nullptr;
  std::FILE* stream = std::fopen(path, openMode.c_str());
  if (stream == nullptr) {
    // free() may change errno, so the reason for the failed open is kept across it.
    const int err = errno;
    std::free(pathCopy);
    errno = err;
    return nullptr;
  }
  IFile* f = new (std::nothrow) IFile();
  if (f == nullptr) {
    std::fclose(stream);
    std::free(pathCopy);
    errno = ENOMEM;
    return nullptr;
  }
  f->path_ = pathCopy;
  f->stream_ = stream;
  f->mode_ = access;
  f->ownsStream_ = true;
  f->madeByOpen_ = true;
  return f;
}

// Leaves madeByOpen_ as it was: an object from fopen() that is given another stream is still
// deleted by fclose().
void IFile::setFile(std::FILE* stream) {
  closeStream();
  std::free(path_);
  path_ = nullptr;
  stream_ = stream;
  ownsStream_ = false;
  mode_ = stream ? (kRead | kWrite) : kNone;
  eof_ = false;
}

// Writes the block out. On a short write the unwritten bytes stay in the
// block, so nothing is dropped while the stream may still recover.
bool IFile::flushBlock() {
  if (block_.used == 0) return true;
  if (stream_ == nullptr) {
    errno = EBADF;
    return false;
  }
  const std::size_t written = std::fwrite(block_.data, 1, block_.used, stream_);
  if (written < block_.used) {
    // Moves the unwritten tail to the front: with 10 bytes held and 6 written, the last 4 are what
    // the next flush starts with.
    std::memmove(block_.data, block_.data + written, block_.used - written);
    block_.used -= written;
    return false;
  }
  block_.used = 0;
  return true;
}

// Flushes and lets the stream go: closed when this object opened it,
// otherwise flushed and left open for its owner.
void IFile::closeStream() {
  if (stream_ == nullptr) return;
  flushBlock();
  if (ownsStream_) {
    std::fclose(stream_);
  } else {
    std::fflush(stream_);
  }
  stream_ = nullptr;
  ownsStream_ = false;
  block_.used = 0;
}

unsigned IFile::fwrite(const void* data, unsigned size, unsigned count, IFile* file) {
  if (file == nullptr || data == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (file->stream_ == nullptr || (file->mode_ & kWrite) == 0) {
    errno = EBADF;
    return 0;
  }
  if (size == 0 || count == 0) return 0;
  const std::size_t total = static_cast<std::size_t>(size) * count;
  const char* bytes = static_cast<const char*>(data);
  IMemBlock& b = file->block_;
  // The block is made at the first write. If malloc fails, its size is 0, so the data goes
  // straight to the stream and the next write tries again.
  if (b.data == nullptr) {
    b.data = static_cast<char*>(std::malloc(file->blockLength_));
    b.size = b.data ? file->blockLength_ : 0;
  }
  std::size_t accepted = 0;
  if (b.used + total <= b.size) {
    std::memcpy(b.data + b.used, bytes, total);
    b.used += total;
    accepted = total;
  } else if (file->flushBlock()) {
    // With a 100-byte block holding 90 bytes, a 20-byte write flushes the 90 and is then stored; a
    // 100-byte write flushes them and goes to the stream directly.
    if (total < b.size) {
      std::memcpy(b.data, bytes, total);
      b.used = total;
      accepted = total;
    } else {
      accepted = std::fwrite(bytes, 1, total, file->stream_);
    }
  }
  file->writePos_ += static_cast<long>(accepted);
  // Only whole elements count in the answer: 10 accepted bytes of size 4 give 2, though writePos_
  // moves by 10.
  return static_cast<unsigned>(accepted / size);
}

unsigned IFile::fread(void* data, unsigned size, unsigned count, IFile* file) {
  if (file == nullptr || data == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (file->stream_ == nullptr || (file->mode_ & kRead) == 0) {
    errno = EBADF;
    return 0;
  }
  if (size == 0 || count == 0) return 0;
  if (!file->flushBlock()) return 0;
  const std::size_t n = std::fread(data, size, count, file->stream_);
  // A short count can also come from a read error, so the end is noted only when the stream
  // confirms it.
  if (n < count && std::feof(file->stream_)) file->eof_ = true;
  file->readPos_ += static_cast<long>(n * size);
  return static_cast<unsigned>(n);
}

int IFile::fflush(IFile* file) {
  if (file == nullptr) {
    errno = EINVAL;
    return EOF;
  }
  if (file->stream_ == nullptr) return 0;
  if (!file->flushBlock()) return EOF;
  return std::fflush(file->stream_) == 0 ? 0 : EOF;
}

int IFile::feof(const IFile* file) { return file != nullptr && file->eof_ ? 1 : 0; }

int IFile::fclose(IFile* file) {
  if (file == nullptr) {
    errno = EINVAL;
    return EOF;
  }
  int rc = 0;
  if (file->stream_ != nullptr) {
    if (!file->flushBlock()) rc = EOF;
    const int closeRc = file->ownsStream_ ? std::fclose(file->stream_) : std::fflush(file->stream_);
    if (closeRc != 0) rc = EOF;
    // Cleared before the delete below, whose destructor would otherwise close the stream a second
    // time.
    file->stream_ = nullptr;
    file->ownsStream_ = false;
    file->block_.used = 0;
  }
  file->mode_ = kNone;
  if (file->madeByOpen_) delete file;
  return rc;
}
