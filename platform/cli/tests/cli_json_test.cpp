/*
 * Checks how jsonString quotes text and how runCtl fails before it can do any work. Wrong command
 * lines must give exit code 1 and the usage text, while a correct one with no controller behind it
 * gives 8. These runs point QN_ROOT at a directory that should not exist, so the two outcomes stay
 * distinguishable and no daemon on the host is involved.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "moxa_cli/CtlCommand.h"
#include "qn_test/case_name.h"

namespace moxa_cli {
namespace {

TEST(CliJsonTest, StringsAreEscaped) {
  EXPECT_EQ(jsonString(""), "\"\"");
  // A literal backslash is spelt "\\" before JSON escapes it, so it never
  // reads as the "\xHH" of a byte that is not UTF-8.
  EXPECT_EQ(jsonString("a\"b\\c\nd\te\r"), "\"a\\\"b\\\\\\\\c\\nd\\te\\r\"");
  // The length is passed explicitly to take exactly these two bytes. DEL is escaped as well,
  // although JSON itself would allow it unescaped.
  EXPECT_EQ(jsonString(std::string("\x01\x7f", 2)), "\"\\u0001\\u007f\"");
  EXPECT_EQ(jsonString("100% \xc3\xa9"), "\"100% \xc3\xa9\"");
}

// The label also becomes the test's name, so it must be unique and hold only letters and digits.
struct UsageCase {
  const char* label;
  std::vector<std::string> args;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << qn_test::caseName(c.label); }

class CliUsageTest : public ::testing::TestWithParam<UsageCase> {};

// Command lines that are wrong are refused before any connection, with
// exit code 1 and the usage text.
TEST_P(CliUsageTest, RefusedWithUsageExitCode) {
  // If a wrong command line slipped through the checks, it would find no controller here and
  // return a code other than 1.
  setenv("QN_ROOT", "/nonexistent-qn-root", 1);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(runCtl(GetParam().args, out, err), 1);
  std::rewind(err);
  // Zeroed, and read one byte short of its size, so the buffer always ends in a null byte.
  char buf[4096] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  EXPECT_NE(std::string(buf, n).find("usage: moxa ctl start"), std::string::npos);
  std::fclose(out);
  std::fclose(err);
  unsetenv("QN_ROOT");
}

INSTANTIATE_TEST_SUITE_P(Cases, CliUsageTest,
                         ::testing::Values(UsageCase{"nothing", {}}, UsageCase{"noName", {"start"}},
                                           UsageCase{"unknownVerb", {"restart", "A"}},
                                           UsageCase{"extraArgument", {"stop", "A", "B"}},
                                           UsageCase{"jsonNotStatus", {"start", "A", "--json"}},
                                           UsageCase{"traceNoMode", {"trace", "A"}},
                                           UsageCase{"traceBadMode", {"trace", "A", "up"}},
                                           UsageCase{"traceBadLevel", {"trace", "A", "on", "256"}},
                                           UsageCase{"traceDetailNoSpec", {"trace", "A", "detail"}},
                                           UsageCase{"dumpTwoFiles", {"dump", "A", "f", "g"}},
                                           UsageCase{"dumpEmptyFile", {"dump", "A", ""}},
                                           UsageCase{"nameTooLong", {"status", std::string(256, 'a')}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CliUsageTest, NoControllerIsUnreachable) {
  setenv("QN_ROOT", "/nonexistent-qn-root", 1);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // The arguments are valid this time, so the command gets past the usage checks and fails on the
  // connection.
  EXPECT_EQ(runCtl({"status", "Fixture.EchoRM"}, out, err), 8);
  std::rewind(err);
  char buf[4096] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  EXPECT_NE(std::string(buf, n).find("cannot be reached"), std::string::npos) << buf;
  std::fclose(out);
  std::fclose(err);
  unsetenv("QN_ROOT");
}

}  // namespace
}  // namespace moxa_cli
