// Helpers shared by the event buffer's tests: a temporary root, numbered
// event texts and whole-file access.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ed_cache.h"

namespace edtest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// "ev000042 xxx...x\x01", `len` bytes in all (at least 10).
inline std::string Ev(int seq, size_t len = 100) {
  char head[16];
  snprintf(head, sizeof head, "ev%06d ", seq);
  std::string text = head;
  while (text.size() + 1 < len) text += 'x';
  text += '\x01';
  return text;
}

// The sequence number of an Ev text, or -1.
inline int SeqOf(const std::string& event) {
  int seq = -1;
  if (sscanf(event.c_str(), "ev%d ", &seq) != 1) return -1;
  return seq;
}

inline std::string Header(long maxsz, long head, long tail) {
  char text[CACHE_HDR_SZ + 1];
  cache_format_header(text, maxsz, head, tail);
  return std::string(text, CACHE_HDR_SZ);
}

// Reads and removes every pending event.
inline std::vector<std::string> Drain(EventCache* ec) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000000; guard++) {
    char* event = nullptr;
    long n = 0;
    if (!cache_get_curr_event_l(ec, &event, &n)) break;
    out.emplace_back(event, static_cast<size_t>(n));
    free(event);
    if (!cache_step_file(ec)) break;
  }
  return out;
}

// A temporary root (QN_ROOT) for one test.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/edc_cache_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QN_ROOT", root_.c_str(), 1);
  }
  ~TempRoot() {
    unsetenv("QN_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }
  // The real path of a configuration path under the root.
  fs::path Real(const std::string& config_path) const { return root_ / config_path.substr(1); }

 private:
  fs::path root_;
};

}  // namespace edtest
