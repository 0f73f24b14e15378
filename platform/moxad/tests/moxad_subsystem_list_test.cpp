/*
 * Checks the parser of the list that tells moxad which subsystems exist, how each starts and with
 * what environment and arguments. Good text is compared field by field; bad text runs through a
 * table of cases, each of which must refuse the whole list. The remaining tests cover the size
 * limits and readSubsystemList, which adds the file path to errors and treats a missing file as an
 * empty list.
 */
#include "moxad/SubsystemList.h"

#include <ostream>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "qn_test/case_name.h"

namespace moxad {
namespace {

TEST(SubsystemListTest, ParsesEntriesWithEnvironmentAndArguments) {
  const auto r = parseSubsystemList(
      "# the node's managers\n"
      "\n"
      "Quor.Morvane  auto  /usr/sbin/moxa/bin/Quor.Morvaned\n"
      "  Quor.Pimdal\tmanual LANG=C  X_1=a=b /usr/sbin/moxa/bin/Quor.Pimdald -v --mode=x\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.subsystems.size(), 2u);
  EXPECT_EQ(r.subsystems[0].name, "Quor.Morvane");
  EXPECT_TRUE(r.subsystems[0].autoStart);
  EXPECT_TRUE(r.subsystems[0].environment.empty());
  EXPECT_TRUE(r.subsystems[0].arguments.empty());
  const SubsystemDefinition& p = r.subsystems[1];
  EXPECT_FALSE(p.autoStart);
  // Words before the absolute path are environment, words after it are arguments. So "X_1=a=b"
  // lands here with its second equals sign kept, while "--mode=x" is an argument although it has
  // the same shape.
  EXPECT_EQ(p.environment, (std::vector<std::string>{"LANG=C", "X_1=a=b"}));
  EXPECT_EQ(p.program, "/usr/sbin/moxa/bin/Quor.Pimdald");
  EXPECT_EQ(p.arguments, (std::vector<std::string>{"-v", "--mode=x"}));
}

TEST(SubsystemListTest, LastLineWithoutLineEndCounts) {
  const auto r = parseSubsystemList("A manual /bin/true");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.subsystems.size(), 1u);
}

// label becomes the test name, so it may hold only letters, digits and underscores; why is a
// fragment of the expected message, not all of it.
struct BadList {
  const char* label;
  const char* text;
  const char* why;
};
void PrintTo(const BadList& c, std::ostream* os) { *os << qn_test::caseName(c.label); }

class SubsystemListBadTest : public ::testing::TestWithParam<BadList> {};

TEST_P(SubsystemListBadTest, WholeListIsRefusedWithTheLine) {
  const auto r = parseSubsystemList(GetParam().text);
  EXPECT_FALSE(r.ok);
  // No partial result: in the "badName" and "twice" rows the first line is valid, and it still
  // must not appear in the list.
  EXPECT_TRUE(r.subsystems.empty());
  EXPECT_NE(r.error.find(GetParam().why), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubsystemListBadTest,
    ::testing::Values(
        BadList{"badName", "ok manual /bin/true\n../x manual /bin/true\n", "line 2: \"../x\" is not a valid"},
        BadList{"slashInName", "a/b manual /bin/true\n", "not a valid subsystem name"},
        BadList{"dashFirst", "-a manual /bin/true\n", "not a valid subsystem name"},
        BadList{"noProgram", "A auto\n", "start mode and a program"},
        BadList{"badMode", "A sometimes /bin/true\n", "\"auto\" or \"manual\""},
        BadList{"relativeProgram", "A auto bin/true\n", "neither NAME=VALUE"},
        BadList{"onlyEnvironment", "A auto X=1\n", "program (an absolute path) is missing"},
        BadList{"badVariable", "A auto 1X=1 /bin/true\n", "neither NAME=VALUE"},
        BadList{"reservedRoot", "A auto QN_ROOT=/x /bin/true\n", "QN_ROOT is set by the controller"},
        BadList{"twice", "A auto /bin/true\nA manual /bin/false\n", "line 2: subsystem A is defined twice"},
        BadList{"controlByte", "A auto /bin/true\x01\n", "control byte"},
        BadList{"carriageReturn", "A auto /bin/true\r\n", "control byte"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SubsystemListTest, OverlongLineAndFileAreRefused) {
  // The 12 characters before the padding push this line past the limit for one line.
  EXPECT_FALSE(parseSubsystemList("A auto /bin/" + std::string(kSubsystemListMaxLine, 'x') + "\n").ok);
  // Here every line is empty, so only the limit on the whole text can refuse it.
  EXPECT_FALSE(parseSubsystemList(std::string(kSubsystemListMaxSize + 1, '\n')).ok);
}

TEST(SubsystemListTest, MissingFileIsAnEmptyList) {
  char tmpl[] = "/tmp/qn_moxad_list.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto r = readSubsystemList(dir + "/none");
  EXPECT_TRUE(r.ok);
  // found separates a file that is absent from one that is present, since both can give ok with no
  // subsystems.
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.subsystems.empty());
  {
    // The inner block closes the stream, which flushes it before the list is read back.
    std::ofstream out(dir + "/list");
    out << "A auto /bin/true\nB oops /bin/true\n";
  }
  r = readSubsystemList(dir + "/list");
  EXPECT_FALSE(r.ok);
  // rfind with position 0 matches only at the start, so the message must begin with the path.
  EXPECT_EQ(r.error.rfind(dir + "/list: line 2:", 0), 0u) << r.error;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace moxad
