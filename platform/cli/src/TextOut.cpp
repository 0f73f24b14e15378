#include "moxa_cli/TextOut.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

#include "Json.h"
#include "moxa_cli/CtlCommand.h"
#include "qn/text_escape.h"

namespace moxa_cli {

bool isValidUtf8(std::string_view text) { return qn::isValidUtf8(text); }

std::string validUtf8(std::string_view text) { return qn::validUtf8(text); }

std::string terminalText(std::string_view text) { return qn::escapeText(text); }

std::string terminalLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t nl = text.find('\n', from);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    out += qn::escapeText(text.substr(from, end - from));
    if (nl == std::string_view::npos) break;
    out += '\n';
    from = nl + 1;
  }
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
