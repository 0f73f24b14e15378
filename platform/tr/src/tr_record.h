// Building one record line (layout in moxa_base/CTraceManager.h) in a
// caller's buffer: escaping, the cut at TR_MAX_RECORD, time stamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qn/clock.h"

namespace moxa_base::tr_detail {

inline constexpr std::string_view kCutMark = " [cut]";

class LineBuilder {
 public:
  // `capacity` bytes of `buffer` hold the whole line with its line end.
  LineBuilder(char* buffer, std::size_t capacity);

  // Bytes as they are (the caller knows they need no escaping).
  void raw(std::string_view s);
  // A text escaped so that the line stays one line; `quoted` also escapes '"'.
  void text(std::string_view s, bool quoted = false);
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void hex(const void* data, std::size_t length);
  bool cut() const { return cut_; }
  // The content is incomplete (cut before it came here).
  void markCut() { cut_ = true; }
  // Ends the line (cut mark, line end) and returns it.
  std::string_view finish();

 private:
  bool fits(std::size_t n);

  char* buf_;
  std::size_t limit_;  // room for content; the cut mark and line end are kept free
  std::size_t len_ = 0;
  bool cut_ = false;
};

// Writes "2025-01-31T12:34:56.123456Z" into `out` and returns its length.
std::size_t formatTime(qn::WallTime t, char (&out)[40]);
// The calling thread's kernel thread id.
long currentThreadId();

}  // namespace moxa_base::tr_detail
