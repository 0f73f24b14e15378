// moxad's list of subsystems: any text is parsed; a list that parses holds
// only what the format allows (unique names of the allowed bytes, an
// absolute program, NAME=VALUE entries other than QN_ROOT, fields without
// blanks or control bytes), and a refused one says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "moxad/SubsystemList.h"

namespace {

bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A field as the format takes it: not empty, no blank, no control byte.
bool plainField(std::string_view f) {
  if (f.empty()) return false;
  for (unsigned char c : f)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

void check(const moxad::SubsystemDefinition& d) {
  if (d.name.empty() || d.name.size() > moxad::kSubsystemMaxName || d.name[0] == '.' || d.name[0] == '-')
    std::abort();
  for (char c : d.name)
    if (!nameByte(c)) std::abort();
  if (d.program.empty() || d.program[0] != '/' || !plainField(d.program)) std::abort();
  for (const auto& e : d.environment) {
    const auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0 || !plainField(e)) std::abort();
    if (e.compare(0, eq, "QN_ROOT") == 0) std::abort();
    if (e[0] >= '0' && e[0] <= '9') std::abort();
  }
  for (const auto& a : d.arguments)
    if (!plainField(a)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const moxad::SubsystemListResult r = moxad::parseSubsystemList(text);
  if (!r.ok) {
    if (r.error.empty()) std::abort();
    return 0;
  }
  if (!r.error.empty() || size > moxad::kSubsystemListMaxSize) std::abort();
  std::set<std::string> names;
  for (const auto& d : r.subsystems) {
    check(d);
    if (!names.insert(d.name).second) std::abort();
  }
  return 0;
}
