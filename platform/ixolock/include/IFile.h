// IFile: a buffered file, opened by path or bound to a C stream the caller
// already has.
//
// Output is collected in one memory block of the block length (1024 bytes)
// and written to the stream when the block is full, on fflush() and on
// fclose(). Writes of a block or more go to the stream directly.
//
// Ownership:
//   - IFile::fopen() makes the object and its stream; IFile::fclose() on it
//     flushes, closes the stream and deletes the object.
//   - A default-constructed IFile is the caller's (on the stack or from new).
//     setFile() binds it to a stream that stays the caller's: fclose() then
//     flushes and unbinds the stream without closing it (so binding the
//     standard output never closes it) and does not delete the object.
//   - The destructor flushes what is still pending and closes an owned stream.
//
// Failures answer as the C library does (0 items, EOF) and leave errno set;
// nothing is written to a file object without a stream (EBADF).
//
// Thread safety: none; one thread uses an IFile at a time.
#pragma once

#include <cstddef>
#include <cstdio>

// The output block: its memory (allocated at the first write), the bytes it
// holds and its size. All zero until then.
struct IMemBlock {
  char* data;
  std::size_t used;
  std::size_t size;
};

class IFile {
 public:
  static constexpr unsigned kDefaultBlockLength = 1024;
  enum Mode : int { kNone = 0, kRead = 1, kWrite = 2 };

  IFile() = default;
  IFile(const IFile&) = delete;
  IFile& operator=(const IFile&) = delete;
  ~IFile();

  // Opens `path` with a C library mode ("r", "w", "a", each optionally with
  // "b" and "+", in that order). `reserved` is not used; callers pass null.
  // Null on failure, with errno set (EINVAL for a null or unknown mode).
  // The descriptor is not inherited by programs the process starts.
  static IFile* fopen(const char* path, const char* mode, void* reserved);

  // Binds an open stream for reading and writing (null unbinds). Output
  // pending for a previous stream is written to that stream first; a stream
  // this object opened itself is then closed.
  void setFile(std::FILE* stream);

  // Items of `size` bytes fully accepted (buffered or written); fewer than
  // `count` on an error. 0 for a null file or data, or a file not open for
  // writing.
  static unsigned fwrite(const void* data, unsigned size, unsigned count, IFile* file);
  // Items of `size` bytes read; fewer than `count` at the end of the file or
  // on an error. Pending output is written first.
  static unsigned fread(void* data, unsigned size, unsigned count, IFile* file);
  // 0, or EOF when pending output could not be written.
  static int fflush(IFile* file);
  // Non-zero once a read reached the end of the file.
  static int feof(const IFile* file);
  // Flushes, then closes or unbinds as described above. 0, or EOF when
  // output was lost or closing failed (the object is still closed).
  static int fclose(IFile* file);

  unsigned getBlockLength() const { return blockLength_; }
  const char* getPath() const { return path_; }
  std::FILE* getFile() const { return stream_; }
  long getReadPosition() const { return readPos_; }
  long getWritePosition() const { return writePos_; }
  int getMode() const { return mode_; }
  bool isEof() const { return eof_; }
  const IMemBlock& getMemBlock() const { return block_; }

 private:
  bool flushBlock();
  void closeStream();

  unsigned blockLength_ = kDefaultBlockLength;
  char* path_ = nullptr;  // from strdup, owned
  std::FILE* stream_ = nullptr;
  long readPos_ = 0;   // bytes read through this object
  long writePos_ = 0;  // bytes accepted for writing through this object
  int mode_ = kNone;
  bool eof_ = false;
  IMemBlock block_{nullptr, 0, 0};
  bool ownsStream_ = false;
  bool madeByOpen_ = false;  // fclose() deletes the object
};
