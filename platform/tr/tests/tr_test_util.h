// Shared fixture of the trace tests: a fresh trace manager and a temporary
// path root per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "moxa_base/CTraceManager.h"
#include "qn/clock.h"
#include "qn/root_path.h"
#include "tr.h"
#include "tr_testing.h"

namespace trtest {

// The recovery daemon's categories.
inline const tr_category_description kMvdRows[] = {{0, "Errors", 1, 1},
                                                   {1, "Info", 2, 0},
                                                   {2, "Exceptions", 2, 0},
                                                   {3, "Publisher", 2, 0},
                                                   {4, "Audit", 2, 0}};
// The global resource manager's categories.
inline const tr_category_description kTydRows[] = {
    {0, "Errors", 1, 0}, {1, "Info", 1, 0}, {2, "Audit", 1, 0}};

enum { kErrors = 0, kInfo = 1, kExceptions = 2, kPublisher = 3, kAudit = 4 };

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moxa_base::tr_detail::resetForTests();
    char tmpl[] = "/tmp/qn_tr_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    moxa_base::tr_detail::resetForTests();
    unsetenv("QN_ROOT");
    std::filesystem::remove_all(root_);
  }

  // The file under the test's root for a system path.
  std::string real(const std::string& systemPath) const { return root_ + systemPath; }

  static std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The record lines of a file (notes left out).
  static std::vector<std::string> records(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("# ", 0) != 0) out.push_back(line);
    }
    return out;
  }
  // What follows the point id of a record line ("text hello").
  static std::string payload(const std::string& line) {
    size_t pos = 0;
    for (int field = 0; field < 5 && pos != std::string::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string::npos) ++pos;
    }
    return pos == std::string::npos ? "" : line.substr(pos);
  }

  std::string root_;
};

}  // namespace trtest
