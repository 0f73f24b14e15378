// Seeds a target makes itself at start (LLVMFuzzerInitialize): inputs built
// by the real encoders, written into the first corpus folder of the command
// line (the run's work folder), so they follow the format as it changes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qnfuzz {

// The first corpus folder given on the command line, or "" (a single input
// run, or -runs over files only).
inline std::string firstCorpusDir(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.empty() || a[0] == '-') continue;
    if (FILE* f = std::fopen((a + "/.").c_str(), "r")) {
      std::fclose(f);
      return a;
    }
  }
  return "";
}

inline void writeSeed(const std::string& dir, const std::string& name,
                      const std::vector<unsigned char>& bytes) {
  if (dir.empty()) return;
  if (FILE* f = std::fopen((dir + "/" + name).c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace qnfuzz
