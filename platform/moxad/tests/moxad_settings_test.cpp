/*
 * Checks how configuration text becomes a MoxadSettings: accepted spellings, exact refusal
 * messages, defaults, and reading from disk. Two parameterized suites feed one text per case to
 * parseSettings, while the plain tests after them cover the numeric limits, the machine kind and
 * readSettings. Tests that must tell "written" from "left alone" first put PeerLink, which is not
 * the default, into the membership field. Only the last test touches the file system, in a
 * temporary directory of its own.
 */
#include <ostream>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "moxad/MoxadSettings.h"
#include "qn_test/case_name.h"

namespace {

using moxad::MembershipMode;

struct Good {
  const char* text;
  MembershipMode mode;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Good.
void PrintTo(const Good& c, std::ostream* os) { *os << qn_test::caseName(c.text); }

class SettingsGoodTest : public ::testing::TestWithParam<Good> {};

TEST_P(SettingsGoodTest, Parses) {
  moxad::MoxadSettings s;
  // Starting from PeerLink makes the Auto rows meaningful: a text with only a comment must still
  // overwrite the field with the default.
  s.membership = MembershipMode::PeerLink;
  std::string error;
  ASSERT_TRUE(moxad::parseSettings(GetParam().text, &s, &error)) << error;
  EXPECT_EQ(s.membership, GetParam().mode);
}
// The rows also cover layout: leading blanks, a tab as separator, and a last line with no line
// end.
INSTANTIATE_TEST_SUITE_P(Texts, SettingsGoodTest,
                         ::testing::Values(Good{"", MembershipMode::Auto},
                                           Good{"# nothing set\n\n", MembershipMode::Auto},
                                           Good{"membership corosync\n", MembershipMode::Corosync},
                                           Good{"  membership\tpeerlink", MembershipMode::PeerLink},
                                           Good{"membership auto\n# end\n", MembershipMode::Auto}),
                         qn_test::indexAndNameBy(&Good::text));

struct Bad {
  const char* text;
  const char* error;
};
void PrintTo(const Bad& c, std::ostream* os) { *os << qn_test::caseName(c.text); }

class SettingsBadTest : public ::testing::TestWithParam<Bad> {};

// A refused text must leave the caller's settings as they were. In the "set twice" row the first
// line alone is valid and says auto, yet the field still holds PeerLink afterwards.
TEST_P(SettingsBadTest, RefusedWithTheLineAndNothingChanged) {
  moxad::MoxadSettings s;
  s.membership = MembershipMode::PeerLink;
  std::string error;
  EXPECT_FALSE(moxad::parseSettings(GetParam().text, &s, &error));
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(s.membership, MembershipMode::PeerLink);
}
INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsBadTest,
    ::testing::Values(
        Bad{"membership votes\n", "line 1: \"votes\" is not auto, corosync or peerlink"},
        Bad{"\nmembrship auto\n", "line 2: unknown setting \"membrship\""},
        Bad{"membership\n", "line 1: \"membership\" takes one value: auto, corosync or peerlink"},
        Bad{"membership auto\nmembership corosync\n", "line 2: \"membership\" set twice"},
        Bad{"membership auto\r\n", "line 1: a control byte"},
        Bad{"frame_deadline_ms 0\n",
            "line 1: \"frame_deadline_ms\" takes one whole number from 1 to 3600000"},
        Bad{"frame_deadline_ms -5\n",
            "line 1: \"frame_deadline_ms\" takes one whole number from 1 to 3600000"},
        Bad{"connections_per_user 1000001\n",
            "line 1: \"connections_per_user\" takes one whole number from 0 to 1000000"},
        Bad{"connections_per_user 8\nconnections_per_user 9\n", "line 2: \"connections_per_user\" set twice"},
        Bad{"machine host\n", "line 1: \"machine\" takes one value: real or simulated"},
        Bad{"machine real\nmachine real\n", "line 2: \"machine\" set twice"}),
    qn_test::indexAndNameBy(&Bad::text));

TEST(SettingsNumbersTest, DeadlineAndPerUserLimitHaveDefaultsAndTakeValues) {
  moxad::MoxadSettings s;
  std::string error;
  ASSERT_TRUE(moxad::parseSettings("", &s, &error)) << error;
  EXPECT_EQ(s.frameDeadlineMs, 10000u);
  EXPECT_EQ(s.connectionsPerUser, 64u);
  ASSERT_TRUE(moxad::parseSettings("frame_deadline_ms 2500\nconnections_per_user 0\nmembership peerlink\n",
                                   &s, &error))
      << error;
  EXPECT_EQ(s.frameDeadlineMs, 2500u);
  // Zero is a legal value here, unlike for the deadline, whose range starts at 1.
  EXPECT_EQ(s.connectionsPerUser, 0u);
  EXPECT_EQ(s.membership, MembershipMode::PeerLink);
}

// A node is a real machine (reset through the kernel) only when its file
// says so.
TEST(SettingsMachineTest, SimulatedUnlessSaidReal) {
  moxad::MoxadSettings s;
  std::string error;
  ASSERT_TRUE(moxad::parseSettings("", &s, &error)) << error;
  EXPECT_FALSE(s.realMachine);
  ASSERT_TRUE(moxad::parseSettings("machine real\n", &s, &error)) << error;
  EXPECT_TRUE(s.realMachine);
  ASSERT_TRUE(moxad::parseSettings("machine simulated\n", &s, &error)) << error;
  EXPECT_FALSE(s.realMachine);
}

TEST(SettingsFileTest, MissingFileIsTheDefaultsAndAFileIsReadWhole) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/qn_moxad_settings.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  moxad::MoxadSettings s;
  s.membership = MembershipMode::PeerLink;
  std::string error;
  ASSERT_TRUE(moxad::readSettings(dir + "/none.conf", &s, &error)) << error;
  EXPECT_EQ(s.membership, MembershipMode::Auto);
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // readSettings opens the file.
  std::ofstream(dir + "/moxad.conf") << "membership peerlink\n";
  ASSERT_TRUE(moxad::readSettings(dir + "/moxad.conf", &s, &error)) << error;
  EXPECT_EQ(s.membership, MembershipMode::PeerLink);
  std::ofstream(dir + "/bad.conf") << "quorum 3\n";
  EXPECT_FALSE(moxad::readSettings(dir + "/bad.conf", &s, &error));
  // readSettings puts the path in front of the parser's own "line N:" message.
  EXPECT_EQ(error, dir + "/bad.conf: line 1: unknown setting \"quorum\"");
  std::filesystem::remove_all(dir);
}

}  // namespace
