#include "tessaly/EventMap.h"

namespace tessaly {

namespace {

// The field's text: each double quote is dropped and the character after
// it is taken unchanged (even another double quote).
std::string unquote(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '"') {
      if (i + 1 < raw.size()) out.push_back(raw[++i]);
      continue;
    }
    out.push_back(raw[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> eventmap::splitFields(const char* text) {
  std::vector<std::string> fields;
  if (text == nullptr) return fields;
  std::string raw;
  const auto endField = [&] {
    if (!raw.empty()) fields.push_back(unquote(raw));
    raw.clear();
  };
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ';') {
      endField();
    } else if (*p == '"') {
      // The quote and everything up to and including the next quote
      // (semicolons too); an unclosed quote runs to the end of the text.
      raw.push_back(*p);
      while (p[1] != '\0') {
        raw.push_back(*++p);
        if (*p == '"') break;
      }
    } else {
      raw.push_back(*p);
    }
  }
  endField();
  return fields;
}

eventmap::eventmap(const char* text) {
  const std::vector<std::string> fields = splitFields(text);
  if (fields.empty()) return;
  emplace("event", fields[0]);
  for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
    const std::string& f = fields[i];
    const std::size_t eq = f.find('=');
    if (eq == std::string::npos)
      emplace(f, f);
    else
      emplace(f.substr(0, eq), f.substr(eq + 1));  // a key seen before keeps its value
  }
}

std::ostream& operator<<(std::ostream& out, eventmap map) {
  for (const auto& [key, value] : map) out << key << '=' << value << '\n';
  return out;
}

}  // namespace tessaly
