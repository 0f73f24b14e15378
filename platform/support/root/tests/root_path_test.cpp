/*
 * Checks that absolute paths resolve under QN_ROOT, through both the C function and its C++
 * wrappers. The table-driven cases run each path through both forms and expect the same text; the
 * separate tests cover a short C buffer, the bare root and results that need a larger string.
 * QN_ROOT is process-wide and read on every call, so each test sets the state it needs first and
 * unsets it afterwards.
 */
#include "qn/root_path.h"

#include <ostream>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include "qn_test/case_name.h"

namespace {

struct RootCase {
  const char* root;  // null: QN_ROOT unset
  const char* path;
  const char* expected;
};
void PrintTo(const RootCase& c, std::ostream* os) {
  *os << qn_test::caseName("root", c.root, "path", c.path);
}

class RootPathTest : public ::testing::TestWithParam<RootCase> {
 protected:
  // Runs even when the ASSERT in the body ends a case early, so no root leaks into the next test.
  void TearDown() override { unsetenv("QN_ROOT"); }
};

TEST_P(RootPathTest, ResolvesUnderRoot) {
  const RootCase& c = GetParam();
  if (c.root) {
    setenv("QN_ROOT", c.root, 1);
  } else {
    unsetenv("QN_ROOT");
  }
  EXPECT_EQ(qn::rootPath(c.path), c.expected);
  char buf[256];
  ASSERT_EQ(cu_root_path(c.path, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, c.expected);
}

// In "/var/../../x" the first ".." removes "var" and the second stops at the root's 7 bytes,
// leaving "/tmp/n1/x".
INSTANTIATE_TEST_SUITE_P(Cases, RootPathTest,
                         ::testing::Values(RootCase{nullptr, "/var/qn/cfg", "/var/qn/cfg"},
                                           RootCase{"/", "/var/qn/cfg", "/var/qn/cfg"},
                                           RootCase{"", "/etc/Sarvo/x", "/etc/Sarvo/x"},
                                           RootCase{"/tmp/n1", "/var/qn/cfg", "/tmp/n1/var/qn/cfg"},
                                           RootCase{"/tmp/n1/", "/var//qn/./cfg/", "/tmp/n1/var/qn/cfg"},
                                           RootCase{"/tmp/n1", "/../../etc/passwd", "/tmp/n1/etc/passwd"},
                                           RootCase{"/tmp/n1", "/var/../../x", "/tmp/n1/x"},
                                           RootCase{"/tmp/n1", "/", "/tmp/n1"},
                                           RootCase{"/tmp/n1", "relative/file", "relative/file"}),
                         [](const auto& i) {
                           return qn_test::caseName(i.index, "root", i.param.root, "path", i.param.path);
                         });

TEST(RootPath, CFormReportsTooLong) {
  setenv("QN_ROOT", "/tmp/a-rather-long-root", 1);
  // The result needs 30 bytes and a terminator, so 8 cannot hold it.
  char buf[8];
  EXPECT_EQ(cu_root_path("/var/qn", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_STREQ(buf, "");
  unsetenv("QN_ROOT");
}

}  // namespace

namespace {

TEST(RootPath, RootHasNoTrailingSlash) {
  unsetenv("QN_ROOT");
  EXPECT_EQ(qn::root(), "");
  setenv("QN_ROOT", "/tmp//n2/", 1);
  EXPECT_EQ(qn::root(), "/tmp/n2");
  unsetenv("QN_ROOT");
}

// The C++ form is not bounded by a buffer of its own.
TEST(RootPath, LongRootAndPathResolveWhole) {
  // 305 and 505 bytes: rootPath's first buffer of 569 is too short for 810, so its doubling to
  // 1138 is exercised.
  const std::string longRoot = "/tmp/" + std::string(300, 'r');
  const std::string longPath = "/var/" + std::string(500, 'p');
  setenv("QN_ROOT", longRoot.c_str(), 1);
  EXPECT_EQ(qn::rootPath(longPath), longRoot + longPath);
  unsetenv("QN_ROOT");
}

}  // namespace
