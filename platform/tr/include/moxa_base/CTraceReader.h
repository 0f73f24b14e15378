// Reading a trace file back as text: the older half "<path>.1" and then the
// file itself, one whole record line at a time, oldest first (layout and
// wrapping in moxa_base/CTraceManager.h).
//
// Only whole lines are handed on. The last line of either half can be torn
// (a write that the disk cut short; a file with a torn last line that then
// wraps keeps it at the end of "<path>.1"): such an unfinished tail is left
// out. A line longer than kMaxLine bytes is handed on cut to that length
// and ends with " [cut]\n", as the writer cuts its records.
//
// Both halves are opened by open(), the file first and then its older half:
// when the writer wraps between the two opens, both name the same file, and
// it is read once. What is read is what the halves held when each was read
// to its end; records written meanwhile may or may not be in it.
//
// Thread safety: one reader per thread; any number of readers and writers
// of the same trace at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace moxa_base {

class CTraceReader {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  CTraceReader() = default;
  ~CTraceReader();
  CTraceReader(const CTraceReader&) = delete;
  CTraceReader& operator=(const CTraceReader&) = delete;

  // Opens the trace file at the system path `path` (resolved under the path
  // root; a symbolic link is not followed) and its older half when there is
  // one. Returns TR_OK when either half opened; TR_E_ARGUMENT for a null,
  // empty or relative path, TR_E_TOO_LONG, or TR_E_FILE when neither could
  // be opened (error() gives the file's errno). TR_E_ARGUMENT too while
  // the halves of an earlier open are not yet read.
  int open(const char* path);
  int error() const { return error_; }
  // Whether the older half was opened.
  bool hasOlderHalf() const { return older_ >= 0; }

  // Hands every whole line (with its "\n") to `line`, oldest first, and
  // closes the halves. True when all were handed on; false when `line`
  // answered false (the reading stops there) or a read failed (error()).
  bool forEachLine(const std::function<bool(std::string_view line)>& line);

 private:
  bool readHalf(int fd, const std::function<bool(std::string_view)>& line);
  void closeHalves();

  int current_ = -1;
  int older_ = -1;
  int error_ = 0;
};

}  // namespace moxa_base
