/*
 * Builds a text by appending, under an optional limit counted in bytes. The appends, formatted
 * ones included, end in append(text, n), which shortens what does not fit to whole UTF-8
 * characters and sets cut_. That mark stays set until clear() or detach(), even if later text
 * fits.
 */
#include "IString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Largest cut point not above `n` that does not split a UTF-8 sequence
// (the byte at the cut point begins a character or is past the end).
std::size_t cutPoint(const char* text, std::size_t len, std::size_t n) {
  // Returning here also keeps text[n] below within the text. For the bytes 61 C3 A9 and n = 2,
  // text[2] continues a character, so the cut moves back to 1 and the whole character goes.
  if (n >= len) return len;
  while (n > 0 && isContinuationByte(text[n])) --n;
  return n;
}

}  // namespace

std::size_t IString::room() const {
  if (limit_ == kNoLimit) return static_cast<std::size_t>(-1);
  return text_.size() >= limit_ ? 0 : limit_ - text_.size();
}

void IString::setLimit(std::size_t maxChars) {
  limit_ = maxChars;
  if (limit_ != kNoLimit && text_.size() > limit_) {
    text_.resize(cutPoint(text_.data(), text_.size(), limit_));
    cut_ = true;
  }
}

IString& IString::append(const char* text, std::size_t n) {
  if (text == nullptr || n == 0) return *this;
  const std::size_t r = room();
  if (n > r) {
    n = cutPoint(text, n, r);
    cut_ = true;
  }
  text_.append(text, n);
  return *this;
}

IString& IString::append(const char* text) { return text ? append(text, std::strlen(text)) : *this; }

IString& IString::append(const IString& other) {
  // Appending a string to itself: copy first, the source may move.
  if (&other == this) {
    const std::string copy = text_;
    return append(copy.data(), copy.size());
  }
  return append(other.text_.data(), other.text_.size());
}

IString& IString::append(char c) { return append(&c, 1); }

IString& IString::appendf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  return *this;
}

IString& IString::vappendf(const char* format, va_list args) {
  if (format == nullptr) return *this;
  char small[256];
  // The first pass uses up its argument list, so it gets a copy and args stays fresh for a second
  // pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return *this;
  // A result of 255 characters still fits with its terminator; 256 needs the larger buffer.
  if (static_cast<std::size_t>(n) < sizeof small) return append(small, static_cast<std::size_t>(n));
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return append(big.data(), static_cast<std::size_t>(n));
}

void IString::clear() {
  text_.clear();
  cut_ = false;
}

// The caller owns the result and releases it with free(). When malloc fails, the text and cut_
// stay as they were.
char* IString::detach() {
  char* out = static_cast<char*>(std::malloc(text_.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text_.c_str(), text_.size() + 1);
  clear();
  return out;
}
