// Bounded text building for system-log texts and records: control
// characters become blanks (a record stays one line) and a text too long is
// cut at a UTF-8 character boundary.
#pragma once

#include <cstddef>
#include <string_view>

namespace qn_ffdc {

class TextOut {
 public:
  // `capacity` bytes of `buf`, the terminating zero included (at least 1).
  TextOut(char* buf, std::size_t capacity) : buf_(buf), cap_(capacity) { buf_[0] = '\0'; }

  void append(std::string_view s);
  void hex(const unsigned char* p, std::size_t n);
  bool cut() const { return cut_; }
  std::size_t size() const { return len_; }
  char last() const { return len_ > 0 ? buf_[len_ - 1] : '\0'; }

 private:
  char* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool cut_ = false;
};

}  // namespace qn_ffdc
