#include "tr_record.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qn/text_escape.h"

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
  // The system's one escape for texts from outside, so a trace shows a text
  // as its logs and the administrator's command do; appended a character or
  // an escape at a time, so a cut never splits one.
  const std::string escaped = qn::escapeText(s);
  for (std::size_t i = 0; i < escaped.size();) {
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    std::size_t n = 1;
    if (c == '\\') {
      const char kind = i + 1 < escaped.size() ? escaped[i + 1] : '\\';
      n = kind == 'x' ? 4 : kind == 'u' ? 6 : 2;
    } else if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC0) {
      n = 2;
    }
    n = std::min(n, escaped.size() - i);
    if (quoted && c == '"') {
      if (!fits(2)) return;
      buf_[len_++] = '\\';
      buf_[len_++] = '"';
    } else {
      if (!fits(n)) return;
      std::memcpy(buf_ + len_, escaped.data() + i, n);
      len_ += n;
    }
    i += n;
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

namespace {

// Year, month and day of a count of days since 1970-01-01 (proleptic
// Gregorian). gmtime_r is not used: it takes a lock of the C library, which a
// child would find held after a fork in a threaded process.
void civilFromDays(long long days, long long* y, unsigned* m, unsigned* d) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::size_t formatTime(qn::WallTime t, char (&out)[40]) {
  using namespace std::chrono;
  const long long us = duration_cast<microseconds>(t.time_since_epoch()).count();
  const long long secs = floorDiv(us, 1000000);
  const long long frac = us - secs * 1000000;
  const long long days = floorDiv(secs, 86400);
  const long long daySecs = secs - days * 86400;
  long long year;
  unsigned month, day;
  civilFromDays(days, &year, &month, &day);
  int n = std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", year, month, day,
                        daySecs / 3600, daySecs / 60 % 60, daySecs % 60, frac);
  return n < 0 ? 0 : static_cast<std::size_t>(n) < sizeof out ? n : sizeof out - 1;
}

long currentThreadId() { return static_cast<long>(::gettid()); }

}  // namespace moxa_base::tr_detail
