// IString: a growable text.
//
// A text may be given a limit, a largest number of characters (bytes) it
// keeps; the daemon's status text, for instance, is limited to 1500. An
// append that would pass the limit keeps what fits, cut so that no UTF-8
// sequence is split, drops the rest and marks the text as cut (wasCut()),
// so the holder can tell that the text is incomplete. Without a limit
// (limit 0, the default) the text grows as long as memory lasts; a failed
// allocation throws std::bad_alloc and leaves the text as it was.
//
// Thread safety: none of its own; the holder serialises use (the status text
// is used under its own lock). An IString may be derived from; its
// destructor is virtual.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

class IString {
 public:
  static constexpr std::size_t kNoLimit = 0;

  IString() = default;
  explicit IString(const char* text) { append(text); }
  IString(const IString&) = default;
  IString& operator=(const IString&) = default;
  virtual ~IString() = default;

  // Largest length from now on; 0 removes the limit. A text already longer
  // is cut to the new limit at once (and marked cut).
  void setLimit(std::size_t maxChars);
  std::size_t limit() const { return limit_; }

  // A null text appends nothing. Each answers the string itself.
  IString& append(const char* text);
  IString& append(const char* text, std::size_t n);
  IString& append(const IString& other);
  IString& append(char c);
  // printf-style; a format error appends nothing.
  IString& appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  IString& vappendf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  // Empties the text and clears the cut mark; the limit stays.
  void clear();

  const char* c_str() const { return text_.c_str(); }
  std::size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // True once an append or setLimit dropped characters since the last clear().
  bool wasCut() const { return cut_; }

  // Hands the text over as a zero-terminated buffer from malloc, which the
  // caller releases with free(); the string is left empty. Null when no
  // memory could be had (the text is then kept).
  char* detach();

 private:
  std::size_t room() const;

  std::string text_;
  std::size_t limit_ = kNoLimit;
  bool cut_ = false;
};
