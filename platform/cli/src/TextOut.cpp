#include "moxa_cli/TextOut.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

#include "Json.h"
#include "moxa_cli/CtlCommand.h"

namespace moxa_cli {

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
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  forEachSequence(
      text, [&](unsigned char invalid) { appendHexByte(&out, invalid); },
      [&](std::string_view sequence, std::uint32_t) { out.append(sequence); });
  return out;
}

std::string terminalText(std::string_view text) {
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

std::string opStateText(std::uint32_t state) {
  // The low seven bits are the state; bit 128 marks manual control.
  static const char* const kNames[] = {"unknown",         "online",       "offline",
                                       "failed offline",  "stuck online", "pending online",
                                       "pending offline", "mixed",        "ineligible"};
  constexpr std::uint32_t kManual = 128;
  const std::uint32_t base = state & ~kManual;
  const std::string number = std::to_string(state);
  if ((state & ~0xFFu) != 0 || base >= std::size(kNames)) return number;
  return number + " (" + kNames[base] + ((state & kManual) != 0 ? ", manual)" : ")");
}

std::string quorumStateText(std::uint32_t state) {
  static const char* const kNames[] = {"has quorum", "pending quorum", "no quorum"};
  const std::string number = std::to_string(state);
  return state < std::size(kNames) ? number + " (" + kNames[state] + ")" : number;
}

Json jsonText(std::string_view text) { return Json(validUtf8(text)); }

std::string jsonDump(const Json& value) {
  // The text is valid UTF-8 already; "replace" only guards the dump from
  // throwing should a caller have put raw bytes in.
  std::string s = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // DEL passes JSON as it is but would reach a terminal that shows the
  // output; it appears in no escape the dump writes, so each one is a
  // character of a string.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

std::string jsonLine(const Json& value) { return jsonDump(value) + "\n"; }

std::string jsonString(const std::string& text) { return jsonDump(jsonText(text)); }

}  // namespace moxa_cli
