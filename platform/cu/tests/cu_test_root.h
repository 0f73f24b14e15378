// A temporary path root per test, with the test catalogues installed on
// request.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qn::cu::test {

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cu_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QN_ROOT");
    unsetenv("LANG");
    std::setlocale(LC_MESSAGES, "C");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Copies a built catalogue to <root>/usr/sbin/moxa/msgs/<locale>/<name>.
  void install(const char* builtPath, const std::string& locale, const std::string& name) {
    auto dir = std::filesystem::path(root_) / "usr/sbin/moxa/msgs" / locale;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(builtPath, dir / name, std::filesystem::copy_options::overwrite_existing);
  }

  std::string root_;
};

}  // namespace qn::cu::test
