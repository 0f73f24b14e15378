#include "tr_record.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace moxa_base::tr_detail {

LineBuilder::LineBuilder(char* buffer, std::size_t capacity)
    : buf_(buffer), limit_(capacity > kCutMark.size() + 1 ? capacity - kCutMark.size() - 1 : 0) {}

bool LineBuilder::fits(std::size_t n) {
  if (cut_) return false;
  if (len_ + n > limit_) {
    cut_ = true;
    return false;
  }
  return true;
}

void LineBuilder::raw(std::string_view s) {
  if (!fits(s.size())) return;
  std::memcpy(buf_ + len_, s.data(), s.size());
  len_ += s.size();
}

void LineBuilder::text(std::string_view s, bool quoted) {
  for (unsigned char c : s) {
    char esc[5];
    std::size_t n = 0;
    switch (c) {
      case '\\': esc[0] = '\\'; esc[1] = '\\'; n = 2; break;
      case '\n': esc[0] = '\\'; esc[1] = 'n'; n = 2; break;
      case '\r': esc[0] = '\\'; esc[1] = 'r'; n = 2; break;
      case '\t': esc[0] = '\\'; esc[1] = 't'; n = 2; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(esc, sizeof esc, "\\x%02X", c);
          n = 4;
        } else if (quoted && c == '"') {
          esc[0] = '\\'; esc[1] = '"'; n = 2;
        } else {
          esc[0] = static_cast<char>(c);
          n = 1;
        }
    }
    if (!fits(n)) return;
    std::memcpy(buf_ + len_, esc, n);
    len_ += n;
  }
}

void LineBuilder::format(const char* fmt, ...) {
  char tmp[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  raw(std::string_view(tmp, static_cast<std::size_t>(n) < sizeof tmp ? n : sizeof tmp - 1));
}

void LineBuilder::hex(const void* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) {
    if (!fits(2)) return;
    buf_[len_++] = digits[p[i] >> 4];
    buf_[len_++] = digits[p[i] & 0xf];
  }
}

std::string_view LineBuilder::finish() {
  if (cut_) {
    // Never leave half of a UTF-8 sequence before the cut mark.
    std::size_t back = 0;
    while (back < 3 && back < len_ && (static_cast<unsigned char>(buf_[len_ - 1 - back]) & 0xC0) == 0x80) {
      ++back;
    }
    if (back < len_) {
      unsigned char lead = static_cast<unsigned char>(buf_[len_ - 1 - back]);
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (lead >= 0xC0 && need > back + 1) len_ -= back + 1;
    }
    std::memcpy(buf_ + len_, kCutMark.data(), kCutMark.size());
    len_ += kCutMark.size();
  }
  buf_[len_++] = '\n';
  return std::string_view(buf_, len_);
}

std::size_t formatTime(qn::WallTime t, char (&out)[40]) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  struct tm tm;
  gmtime_r(&tt, &tm);
  int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return n < 0 ? 0 : static_cast<std::size_t>(n) < sizeof out ? n : sizeof out - 1;
}

long currentThreadId() { return static_cast<long>(::gettid()); }

}  // namespace moxa_base::tr_detail
