/*
 * Exercises the diagnostics through their C interface: routing by configuration file, line layout,
 * re-reads, console output, hex dumps and trimming. Most routing tests write a configuration into
 * a private temporary directory, call EdDiag_init, trace some lines and then read the log files
 * back. The routing state belongs to the whole process, so the fixture resets it before and after
 * each test. Console and stdout tests redirect the output instead, through the environment or
 * gtest's capture.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ed_diag.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// A file that cannot be opened also reads as "", so comparing with "" does not tell an empty file
// from an absent one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no empty element, so the size equals the number of trace lines.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class DiagTest : public ::testing::Test {
 protected:
  // The reset has to precede the first EdDiag_init, which records a program name and path only
  // when none is recorded. mkdtemp rewrites its argument in place, hence the writable array.
  void SetUp() override {
    EdDiag_reset();
    char tmpl[] = "/tmp/ed_diag_XXXXXX";
    dir_ = mkdtemp(tmpl);
    config_ = dir_ + "/diag.cfg";
  }
  void TearDown() override {
    EdDiag_reset();
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  // The stream is flushed and closed on return, so a following EdDiag_init sees the whole text.
  void WriteConfig(const std::string& text) {
    std::ofstream out(config_);
    out << text;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes one line of each level 1..5 for `module`.
  void TraceAllLevels(const char* module) {
    // The source line passed is 40 + level, 41 to 45, and the text carries the level, which lets a
    // test tell which lines got through.
    for (int level = 1; level <= 5; ++level)
      EdDiag_msg(level, module, "", "src/ed_cache.c", 40 + level, "level %d", level);
  }
  std::string dir_;
  std::string config_;
};

TEST_F(DiagTest, WithoutConfigurationNothingIsWritten) {
  // SetUp only composes the path of diag.cfg; no file exists there yet, so the read fails.
  EXPECT_EQ(-1, EdDiag_init("vek_ed", config_.c_str(), 1));
  EXPECT_EQ(1, EdDiag_level);
  TraceAllLevels("ed_cache");
  EXPECT_EQ(0, EdDiag_trace_this_level(1, "ed_cache"));
  EXPECT_EQ(-1, EdDiag_reinit(0));  // path was forgotten
}

TEST_F(DiagTest, EmptyConfigurationWritesNothing) {
  WriteConfig("");
  EXPECT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  TraceAllLevels("ed_cache");
  // Levels 0 and 6 probe just outside the range 1 to 5.
  for (int level = 0; level <= 6; ++level) EXPECT_EQ(0, EdDiag_trace_this_level(level, "ed_cache"));
}

TEST_F(DiagTest, FailedInitLetsALaterCallNameAnotherFile) {
  // If the failed path stayed recorded, the second EdDiag_init would ignore config_ and fail
  // again.
  EXPECT_EQ(-1, EdDiag_init("vek_ed", Path("missing").c_str(), 1));
  WriteConfig("Highest_level trace2\nvek_ed ed_tc error " + Path("tc.log") + "\n");
  EXPECT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  EXPECT_EQ(1, EdDiag_trace_this_level(1, "ed_tc"));
}

struct LevelWordCase {
  const char* word;
  int level;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LevelWordCase.
void PrintTo(const LevelWordCase& c, std::ostream* os) {
  qn_test::printFields(os, "word", c.word, "level", c.level);
}

class DiagLevelWords : public DiagTest, public ::testing::WithParamInterface<LevelWordCase> {};

TEST_P(DiagLevelWords, EntryLevelBoundsTheLines) {
  // Highest_level is set to the maximum, so that the entry's own level alone decides which lines
  // pass.
  WriteConfig("Highest_level trace2\nvek_ed ed_cache " + std::string(GetParam().word) + " " +
              Path("cache.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  EXPECT_EQ(5, EdDiag_level);
  for (int level = 1; level <= 5; ++level)
    EXPECT_EQ(level <= GetParam().level ? 1 : 0, EdDiag_trace_this_level(level, "ed_cache"))
        << "level " << level;
}

// Level words are matched by exact case and spelling: "Trace2", "TRACE0" and "trace_2" are unknown
// words, and an unknown word counts as warning, level 2.
INSTANTIATE_TEST_SUITE_P(Words, DiagLevelWords,
                         ::testing::Values(LevelWordCase{"error", 1}, LevelWordCase{"warning", 2},
                                           LevelWordCase{"trace0", 3}, LevelWordCase{"trace1", 4},
                                           LevelWordCase{"trace2", 5}, LevelWordCase{"trace_2", 2},
                                           LevelWordCase{"Trace2", 2}, LevelWordCase{"TRACE0", 2},
                                           LevelWordCase{"verbose", 2}),
                         qn_test::nameBy(&LevelWordCase::word));

TEST_F(DiagTest, HighestLevelSuppressesHigherLines) {
  // The entry would take level 5, but the global limit trace1 is 4, so of the five lines only 1 to
  // 4 arrive.
  WriteConfig("# comment\nHighest_level trace1\nvek_ed ed_cache trace2 " + Path("cache.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  EXPECT_EQ(4, EdDiag_level);
  TraceAllLevels("ed_cache");
  std::vector<std::string> lines = Lines(Path("cache.log"));
  ASSERT_EQ(4u, lines.size());
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(std::string::npos, lines[i].find("level " + std::to_string(i + 1))) << lines[i];
}

TEST_F(DiagTest, LineGoesToTheHighestEntryNotBelowIt) {
  // Two entries cover the same module at levels 2 and 4. A line goes to one file only, that of the
  // highest entry: levels 1 to 4 land in high.log, even 1 and 2 which the lower entry would also
  // accept, and level 5 lands nowhere.
  WriteConfig("Highest_level trace2\nvek_ed ed_cache warning " + Path("low.log") +
              "\nvek_ed ed_cache trace1 " + Path("high.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  TraceAllLevels("ed_cache");
  TraceAllLevels("ed_buffer");  // no entry: nowhere
  EXPECT_EQ(4u, Lines(Path("high.log")).size());
  EXPECT_EQ("", ReadFile(Path("low.log")));
  char path[256];
  ASSERT_NE(nullptr, EdDiag_logs(2, "ed_cache", path, sizeof path));
  EXPECT_EQ(Path("high.log"), path);
  EXPECT_EQ(nullptr, EdDiag_logs(5, "ed_cache", path, sizeof path));
  EXPECT_EQ(nullptr, EdDiag_logs(2, "ed_cache", path, 4));  // does not fit
  EXPECT_EQ(nullptr, EdDiag_logs(1, "ed_buffer", path, sizeof path));
}

TEST_F(DiagTest, DevNullStopsTheReading) {
  // The /dev/null entry ends the reading: ed_tc before it stays routed, while ed_vtl itself and
  // ed_cache after it get no file.
  WriteConfig("Highest_level trace2\nvek_ed ed_tc error " + Path("tc.log") +
              "\nvek_ed ed_vtl trace0 /dev/null\nvek_ed ed_cache trace2 " + Path("cache.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  EXPECT_EQ(1, EdDiag_trace_this_level(1, "ed_tc"));
  EXPECT_EQ(0, EdDiag_trace_this_level(1, "ed_vtl"));
  EXPECT_EQ(0, EdDiag_trace_this_level(1, "ed_cache"));
}

TEST_F(DiagTest, MissingFileTokenAlsoStopsTheReading) {
  // The ed_tc line has a level but no file name, and the complete ed_cache line behind it is
  // therefore not reached.
  WriteConfig("Highest_level trace2\nvek_ed ed_tc error\nvek_ed ed_cache trace2 " + Path("cache.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  EXPECT_EQ(0, EdDiag_trace_this_level(1, "ed_cache"));
}

TEST_F(DiagTest, OtherProgramsAndShortLinesAreSkipped) {
  // Covers separators and case together: commas work like blanks, and the Highest_level key and
  // the program name match in any case. The line for "other" and the line without a level are
  // passed over without ending the reading.
  WriteConfig("HIGHEST_LEVEL,trace2\nother ed_tc error " + Path("x.log") + "\nvek_ed ed_tc\n" +
              "VEK_ED,ed_cache,trace0," + Path("cache.log") + "\nvek_ed Highest_level trace0\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  EXPECT_EQ(3, EdDiag_level);  // program line's Highest_level wins, read last
  EXPECT_EQ(0, EdDiag_trace_this_level(1, "ed_tc"));
  EXPECT_EQ(1, EdDiag_trace_this_level(3, "ed_cache"));
}

TEST_F(DiagTest, LongMessageIsCutAtTheLineLength) {
  WriteConfig("Highest_level error\nvek_ed ed_cache error " + Path("cache.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  std::string format(2000, 'x');
  // The head shares the limit with the message, so 2000 characters are sure to be cut.
  EdDiag_msg(1, "ed_cache", "", "ed_cache.c", 7, "%s", format.c_str());
  EdDiag_msg(1, "ed_cache", "", "ed_cache.c", 8, "%s", format.c_str());
  std::string text = ReadFile(Path("cache.log"));
  // Each line takes 1022 characters plus its newline, 1023 bytes, so two lines make 2046. The
  // newline must survive the cut, or the second line would run into the first.
  ASSERT_EQ(2u * (ED_DIAG_LINE_MAX + 1), text.size());
  EXPECT_EQ('\n', text[ED_DIAG_LINE_MAX]);
  EXPECT_EQ('x', text[ED_DIAG_LINE_MAX - 1]);
}

TEST_F(DiagTest, HeadNamesTimeProgramPidTagFileAndLine) {
  WriteConfig("Highest_level trace2\nvek_ed ed_cache trace2 " + Path("cache.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  EdDiag_msg(2, "ed_cache", "", "/a/b/ed_cache.c", 77, "value %d", 5);
  // A null format leaves just the head, in which the function name follows the line number.
  EdDiag_msg(3, "ed_cache", "fn", "ed_cache.c", 78, nullptr);
  // Level 9 is above the limit of 5 and is dropped, which is why two lines are expected and not
  // three.
  EdDiag_msg(9, "ed_cache", "", "ed_cache.c", 79, "unknown level");
  std::vector<std::string> lines = Lines(Path("cache.log"));
  ASSERT_EQ(2u, lines.size());
  std::string pid = std::to_string(getpid());
  // Trace lines carry microseconds after the time, unlike the text of EdDiag_get_prefix. Only the
  // base name of /a/b/ed_cache.c may appear.
  std::regex head("^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} vek_ed\\[" + pid +
                  "\\] WNG ed_cache\\.c:77: value 5$");
  EXPECT_TRUE(std::regex_match(lines[0], head)) << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find("] TR0 ed_cache.c:78:fn")) << lines[1];
}

TEST_F(DiagTest, ProgramAndFileNamesAreDataNotFormats) {
  // Program, function and source file names hold printf conversions here; they must come out
  // character for character, which fails if a name is ever used as part of a format.
  WriteConfig("Highest_level error\n%s%n%s ed_cache error " + Path("cache.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("%s%n%s", config_.c_str(), 1));
  EdDiag_msg(1, "ed_cache", "%n", "%s%s%n.c", 1, "plain");
  std::string text = ReadFile(Path("cache.log"));
  EXPECT_NE(std::string::npos, text.find(" %s%n%s["));
  EXPECT_NE(std::string::npos, text.find(" ERR %s%s%n.c:1:%n plain\n"));
}

TEST_F(DiagTest, TruncationFollowsFlagAndConfiguration) {
  { std::ofstream(Path("a.log")) << "old\n"; }
  { std::ofstream(Path("b.log")) << "old\n"; }
  // Truncate_on_restart acts on the entries after it: a.log, named before the FALSE line, is
  // emptied, and b.log, named after it, keeps its text.
  WriteConfig("vek_ed ed_cache error " + Path("a.log") + "\nTruncate_on_restart FALSE\nvek_ed ed_tc error " +
              Path("b.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  EXPECT_EQ("", ReadFile(Path("a.log")));
  EXPECT_EQ("old\n", ReadFile(Path("b.log")));
  { std::ofstream(Path("a.log")) << "kept\n"; }
  // With the argument 0 nothing is emptied, not even a.log, which the same configuration let
  // EdDiag_init truncate.
  ASSERT_EQ(0, EdDiag_reinit(0));
  EXPECT_EQ("kept\n", ReadFile(Path("a.log")));
}

TEST_F(DiagTest, FailedRereadKeepsTheEntries) {
  WriteConfig("vek_ed ed_cache error " + Path("a.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  // The entries were already read into memory, so removing the file must affect only the next
  // read.
  unlink(config_.c_str());
  EXPECT_EQ(-1, EdDiag_reinit(0));
  EXPECT_EQ(1, EdDiag_trace_this_level(1, "ed_cache"));
}

TEST_F(DiagTest, SignalSchedulesAReread) {
  WriteConfig("vek_ed ed_cache error " + Path("a.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  // The new routing is on disk before the signal is raised, but it takes effect only when a later
  // call runs the pending re-read.
  WriteConfig("vek_ed ed_tc error " + Path("b.log") + "\n");
  signal(SIGUSR1, EdDiag_sig);
  raise(SIGUSR1);
  EXPECT_TRUE(ED_DIAG_ON(5));  // pending re-read lets the next call through
  // This call performs the re-read and already answers from the new entries.
  EXPECT_EQ(1, EdDiag_trace_this_level(1, "ed_tc"));
  EXPECT_EQ(0, EdDiag_trace_this_level(1, "ed_cache"));
  // The pending mark is gone and the level is 1 again, so level 5 is off.
  EXPECT_FALSE(ED_DIAG_ON(5));
  // The handler is process-wide and reinstalls itself, so it is removed for the tests that follow.
  signal(SIGUSR1, SIG_DFL);
}

TEST_F(DiagTest, ConcurrentWritersAndRereadsKeepLinesWhole) {
  WriteConfig("Highest_level trace2\nvek_ed ed_cache trace2 " + Path("a.log") + "\n");
  ASSERT_EQ(0, EdDiag_init("vek_ed", config_.c_str(), 1));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      // t is captured by value because the loop variable changes, and goes out of scope, while the
      // threads still run.
      for (int i = 0; i < 200; ++i) ED_DIAG(ED_DIAG_TRACE2, "ed_cache", "writer %d line %d end", t, i);
    });
  std::thread rereader([] {
    // The argument 0 matters: a truncating re-read would erase lines already written and break the
    // count below.
    for (int i = 0; i < 50; ++i) EdDiag_reinit(0);
  });
  for (auto& w : writers) w.join();
  rereader.join();
  std::vector<std::string> lines = Lines(Path("a.log"));
  // 4 writers with 200 lines each give 800; a lost line lowers the count, and a torn one fails the
  // " end" check.
  EXPECT_EQ(800u, lines.size());
  for (const auto& l : lines) EXPECT_EQ(" end", l.substr(l.size() - 4)) << l;
}

TEST_F(DiagTest, PrefixIsBounded) {
  // A null path makes the call return -1, yet the program name and process id are recorded, which
  // is all the prefix needs.
  ASSERT_EQ(-1, EdDiag_init("vek_ed", nullptr, 1));
  char buffer[128];
  int n = EdDiag_get_prefix(2, buffer, sizeof buffer);
  std::string pid = std::to_string(getpid());
  EXPECT_TRUE(std::regex_match(
      std::string(buffer), std::regex("^[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} vek_ed\\[" + pid + "\\] WNG $")))
      << buffer;
  EXPECT_EQ(static_cast<int>(strlen(buffer)), n);
  char small[10];
  // Ten bytes hold nine characters and the terminator; the returned length is that of the cut
  // text.
  EXPECT_EQ(9, EdDiag_get_prefix(1, small, sizeof small));
  EXPECT_EQ(9u, strlen(small));
}

TEST(DiagHelpers, TagsOrderAndBaseNames) {
  EXPECT_STREQ("ERR", EdDiag_level_tag(1));
  EXPECT_STREQ("TR2", EdDiag_level_tag(5));
  EXPECT_STREQ("   ", EdDiag_level_tag(0));
  EXPECT_STREQ("   ", EdDiag_level_tag(6));
  EdDiagEntry a{const_cast<char*>("ed_tc"), 2, nullptr};
  EdDiagEntry b{const_cast<char*>("ed_cache"), 2, nullptr};
  EdDiagEntry c{const_cast<char*>("ed_zz"), 5, nullptr};
  // Both have level 2, so the names decide: "ed_tc" sorts after "ed_cache" because 't' is above
  // 'c'.
  EXPECT_GT(EdDiag_cmp(&a, &b), 0);
  EXPECT_LT(EdDiag_cmp(&c, &a), 0);  // higher level first
  EXPECT_EQ(0, EdDiag_cmp(&a, &a));
  EXPECT_STREQ("x.c", EdDiag_isolate_base_name("/a/b/x.c"));
  EXPECT_STREQ("x.c", EdDiag_isolate_base_name("x.c"));
  EXPECT_STREQ("", EdDiag_isolate_base_name("/a/"));
  EXPECT_STREQ("", EdDiag_isolate_base_name(nullptr));
}

TEST(DiagConsole, WritesBellsAroundTheText) {
  char tmpl[] = "/tmp/ed_console_XXXXXX";
  std::string root = mkdtemp(tmpl);
  // QN_ROOT is put in front of /dev/console, so the test writes into its own directory and not to
  // the real console.
  setenv("QN_ROOT", root.c_str(), 1);
  EdDiag_err("no console yet");  // nothing, and no file is made
  EXPECT_NE(0, access((root + "/dev/console").c_str(), F_OK));
  // The console file has to exist beforehand, since EdDiag_err does not create it.
  ASSERT_EQ(0, mkdir((root + "/dev").c_str(), 0755));
  { std::ofstream(root + "/dev/console"); }
  EdDiag_err("alarm");
  EXPECT_EQ("\a\aalarm\a\a\n", ReadFile(root + "/dev/console"));
  // The environment is shared by the whole process, so later tests would otherwise inherit a
  // directory that is about to be removed.
  unsetenv("QN_ROOT");
  ASSERT_EQ(0, system(("rm -rf " + root).c_str()));
}

TEST(DiagElog, WritesNothing) {
  testing::internal::CaptureStdout();
  elog("hello");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(HexDump, RowsRulerAndCharacterColumn) {
  // Five bytes at width 4 make a full row and a row of one byte. The three missing bytes are
  // padded with three blanks each, so the character column stays aligned.
  char* text = hexDump_str("AB CD", 5, 4);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(std::string("Dumping [5] bytes.\n"
                        "      01 02 03 04 \n"
                        "00000 41 42 20 43  | AB.C\n"
                        "00004 44           | D\n"),
            text);
  free(text);
  // Bytes below 0x10 print with a leading blank, not a zero, so 0x01 appears as " 1".
  text = hexDump_str("\x01\x7f~", 0, 20);  // length 0: string length
  ASSERT_NE(nullptr, text);
  EXPECT_NE(std::string::npos, std::string(text).find("00000  1 7f 7e "));
  EXPECT_NE(std::string::npos, std::string(text).find(" | ..~\n"));
  free(text);
  EXPECT_EQ(nullptr, hexDump_str("x", 1, 0));
  char small[16];
  EXPECT_EQ(15u, hexDumpToStr(small, sizeof small, "AB CD", 5, 4));
  EXPECT_STREQ("Dumping [5] byt", small);
  testing::internal::CaptureStdout();
  hexDumper("hi");
  std::string out = testing::internal::GetCapturedStdout();
  // Position 0 ties the match to the start, so the heading and the 20-column ruler are compared
  // but the data row is not.
  EXPECT_EQ(
      0u,
      out.find("Dumping [2] bytes.\n      01 02 03 04 05 06 07 08 09 10 11 12 13 14 15 16 17 18 19 20 \n"));
}

struct TrimCase {
  const char* in;
  const char* trimmed;   // trim_string and trim_string2
  const char* trimmed3;  // trim_string3
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  qn_test::printFields(os, "in", c.in, "trimmed", c.trimmed, "trimmed3", c.trimmed3);
}

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsInPlace) {
  // b and c are copied before a is trimmed, so each function starts from the untouched input.
  std::string a = GetParam().in, b = a, c = a;
  EXPECT_EQ(&a[0], trim_string(&a[0]));
  // The functions shorten the text by writing a terminator, and std::string keeps its old size;
  // c_str() compares up to that terminator.
  EXPECT_STREQ(GetParam().trimmed, a.c_str());
  trim_string2(&b[0]);
  EXPECT_STREQ(GetParam().trimmed, b.c_str());
  trim_string3(&c[0]);
  EXPECT_STREQ(GetParam().trimmed3, c.c_str());
}

// In "\r\n x \r\n" the outermost characters are CR and LF, so trim_string stops at once and leaves
// the blanks inside, while trim_string3 gets down to "x".
INSTANTIATE_TEST_SUITE_P(Cases, TrimTest,
                         ::testing::Values(TrimCase{"  a b\t", "a b", "a b"}, TrimCase{"", "", ""},
                                           TrimCase{" \t \t", "", ""},
                                           TrimCase{"\r\n x \r\n", "\r\n x \r\n", "x"},
                                           TrimCase{"x\n", "x\n", "x"}, TrimCase{"plain", "plain", "plain"}),
                         qn_test::indexAndNameBy(&TrimCase::in));

TEST(TrimNull, ReturnsNull) {
  EXPECT_EQ(nullptr, trim_string(nullptr));
  EXPECT_EQ(nullptr, trim_string2(nullptr));
  EXPECT_EQ(nullptr, trim_string3(nullptr));
}

}  // namespace
