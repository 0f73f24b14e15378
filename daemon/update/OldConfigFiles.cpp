/*
 * Saves earlier configurations as files beside a base path, one per version, and lists and prunes
 * them. The version is part of the file name, so the directory itself is the index and no state is
 * kept in memory. writeOldConfig writes a file, lists what is there through savedOldConfigs and
 * removes the lowest versions beyond the limit. oldConfigFileName and parseSuffix are inverses and
 * have to change together.
 */
#include "morvane/update/OldConfigFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

std::string oldConfigFileName(const std::string& base, std::uint64_t version) {
  // Two numbers of up to ten digits, two separators and the null take 23 bytes. Version
  // 0x0000000200000005 gives ".2_5".
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%" PRIu32 "_%" PRIu32, static_cast<std::uint32_t>(version >> 32),
                static_cast<std::uint32_t>(version & 0xffffffffu));
  return base + suffix;
}

namespace {
bool parseSuffix(const std::string& s, std::uint64_t* version) {
  const auto sep = s.find('_');
  if (sep == std::string::npos || sep == 0 || sep + 1 >= s.size()) return false;
  auto number = [](const std::string& t, std::uint64_t* out) {
    // Ten digits are enough for any 32-bit number and keep the sum from overflowing; a value such
    // as 4294967296 still has ten and is refused below.
    if (t.empty() || t.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xffffffffu) return false;
    *out = v;
    return true;
  };
  std::uint64_t high = 0, low = 0;
  if (!number(s.substr(0, sep), &high) || !number(s.substr(sep + 1), &low)) return false;
  *version = high << 32 | low;
  return true;
}

// A base without a slash lies in the current directory, and "/conf" gives the directory "/" with
// the name "conf".
void splitBase(const std::string& base, std::string* dir, std::string* name) {
  const auto slash = base.rfind('/');
  *dir = slash == std::string::npos ? std::string(".") : base.substr(0, slash == 0 ? 1 : slash);
  *name = slash == std::string::npos ? base : base.substr(slash + 1);
}
}  // namespace

std::vector<std::uint64_t> savedOldConfigs(const std::string& base) {
  std::vector<std::uint64_t> versions;
  std::string dir, name;
  splitBase(base, &dir, &name);
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened looks the same as one without saved files.
  if (d == nullptr) return versions;
  const std::string prefix = name + ".";
  while (const struct dirent* e = ::readdir(d)) {
    const std::string f = e->d_name;
    std::uint64_t v = 0;
    if (f.size() > prefix.size() && f.compare(0, prefix.size(), prefix) == 0 &&
        parseSuffix(f.substr(prefix.size()), &v))
      versions.push_back(v);
  }
  ::closedir(d);
  // Sorting by number puts the lowest version first, which the pruning in writeOldConfig relies
  // on; readdir promises no order.
  std::sort(versions.begin(), versions.end());
  return versions;
}

bool writeOldConfig(const std::string& base, std::uint64_t version, const std::vector<std::uint8_t>& config,
                    unsigned keep) {
  const std::string file = oldConfigFileName(base, version);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < config.size()) {
    const ssize_t n = ::write(fd, config.data() + done, config.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write is no failure: the loop goes on from where it stopped.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write at close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(file.c_str());
    return false;
  }
  std::vector<std::uint64_t> saved = savedOldConfigs(base);
  // The new file counts towards the limit: with keep at 3 and four files present, the lowest
  // version goes.
  while (saved.size() > keep) {
    ::unlink(oldConfigFileName(base, saved.front()).c_str());
    saved.erase(saved.begin());
  }
  return true;
}
