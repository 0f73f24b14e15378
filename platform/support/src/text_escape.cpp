#include "qn/text_escape.h"

#include <cstdint>
#include <cstdio>

namespace qn {

namespace {

// The length of the valid UTF-8 sequence at `text[at]` and its code point
// in `*cp`; 0 when the byte there starts none.
std::size_t utf8Sequence(std::string_view text, std::size_t at, std::uint32_t* cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  std::uint32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0Fu;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07u;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(at + i);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
    value = (value << 6) | (b & 0x3Fu);
  }
  *cp = value;
  return length;
}

void appendHexByte(std::string* out, unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", b);
  *out += buf;
}

// Characters that move the cursor, end a line or reorder what follows.
bool isLayoutControl(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Calls `onInvalid` with each byte that starts no valid sequence and
// `onValid` with each valid sequence and its code point, in order.
template <class OnInvalid, class OnValid>
void forEachSequence(std::string_view text, OnInvalid onInvalid, OnValid onValid) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8Sequence(text, i, &cp);
    if (n == 0) {
      onInvalid(static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      onValid(text.substr(i, n), cp);
      i += n;
    }
  }
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8Sequence(text, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string validUtf8(std::string_view text) {
  if (text.find('\\') == std::string_view::npos && isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  forEachSequence(
      text, [&](unsigned char invalid) { appendHexByte(&out, invalid); },
      [&](std::string_view sequence, std::uint32_t cp) {
        if (cp == '\\') {
          out += "\\\\";
        } else {
          out.append(sequence);
        }
      });
  return out;
}

std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachSequence(
      text, [&](unsigned char invalid) { appendHexByte(&out, invalid); },
      [&](std::string_view sequence, std::uint32_t cp) {
        if (cp == '\\') {
          out += "\\\\";
        } else if (cp == '\n') {
          out += "\\n";
        } else if (cp == '\r') {
          out += "\\r";
        } else if (cp == '\t') {
          out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
          appendHexByte(&out, static_cast<unsigned char>(cp));
        } else if (isLayoutControl(cp)) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(sequence);
        }
      });
  return out;
}

std::string boundedField(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back off continuation bytes so the cut falls before a sequence's start.
  for (std::size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + "...(" + std::to_string(text.size() - cut) + " bytes more)";
}

}  // namespace qn
