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

// Whether the harness's temp folders stay when it ends (QN_CLUSTER_KEEP=1):
// the logs of moxad, the managers and corosync of a failed case, to read.
inline bool keepTempFolders() {
  const char* keep = std::getenv("QN_CLUSTER_KEEP");
  return keep != nullptr && std::string(keep) == "1";
}

// removeTree(dir) unless the folders are kept; a kept one is named on the
// error output.
inline void removeTempFolder(const std::string& dir) {
  if (dir.empty()) return;
  if (!keepTempFolders()) return removeTree(dir);
  std::fprintf(stderr, "qn_cluster: kept %s\n", dir.c_str());
}

}  // namespace qn_cluster
