#include "moxad/MoxadSettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <qn/root_path.h>

namespace moxad {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

struct ModeName {
  MembershipMode mode;
  const char* name;
};
constexpr ModeName kModes[] = {
    {MembershipMode::Auto, "auto"},
    {MembershipMode::Corosync, "corosync"},
    {MembershipMode::PeerLink, "peerlink"},
};

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

const char* membershipModeName(MembershipMode mode) {
  for (const auto& m : kModes) {
    if (m.mode == mode) return m.name;
  }
  return "?";
}

bool parseSettings(const std::string& text, MoxadSettings* out, std::string* error) {
  MoxadSettings s;
  bool haveMembership = false;
  std::size_t lineNo = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    for (unsigned char ch : line) {
      if (ch < 0x20 && ch != '\t') {
        *error = where + "a control byte";
        return false;
      }
    }
    const auto f = fields(line);
    if (f.empty() || f[0][0] == '#') continue;
    if (f[0] != kMembershipKey) {
      *error = where + "unknown setting \"" + f[0] + "\"";
      return false;
    }
    if (haveMembership) {
      *error = where + "\"" + kMembershipKey + "\" set twice";
      return false;
    }
    if (f.size() != 2) {
      *error = where + "\"" + kMembershipKey + "\" takes one value: auto, corosync or peerlink";
      return false;
    }
    bool known = false;
    for (const auto& m : kModes) {
      if (f[1] == m.name) {
        s.membership = m.mode;
        known = true;
      }
    }
    if (!known) {
      *error = where + "\"" + f[1] + "\" is not auto, corosync or peerlink";
      return false;
    }
    haveMembership = true;
  }
  *out = s;
  return true;
}

bool readSettings(const std::string& path, MoxadSettings* out, std::string* error) {
  const std::string file = path.empty() ? qn::rootPath(kSettingsPath) : path;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
    *out = MoxadSettings{};
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = file + ": cannot be read";
    return false;
  }
  std::string text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) {
      *error = file + ": larger than " + std::to_string(kMaxFileBytes) + " bytes";
      return false;
    }
  }
  std::string why;
  if (!parseSettings(text, out, &why)) {
    *error = file + ": " + why;
    return false;
  }
  return true;
}

}  // namespace moxad
