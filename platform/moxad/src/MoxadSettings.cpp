/*
 * Reads the settings file into a MoxadSettings. readSettings() loads the text up to a size limit
 * and gives it to parseSettings(), which expects a key and one value on a line and gives up at the
 * first line it cannot accept. The caller's settings are written only once the whole text is
 * accepted, so an error leaves them unchanged. A missing file gives the defaults.
 */
#include "moxad/MoxadSettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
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

// Decimal digits only (no sign, no blanks), at most ten of them.
bool wholeNumber(const std::string& text, unsigned long* out) {
  // Ten digits are at most 9999999999, which a 64-bit unsigned long holds, so the loop cannot
  // overflow it. The text "250" grows as 2, 25, 250.
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

const char* membershipModeName(MembershipMode mode) {
  for (const auto& m : kModes) {
    if (m.mode == mode) return m.name;
  }
  return "?";
}

bool parseSettings(const std::string& text, MoxadSettings* out, std::string* error) {
  // Starts with the defaults, so a key that is not in the text keeps its default value.
  MoxadSettings s;
  std::set<std::string> seen;
  std::size_t lineNo = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // Skips the line feed. A last line without one ends at the end of the text and is read like
    // the others.
    at = end + 1;
    ++lineNo;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    // The bytes are taken as unsigned, or those from 0x80 up could be negative and fall below
    // 0x20. Comment lines are checked too, and a carriage return counts as a control byte.
    for (unsigned char ch : line) {
      if (ch < 0x20 && ch != '\t') {
        *error = where + "a control byte";
        return false;
      }
    }
    const auto f = fields(line);
    // A comment needs a line of its own: after a value, "# text" would add fields and break the
    // check for exactly two.
    if (f.empty() || f[0][0] == '#') continue;
    const bool numeric = f[0] == kFrameDeadlineKey || f[0] == kConnectionsPerUserKey;
    if (f[0] != kMembershipKey && f[0] != kMachineKey && !numeric) {
      *error = where + "unknown setting \"" + f[0] + "\"";
      return false;
    }
    // The set holds the keys, so a repeated key is refused even when its value is the same.
    if (!seen.insert(f[0]).second) {
      *error = where + "\"" + f[0] + "\" set twice";
      return false;
    }
    if (numeric) {
      const bool deadline = f[0] == kFrameDeadlineKey;
      const unsigned long low = deadline ? 1 : 0;
      const unsigned long high = deadline ? 3600000 : 1000000;
      unsigned long v = 0;
      if (f.size() != 2 || !wholeNumber(f[1], &v) || v < low || v > high) {
        *error = where + "\"" + f[0] + "\" takes one whole number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return false;
      }
      if (deadline) {
        s.frameDeadlineMs = static_cast<unsigned>(v);
      } else {
        s.connectionsPerUser = v;
      }
      continue;
    }
    if (f[0] == kMachineKey) {
      if (f.size() != 2 || (f[1] != "real" && f[1] != "simulated")) {
        *error = where + "\"" + kMachineKey + "\" takes one value: real or simulated";
        return false;
      }
      s.realMachine = f[1] == "real";
      continue;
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
  }
  *out = s;
  return true;
}

bool readSettings(const std::string& path, MoxadSettings* out, std::string* error) {
  const std::string file = path.empty() ? qn::rootPath(kSettingsPath) : path;
  struct stat st;
  // Only a file that does not exist stands for the defaults. Other failures of stat() go on to the
  // open below, which reports a file that cannot be read.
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
