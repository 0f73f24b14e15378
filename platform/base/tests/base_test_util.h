// Helpers of the base tests: a temporary path root per test and a trace
// component whose records land in a file under it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "moxa_base/CTraceManager.h"
#include "qn/root_path.h"

namespace moxa_base::test {

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_base_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* old = std::getenv("QN_ROOT");
    hadRoot_ = old != nullptr;
    if (hadRoot_) oldRoot_ = old;
    setenv("QN_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (hadRoot_) {
      setenv("QN_ROOT", oldRoot_.c_str(), 1);
    } else {
      unsetenv("QN_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Makes the process's main trace file "/trace/<name>" under this root.
  std::string useMainTraceFile(const std::string& name) {
    const std::string path = "/trace/" + name;
    EXPECT_EQ(CTraceManager::setFileName(path.c_str()), TR_OK);
    return qn::rootPath(path);
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root_;

 private:
  bool hadRoot_ = false;
  std::string oldRoot_;
};

// A trace component with the categories "Errors" (0) and "Info" (1), both at
// level 1, under a name unique in the process.
inline CTraceComponent* newTestComponent(const std::string& name) {
  static const tr_category_description rows[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
  return CTraceManager::newComponent(name.c_str(), rows, 2);
}

}  // namespace moxa_base::test
