// Temp folders of the cluster harness: made under $TMPDIR (or /tmp) unless a
// parent is given, removed whole with what the test left in them.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qn_cluster {

// A new folder <parent>/<prefix>.XXXXXX (mode 0700); "" when none can be made.
inline std::string makeTempFolder(std::string parent, const std::string& prefix) {
  if (parent.empty()) {
    const char* t = std::getenv("TMPDIR");
    parent = t && *t ? t : "/tmp";
  }
  std::string templ = parent + "/" + prefix + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// Removes `dir` and everything below it (symbolic links are not followed).
inline void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  ::nftw(
      dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace qn_cluster
