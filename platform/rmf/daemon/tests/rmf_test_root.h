// A temporary path root per test (QN_ROOT points into it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qn/root_path.h"

namespace moxa_rmf2v::test {

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_rmf_daemon_test.XXXXXX";
    // mkdtemp overwrites the X characters in place, so tmpl has to be a writable array. On failure
    // ASSERT_NE returns from SetUp at once, and QN_ROOT is not set.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QN_ROOT");
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void writeSystemFile(const std::string& systemPath, const std::string& text) {
    const std::string path = qn::rootPath(systemPath);
    // An ofstream creates the file but not its folders, so these must exist first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root_;
};

}  // namespace moxa_rmf2v::test
