// Diagnostics capture and root folder for the secure-transport tests.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ed_diag.h"
#include "ed_vtl.h"
#include "vtl_test_pki.h"

namespace edvtltest {

// Sends the diagnostics of ed_vtl to a file in dir and searches that file. EdDiag_init and
// EdDiag_reset act on the whole process, so captures must not overlap.
class TraceCapture {
 public:
  explicit TraceCapture(const std::string& dir) : log_(dir + "/vtl.log") {
    std::string config = dir + "/diag.cfg";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // EdDiag_init is given the file.
    std::ofstream(config) << "Highest_level trace2\nvek_test ed_vtl trace2 " << log_ << "\n";
    EdDiag_init("vek_test", config.c_str(), 1);
  }
  ~TraceCapture() { EdDiag_reset(); }
  // Reads the file anew on each call, so a check sees what was traced up to then. A file that does
  // not exist gives an empty text.
  std::string Text() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }
  // The lines holding `part`, in order.
  std::vector<std::string> Lines(const std::string& part) const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);)
      if (line.find(part) != std::string::npos) lines.push_back(line);
    return lines;
  }

 private:
  std::string log_;
};

// A temporary folder used as the path root for the test's lifetime.
class TempRoot {
 public:
  TempRoot() : dir_(vtltest::MakeTempDir()) {
    const char* old = getenv("QN_ROOT");
    // Copied before setenv, which may invalidate the pointer from getenv. The flag tells an unset
    // variable from an empty one.
    if (old) saved_ = old, hadRoot_ = true;
    setenv("QN_ROOT", dir_.c_str(), 1);
  }
  ~TempRoot() {
    if (hadRoot_)
      setenv("QN_ROOT", saved_.c_str(), 1);
    else
      unsetenv("QN_ROOT");
    vtltest::RemoveTree(dir_);
  }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& absolute) const { return dir_ + absolute; }

 private:
  std::string dir_;
  std::string saved_;
  bool hadRoot_ = false;
};

}  // namespace edvtltest
