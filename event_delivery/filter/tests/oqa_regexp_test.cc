/*
 * Checks the expression compiler and matcher through their public calls, with one table of
 * patterns that match or not, one of patterns that are refused, and single tests for groups, size,
 * bad arguments and threads. A compiled program belongs to the test that made it and is released
 * with free(). Error texts arrive through the process-wide hook and gather in one shared vector,
 * so a test that reads them clears the vector first, installs the collector and sets the hook back
 * to null afterwards.
 */
#include "oqa_regexp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct RegexCase {
  const char* pattern;
  const char* text;
  int match;
};

void PrintTo(const RegexCase& c, std::ostream* os) {
  *os << "/" << c.pattern << "/ on \"" << c.text << "\" -> " << c.match;
}

class RegexMatchTable : public ::testing::TestWithParam<RegexCase> {};

// The assertion stops the row when compilation fails, so a null program never reaches the matcher
// and gets mistaken for "no match".
TEST_P(RegexMatchTable, MatchesAsClassicRegex) {
  const RegexCase& c = GetParam();
  oqa_regexp* prog = oqa_regcomp(c.pattern);
  ASSERT_NE(prog, nullptr) << c.pattern;
  EXPECT_EQ(oqa_regexec(prog, c.text), c.match);
  std::free(prog);
}

// Backtracking is needed where the greedy choice fails: in "^a*ab$" on "aaab" the star takes three
// a's and gives one back, and in "^x(a|ab)c$" on "xabc" the alternative a leads to b instead of c,
// so ab is tried. A "]" right after "[" or "[^" is a member of the set. For "Status" on "Sta
// Status" the first S is a false start and the search must go on to the next one.
INSTANTIATE_TEST_SUITE_P(
    Patterns, RegexMatchTable,
    ::testing::Values(
        // Unanchored by default.
        RegexCase{"Crit", "Critical", 1}, RegexCase{"Crit", "NotCritical", 1}, RegexCase{"Crit", "crit", 0},
        // Anchors.
        RegexCase{"^Crit", "Critical", 1}, RegexCase{"^Crit", "NotCritical", 0},
        RegexCase{"cal$", "Critical", 1}, RegexCase{"cal$", "Criticals", 0}, RegexCase{"^$", "", 1},
        RegexCase{"^$", "x", 0}, RegexCase{"", "anything", 1}, RegexCase{"^abc$", "abc", 1},
        RegexCase{"^abc$", "abcd", 0},
        // Any character and repetitions.
        RegexCase{"a.c", "abc", 1}, RegexCase{"a.c", "ac", 0}, RegexCase{"ab*c", "ac", 1},
        RegexCase{"ab*c", "abbbc", 1}, RegexCase{"ab+c", "ac", 0}, RegexCase{"ab+c", "abbc", 1},
        RegexCase{"ab?c", "ac", 1}, RegexCase{"ab?c", "abc", 1}, RegexCase{"^ab?c$", "abbc", 0},
        RegexCase{"^.*$", "whole line", 1}, RegexCase{"^a.*z$", "a to z", 1},
        RegexCase{"^a.*z$", "a to y", 0},
        // Greedy with backtracking.
        RegexCase{"^a*ab$", "aaab", 1}, RegexCase{"^(ab)*abc$", "abababc", 1},
        RegexCase{"^x(a|ab)c$", "xabc", 1}, RegexCase{"^(a+)+b$", "aaab", 1},
        // Alternatives and groups.
        RegexCase{"^(ERROR|WARNING)$", "WARNING", 1}, RegexCase{"^(ERROR|WARNING)$", "INFO", 0},
        RegexCase{"cat|dog", "hotdog", 1}, RegexCase{"^(a|b)*c$", "ababc", 1},
        RegexCase{"^(a|b)*c$", "abxc", 0}, RegexCase{"(x)?y", "y", 1},
        RegexCase{"^(((((((((a)))))))))$", "a", 1},
        // Bracket expressions.
        RegexCase{"^[abc]+$", "cab", 1}, RegexCase{"^[abc]+$", "cabd", 0}, RegexCase{"^[a-z]+$", "lower", 1},
        RegexCase{"^[a-z]+$", "Upper", 0}, RegexCase{"^[^0-9]*$", "no digits", 1},
        RegexCase{"^[^0-9]*$", "digit 7", 0}, RegexCase{"[]]", "a]b", 1}, RegexCase{"[]a]", "b", 0},
        RegexCase{"^[-a]$", "-", 1}, RegexCase{"^[a-]$", "-", 1}, RegexCase{"^[a-a]$", "a", 1},
        RegexCase{"^[^]]$", "]", 0}, RegexCase{"^[0-9][0-9]*$", "2021", 1},
        // Escapes make metacharacters literal.
        RegexCase{"a\\.c", "a.c", 1}, RegexCase{"a\\.c", "abc", 0}, RegexCase{"\\(x\\)", "(x)", 1},
        RegexCase{"\\*", "a*b", 1}, RegexCase{"\\\\", "back\\slash", 1}, RegexCase{"^\\^", "^x", 1},
        // Literal runs followed by a multiplier apply it to the last char.
        RegexCase{"^abc*$", "ab", 1}, RegexCase{"^abc*$", "abccc", 1}, RegexCase{"^abc*$", "abab", 0},
        // Must-contain literal and fixed start speed-ups keep results.
        RegexCase{".*Resource_Status", "Arvolen_Resource_Status_Change", 1},
        RegexCase{".*Resource_Status", "Arvolen_Resource_Change", 0}, RegexCase{"x+Res", "xxRes", 1},
        RegexCase{"Status", "Sta Status", 1}));

struct RegexErrorCase {
  const char* pattern;
  const char* error;
};

void PrintTo(const RegexErrorCase& c, std::ostream* os) { *os << "/" << c.pattern << "/ -> " << c.error; }

std::vector<std::string> g_errors;
// The hook is a plain function pointer and carries no context, hence the vector at namespace
// level. The text is copied, so it need not outlive the call.
void CollectError(const char* message) { g_errors.emplace_back(message); }

class RegexErrorTable : public ::testing::TestWithParam<RegexErrorCase> {
 protected:
  // Cleared first, so that errors gathered by an earlier test do not count in this one.
  void SetUp() override {
    g_errors.clear();
    regErrHandlerFunc = CollectError;
  }
  // Restored even after a failed assertion, so the collector does not stay active for other tests.
  void TearDown() override { regErrHandlerFunc = nullptr; }
};

// A failed compile must report exactly once. The size is asserted before element 0 is read.
TEST_P(RegexErrorTable, RefusedWithItsMessage) {
  const RegexErrorCase& c = GetParam();
  EXPECT_EQ(oqa_regcomp(c.pattern), nullptr);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], c.error);
}

// "(a*)*" and "(^)+" are refused because their operand can match nothing, so repeating it might
// never advance. In "a|+" the plus has no operand within its own alternative. In "[]" the bracket
// counts as a member, which leaves the set without an end.
INSTANTIATE_TEST_SUITE_P(
    Patterns, RegexErrorTable,
    ::testing::Values(RegexErrorCase{"(abc", "unmatched ()"}, RegexErrorCase{"abc)", "unmatched ()"},
                      RegexErrorCase{"(((((((((((a)))))))))))", "too many ()"},
                      RegexErrorCase{"(a*)*", "*+ operand could be empty"},
                      RegexErrorCase{"(^)+", "*+ operand could be empty"},
                      RegexErrorCase{"a**", "nested *?+"}, RegexErrorCase{"a+?", "nested *?+"},
                      RegexErrorCase{"*a", "?+* follows nothing"},
                      RegexErrorCase{"a|+", "?+* follows nothing"}, RegexErrorCase{"abc\\", "trailing \\"},
                      RegexErrorCase{"[z-a]", "invalid [] range"}, RegexErrorCase{"[abc", "unmatched []"},
                      RegexErrorCase{"[]", "unmatched []"}));

// Entry 0 is the whole match, so nine groups fill all ten entries. End pointers lie one past the
// last character: the match covers offsets 1 to 9 of the text and ends at 10, and group 9 is the
// single "i" at offset 9.
TEST(Regex, NineGroupsAreAllowedTenAreNot) {
  oqa_regexp* nine = oqa_regcomp("(a)(b)(c)(d)(e)(f)(g)(h)(i)");
  ASSERT_NE(nine, nullptr);
  const char* startp[OQA_NSUBEXP];
  const char* endp[OQA_NSUBEXP];
  const char* text = "xabcdefghiy";
  ASSERT_EQ(oqa_regexec_r(nine, text, startp, endp), 1);
  EXPECT_EQ(startp[0], text + 1);
  EXPECT_EQ(endp[0], text + 10);
  EXPECT_EQ(startp[9], text + 9);
  EXPECT_EQ(endp[9], text + 10);
  std::free(nine);
  EXPECT_EQ(oqa_regcomp("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)"), nullptr);
}

// Group 1 holds only the alternative that matched, "Crit". The set then takes "ical" and stops at
// the semicolon, so the whole match is "sev=Critical".
TEST(Regex, GroupPositionsOfAlternatives) {
  oqa_regexp* prog = oqa_regcomp("sev=(Warn|Crit)[a-z]*");
  ASSERT_NE(prog, nullptr);
  const char* startp[OQA_NSUBEXP];
  const char* endp[OQA_NSUBEXP];
  const char* text = "x;sev=Critical;y";
  ASSERT_EQ(oqa_regexec_r(prog, text, startp, endp), 1);
  EXPECT_EQ(std::string(startp[1], endp[1]), "Crit");
  EXPECT_EQ(std::string(startp[0], endp[0]), "sev=Critical");
  std::free(prog);
}

TEST(Regex, ProgramSizeLimit) {
  // Each literal character costs one byte; node overhead is small.
  std::string small(30000, 'a');
  oqa_regexp* prog = oqa_regcomp(small.c_str());
  ASSERT_NE(prog, nullptr);
  EXPECT_EQ(oqa_regexec(prog, small.c_str()), 1);
  std::free(prog);

  g_errors.clear();
  regErrHandlerFunc = CollectError;
  // The characters alone reach OQA_REGEXP_MAX_PROGRAM, so the program is too big whatever its
  // overhead.
  std::string big(32767, 'a');
  EXPECT_EQ(oqa_regcomp(big.c_str()), nullptr);
  regErrHandlerFunc = nullptr;
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], "regexp too big");
}

// Failures must come back as null or 0 and never crash. The expected list also fixes the order of
// the messages, so a call added here needs its message at the same place.
TEST(Regex, NullArgumentsAndCorruptPrograms) {
  g_errors.clear();
  regErrHandlerFunc = CollectError;
  EXPECT_EQ(oqa_regcomp(nullptr), nullptr);
  EXPECT_EQ(oqa_regexec(nullptr, "x"), 0);
  oqa_regexp* prog = oqa_regcomp("x");
  ASSERT_NE(prog, nullptr);
  EXPECT_EQ(oqa_regexec(prog, nullptr), 0);
  // Overwrites the magic first byte, which the matcher checks before it runs the program. The
  // block itself is still valid for free().
  prog->program[0] = 0;
  EXPECT_EQ(oqa_regexec(prog, "x"), 0);
  std::free(prog);
  regErrHandlerFunc = nullptr;
  std::vector<std::string> expected{"NULL argument", "NULL parameter", "NULL parameter", "corrupted program"};
  EXPECT_EQ(g_errors, expected);
}

// A failed compile must check the hook for null before calling it.
TEST(Regex, ErrorsAreSilentWithoutHook) {
  regErrHandlerFunc = nullptr;
  EXPECT_EQ(oqa_regcomp("a**"), nullptr);
}

// The groups make each match record positions, which would get mixed up if that state were kept in
// the program. Even rounds match and odd ones fail, because "x" is no digit, so each thread must
// count 1000 hits out of 2000. Each thread writes only its own element of `hits`, and the program
// is freed after the joins.
TEST(Regex, OneProgramMatchedFromManyThreads) {
  oqa_regexp* prog = oqa_regcomp("^(Crit|Warn)[a-z]*;sev=([0-9]+)$");
  ASSERT_NE(prog, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      const char* yes = "Critical;sev=12";
      const char* no = "Critical;sev=x";
      for (int i = 0; i < 2000; i++) hits[t] += oqa_regexec(prog, (i % 2) ? no : yes);
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 1000);
  std::free(prog);
}

}  // namespace
