/*
 * Fits message texts into fixed buffers and checks that two formats take the same arguments.
 * pubCopyText and pubFormatTexts first cut by bytes and then have pubUtf8Prefix move the end back,
 * so that a split character is dropped whole. Given a buffer of non-zero size, both terminate it.
 */
#include "publisher/pub_format.h"

#include <cstring>
#include <string>

namespace {
// The conversion letters of `text` in order ("%%" not counted), or false
// when it holds one this unit does not fill.
bool conversions(const char* text, std::string& out) {
  if (text == nullptr) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') continue;
    const char c = p[1];
    if (c == '%') {
      ++p;
      continue;
    }
    // A width or a lone percent sign at the end also stops here: "%s of %d%%" yields "sd", while
    // "%5d" is refused.
    if (c != 's' && c != 'd' && c != 'i') return false;
    out += c;
    ++p;
  }
  return true;
}
}  // namespace

bool pubConversionsMatch(const char* text, const char* reference) {
  std::string a;
  std::string b;
  return conversions(text, a) && conversions(reference, b) && a == b;
}

std::size_t pubUtf8Prefix(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return 0;
  // Back over continuation bytes to the lead byte of the last character.
  std::size_t lead = length;
  std::size_t back = 0;
  while (lead > 0 && back < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
    --lead;
    ++back;
  }
  if (lead == 0) return back == length ? 0 : length;
  const unsigned char b = static_cast<unsigned char>(text[lead - 1]);
  std::size_t need = 1;
  if ((b & 0x80) == 0)
    need = 1;
  else if ((b & 0xE0) == 0xC0)
    need = 2;
  else if ((b & 0xF0) == 0xE0)
    need = 3;
  else if ((b & 0xF8) == 0xF0)
    need = 4;
  else
    return length;  // not UTF-8: kept as it is
  // The last character stays when its lead byte and the bytes after it add up to its size. For 61
  // C3 A9 cut at 2, back is 0 and need is 2, so the result is 1; at 3, back is 1 and all 3 bytes
  // stay.
  return back + 1 >= need ? length : lead - 1;
}

std::size_t pubCopyText(char* out, std::size_t size, const char* text) {
  if (out == nullptr || size == 0) return 0;
  if (text == nullptr) text = "";
  std::size_t n = strnlen(text, size);
  // With size 4 and the bytes 61 62 C3 A9, n is 4, the prefix of 3 ends in a lone C3, and 2 bytes
  // are copied.
  if (n >= size) n = pubUtf8Prefix(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

std::size_t pubFormatTexts(char* out, std::size_t size, const char* format, const char* const* args,
                           int count) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  if (format == nullptr) return 0;
  std::size_t used = 0;
  bool cut = false;
  int next = 0;
  auto put = [&](const char* s, std::size_t n) {
    if (cut) return;
    // One byte stays free for the terminator: with size 8 and used 5, a piece of 3 is cut to 2.
    if (used + n >= size) {
      n = size - 1 - used;
      cut = true;
    }
    std::memcpy(out + used, s, n);
    used += n;
  };
  for (const char* p = format; *p != '\0' && !cut; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      put("%", 1);
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      const char* a = next < count && args != nullptr && args[next] != nullptr ? args[next] : "";
      ++next;
      put(a, std::strlen(a));
      ++p;
    } else {
      put(p, 1);
    }
  }
  if (cut) used = pubUtf8Prefix(out, used);
  out[used] = '\0';
  return used;
}
